#pragma once
// Running the ffmpeg/ffprobe command-line tools from media tests.

#include <cstdio>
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

}  // namespace kvn::test
