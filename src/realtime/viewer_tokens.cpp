// Remote viewer tokens: same format and issuer as capability tokens, "cap" "view".

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "realtime/authority.h"
#include "realtime/token_format.h"
#include "realtime/tokens.h"

namespace realtime {

using nlohmann::json;
using detail::has;
using detail::strictInt;
using detail::text;

namespace {

constexpr size_t kMaxNameBytes = 128;

bool isUserIdChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '@' || c == '_';
}

bool isShareChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool validViewerSubject(const std::string& sub) {
  if (sub.size() < 6 || sub.compare(0, 5, "user:") != 0 || sub.find('/') != std::string::npos) return false;
  std::string_view user = std::string_view(sub).substr(5);
  return !user.empty() && user.size() <= 128 && std::all_of(user.begin(), user.end(), isUserIdChar);
}

std::vector<std::string> textEntries(const json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& e : array)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace

std::string verifyViewerToken(CapabilityAuthority& authority, std::string_view token, int64_t now, bool commit,
                              ViewerClaims& out) {
  // Only a well-formed token signed by our issuer is read any further.
  auto opened = detail::openIssuedToken(authority, token);
  if (!opened) return kTokenSignature;
  const json& c = *opened;
  // A capability token of another kind never opens a viewer session.
  if (text(c, "cap") != "view") return kTokenSignature;
  // Bound to this installation and session (there is no offline viewer token).
  std::string audience;
  bool revocationsLoaded;
  {
    std::lock_guard lock(authority.mutex);
    audience = authority.audience;
    revocationsLoaded = authority.revocationsLoaded;
  }
  if (audience.empty() || text(c, "aud") != audience) return kTokenAudience;
  // The subject names the viewer shown to the user, so it must be a plain user id.
  auto sub = text(c, "sub");
  if (!sub || !validViewerSubject(*sub)) return kTokenAudience;
  // A share id, when present, must be one the share list can name.
  std::string share;
  if (has(c, "share")) {
    auto s = text(c, "share");
    if (!s || s->empty() || s->size() > 64 || !std::all_of(s->begin(), s->end(), isShareChar)) return kTokenSignature;
    share = *s;
  }
  // Integer times; an "exp" whose forget time would overflow is malformed.
  auto nbf = strictInt(c, "nbf");
  auto exp = strictInt(c, "exp");
  auto iat = strictInt(c, "iat");
  if (!nbf || !exp || !iat || *exp > detail::kMaxExp) return kTokenSignature;
  // Validity with 30 s of skew both ways, for clocks that disagree a little.
  if (!detail::withinValidity(now, *nbf, *exp)) return kTokenExpired;
  // The token id keys the replay cache, so its form is fixed.
  std::string jti = text(c, "jti").value_or("");
  if (!isLowerHex(jti, 32)) return kTokenSignature;
  // Watching is the only thing a viewer token may grant.
  auto scopeIt = c.find("scope");
  if (scopeIt == c.end() || !scopeIt->is_array()) return kScopeDenied;
  std::vector<std::string> scopes = textEntries(*scopeIt);
  if (std::find(scopes.begin(), scopes.end(), "live.subscribe") == scopes.end()) return kScopeDenied;
  // Until a revocation list is known, no token can be shown not to be revoked.
  if (!revocationsLoaded) return kTokenRevoked;
  // Revocation, replay and the commit in one locked pass, so two uses cannot both pass.
  {
    std::lock_guard lock(authority.mutex);
    auto& revoked = authority.revokedJtis;
    if (std::find(revoked.begin(), revoked.end(), jti) != revoked.end()) return kTokenRevoked;
    auto& cache = authority.replayCache;
    cache.erase(std::remove_if(cache.begin(), cache.end(), [&](const ReplayEntry& e) { return e.forgetAt <= now; }),
                cache.end());
    if (std::any_of(cache.begin(), cache.end(), [&](const ReplayEntry& e) { return e.jti == jti; })) return kTokenReplay;
    if (commit) cache.push_back({jti, *exp + kTokenClockSkewSeconds});
  }
  // The claims. The name is cut at a character boundary so it stays valid UTF-8.
  ViewerClaims v;
  v.subject = *sub;
  v.name = std::string(kvn::utf8Truncate(text(c, "name").value_or(""), kMaxNameBytes));
  v.shareId = share;
  v.jti = jti;
  v.scopes = std::move(scopes);
  auto addrIt = c.find("addr");
  if (addrIt != c.end()) v.addr = textEntries(*addrIt);
  v.issuedAt = *iat;
  v.expiresAt = *exp;
  out = std::move(v);
  return {};
}

}  // namespace realtime
