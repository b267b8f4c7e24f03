#pragma once
// Text and byte encodings used across the system.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvn {

using Bytes = std::vector<uint8_t>;

// Lower-case hexadecimal.
std::string hexLower(const void* data, size_t size);
inline std::string hexLower(std::string_view s) { return hexLower(s.data(), s.size()); }
inline std::string hexLower(const Bytes& b) { return hexLower(b.data(), b.size()); }
// Accepts upper or lower case; nullopt on odd length or a non-hex character.
std::optional<Bytes> hexDecode(std::string_view hex);

// RFC 4648 base64 with padding.
std::string base64Encode(const void* data, size_t size);
inline std::string base64Encode(std::string_view s) { return base64Encode(s.data(), s.size()); }
inline std::string base64Encode(const Bytes& b) { return base64Encode(b.data(), b.size()); }
// Strict standard base64: padding required when the length is not a multiple of 4,
// no whitespace. nullopt on any fault.
std::optional<Bytes> base64Decode(std::string_view text);

// URL-safe base64 without padding.
std::string base64UrlEncode(const void* data, size_t size);
inline std::string base64UrlEncode(std::string_view s) { return base64UrlEncode(s.data(), s.size()); }
inline std::string base64UrlEncode(const Bytes& b) { return base64UrlEncode(b.data(), b.size()); }
// Strict URL-safe base64, optional trailing padding.
std::optional<Bytes> base64UrlDecode(std::string_view text);

// Length in bytes of the valid UTF-8 character at byte `i` of `s` (its code point in
// *cp), or 0 when no valid character starts there.
size_t utf8CharAt(std::string_view s, size_t i, uint32_t* cp = nullptr);
// UTF-8 validation (rejects overlongs, surrogates, code points above U+10FFFF).
bool isValidUtf8(std::string_view s);
// Length in UTF-16 code units of valid UTF-8 text (a character above U+FFFF counts 2).
// For invalid input, each bad byte counts 1.
size_t utf16Length(std::string_view s);
// The longest prefix of `s` of at most `maxBytes` bytes that does not split a UTF-8 character.
std::string_view utf8Truncate(std::string_view s, size_t maxBytes);
// `s` with every byte that does not start a valid UTF-8 character replaced by U+FFFD, so a
// text read from a file or a peer can always be serialised as JSON and logged.
std::string utf8Sanitize(std::string_view s);
// The first `maxChars` characters (code points) of `s`, after utf8Sanitize.
std::string utf8PrefixChars(std::string_view s, size_t maxChars);

inline std::string toString(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace kvn
