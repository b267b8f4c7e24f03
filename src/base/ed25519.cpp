/*
 * Checks detached Ed25519 signatures with libsodium and loads 32-byte public keys from hex text,
 * given directly or read from a named Info.json setting.
 */
#include "base/ed25519.h"

#include <sodium.h>

#include "base/encoding.h"
#include "base/settings.h"

namespace kvn {

namespace {
bool sodiumReady() {
  // sodium_init runs once per process through the static local; if it fails, every later verify
  // returns false.
  static const bool ok = sodium_init() >= 0;
  return ok;
}
}  // namespace

bool ed25519Verify(const Ed25519PublicKey& key, std::string_view message, std::string_view signature) {
  // crypto_sign_BYTES is the detached signature length; any other length fails before libsodium is
  // asked.
  if (!sodiumReady() || signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     key.data()) == 0;
}

std::optional<Ed25519PublicKey> ed25519KeyFromHex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  auto bytes = hexDecode(hex);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Ed25519PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::optional<Ed25519PublicKey> ed25519KeyFromSetting(const std::string& settingName) {
  auto text = InfoPlist::shared().string(settingName);
  if (!text) return std::nullopt;
  return ed25519KeyFromHex(*text);
}

}  // namespace kvn
