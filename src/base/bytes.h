#pragma once
// Fixed-width integers read from and appended to byte buffers, in the byte order a
// format defines (zip and index files are little-endian, MP4 boxes big-endian). The
// readers take a pointer to at least as many bytes as the value is wide; bounds are
// the caller's to check.

#include <cstdint>
#include <string>

namespace kvn {

inline uint16_t readLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t readLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t readLE64(const uint8_t* p) {
  return static_cast<uint64_t>(readLE32(p)) | (static_cast<uint64_t>(readLE32(p + 4)) << 32);
}

inline uint16_t readBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t readBE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline uint64_t readBE64(const uint8_t* p) {
  return (static_cast<uint64_t>(readBE32(p)) << 32) | readBE32(p + 4);
}

// Appends the `width` low bytes of `v`, least significant first.
inline void appendLE(std::string& out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void appendLE16(std::string& out, uint16_t v) { appendLE(out, v, 2); }
inline void appendLE32(std::string& out, uint32_t v) { appendLE(out, v, 4); }
inline void appendLE64(std::string& out, uint64_t v) { appendLE(out, v, 8); }

}  // namespace kvn
