#pragma once
// Capability tokens and viewer tokens: format, claims, verification, the method table.
//
// A token is three base64url segments joined by two ".": the header JSON
// {"alg":"EdDSA","kid":"rpc-cap","typ":"kvn-cap+jwt"}, the claims JSON, and a 64-byte
// Ed25519 signature by the issuer key over the text before the second ".".
//
// Error codes are upper-case texts; an empty code means success:
//   "E_TOKEN_SIGNATURE", "E_TOKEN_AUDIENCE", "E_TOKEN_EXPIRED", "E_TOKEN_REVOKED",
//   "E_TOKEN_REPLAY", "E_PLATFORM_UNSUPPORTED", "E_ROLE_DENIED", "E_SCOPE_DENIED".
//
// Every function here is safe from any thread and never throws on outside input.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace realtime {

struct CapabilityAuthority;  // realtime/authority.h

// Error codes shared by the token checks.
inline constexpr const char* kTokenSignature = "E_TOKEN_SIGNATURE";
inline constexpr const char* kTokenAudience = "E_TOKEN_AUDIENCE";
inline constexpr const char* kTokenExpired = "E_TOKEN_EXPIRED";
inline constexpr const char* kTokenRevoked = "E_TOKEN_REVOKED";
inline constexpr const char* kTokenReplay = "E_TOKEN_REPLAY";
inline constexpr const char* kPlatformUnsupported = "E_PLATFORM_UNSUPPORTED";
inline constexpr const char* kRoleDenied = "E_ROLE_DENIED";
inline constexpr const char* kScopeDenied = "E_SCOPE_DENIED";

// This host's platform name, as tokens limited to a platform carry it.
inline constexpr const char* kHostPlatform = "linux";

// Clock skew allowed both ways on "nbf" and "exp", in seconds.
inline constexpr int64_t kTokenClockSkewSeconds = 30;

// Claims of a valid capability token.
struct Claims {
  std::string pluginId;       // from "sub" ("user:<userId>/plugin:<pluginId>")
  std::string packageSha256;  // "pkg", 64 lower-case hex characters
  std::string cap;            // "decode" or "realtime"
  std::string jti;            // 32 lower-case hex characters
  std::string renewOf;        // jti of the token this one continues, or empty
  std::vector<std::string> scopes;  // text entries of "scope"
  int64_t exp = 0;            // expiry, seconds since the Unix epoch
  std::string platform;       // platform the token is limited to, or empty
  bool offline = false;       // bound to the installation only; no 900 s renewal window
};

// Who presents a capability token.
struct Principal {
  std::string platform;       // required platform; empty = any
  std::string role;           // "plugin", "source" or empty (no role check)
  std::string pluginId;       // expected plugin; with packageSha256 empty = any armed plugin
  std::string packageSha256;  // expected package
  int64_t now = 0;            // token-clock seconds (realtime::tokenClockSeconds)
  bool consume = false;       // this presentation uses up the token's one-time presentation
};

// Result of verifyCapabilityToken / authorizePublish: code (empty = valid) and claims.
// The claims are filled only on success, except that authorizePublish also returns the
// grant's claims with "E_TOKEN_EXPIRED".
struct TokenResult {
  std::string code;
  Claims claims;
  bool ok() const { return code.empty(); }
};

// Claims of a valid remote viewer token.
struct ViewerClaims {
  std::string subject;  // the whole "sub" ("user:" + userId)
  std::string name;     // "name" cut to at most 128 bytes at a character boundary; empty when absent
  std::string shareId;  // "share" or empty
  std::string jti;
  std::vector<std::string> scopes;  // text entries of "scope"
  std::vector<std::string> addr;    // text entries of "addr"
  int64_t issuedAt = 0;   // "iat"
  int64_t expiresAt = 0;  // "exp"
};

// One row of the session method table.
struct MethodRule {
  const char* method;
  const char* role;   // "app", "source" or "plugin"
  const char* scope;  // "" = none
  bool allowedOnSession;
};

// The method table, 10 rows, walked from the top.
const std::array<MethodRule, 10>& methodRules();

// Verifies a capability token for a principal, in the fixed order of checks; the first
// failing check gives the code. Only revocation pruning of the replay cache and, when
// the principal consumes, the presentation marks change the authority.
[[nodiscard]] TokenResult verifyCapabilityToken(CapabilityAuthority& authority, std::string_view token, const Principal& principal);

// Verifies a remote viewer token ("cap" "view", scope "live.subscribe"). With commit
// false nothing but replay-cache pruning changes; with commit true a valid token's jti
// is recorded so it cannot be used again before exp + 30. `out` is filled on success.
[[nodiscard]] std::string verifyViewerToken(CapabilityAuthority& authority, std::string_view token, int64_t now, bool commit,
                              ViewerClaims& out);

// Method authorisation for a session: "E_SCOPE_DENIED" for an unknown method or one not
// allowed on a session, "E_ROLE_DENIED" for the wrong role, "E_SCOPE_DENIED" without the
// method's scope; empty on success.
[[nodiscard]] std::string authorizeMethod(std::string_view method, const Claims& claims, std::string_view role);

// True when `scopes` holds scope + ":" + pluginId; for "rt.publish" also a channel scope
// "rt.publish:<pluginId>/<channel>" with a non-empty channel. Compared whole, never by prefix.
bool hasScope(const std::vector<std::string>& scopes, std::string_view scope, std::string_view pluginId);

// Permissive base64url: pads with "=" to a multiple of 4; "-"/"+" are 62, "_"/"/" are 63,
// "=" is 0 wherever it occurs (the 2nd/3rd byte of a group is written only when the
// group's 3rd/4th character is not "="; a group of four "=" adds nothing). Any other
// character fails the whole decode.
// Returns the bytes, or nullopt.
std::optional<std::string> base64UrlDecode(std::string_view text);

// Ed25519 over `message` with a 32-byte key: false unless the signature is 64 bytes, the
// message at most 1,048,576 bytes and the key 32 bytes.
bool verifyEd25519(std::string_view publicKey, std::string_view signature, std::string_view message);

// "user:<userId>/plugin:<pluginId>" -> pluginId (non-empty, no "/"), else empty.
std::string pluginIdFromSubject(std::string_view sub);

// Exactly n characters of 0-9 a-f.
bool isLowerHex(std::string_view text, size_t n);

// 16 to 4096 characters of A-Z a-z 0-9 "-" "." "_".
bool isTokenText(std::string_view text);

}  // namespace realtime
