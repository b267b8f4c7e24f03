// Fuzzes the signed-manifest normaliser with the canonical writer, and the package
// archive listing and extraction. The first byte picks the target.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/json_util.h"
#include "plugins/manifest.h"
#include "plugins/package_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto parsed = kvn::json::parse(input);
      if (!parsed) return 0;
      const nlohmann::json& value = *parsed;
      try {
        std::string payload = plugins::signingPayload(value);
        (void)plugins::verifyManifestSignature(payload, std::string(64, '\0'));
      } catch (const plugins::ManifestError&) {
      }
      try {
        (void)plugins::canonicalJson(value);
      } catch (const plugins::ManifestError&) {
      }
      break;
    }
    case 1: {
      nlohmann::json pluginJson;
      plugins::FileHashes hashes;
      (void)plugins::readPackageZip(input, &pluginJson, &hashes);
      break;
    }
    default: {
      // Extraction into a scratch folder that is removed again.
      static const std::string scratch = "/tmp/kvn-fuzz-extract-" + std::to_string(::getpid());
      plugins::FileHashes hashes;
      if (plugins::readPackageZip(input, nullptr, &hashes)) (void)plugins::extractPackage(input, scratch + "/v", hashes);
      std::error_code ec;
      std::filesystem::remove_all(scratch, ec);
      break;
    }
  }
  return 0;
}
