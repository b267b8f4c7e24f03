/*
 * Turns an HTML file-input `accept` string into a filter: either an any-type flag or a list of
 * lowercase file extensions without duplicates. Dotted tokens give their last extension, and MIME
 * tokens are expanded through a fixed table. The script string returns a page-set accept value, or
 * else the `accept` attribute of the focused file input.
 */
#include "webui/file_accept.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/text.h"

const char* const kKVNFilePickerAcceptScript =
    "(function(){var a=window.__KVN_FILE_PICKER_ACCEPT__;if(typeof a==='string'&&a.length)return a;"
    "var e=document.activeElement;return e&&e.tagName==='INPUT'&&e.type==='file'?(e.accept||''):'';})()";

namespace {

const std::pair<const char*, std::vector<std::string>> kAcceptTable[] = {
    {"application/json", {"json"}},
    {"image/*", {"png", "jpg", "jpeg", "webp", "gif"}},
    {"image/gif", {"gif"}},
    {"image/jpeg", {"jpg", "jpeg"}},
    {"image/png", {"png"}},
    {"image/webp", {"webp"}},
    {"video/*", {"mp4", "mov", "m4v", "webm"}},
    {"video/mp4", {"mp4", "m4v"}},
    {"video/quicktime", {"mov"}},
    {"video/webm", {"webm"}},
};

bool isTrimmed(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimLower(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isTrimmed(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isTrimmed(static_cast<unsigned char>(s[e - 1]))) --e;
  return kvn::asciiLowered(std::string_view(s).substr(b, e - b));
}

void addUnique(std::vector<std::string>& list, const std::string& ext) {
  if (!ext.empty() && std::find(list.begin(), list.end(), ext) == list.end()) list.push_back(ext);
}

}  // namespace

std::vector<std::string> KVNExtensionsForAcceptType(const std::string& mime) {
  for (const auto& [type, exts] : kAcceptTable)
    if (mime == type) return exts;
  return {};
}

FileAcceptFilter KVNParseFileAccept(const std::string& accept) {
  FileAcceptFilter f;
  size_t start = 0;
  // The `<=` also processes the empty token after a trailing comma; it is skipped, and `start`
  // then passes the end.
  while (start <= accept.size()) {
    size_t comma = accept.find(',', start);
    if (comma == std::string::npos) comma = accept.size();
    const std::string token = trimLower(accept.substr(start, comma - start));
    start = comma + 1;
    if (token.empty()) continue;
    if (token == "*/*") {
      f.anyType = true;
      break;
    }
    if (token[0] == '.') {
      std::string ext = token.substr(1);
      // "tar.gz" names its last extension only.
      if (auto dot = ext.rfind('.'); dot != std::string::npos) ext = ext.substr(dot + 1);
      addUnique(f.extensions, ext);
      continue;
    }
    for (const auto& ext : KVNExtensionsForAcceptType(token)) addUnique(f.extensions, ext);
  }
  return f;
}
