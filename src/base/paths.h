#pragma once
// Folders of the user and of the application.

#include <filesystem>
#include <string>

namespace kvn::paths {

namespace fs = std::filesystem;

// HOME from the environment, else the password database.
fs::path home();
// $XDG_DATA_HOME or ~/.local/share: the Application Support folder.
fs::path applicationSupport();
// $XDG_CACHE_HOME or ~/.cache.
fs::path caches();
// $XDG_CONFIG_HOME or ~/.config.
fs::path config();

// The application's resources: `resources/` next to the executable, else
// `../share/korvane` relative to it, unless set explicitly (headless host, tests).
fs::path resources();
void setResources(const fs::path& dir);

// The running executable's folder.
fs::path executableDir();

}  // namespace kvn::paths

namespace kvn {
// Writes `data` to `path` through a temporary file in the same folder and a rename.
// Creates missing parent folders. Returns false with `error` set on failure.
bool writeFileAtomic(const std::filesystem::path& path, const std::string& data, std::string* error = nullptr);
// Reads a whole file; false when it cannot be read.
bool readFile(const std::filesystem::path& path, std::string& out);
}  // namespace kvn
