#pragma once
// Running the ffmpeg/ffprobe command-line tools from media tests.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kvn::test {

// Runs a shell command and returns its standard output; `status` gets pclose's status.
inline std::string runCommand(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

// Whether both ffmpeg and ffprobe can be run (checked once).
inline bool haveFfmpegCli() {
  static const bool have = [] {
    int st = 0;
    runCommand("ffmpeg -hide_banner -version >/dev/null 2>&1 && ffprobe -version >/dev/null 2>&1", &st);
    return st == 0;
  }();
  return have;
}

// A folder of fixtures shared by the test processes of one build folder
// (ctest may run them in parallel): <build>/test-fixtures/<name>, created and
// held under an exclusive lock while this object lives, so each fixture is
// made once.
class FixtureFolder {
 public:
  explicit FixtureFolder(const std::string& name) {
    const char* build = std::getenv("KVN_BUILD_DIR");
    path_ = std::filesystem::path(build && *build ? build : KVN_BUILD_DIR) / "test-fixtures" / name;
    std::error_code ec;
    std::filesystem::create_directories(path_, ec);
    lock_ = ::open((path_ / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_ >= 0) ::flock(lock_, LOCK_EX);
  }
  ~FixtureFolder() {
    if (lock_ >= 0) ::close(lock_);  // closing gives the lock back
  }
  FixtureFolder(const FixtureFolder&) = delete;
  FixtureFolder& operator=(const FixtureFolder&) = delete;

  bool locked() const { return lock_ >= 0; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int lock_ = -1;
};

}  // namespace kvn::test
