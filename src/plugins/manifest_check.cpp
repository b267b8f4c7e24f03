/*
 * Checks a staged package's signed manifest in a fixed order: the version and identity fields, the
 * archive hash, the Ed25519 signature, agreement with the archive's own plugin.json, then runtime
 * and sandbox. The first failing step's text is returned.
 */
#include "plugins/manifest_check.h"

#include <optional>
#include <vector>

#include "base/json_util.h"
#include "plugins/listing_cache.h"
#include "plugins/manifest.h"
#include "plugins/package_store.h"

namespace plugins {

using nlohmann::json;

std::string verifySignedManifest(const std::string& pluginId, const std::string& version,
                                 const std::string& packageSha256, const std::string& archive,
                                 const json& signedManifest) {
  try {
    if (!signedManifest.is_object()) return "package signature invalid";
    // Only the JSON integer 3 is accepted; a float (of any size) is never converted.
    if (kvn::json::integerMember(signedManifest, "sigVersion") != std::optional<int64_t>(3))
      return "package signature invalid";
    // Members that are missing read as "", and the archive bytes are hashed here as well as being
    // compared by their stated hash.
    if (signedManifest.value("id", std::string()) != pluginId ||
        signedManifest.value("version", std::string()) != version ||
        signedManifest.value("sha256", std::string()) != packageSha256 || sha256Hex(archive) != packageSha256)
      return "package signature invalid";
    auto signature = decodeBase64(signedManifest.value("signature", std::string()));
    if (!signature) return "package signature invalid";
    // The signed message is rebuilt from the manifest itself. Its "signature" member is dropped
    // during normalisation, and a ManifestError thrown there ends up in the catch below.
    if (!verifyManifestSignature(signingPayload(signedManifest), *signature)) return "package signature invalid";

    json pluginJson;
    if (!listingResult(*listingFor(archive, packageSha256), &pluginJson, nullptr)) return "package manifest invalid";
    // The archive's plugin.json cannot hold its own package hash, so these members are taken from
    // the signed manifest, or removed when it lacks them, before the two are compared.
    std::vector<std::string> copied = {"sha256", "sigVersion"};
    for (const auto& f : signedBooleanFields()) copied.push_back(f);
    for (const auto& key : copied) {
      if (auto it = signedManifest.find(key); it != signedManifest.end()) pluginJson[key] = *it;
      else pluginJson.erase(key);
    }
    // Comparing normalised payloads ignores key order, whitespace and defaulted fields, so only a
    // real difference in the signed fields fails.
    if (signingPayload(pluginJson) != signingPayload(signedManifest)) return "package manifest mismatch";
    if (signedManifest.value("runtime", std::string()) != "native" ||
        signedManifest.value("sandbox", std::string()) != "process")
      return "package runtime rejected";
    return "";
  } catch (...) {
    // Any exception, such as a non-text member read by value or a normalisation error, is reported
    // as an invalid signature.
    return "package signature invalid";
  }
}

}  // namespace plugins
