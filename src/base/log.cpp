/*
 * Formats, escapes and writes log lines. vformat builds a std::string from printf-style arguments
 * for KVNFormat, KVNLog and KVNSysLog. KVNLog passes the result to KVNLogText, which writes to
 * standard error, while KVNSysLog sends it to syslog. KVNLogEscape and KVNLogWithoutMediaTokens
 * prepare outside text before it goes into a line.
 */
#include "base/log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <syslog.h>
#include <vector>

#include "base/encoding.h"

namespace {
std::string vformat(const char* format, va_list ap) {
  // vsnprintf consumes a va_list, so the first attempt uses a copy and leaves the original for a
  // second pass.
  va_list copy;
  va_copy(copy, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  // n excludes the terminating null. A 600-byte message gives n = 600, which does not fit the
  // 512-byte buffer, so it is formatted again into 601 bytes.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::vector<char> big(static_cast<size_t>(n) + 1);
  std::vsnprintf(big.data(), big.size(), format, ap);
  return std::string(big.data(), static_cast<size_t>(n));
}
}  // namespace

std::string KVNLogEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++chars) {
    // The limit is checked only while text remains, so exactly kLogTextMaxChars characters pass
    // without the "..." mark. An escaped byte counts as one character.
    if (chars == kLogTextMaxChars) {
      out.append("...");
      break;
    }
    uint32_t cp = 0;
    const size_t n = kvn::utf8CharAt(text, i, &cp);
    const auto c = static_cast<unsigned char>(text[i]);
    if (n == 0) {
      out.append(KVNFormat("\\x%02x", c));
      ++i;
      continue;
    }
    if (cp == '\\') out.append("\\\\");
    else if (cp == '\n') out.append("\\n");
    else if (cp == '\r') out.append("\\r");
    else if (cp == '\t') out.append("\\t");
    else if (cp < 0x20 || cp == 0x7f) out.append(KVNFormat("\\x%02x", c));
    else if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202a && cp <= 0x202e) ||
             (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200e || cp == 0x200f || cp == 0x061c)
      out.append(KVNFormat("\\u{%04x}", cp));
    else out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string KVNLogId(std::string_view secret) { return std::string(secret.substr(0, kLogIdChars)); }

std::string KVNLogWithoutMediaTokens(std::string_view text) {
  static constexpr std::string_view kMarkers[] = {"__qarn_video__/", "__qarn_source__/"};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t at = std::string_view::npos, markerSize = 0;
    for (std::string_view marker : kMarkers) {
      const size_t found = text.find(marker, i);
      if (found < at) {
        at = found;
        markerSize = marker.size();
      }
    }
    if (at == std::string_view::npos) break;
    // The earliest marker from i wins, and the token runs to the next '/', '?' or '#', or to the
    // end. So "__qarn_video__/abcdefghijkl?x" becomes "__qarn_video__/abcdefgh?x".
    const size_t tokenStart = at + markerSize;
    size_t tokenEnd = tokenStart;
    while (tokenEnd < text.size() && text[tokenEnd] != '/' && text[tokenEnd] != '?' && text[tokenEnd] != '#')
      ++tokenEnd;
    out.append(text.substr(i, tokenStart - i));
    out.append(KVNLogId(text.substr(tokenStart, tokenEnd - tokenStart)));
    i = tokenEnd;
  }
  out.append(text.substr(i));
  return out;
}

std::string KVNFormat(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string s = vformat(format, ap);
  va_end(ap);
  return s;
}

void KVNLogText(const std::string& text) {
  // An invalid message becomes an empty line, and the newline is still written.
  const std::string& line = kvn::isValidUtf8(text) ? text : std::string();
  // One write per line so lines of different threads never interleave.
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void KVNLog(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string s = vformat(format, ap);
  va_end(ap);
  KVNLogText(s);
}

void KVNSysLog(const char* format, ...) {
  static std::once_flag once;
  // openlog runs once per process, on the first call from any thread. The text goes in as a "%s"
  // argument so that a '%' inside it is not read as a conversion.
  std::call_once(once, [] { openlog("korvane", LOG_PID, LOG_USER); });
  va_list ap;
  va_start(ap, format);
  std::string s = vformat(format, ap);
  va_end(ap);
  syslog(LOG_NOTICE, "%s", s.c_str());
}
