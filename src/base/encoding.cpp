/*
 * Converts bytes to and from lower-case hex and standard or URL-safe base64, and checks, measures,
 * cuts and repairs UTF-8. Both base64 forms share one encoder and one bit-accumulating decoder;
 * they differ only in alphabet and padding. The decoders refuse non-canonical input. Every UTF-8
 * routine rests on utf8SeqLen, which validates one sequence at a time, so all of them agree on
 * what a character is.
 */
#include "base/encoding.h"

#include <cstring>

namespace kvn {

namespace {
const char kHex[] = "0123456789abcdef";
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string encode64(const uint8_t* p, size_t n, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // One leftover byte gives two symbols plus "==", two give three plus "="; 5 bytes encode to 8
  // characters ending in one '='.
  size_t rest = n - i;
  if (rest == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes unpadded symbols; `pads` trailing '=' already removed by the caller.
std::optional<Bytes> decode64(std::string_view s, const char* alphabet) {
  // The reverse table is rebuilt on each call; characters outside the alphabet, '=' included, map
  // to -1.
  int table[256];
  for (int& t : table) t = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(alphabet[i])] = i;
  // A remainder of one symbol holds only 6 bits, too few for a byte.
  if (s.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = table[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    // Each symbol adds 6 bits and a byte comes out whenever 8 are held, so four symbols yield
    // three bytes.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}
}  // namespace

std::string hexLower(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 15];
  }
  return out;
}

std::optional<Bytes> hexDecode(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string base64Encode(const void* data, size_t size) {
  return encode64(static_cast<const uint8_t*>(data), size, kB64, true);
}

std::optional<Bytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pads = 0;
  while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
  return decode64(text.substr(0, text.size() - pads), kB64);
}

std::string base64UrlEncode(const void* data, size_t size) {
  return encode64(static_cast<const uint8_t*>(data), size, kB64Url, false);
}

std::optional<Bytes> base64UrlDecode(std::string_view text) {
  size_t pads = 0;
  while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
  // Padding is optional here, but when present the whole text must be a multiple of four long.
  if (pads && text.size() % 4 != 0) return std::nullopt;
  return decode64(text.substr(0, text.size() - pads), kB64Url);
}

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8SeqLen(std::string_view s, size_t i, uint32_t* cpOut = nullptr) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) {
    if (cpOut) *cpOut = c;
    return 1;
  }
  size_t len;
  uint32_t cp;
  // The lead byte fixes the length and its payload bits; a stray continuation byte, or a lead byte
  // of 0xF8 and above, is invalid.
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
  else return 0;
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms such as C0 80 for NUL, surrogates, and values past U+10FFFF.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return 0;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  if (cpOut) *cpOut = cp;
  return len;
}
}  // namespace

size_t utf8CharAt(std::string_view s, size_t i, uint32_t* cp) { return i < s.size() ? utf8SeqLen(s, i, cp) : 0; }

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Runs of ASCII, the common case, eight bytes at a time.
    uint64_t word;
    // memcpy avoids an unaligned load; when no byte of the word has its high bit set, all eight
    // are ASCII and skip the per-sequence check.
    if (i + 8 <= s.size() && (std::memcpy(&word, s.data() + i, 8), (word & 0x8080808080808080ull) == 0)) {
      i += 8;
      continue;
    }
    size_t n = utf8SeqLen(s, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

size_t utf16Length(std::string_view s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8SeqLen(s, i);
    // Each invalid byte counts as one unit; a four-byte sequence needs a surrogate pair.
    if (!n) { ++units; ++i; continue; }
    units += n == 4 ? 2 : 1;
    i += n;
  }
  return units;
}

std::string_view utf8Truncate(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t end = maxBytes;
  // Step back over continuation bytes to a character boundary.
  while (end > 0 && (static_cast<uint8_t>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string utf8Sanitize(std::string_view s) {
  if (isValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8SeqLen(s, i);
    if (!n) {
      // Each invalid byte becomes U+FFFD and the scan resumes at the next byte.
      out.append("\xEF\xBF\xBD");
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string utf8PrefixChars(std::string_view s, size_t maxChars) {
  std::string clean = utf8Sanitize(s);
  size_t end = 0;
  // After sanitising, every sequence is valid, so each step moves one whole character and never
  // stalls on a 0 length.
  for (size_t chars = 0; end < clean.size() && chars < maxChars; ++chars) end += utf8SeqLen(clean, end);
  clean.resize(end);
  return clean;
}

}  // namespace kvn
