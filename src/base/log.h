#pragma once
// Logging: KVNLog writes one formatted line to standard error and flushes.
// Callers put their bracketed tag ("[KVN] ", "[KVN-PACK] ", ...) first.

#include <string>
#include <string_view>

#if defined(__GNUC__)
#define KVN_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define KVN_PRINTF(fmt, args)
#endif

// printf-style; "%@" of the original formats is written as "%s" with the object's text.
// A message that is not valid UTF-8 is written as an empty line. Any thread.
void KVNLog(const char* format, ...) KVN_PRINTF(1, 2);

// Same line as KVNLog, but for a text that is already formatted.
void KVNLogText(const std::string& text);

// One line to the system log (syslog, facility user, level notice).
void KVNSysLog(const char* format, ...) KVN_PRINTF(1, 2);

// Outside text (names, ids, paths chosen by peers, pages or files) made safe for one log
// line: control characters, line and paragraph separators, direction overrides, backslash
// and bytes that are not UTF-8 are written as escapes ("\n", "\x1b", "\u{2028}", "\\"),
// and text beyond kLogTextMaxChars characters is cut and marked with "...". Every log line
// that carries outside text passes it through this.
inline constexpr size_t kLogTextMaxChars = 1024;
std::string KVNLogEscape(std::string_view text);

// Secrets that name something (token ids, media tokens) are logged by their first
// kLogIdChars characters only: enough to tell two apart in a log, not enough to use one.
inline constexpr size_t kLogIdChars = 8;
std::string KVNLogId(std::string_view secret);
// `text` (a URL or path) with every media token that follows "__qarn_video__/" or
// "__qarn_source__/" cut to its KVNLogId form.
std::string KVNLogWithoutMediaTokens(std::string_view text);

// printf-style formatting into a std::string.
std::string KVNFormat(const char* format, ...) KVN_PRINTF(1, 2);
