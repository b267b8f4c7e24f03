#pragma once
// Logging: KVNLog writes one formatted line to standard error and flushes.
// Callers put their bracketed tag ("[KVN] ", "[KVN-PACK] ", ...) first.

#include <string>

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

// printf-style formatting into a std::string.
std::string KVNFormat(const char* format, ...) KVN_PRINTF(1, 2);
