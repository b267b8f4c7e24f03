/*
 * Finds the raw text of a large top-level "zipBase64" string with a light scan, then parses the
 * request without it. The scanner tracks only the nesting depth, whether a top-level key comes
 * next, and whether the latest key and colon lead into a "zipBase64" value. parseStageRequest
 * blanks that value, parses the shorter copy, and checks through the parser that the member is an
 * empty string before it hands out a view into the original text.
 */
#include "plugins/stage_request.h"

#include <cstring>

#include "base/json_util.h"

namespace plugins {

using nlohmann::json;

bool findPlainArchiveText(std::string_view text, size_t& begin, size_t& end) {
  const size_t n = text.size();
  size_t i = 0;
  while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i >= n || text[i] != '{') return false;
  int depth = 0;
  bool expectKey = false, keyIsTarget = false, valueIsTarget = false, found = false;
  for (; i < n; ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // valueStart is true only on the first non-space character after a "zipBase64" colon at depth
    // 1, and it is cleared at once. So each such member is judged once, and a later one overrides
    // an earlier one.
    const bool valueStart = depth == 1 && valueIsTarget && c != ':';
    if (valueStart) valueIsTarget = false;
    if (c == '"') {
      const char* quote = static_cast<const char*>(std::memchr(text.data() + i + 1, '"', n - i - 1));
      if (!quote) return false;
      size_t close = static_cast<size_t>(quote - text.data());
      const bool escaped = std::memchr(text.data() + i + 1, '\\', close - i - 1) != nullptr;
      if (escaped) {  // walk the escapes to the real closing quote
        size_t j = i + 1;
        while (j < n && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
        if (j >= n) return false;
        close = j;
      }
      if (depth == 1 && expectKey) {
        if (escaped) return false;
        keyIsTarget = text.substr(i + 1, close - i - 1) == "zipBase64";
        expectKey = false;
      } else if (valueStart) {
        unsigned bad = escaped;
        for (size_t k = i + 1; k < close; ++k) {
          const unsigned char u = static_cast<unsigned char>(text[k]);
          bad |= (u < 0x20) | (u > 0x7e);
        }
        found = !bad;
        begin = i + 1;
        end = close;
      }
      i = close;
      continue;
    }
    // A number, literal, object or array as the "zipBase64" value clears any earlier match.
    if (valueStart) found = false;
    switch (c) {
      case '{':
      case '[':
        ++depth;
        if (depth == 1) expectKey = true;
        break;
      case '}':
      case ']':
        --depth;
        break;
      case ',':
        if (depth == 1) expectKey = true;
        break;
      case ':':
        if (depth == 1) valueIsTarget = keyIsTarget;
        break;
      default:
        break;
    }
  }
  return found;
}

std::optional<json> parseStageRequest(const std::string& requestJson, std::string& scratch,
                                      std::optional<std::string_view>& zipBase64) {
  size_t begin = 0, end = 0;
  if (requestJson.size() >= kStageFastPathMinBytes && findPlainArchiveText(requestJson, begin, end)) {
    scratch.reserve(requestJson.size() - (end - begin));
    // Example: for {"zipBase64":"AAAA"} begin is 14 and end is 18, so scratch becomes
    // {"zipBase64":""}.
    scratch.assign(requestJson, 0, begin);
    scratch.append(requestJson, end, std::string::npos);
    auto parsed = kvn::json::parse(scratch);
    if (parsed && parsed->is_object()) {
      auto it = parsed->find("zipBase64");
      // The parser must see the blanked member as an empty string. Otherwise the view is not used
      // and the whole request is parsed again below.
      if (it != parsed->end() && it->is_string() && it->get_ref<const std::string&>().empty()) {
        zipBase64 = std::string_view(requestJson).substr(begin, end - begin);
        return parsed;
      }
    }
    // Removing printable text that holds no quote or backslash cannot change whether the text is
    // valid JSON. So a failed parse here means the request is not JSON, and the second parse is
    // skipped.
    if (!parsed) return std::nullopt;
  }
  return kvn::json::parse(requestJson);
}

}  // namespace plugins
