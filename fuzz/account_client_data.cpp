// Fuzzes the strict reader of the account service's client data text and the device
// check over it. Nothing may crash or trip a sanitizer; a text the reader accepts is a
// JSON object that nlohmann reads too, with every member the reader saw as text holding
// the same text there; the check answers one of its error texts or accepts, and data it
// accepts names the device's key id and no other platform.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "app/account_client_data.h"

namespace {
const std::string kFuzzKeyId(64, 'a');

void sameText(const nlohmann::json& object, const char* name, const ClientDataMember& m) {
  const auto it = object.find(name);
  if (m.present != (it != object.end())) __builtin_trap();
  if (m.text && !(it->is_string() && *it == *m.text)) __builtin_trap();
  if (m.present && !m.text && it->is_string()) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (const auto read = KVNReadAccountClientData(text)) {
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object()) __builtin_trap();
    sameText(parsed, "purpose", read->purpose);
    sameText(parsed, "keyId", read->keyId);
    sameText(parsed, "installId", read->installId);
    sameText(parsed, "nativeVersion", read->nativeVersion);
    sameText(parsed, "platform", read->platform);
  }
  const auto error = KVNValidateAccountClientData(nlohmann::json(text), kFuzzKeyId, "INSTALL0123456789", "1.2.3");
  if (error && error->empty()) __builtin_trap();
  // Accepted data names this device; a "platform" that is a text is this host's.
  if (!error) {
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    const auto keyId = parsed.is_object() ? parsed.find("keyId") : parsed.end();
    if (keyId == parsed.end() || !keyId->is_string() || *keyId != kFuzzKeyId) __builtin_trap();
    const auto platform = parsed.find("platform");
    if (platform != parsed.end() && platform->is_string() && *platform != kAccountDevicePlatform) __builtin_trap();
  }
  return 0;
}
