// Fuzzes the native-module call lines a script writes to the headless host: the line
// splitter over arbitrary chunks, the call parser and the answer lines.

#include <algorithm>
#include <cstdint>
#include <string>

#include "app/native_call_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KVNCallLineSplitter splitter;
  const char* bytes = reinterpret_cast<const char*>(data);
  // The first byte picks the chunk size, so lines cross chunk borders in many ways.
  const size_t step = size ? 1 + data[0] % 64 : 1;
  for (size_t off = 0; off < size; off += step) {
    splitter.feed(bytes + off, std::min(step, size - off), [](std::string_view line, bool tooLong) {
      if (tooLong) return;
      std::string error;
      nlohmann::json id;
      if (auto call = KVNParseNativeCallLine(line, error, id)) {
        KVNNativeCallResolveLine(call->id, call->args);
      } else {
        KVNNativeCallRejectLine(id, "invalid_call", error);
      }
    });
  }
  return 0;
}
