#pragma once
// The plugin package store: signed plugin packages kept on disk by version.
//
// Layout under the plugins root, for a plugin id P and a version V:
//   P/versions.json          kept versions, oldest first (at most two)
//   P/V/                     the unpacked files
//   P/V.zip                  the archive exactly as received
//   P/V.files.json           {"files":{PATH:SHA256}} of the unpacked files
//   P/V.signature.json       the signed manifest as received
//
// Operations return a failure text ("" for success). Failures of staging are
// also written to standard output as "[plugin] launch rejected: <text>".

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace plugins {

// One stored package version.
struct InstalledPackage {
  std::string pluginId;
  std::string version;
  std::string packageSha256;
  std::string versionDirectory;
};

// Path inside an archive -> SHA-256 (64 lower-case hex) of the entry's bytes.
using FileHashes = std::map<std::string, std::string>;

inline constexpr size_t kMaxPackageArchiveBytes = 67108864;    // 64 MiB decoded archive
inline constexpr uint64_t kMaxPackageUnpackedBytes = 536870912;  // 512 MiB, sum of entry sizes
inline constexpr size_t kMaxPackageEntries = 8192;
inline constexpr uint64_t kMaxPluginJsonBytes = 1048576;

// SHA-256 as 64 lower-case hexadecimal characters.
std::string sha256Hex(std::string_view bytes);

// Lenient base64: characters outside both alphabets (and "=") are dropped first;
// "+"/"-" mean 62 and "/"/"_" mean 63; the rest must be a multiple of 4 long.
std::optional<std::string> decodeBase64(std::string_view text);

// "zipBase64" decoded and held to the archive size limit (64 MiB inclusive);
// nullopt means "package zip invalid".
std::optional<std::string> decodePackageArchive(std::string_view zipBase64);

bool isValidPluginId(std::string_view id);
// A version text that is also safe as a store file name: versions named like the
// store's own files ("versions.json", "*.zip", "*.files.json", "*.signature.json")
// are refused, since their folders would overlap another version's files.
bool isValidVersion(std::string_view version);
bool isValidSha256(std::string_view sha);

// Package-relative path rule: 1 to 512 bytes, not starting with "/" or a backslash,
// no ":", and no empty, "." or ".." component between "/" and backslash separators.
bool checkPackagePath(std::string_view path);
// "path rejected" or "".
std::string requirePackagePath(std::string_view path);

// Plugins root: the override when set, else <Application Support>/Korvane/plugins
// (kvn::paths::applicationSupport()); "" when neither $XDG_DATA_HOME nor $HOME is set.
std::string pluginsRoot();
void setPluginsRootOverride(const std::string& root);
std::string pluginDirectory(const std::string& pluginId);

// The store mutex. Every public operation below takes it, except those named
// `...Locked`, which expect the caller to hold it (callers that plan and spawn hold it
// across both, so no staging or removal changes the files in between).
std::mutex& storeMutex();

// "stagePluginPackage": {"pluginId","version","packageSha256","zipBase64","signedManifest","platform"?}.
std::string stagePackage(const std::string& requestJson);
std::string storePackage(const std::string& pluginId, const std::string& version, const std::string& packageSha256,
                         const std::string& archive, InstalledPackage* out = nullptr);
[[nodiscard]] bool packagePresent(const std::string& pluginId, const std::string& packageSha256, InstalledPackage& out);
// "" when the unpacked files are byte-identical to the stored archive; otherwise the
// folder is restored from the archive and the answer is "package tampered" (or "package
// zip invalid" for an archive that does not list).
[[nodiscard]] std::string verifyInstalledFiles(const InstalledPackage& package);
[[nodiscard]] std::string verifyInstalledFilesLocked(const InstalledPackage& package);
std::string removePackage(const std::string& pluginId);
// Removes, directly in each plugin folder, the temporary files that state-file writes cut
// short by the end of the process left ("<file>.tmp-<12 hex digits>" of "versions.json",
// "V.zip", "V.files.json" or "V.signature.json"; a ".zip" one is a whole package copy),
// and the folder and files of a version that "versions.json" does not list (a store cut
// short before it was listed; kept when the list cannot be read). Nothing else is touched:
// not listed versions, links or other names. Run at start-up.
void removeStoreLeftovers();
std::string installExecutable(const std::string& pluginId, const std::string& version, const std::string& localPath,
                              const std::string& packagePath, InstalledPackage& out);

// Lists an archive with the package limits; fills the parsed "plugin.json" (which
// must then exist) and/or the file hashes when asked for.
[[nodiscard]] bool readPackageZip(const std::string& archive, nlohmann::json* pluginJson, FileHashes* hashes);

// Internal steps, exposed for tests and tools.
std::string extractPackage(const std::string& archive, const std::string& versionFolder, FileHashes& hashes);
std::vector<std::string> readVersions(const std::string& pluginId);
bool writeVersions(const std::string& pluginId, const std::vector<std::string>& versions);
// Creates the parent folders and writes the file in place, never following a link
// at its last component.
[[nodiscard]] bool writeFile(const std::string& path, std::string_view bytes);

// The platform this host stages and launches for.
inline constexpr const char* kPlatformName = "linux";

// Writes "[plugin] launch rejected: <text>" to standard output.
void logLaunchRejected(const std::string& text);

}  // namespace plugins
