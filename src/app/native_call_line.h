#pragma once
// Native-module calls given as lines of JSON text, for a process without the JavaScript
// application (the headless host's standard input):
//
//   {"id":N,"call":"<method>","args":[...]}    one call per line
//   {"id":N,"resolve":VALUE}                   one answer per call, or
//   {"id":N,"reject":{"code":C,"message":M}}
//
// Input is read with bounds: a line longer than kKVNNativeCallLineMax bytes is refused
// whole, and each line is parsed with the usual JSON depth limit.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

inline constexpr size_t kKVNNativeCallLineMax = 1u << 20;

struct KVNNativeCall {
  nlohmann::json id;  // echoed as given (null when absent)
  std::string call;
  nlohmann::json args;  // always an array
};

// Parses one line. On failure returns nullopt with `error` set and `id` holding the
// line's "id" when one could be read (else null).
std::optional<KVNNativeCall> KVNParseNativeCallLine(std::string_view line, std::string& error, nlohmann::json& id);

std::string KVNNativeCallResolveLine(const nlohmann::json& id, const nlohmann::json& value);
std::string KVNNativeCallRejectLine(const nlohmann::json& id, const std::string& code, const std::string& message);

// Splits a byte stream into lines ("\n", an optional "\r" before it removed). A line
// that grows beyond kKVNNativeCallLineMax is handed over once as too long (its text
// dropped) and the rest of it up to the next newline is skipped.
class KVNCallLineSplitter {
 public:
  using LineFn = std::function<void(std::string_view line, bool tooLong)>;
  void feed(const char* data, size_t size, const LineFn& onLine);

 private:
  std::string pending_;
  bool skipping_ = false;
};
