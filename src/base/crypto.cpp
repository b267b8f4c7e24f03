/*
 * Wraps OpenSSL libcrypto for random bytes, one-shot SHA-256 and SHA-1 digests, and a streaming
 * SHA-256 whose context lives behind a private Impl. libuuid supplies random UUID text, and hex
 * forms come from hexLower.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <uuid/uuid.h>

#include <stdexcept>

namespace kvn {

bool randomBytes(void* out, size_t size) {
  // Zero bytes succeed without asking the random source.
  if (size == 0) return true;
  return RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(size)) == 1;
}

std::string randomHex(size_t size) {
  Bytes b(size);
  // A failed random source gives "" rather than a partial value.
  if (!randomBytes(b.data(), b.size())) return {};
  return hexLower(b);
}

namespace {
template <size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md, const void* data, size_t size) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  // Throws when OpenSSL fails or reports a length other than N, so no caller gets a partly filled
  // digest.
  if (EVP_Digest(data, size, out.data(), &len, md, nullptr) != 1 || len != N)
    throw std::runtime_error("digest failed");
  return out;
}
}  // namespace

Sha256Digest sha256(const void* data, size_t size) { return digest<32>(EVP_sha256(), data, size); }

std::string sha256Hex(const void* data, size_t size) {
  auto d = sha256(data, size);
  return hexLower(d.data(), d.size());
}

Sha1Digest sha1(const void* data, size_t size) { return digest<20>(EVP_sha1(), data, size); }

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("sha256 init failed");
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(const void* data, size_t size) { EVP_DigestUpdate(impl_->ctx, data, size); }

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
  // Re-initialising after the final step lets the same object hash a new message right after
  // finish.
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
  return out;
}

std::string Sha256::finishHex() {
  auto d = finish();
  return hexLower(d.data(), d.size());
}

std::string uuidUpper() {
  uuid_t u;
  uuid_generate_random(u);
  // 36 characters of dashed UUID text plus the terminating NUL.
  char text[37];
  uuid_unparse_upper(u, text);
  return text;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty texts are equal without calling CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kvn
