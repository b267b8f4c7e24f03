// Fuzzes the QARN request handlers with arbitrary JSON payloads: the prepare
// payload reader and the prepare, probe and dispose rows of a store with no
// registered files. Nothing may crash, throw or trip a sanitizer, and a refused
// prepare always carries an error text.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "qarn/qarn_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;  // bounds the nesting the JSON reader can meet
  nlohmann::json payload =
      nlohmann::json::parse(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size, nullptr,
                            false);
  if (payload.is_discarded()) payload = nlohmann::json(std::string(reinterpret_cast<const char*>(data), size));
  KVNQarnPreparePayload parsed = KVNQarnParsePreparePayload(payload);
  if (parsed.mime.size() > 255 || parsed.sourceName.size() > 4096) __builtin_trap();

  static KVNQarnVirtualMediaStore store;
  KVNQarnRequestResult prepared = KVNQarnHandlePrepare(store, payload);
  if (!prepared.ok && prepared.error.empty()) __builtin_trap();
  KVNQarnHandleProbe(store, payload);
  KVNQarnHandleDispose(store, payload);
  return 0;
}
