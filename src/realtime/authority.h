#pragma once
// The capability authority: the one process-wide holder of everything a token decision
// depends on (issuer key and origin, install identity and audience, RPC port, server
// clock offset, signed revocation list, jti replay cache, grants armed by the page).
//
// Free functions over plain records. Every function that takes a CapabilityAuthority&
// also has an overload without it that works on realtime::capabilityAuthority().
// All are safe from any thread: the authority's mutex guards every field and is never
// held across a callback or I/O. Until a signed revocation list has been applied every
// token check answers "E_TOKEN_REVOKED".
//
// The issuer comes from Info.json: "KVNIssuerOrigin" (a web origin) and
// "KVNIssuerPublicKey" (64 hex characters). An absent or malformed key verifies nothing:
// every token and revocation list then fails with "E_TOKEN_SIGNATURE".

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ed25519.h"
#include "realtime/tokens.h"

namespace realtime {

// Window after which a grant or a session needs a fresh token, in seconds.
inline constexpr int64_t kRenewalWindowSeconds = 900;

// A jti remembered against replay until forgetAt (token-clock seconds, = exp + 30).
struct ReplayEntry {
  std::string jti;
  int64_t forgetAt = 0;
};

// A plugin's armed token.
struct Grant {
  Claims claims;
  std::string token;
  std::string audience;    // the authority's audience when the grant was registered
  int64_t grantTime = 0;   // token-clock seconds of arming, then of the first authorised launch
  bool active = false;     // a launch was authorised with this grant
  bool presented = false;  // presented (consumed) since last armed or re-armed
  bool everPresented = false;  // this token, or one it renews, was presented at least once
  bool rearmed = false;    // may be presented once more (after a plugin restart)
};

struct CapabilityAuthority {
  // Reads the issuer key and origin from Info.json.
  CapabilityAuthority();
  // An authority with a given issuer (tests, tools). A nullopt key verifies nothing.
  CapabilityAuthority(std::optional<kvn::Ed25519PublicKey> issuerKey, std::string issuerOrigin);
  CapabilityAuthority(const CapabilityAuthority&) = delete;
  CapabilityAuthority& operator=(const CapabilityAuthority&) = delete;

  mutable std::mutex mutex;  // guards every field below

  std::optional<kvn::Ed25519PublicKey> issuerPublicKey;
  std::string issuerOrigin;
  std::vector<Grant> grants;  // at most one per pluginId
  std::string installationId;
  std::string sessionHandle;
  std::string audience;  // "kvn-install:<installationId>/<sessionHandle>" once both are set
  int32_t rpcPort = 0;
  bool clockSet = false;
  int64_t serverNowMs = 0;
  int64_t localMsAtSync = 0;
  bool revocationsLoaded = false;
  int64_t revision = -1;
  std::vector<std::string> revokedJtis;
  std::vector<ReplayEntry> replayCache;
  std::vector<std::pair<std::string, std::string>> packages;  // (pluginId, packageSha256) armed by the page
  std::vector<std::pair<std::string, std::string>> tokens;    // (pluginId, token text) armed by the page
};

// The process-wide authority, built on first use from Info.json.
CapabilityAuthority& capabilityAuthority();

// Puts the process-wide authority back to its freshly built state and re-reads the
// issuer settings from Info.json (tests and headless hosts after InfoPlist::reset).
void resetCapabilityAuthority();

// ---- clocks ---------------------------------------------------------------------------

// Milliseconds since the Unix epoch from the system clock, or the test clock when set.
int64_t systemNowMs();
// Fixes systemNowMs() at `ms` (tests); clearTestClock() returns to the system clock.
void setTestClockMs(int64_t ms);
void clearTestClock();

// Token-clock seconds: (localMs + server offset when a server time was received) / 1000,
// truncating. Saturates instead of overflowing.
int64_t tokenClockSeconds(CapabilityAuthority& authority, int64_t localMs);
int64_t tokenClockSeconds(int64_t localMs);
// tokenClockSeconds(systemNowMs()) of the process-wide authority.
int64_t tokenNowSeconds();

// ---- identity and port ----------------------------------------------------------------

// Stores both texts; when both are non-empty the audience becomes
// "kvn-install:" + installationId + "/" + sessionHandle, otherwise it keeps its value.
void setInstallIdentity(CapabilityAuthority& authority, const std::string& installationId,
                        const std::string& sessionHandle);
void setInstallIdentity(const std::string& installationId, const std::string& sessionHandle);
void setRpcPort(CapabilityAuthority& authority, int32_t port);
void setRpcPort(int32_t port);

// ---- revocation list ------------------------------------------------------------------

struct RevocationResult {
  bool ok = false;
  std::string code;  // empty on success, "E_TOKEN_SIGNATURE" on any fault
};

// Compact JSON with object members in byte order at every depth, array order kept,
// only '"', '\\' and control characters escaped (\b \f \n \r \t or \u00xx). The text
// that revocation lists are signed over. A value nested deeper than kMaxSortedJsonDepth
// gives an empty text (the serialiser recurses per level and would exhaust the stack).
inline constexpr size_t kMaxSortedJsonDepth = 512;
std::string sortedCompactJson(const nlohmann::json& value);

// Applies a signed revocation list {"kid":"rpc-cap","sig":...,"jtis"?,"rev"?,"serverNowMs"?}.
// A list with a lower "rev" than the loaded one is ignored (still a success). A positive
// "serverNowMs" sets the token clock's offset.
[[nodiscard]] RevocationResult applyRevocationList(CapabilityAuthority& authority, std::string_view text);
[[nodiscard]] RevocationResult applyRevocationList(std::string_view text);

// ---- grants ---------------------------------------------------------------------------

// Verifies (no consumption) and stores the plugin's token, package and grant, replacing
// an earlier one of the same plugin. Returns a code.
[[nodiscard]] std::string registerGrant(CapabilityAuthority& authority, const std::string& pluginId,
                          const std::string& packageSha256, const std::string& token, int64_t now);
[[nodiscard]] std::string registerGrant(const std::string& pluginId, const std::string& packageSha256, const std::string& token,
                          int64_t now);

// Removes the plugin's token, package and grant; with a non-empty `expected` only when
// that is the stored token.
void revokePluginGrant(CapabilityAuthority& authority, const std::string& pluginId, const std::string& expected = "");
void revokePluginGrant(const std::string& pluginId, const std::string& expected = "");

// Removes every grant, package and token (identity, clock, revocations, replay cache stay).
void clearGrants(CapabilityAuthority& authority);
void clearGrants();

// Lets a restarted plugin present its current token once more.
void rearmPluginToken(CapabilityAuthority& authority, const std::string& pluginId);
void rearmPluginToken(const std::string& pluginId);

// Authorises a publish (or hello) by an armed, active grant's token text.
[[nodiscard]] TokenResult authorizePublish(CapabilityAuthority& authority, std::string_view token, const Principal& principal);
[[nodiscard]] TokenResult authorizePublish(std::string_view token, const Principal& principal);

// Authorises launching the plugin with its stored token; activates the grant.
// `capability` is "decode" or "realtime"; `platform` the host platform (kHostPlatform).
[[nodiscard]] std::string authorizeLaunch(CapabilityAuthority& authority, const std::string& pluginId,
                            const std::string& packageSha256, const std::string& capability,
                            const std::string& platform, int64_t now);
[[nodiscard]] std::string authorizeLaunch(const std::string& pluginId, const std::string& packageSha256,
                            const std::string& capability, const std::string& platform, int64_t now);

// "E_TOKEN_REVOKED" without a loaded list or for a revoked jti; "E_TOKEN_EXPIRED" when
// now >= lastCheck + 900 for a token that is not offline; else empty.
[[nodiscard]] std::string sessionTokenState(CapabilityAuthority& authority, const Claims& claims, int64_t lastCheck, int64_t now);
[[nodiscard]] std::string sessionTokenState(const Claims& claims, int64_t lastCheck, int64_t now);

// A renewal must name the old jti in renewOf ("E_TOKEN_SIGNATURE") and keep plugin,
// package and capability ("E_TOKEN_AUDIENCE").
[[nodiscard]] std::string compareRenewal(const Claims& oldClaims, const Claims& newClaims);

// KVN_RPC_PORT and KVN_RPC_CAP_TOKEN for a plugin: the port in decimal when set (else
// empty) and its stored token when it is valid token text (else empty).
struct PluginEnvironment {
  std::string port;
  std::string token;
};
PluginEnvironment pluginEnvironment(CapabilityAuthority& authority, const std::string& pluginId);
PluginEnvironment pluginEnvironment(const std::string& pluginId);

// The offline flag of the first grant holding this token text; false when none.
bool grantIsOffline(CapabilityAuthority& authority, std::string_view token);
bool grantIsOffline(std::string_view token);

}  // namespace realtime
