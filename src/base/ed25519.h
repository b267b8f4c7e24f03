#pragma once
// Ed25519 signature verification (libsodium) and the public keys kept as settings.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvn {

using Ed25519PublicKey = std::array<uint8_t, 32>;

// Verifies a detached 64-byte signature over `message`. False for a signature of
// any other length or a key that libsodium rejects.
bool ed25519Verify(const Ed25519PublicKey& key, std::string_view message, std::string_view signature);

// A public key written as exactly 64 hexadecimal characters; nullopt otherwise.
std::optional<Ed25519PublicKey> ed25519KeyFromHex(std::string_view hex);

// The key stored under `settingName` in Info.json ("KVNIssuerPublicKey",
// "KVNPackageSigningKey"); nullopt when absent or malformed, which verifies nothing.
std::optional<Ed25519PublicKey> ed25519KeyFromSetting(const std::string& settingName);

}  // namespace kvn
