/*
 * Points HOME at a fresh directory made by mkdtemp under /tmp and unsets the three XDG variables,
 * so that XDG lookups cannot resolve to anything set before the test. On destruction it puts back
 * each saved value and deletes the whole directory tree.
 */
#pragma once
// A temporary HOME with fresh XDG folders for the life of a test.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace kvn::test {

class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/kvn-home-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    save("HOME");
    save("XDG_DATA_HOME");
    save("XDG_CACHE_HOME");
    save("XDG_CONFIG_HOME");
    ::setenv("HOME", root_.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CACHE_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ~TempHome() {
    // A variable that was unset before the test is unset again rather than set to an empty string,
    // because the bool in `saved_` records whether getenv found it.
    for (auto& [k, v] : saved_) {
      if (v.second) ::setenv(k.c_str(), v.first.c_str(), 1);
      else ::unsetenv(k.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& path() const { return root_; }

 private:
  void save(const char* name) {
    const char* v = std::getenv(name);
    saved_.push_back({name, {v ? v : "", v != nullptr}});
  }
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::pair<std::string, bool>>> saved_;
};

}  // namespace kvn::test
