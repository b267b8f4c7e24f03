#pragma once
// Signed plugin manifests: the normalised manifest, its canonical JSON form, the
// "v=3\n" signed message and the Ed25519 check with the package signing key.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace plugins {

// Raised by the normaliser and the canonical writer; what() is the failure text
// ("invalid signed manifest", "invalid manifest number", ...).
class ManifestError : public std::runtime_error {
 public:
  explicit ManifestError(const std::string& text) : std::runtime_error(text) {}
};

// Checks the allowed fields and their types and returns the normalised object.
// Throws ManifestError.
nlohmann::json normalizeSignedManifest(const nlohmann::json& manifest);

// Canonical JSON: no whitespace, pure ASCII escapes, ECMAScript number text,
// object keys in UTF-16 code-unit order. Throws ManifestError ("invalid manifest
// number" for a non-finite number, "invalid manifest text" for invalid UTF-8).
std::string canonicalJson(const nlohmann::json& value);

// "v=3\n" followed by the canonical JSON of the normalised manifest.
// The text form parses first; malformed JSON throws ManifestError as well.
std::string signingPayload(const nlohmann::json& manifest);
std::string signingPayload(const std::string& manifestText);

// True when `signature` is 64 bytes and verifies over `message` with the package
// signing public key (the "KVNPackageSigningKey" setting).
[[nodiscard]] bool verifyManifestSignature(std::string_view message, std::string_view signature);

// Boolean fields the signer added to the allowed set: accepted only as booleans,
// part of the signed bytes when present. Empty until the signer defines one.
const std::vector<std::string>& signedBooleanFields();

}  // namespace plugins
