/*
 * Finds the user's and the application's folders, and reads and writes whole files. The XDG
 * lookups build on home(). resources() returns a folder given through setResources when one is
 * set, and otherwise probes next to the executable. writeFileAtomic writes a temporary file,
 * flushes it, renames it over the target and then flushes the folder with syncFolder.
 */
#include "base/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/crypto.h"
#include "base/unique_fd.h"

namespace kvn::paths {

namespace {
// Guards gResources between setResources and resources(). An empty path means none was set.
std::mutex gLock;
fs::path gResources;

fs::path xdg(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  // Only an absolute value counts. An empty or relative variable falls back to a folder under
  // home().
  if (v && *v == '/') return fs::path(v);
  return home() / fallback;
}
}  // namespace

fs::path home() {
  const char* h = std::getenv("HOME");
  if (h && *h) return fs::path(h);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
  return fs::path("/tmp");
}

fs::path applicationSupport() { return xdg("XDG_DATA_HOME", ".local/share"); }
fs::path caches() { return xdg("XDG_CACHE_HOME", ".cache"); }
fs::path config() { return xdg("XDG_CONFIG_HOME", ".config"); }

fs::path executableDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path();
  return exe.parent_path();
}

fs::path resources() {
  std::lock_guard<std::mutex> lk(gLock);
  if (!gResources.empty()) return gResources;
  fs::path dir = executableDir();
  std::error_code ec;
  if (fs::is_directory(dir / "resources", ec)) return dir / "resources";
  // For an executable in /usr/bin this gives /usr/share/korvane.
  return (dir / ".." / "share" / "korvane").lexically_normal();
}

void setResources(const fs::path& dir) {
  std::lock_guard<std::mutex> lk(gLock);
  gResources = dir;
}

}  // namespace kvn::paths

namespace kvn {

bool writeFileAtomic(const std::filesystem::path& path, const std::string& data, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A failure here is not reported on its own; the open below then fails and reports it.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  fs::path tmp = path;
  tmp += ".tmp-" + randomHex(6);
  // O_EXCL makes open fail when the temporary name already exists, so no existing file or link
  // there is written through. The new file gets mode 0600.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) {
    if (error) *error = std::string("open ") + tmp.string() + ": " + std::strerror(errno);
    return false;
  }
  size_t off = 0;
  // write may store fewer bytes than asked. off advances by what was stored, and an interrupted
  // call is retried.
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error) *error = std::string("write: ") + std::strerror(errno);
      fd.reset();
      ::unlink(tmp.c_str());
      return false;
    }
    off += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so the target name never points at a partly written
  // file.
  if (::fsync(fd.get()) != 0 || fd.close() != 0) {
    if (error) *error = std::string("sync: ") + std::strerror(errno);
    fd.reset();
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    if (error) *error = std::string("rename: ") + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  // The new name is on disk only once its folder is. The file is in place either way,
  // so a folder that cannot be flushed (some file systems refuse) is no failure.
  syncFolder(path.has_parent_path() ? path.parent_path() : fs::path("."));
  return true;
}

bool syncFolder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && ::fsync(fd.get()) == 0;
}

unsigned replacementMode(const std::filesystem::path& target, unsigned fallback) {
  struct stat st {};
  // lstat does not follow a final link, so a link or any non-regular file at target yields
  // fallback.
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 0777;
  return fallback;
}

bool readFile(const std::filesystem::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  // out is left unchanged when the file cannot be opened or reading fails.
  if (in.bad()) return false;
  out = ss.str();
  return true;
}

}  // namespace kvn
