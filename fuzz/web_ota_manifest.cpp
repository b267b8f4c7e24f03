// Fuzzes the reading of an update manifest from the update service and everything the
// update derives from its fields before any request: the version's use as a file name,
// the download URL and its transport check, and the version gates.

#include <cstdint>
#include <string>
#include <string_view>

#include "webui/version.h"
#include "webui/web_ota.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto manifest = KVNParseOtaManifest(text, error);
  if (!manifest) return 0;
  if (manifest->version) {
    KVNIsSafeOtaVersion(*manifest->version);
    KVNIsVersionNewer(*manifest->version, "1.2.3.20240611");
  }
  for (const auto* bound : {&manifest->minNativeVersion, &manifest->maxNativeVersion})
    if (*bound) KVNCompareVersions("1.2.3", **bound);
  for (const char* base : {"https://updates.example.com", "http://127.0.0.1:8080", ""}) {
    if (auto url = KVNOtaDownloadURL(*manifest, base)) {
      std::string why;
      KVNWebOtaUrlAllowed(*url, &why);
    }
  }
  return 0;
}
