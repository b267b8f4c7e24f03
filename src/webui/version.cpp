/*
 * Reads the application's version and compares dotted version strings. KVNIsVersionNewer strips a
 * trailing build-date component from both sides with KVNStripBuildDateSuffix. KVNCompareVersions
 * then splits each string on dots and compares the components as signed 64-bit integers.
 */
#include "webui/version.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/settings.h"

std::string KVNNativeVersion() {
  auto v = kvn::InfoPlist::shared().string("CFBundleShortVersionString");
  if (!v || v->empty()) return "0";
  return *v;
}

namespace {

// Always yields at least one part: "" gives one empty part, and "1..2" gives "1", "" and "2".
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// The value of the component's leading decimal number, after optional white
// space and an optional sign; 0 when it has none. Saturates instead of wrapping.
int64_t componentValue(std::string_view c) {
  size_t i = 0;
  while (i < c.size() && std::isspace(static_cast<unsigned char>(c[i]))) ++i;
  bool negative = false;
  if (i < c.size() && (c[i] == '+' || c[i] == '-')) {
    negative = c[i] == '-';
    ++i;
  }
  int64_t value = 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (; i < c.size() && c[i] >= '0' && c[i] <= '9'; ++i) {
    int digit = c[i] - '0';
    // Once the next step would pass the int64 maximum, the value stays there, so
    // "99999999999999999999" reads as INT64_MAX. Trailing non-digits are ignored, so "3rc1" reads
    // as 3.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return negative ? -value : value;
}

}  // namespace

std::string KVNStripBuildDateSuffix(std::string_view version) {
  if (version.empty()) return std::string();
  auto dot = version.rfind('.');
  if (dot == std::string_view::npos) return std::string(version);
  std::string_view last = version.substr(dot + 1);
  // Only a last component of exactly eight digits whose value lies in the range is removed.
  // "1.2.3.12345678" is kept because 12345678 is below 20000101.
  if (last.size() != 8) return std::string(version);
  int64_t value = 0;
  for (char c : last) {
    if (c < '0' || c > '9') return std::string(version);
    value = value * 10 + (c - '0');
  }
  if (value < 20000101 || value > 20991231) return std::string(version);
  return std::string(version.substr(0, dot));
}

int KVNCompareVersions(std::string_view a, std::string_view b) {
  auto pa = splitDots(a);
  auto pb = splitDots(b);
  size_t n = std::max(pa.size(), pb.size());
  // The shorter version is padded with zeros, so "1.2" equals "1.2.0", and "1.10" is newer than
  // "1.9" because 10 > 9.
  for (size_t i = 0; i < n; ++i) {
    int64_t va = i < pa.size() ? componentValue(pa[i]) : 0;
    int64_t vb = i < pb.size() ? componentValue(pb[i]) : 0;
    if (va < vb) return -1;
    if (va > vb) return 1;
  }
  return 0;
}

bool KVNIsVersionNewer(std::string_view a, std::string_view b) {
  // Example: "1.2.3.20250101" against "1.2.3" compares "1.2.3" with "1.2.3", which are equal, so
  // it is not newer.
  return KVNCompareVersions(KVNStripBuildDateSuffix(a), KVNStripBuildDateSuffix(b)) == 1;
}
