/*
 * Reads call lines of JSON and writes their answer lines; the splitter turns a byte stream into
 * those lines. The splitter keeps an unfinished line in pending_ across feed calls; once a line
 * passes kKVNNativeCallLineMax it reports it once as too long and sets skipping_ to drop bytes
 * until the next newline.
 */
#include "app/native_call_line.h"

#include "base/json_util.h"

using nlohmann::json;

std::optional<KVNNativeCall> KVNParseNativeCallLine(std::string_view line, std::string& error, json& id) {
  // Set first, so that a line refused before "id" is read leaves a null id.
  id = nullptr;
  if (line.size() > kKVNNativeCallLineMax) {
    error = "line too long";
    return std::nullopt;
  }
  auto parsed = kvn::json::parse(line);
  if (!parsed || !parsed->is_object()) {
    error = "a call is a JSON object";
    return std::nullopt;
  }
  // The id is read before the call is checked, so a reject line for a bad call still echoes it.
  if (const json* given = kvn::json::member(*parsed, "id")) id = *given;
  auto call = kvn::json::getString(*parsed, "call");
  if (!call || call->empty()) {
    error = "call must be a method name";
    return std::nullopt;
  }
  const json* args = kvn::json::member(*parsed, "args");
  if (args && !args->is_array() && !args->is_null()) {
    error = "args must be an array";
    return std::nullopt;
  }
  // A missing or null "args" becomes an empty array.
  return KVNNativeCall{id, std::move(*call), args && args->is_array() ? *args : json::array()};
}

std::string KVNNativeCallResolveLine(const json& id, const json& value) {
  return kvn::json::dump(json{{"id", id}, {"resolve", value}});
}

std::string KVNNativeCallRejectLine(const json& id, const std::string& code, const std::string& message) {
  return kvn::json::dump(json{{"id", id}, {"reject", {{"code", code}, {"message", message}}}});
}

void KVNCallLineSplitter::feed(const char* data, size_t size, const LineFn& onLine) {
  std::string_view in(data, size);
  while (!in.empty()) {
    const size_t nl = in.find('\n');
    const std::string_view chunk = in.substr(0, nl);
    if (!skipping_) {
      // The check runs before the append. For example, with 1,048,570 bytes pending and a 10-byte
      // chunk, the sum passes 1,048,576, so the line is reported as too long and its text is
      // dropped.
      if (pending_.size() + chunk.size() > kKVNNativeCallLineMax) {
        pending_.clear();
        skipping_ = true;
        onLine({}, true);
      } else {
        pending_.append(chunk);
      }
    }
    if (nl == std::string_view::npos) return;
    in.remove_prefix(nl + 1);
    // The newline that ends a skipped line only clears skipping_; nothing is handed to onLine for
    // it.
    if (skipping_) {
      skipping_ = false;
      continue;
    }
    std::string line = std::move(pending_);
    pending_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    onLine(line, false);
  }
}
