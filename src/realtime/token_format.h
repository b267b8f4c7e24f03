#pragma once
// Internal: the parts of token verification shared by capability and viewer tokens.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/ed25519.h"
#include "base/json_util.h"

namespace realtime {
struct CapabilityAuthority;
}

namespace realtime::detail {

// Checks the token's shape, header and signature (the first five checks shared by both
// token kinds) and returns the parsed claims JSON, or nullopt ("E_TOKEN_SIGNATURE").
std::optional<nlohmann::json> openSignedToken(std::string_view token, const std::optional<kvn::Ed25519PublicKey>& key);

// openSignedToken with the authority's issuer key, then the issuer check shared by both
// token kinds: the claims must be an object whose "iss" is the configured issuer origin.
std::optional<nlohmann::json> openIssuedToken(CapabilityAuthority& authority, std::string_view token);

// Parses a token segment or a revocation list without throwing; discarded (is_discarded())
// for malformed JSON or JSON nested deeper than kvn::json::kMaxJsonDepth, which is
// refused before anything serialises or copies it.
inline nlohmann::json parseLimited(std::string_view text) {
  auto j = kvn::json::parse(text);
  return j ? std::move(*j) : nlohmann::json(nlohmann::json::value_t::discarded);
}

// A JSON integer that fits a signed 64-bit value; anything else (floats, texts, integers
// at or above 2^63) reads as absent.
inline std::optional<int64_t> strictInt(const nlohmann::json& obj, const char* key) {
  return kvn::json::integerMember(obj, key);
}

// A text member, or nullopt when absent or of another type.
inline std::optional<std::string> text(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

inline bool has(const nlohmann::json& obj, const char* key) { return obj.is_object() && obj.contains(key); }

// Overflow-safe a + b for clock arithmetic.
inline int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

// The largest "exp" accepted: exp + 30 (the replay cache's forget time) must not overflow.
inline constexpr int64_t kMaxExp = std::numeric_limits<int64_t>::max() - 30;

// True when the time window [nbf - 30, exp + 30) holds now.
inline bool withinValidity(int64_t now, int64_t nbf, int64_t exp) {
  return !(saturatingAdd(now, 30) < nbf || exp <= saturatingAdd(now, -30));
}

}  // namespace realtime::detail
