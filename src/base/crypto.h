#pragma once
// Random bytes, hashes and UUIDs (OpenSSL libcrypto, libuuid).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/encoding.h"

namespace kvn {

// Fills `out` with cryptographically secure random bytes; false when the source fails.
bool randomBytes(void* out, size_t size);
// `size` random bytes as lower-case hex, or "" when the random source fails.
std::string randomHex(size_t size);

using Sha256Digest = std::array<uint8_t, 32>;
using Sha1Digest = std::array<uint8_t, 20>;

Sha256Digest sha256(const void* data, size_t size);
inline Sha256Digest sha256(std::string_view s) { return sha256(s.data(), s.size()); }
std::string sha256Hex(const void* data, size_t size);
inline std::string sha256Hex(std::string_view s) { return sha256Hex(s.data(), s.size()); }

// Streaming SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t size);
  void update(std::string_view s) { update(s.data(), s.size()); }
  Sha256Digest finish();
  std::string finishHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Sha1Digest sha1(const void* data, size_t size);
inline Sha1Digest sha1(std::string_view s) { return sha1(s.data(), s.size()); }

// Random (version 4) UUID in upper-case text form, with dashes.
std::string uuidUpper();

// Constant-time comparison of two texts (length differences are not hidden).
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace kvn
