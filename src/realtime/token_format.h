#pragma once
// Internal: the parts of token verification shared by capability and viewer tokens.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/ed25519.h"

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

// Deepest nesting accepted in token segments and revocation lists; their real forms nest
// two or three levels. Deeper input is refused before anything serialises or copies it,
// which nlohmann does recursively.
inline constexpr int kMaxJsonDepth = 64;

// Parses without throwing; discarded (is_discarded()) for malformed JSON or JSON nested
// deeper than kMaxJsonDepth.
inline nlohmann::json parseLimited(std::string_view text) {
  bool tooDeep = false;
  nlohmann::json::parser_callback_t limit = [&tooDeep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > kMaxJsonDepth) tooDeep = true;
    return true;
  };
  nlohmann::json j = nlohmann::json::parse(text, limit, false);
  if (tooDeep) return nlohmann::json(nlohmann::json::value_t::discarded);
  return j;
}

// A JSON integer that fits a signed 64-bit value; anything else (floats, texts, integers
// at or above 2^63) reads as absent.
inline std::optional<int64_t> strictInt(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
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
