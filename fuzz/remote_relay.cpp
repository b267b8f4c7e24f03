// Fuzz target for the relay's intake of the texts the hub accepted: each input line is
// handed to remote::publish once with remote access off (each source's state read without
// building a JSON value, declarations parsed whole) and once, from the same start, with it
// on (every message parsed whole and kept as history). Nothing may crash, and both ways
// must leave every source in the same state (incarnation, last seq, instance, declaration,
// timing declaration): a difference stops the run.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "remote/remote.h"

namespace {

constexpr size_t kMaxInput = 200000;
constexpr int kMaxLines = 64;

struct Kept {
  std::string source, instanceId, declare, timing;
  int64_t lastSeq = 0;
  bool ended = false;
  bool operator==(const Kept&) const = default;
};

std::vector<Kept> run(const std::vector<std::string_view>& lines, bool active) {
  remote::State& st = remote::state();
  {
    std::lock_guard lock(st.relayMutex);
    st.sources.clear();
    st.shareBindings.clear();
  }
  st.relayActive = active;
  for (std::string_view line : lines) remote::publish(std::string(line));
  std::vector<Kept> out;
  std::lock_guard lock(st.relayMutex);
  for (auto& [id, s] : st.sources)
    out.push_back({id, s.instanceId, s.declareRef ? s.declareRef->text : "", s.timingRef ? s.timingRef->text : "",
                   s.lastSeq, s.ended});
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos <= input.size() && static_cast<int>(lines.size()) < kMaxLines) {
    size_t end = input.find('\n', pos);
    lines.push_back(input.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  if (run(lines, false) != run(lines, true)) std::abort();
  return 0;
}
