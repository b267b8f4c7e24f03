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
// Writes `data` to `path` through a temporary file ("<path>.tmp-<hex>") in the same
// folder, flushed to disk, and a rename; the folder is then flushed too (as far as the
// file system allows). Creates missing parent folders. Returns false with `error` set
// on failure.
bool writeFileAtomic(const std::filesystem::path& path, const std::string& data, std::string* error = nullptr);
// The permission bits a file that replaces `target` must get, so that a private file
// stays private: those of the regular file at `target` (a final symbolic link is not
// followed), or `fallback` when there is none.
unsigned replacementMode(const std::filesystem::path& target, unsigned fallback);
// Flushes a folder's entries (names made, renamed or removed in it) to disk; false with
// errno set when it cannot.
bool syncFolder(const std::filesystem::path& folder);
// Reads a whole file; false when it cannot be read.
bool readFile(const std::filesystem::path& path, std::string& out);
}  // namespace kvn
