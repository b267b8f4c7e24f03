#pragma once
// The check of a package's signed manifest against its archive.

#include <string>

#include <nlohmann/json.hpp>

namespace plugins {

// "" when `signedManifest` is a version-3 manifest of this plugin, version and package
// hash, its signature verifies with the package signing key, the archive hashes to
// `packageSha256`, the archive's "plugin.json" carries the same signed fields, and the
// package runs natively in a process sandbox. Otherwise "package signature invalid",
// "package manifest invalid", "package manifest mismatch" or "package runtime rejected".
// Never throws.
[[nodiscard]] std::string verifySignedManifest(const std::string& pluginId, const std::string& version,
                                 const std::string& packageSha256, const std::string& archive,
                                 const nlohmann::json& signedManifest);

}  // namespace plugins
