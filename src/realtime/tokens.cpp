#include "realtime/tokens.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/ed25519.h"
#include "realtime/authority.h"
#include "realtime/token_format.h"

namespace realtime {

using nlohmann::json;
using detail::has;
using detail::strictInt;
using detail::text;

namespace {

constexpr size_t kMaxSignedMessage = 1048576;

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-' || c == '+') return 62;
  if (c == '_' || c == '/') return 63;
  if (c == '=') return 0;
  return -1;
}

const std::array<MethodRule, 10> kMethodRules = {{
    {"setAlwaysOnTop", "app", "", false},
    {"isAlwaysOnTop", "app", "", false},
    {"getAlwaysOnTop", "app", "", false},
    {"decodeTelemetryPlugin", "app", "", false},
    {"decodeNativePlugin", "app", "", false},
    {"rt.subscribe", "app", "", false},
    {"rt.unsubscribe", "app", "", false},
    {"rt.publish", "source", "rt.publish", true},
    {"plugin.job.next", "plugin", "decode.job", true},
    {"plugin.job.result", "plugin", "decode.job", true},
}};

bool isExactHeader(const json& header) {
  if (!header.is_object() || header.size() != 3) return false;
  return text(header, "alg") == "EdDSA" && text(header, "kid") == "rpc-cap" && text(header, "typ") == "kvn-cap+jwt";
}

std::vector<std::string> textEntries(const json& obj, const char* key) {
  std::vector<std::string> out;
  if (!obj.is_object()) return out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

bool grantHoldsToken(const Grant& g, std::string_view token) { return g.token == token; }

}  // namespace

namespace detail {

std::optional<json> openSignedToken(std::string_view token, const std::optional<kvn::Ed25519PublicKey>& key) {
  // Exactly two ".": header, claims, signature.
  if (std::count(token.begin(), token.end(), '.') != 2) return std::nullopt;
  size_t first = token.find('.');
  size_t second = token.find('.', first + 1);
  std::string_view headerSeg = token.substr(0, first);
  std::string_view claimsSeg = token.substr(first + 1, second - first - 1);
  std::string_view sigSeg = token.substr(second + 1);
  // Every segment decodes; an Ed25519 signature is 64 bytes.
  auto headerText = base64UrlDecode(headerSeg);
  auto claimsText = base64UrlDecode(claimsSeg);
  auto signature = base64UrlDecode(sigSeg);
  if (!headerText || !claimsText || !signature || signature->size() != 64) return std::nullopt;
  // Both parse as JSON (depth-limited, never throwing).
  json header = parseLimited(*headerText);
  json claims = parseLimited(*claimsText);
  if (header.is_discarded() || claims.is_discarded()) return std::nullopt;
  // The exact three-member header: no algorithm or key can be chosen by the token.
  if (!isExactHeader(header)) return std::nullopt;
  // The signature over the text before the second ".", checked last as the dearest step.
  if (!key) return std::nullopt;
  std::string_view signedText = token.substr(0, second);
  std::string_view keyBytes(reinterpret_cast<const char*>(key->data()), key->size());
  if (!verifyEd25519(keyBytes, *signature, signedText)) return std::nullopt;
  return claims;
}

std::optional<json> openIssuedToken(CapabilityAuthority& authority, std::string_view token) {
  std::optional<kvn::Ed25519PublicKey> key;
  std::string origin;
  {
    std::lock_guard lock(authority.mutex);
    key = authority.issuerPublicKey;
    origin = authority.issuerOrigin;
  }
  auto opened = openSignedToken(token, key);
  if (!opened || !opened->is_object() || origin.empty() || text(*opened, "iss") != origin) return std::nullopt;
  return opened;
}

}  // namespace detail

const std::array<MethodRule, 10>& methodRules() { return kMethodRules; }

std::optional<std::string> base64UrlDecode(std::string_view input) {
  std::string text(input);
  while (text.size() % 4 != 0) text.push_back('=');
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    for (int k = 0; k < 4; ++k) {
      v[k] = base64Value(text[i + k]);
      if (v[k] < 0) return std::nullopt;
    }
    // A group of padding only (as when "====" follows a whole group) adds nothing, so
    // appended padding never changes the decoded bytes.
    if (text.compare(i, 4, "====") == 0) continue;
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (text[i + 2] != '=') out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (text[i + 3] != '=') out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

bool verifyEd25519(std::string_view publicKey, std::string_view signature, std::string_view message) {
  if (publicKey.size() != 32 || signature.size() != 64 || message.size() > kMaxSignedMessage) return false;
  kvn::Ed25519PublicKey key;
  std::copy(publicKey.begin(), publicKey.end(), key.begin());
  return kvn::ed25519Verify(key, message, signature);
}

std::string pluginIdFromSubject(std::string_view sub) {
  constexpr std::string_view kUser = "user:";
  constexpr std::string_view kPlugin = "/plugin:";
  if (sub.substr(0, kUser.size()) != kUser) return {};
  size_t at = sub.find(kPlugin);
  if (at == std::string_view::npos) return {};
  std::string_view id = sub.substr(at + kPlugin.size());
  if (id.empty() || id.find('/') != std::string_view::npos) return {};
  return std::string(id);
}

bool isLowerHex(std::string_view text, size_t n) {
  if (text.size() != n) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isTokenText(std::string_view text) {
  if (text.size() < 16 || text.size() > 4096) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

bool hasScope(const std::vector<std::string>& scopes, std::string_view scope, std::string_view pluginId) {
  std::string whole = std::string(scope) + ":" + std::string(pluginId);
  for (const auto& s : scopes) {
    if (s == whole) return true;
    if (scope == "rt.publish" && s.size() > whole.size() + 1 && s.compare(0, whole.size(), whole) == 0 &&
        s[whole.size()] == '/')
      return true;
  }
  return false;
}

std::string authorizeMethod(std::string_view method, const Claims& claims, std::string_view role) {
  for (const auto& rule : kMethodRules) {
    if (method != rule.method) continue;
    if (!rule.allowedOnSession) return kScopeDenied;
    if (role != rule.role) return kRoleDenied;
    if (!hasScope(claims.scopes, rule.scope, claims.pluginId)) return kScopeDenied;
    return {};
  }
  return kScopeDenied;
}

TokenResult verifyCapabilityToken(CapabilityAuthority& authority, std::string_view token, const Principal& p) {
  TokenResult r;
  auto fail = [&r](const char* code) {
    r.code = code;
    r.claims = Claims{};
    return r;
  };

  // Only a well-formed token signed by our issuer is read any further.
  auto opened = detail::openIssuedToken(authority, token);
  if (!opened) return fail(kTokenSignature);
  const json& c = *opened;
  // One snapshot of the audience and the revocation state, so the checks agree.
  std::string audience, installationId;
  bool revocationsLoaded;
  {
    std::lock_guard lock(authority.mutex);
    audience = authority.audience;
    installationId = authority.installationId;
    revocationsLoaded = authority.revocationsLoaded;
  }
  // "offline" is a boolean when present; it decides which audience applies.
  bool offline = false;
  if (has(c, "offline")) {
    if (!c["offline"].is_boolean()) return fail(kTokenSignature);
    offline = c["offline"].get<bool>();
  }
  // Bound to this installation (offline) or to this installation and session.
  auto aud = text(c, "aud");
  if (offline) {
    if (installationId.empty() || aud != "kvn-install:" + installationId) return fail(kTokenAudience);
  } else {
    if (audience.empty() || aud != audience) return fail(kTokenAudience);
  }
  // The token names one plugin and one package.
  std::string pluginId = pluginIdFromSubject(text(c, "sub").value_or(""));
  std::string pkg = text(c, "pkg").value_or("");
  if (pluginId.empty() || !isLowerHex(pkg, 64)) return fail(kTokenAudience);
  // The pair the page armed, or the one the principal expects.
  if (p.pluginId.empty() && p.packageSha256.empty()) {
    std::lock_guard lock(authority.mutex);
    bool armed = std::any_of(authority.packages.begin(), authority.packages.end(),
                             [&](const auto& e) { return e.first == pluginId && e.second == pkg; });
    if (!armed) return fail(kTokenAudience);
  } else if (pluginId != p.pluginId || pkg != p.packageSha256) {
    return fail(kTokenAudience);
  }
  // Integer times. An "exp" whose forget time (exp + 30) would overflow is malformed.
  auto nbf = strictInt(c, "nbf");
  auto exp = strictInt(c, "exp");
  if (!nbf || !exp || *exp > detail::kMaxExp) return fail(kTokenSignature);
  // Validity with 30 s of skew both ways, for clocks that disagree a little.
  if (!detail::withinValidity(p.now, *nbf, *exp)) return fail(kTokenExpired);
  // The token id keys the replay cache and revocations, so its form is fixed.
  std::string jti = text(c, "jti").value_or("");
  if (!isLowerHex(jti, 32)) return fail(kTokenSignature);
  // Only the two capabilities this host grants.
  std::string cap = text(c, "cap").value_or("");
  if (cap != "decode" && cap != "realtime") return fail(kTokenSignature);
  // A token limited to a platform works only there.
  if (!p.platform.empty() && has(c, "platform")) {
    if (text(c, "platform") != p.platform) return fail(kPlatformUnsupported);
  }
  // Decoders present as "plugin", realtime sources as "source".
  if (!p.role.empty()) {
    if ((cap == "decode" && p.role != "plugin") || (cap == "realtime" && p.role != "source")) return fail(kRoleDenied);
  }
  // Until a revocation list is known, no token can be shown not to be revoked.
  if (!revocationsLoaded) return fail(kTokenRevoked);
  // A "platform" of another type fails here rather than after the presentation below,
  // so a malformed token never uses up a presentation.
  if (has(c, "platform") && !c["platform"].is_string()) return fail(kTokenSignature);
  {
    std::lock_guard lock(authority.mutex);
    auto& revoked = authority.revokedJtis;
    if (std::find(revoked.begin(), revoked.end(), jti) != revoked.end()) return fail(kTokenRevoked);
    auto& cache = authority.replayCache;
    cache.erase(std::remove_if(cache.begin(), cache.end(), [&](const ReplayEntry& e) { return e.forgetAt <= p.now; }),
                cache.end());
    // A presentation uses the token up: offline tokens through their grant, others
    // through the replay cache.
    if (p.consume) {
      if (offline) {
        auto it = std::find_if(authority.grants.begin(), authority.grants.end(),
                               [&](const Grant& g) { return grantHoldsToken(g, token); });
        if (it == authority.grants.end()) return fail(kTokenAudience);
        if (it->presented) return fail(kTokenReplay);
        it->presented = true;
        it->everPresented = true;
        it->rearmed = false;
      } else {
        bool seen = std::any_of(cache.begin(), cache.end(), [&](const ReplayEntry& e) { return e.jti == jti; });
        if (seen) return fail(kTokenReplay);
        cache.push_back({jti, *exp + kTokenClockSkewSeconds});
        for (auto& g : authority.grants) {
          if (g.active && grantHoldsToken(g, token)) {
            g.presented = true;
            g.everPresented = true;
            g.rearmed = false;
          }
        }
      }
    }
  }
  // Every check passed: the claims.
  r.claims.pluginId = pluginId;
  r.claims.packageSha256 = pkg;
  r.claims.cap = cap;
  r.claims.jti = jti;
  r.claims.renewOf = text(c, "renewOf").value_or("");
  r.claims.exp = *exp;
  r.claims.offline = offline;
  r.claims.platform = text(c, "platform").value_or("");
  r.claims.scopes = textEntries(c, "scope");
  return r;
}

}  // namespace realtime
