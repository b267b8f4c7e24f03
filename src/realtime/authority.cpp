/*
 * Holds the process-wide capability authority, a mutex-guarded record of issuer key, install
 * audience, clock offset, revocation list and per-plugin grants, and implements the free functions
 * that read and change it. Each function taking an authority locks its mutex only around its field
 * accesses, and each has an overload bound to the lazily built singleton. Identity, port and
 * revocation lists come in first. registerGrant then verifies and stores a plugin's token,
 * authorizeLaunch activates that grant, and authorizePublish checks, and optionally consumes, it
 * on each presentation.
 */
#include "realtime/authority.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/settings.h"
#include "realtime/token_format.h"

namespace realtime {

using nlohmann::json;
using detail::saturatingAdd;

namespace {

// gTestClockMs is stored before this flag with release order, so a reader whose acquire load sees
// the flag set also sees the value written with it.
std::atomic<bool> gTestClockSet{false};
std::atomic<int64_t> gTestClockMs{0};

std::string issuerOriginSetting() { return kvn::InfoPlist::shared().string("KVNIssuerOrigin").value_or(""); }

std::optional<kvn::Ed25519PublicKey> issuerKeySetting() { return kvn::ed25519KeyFromSetting("KVNIssuerPublicKey"); }

// An optional integer member of a signed list: absent (or not an integer: a text, a
// fraction), a value, or an integer outside the signed 64-bit range, which makes the
// whole list invalid instead of wrapping.
enum class IntRead { Absent, Value, OutOfRange };
// strictInt takes in-range integers first. After that, only an unsigned number (necessarily above
// the signed maximum) or a whole finite double of magnitude at least 2^63 counts as out of range.
// For example, 1e19 gives OutOfRange, 1.5 gives Absent and 12 gives Value.
IntRead readListInt(const json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return IntRead::Absent;
  if (auto v = detail::strictInt(obj, key)) {
    out = *v;
    return IntRead::Value;
  }
  if (it->is_number_unsigned()) return IntRead::OutOfRange;
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) >= 9.2233720368547758e18) return IntRead::OutOfRange;
  }
  return IntRead::Absent;
}

// Linear search for the plugin's grant. The pointer is only usable while the caller holds the
// mutex and nothing is pushed to or erased from grants.
Grant* grantOf(CapabilityAuthority& a, const std::string& pluginId) {
  for (auto& g : a.grants)
    if (g.claims.pluginId == pluginId) return &g;
  return nullptr;
}

// Overwrites the first pair with this key or appends one, so a list filled only through here holds
// each key once.
template <class List>
void setEntry(List& list, const std::string& key, const std::string& value) {
  for (auto& e : list)
    if (e.first == key) {
      e.second = value;
      return;
    }
  list.emplace_back(key, value);
}

template <class List>
const std::string* findEntry(const List& list, const std::string& key) {
  for (auto& e : list)
    if (e.first == key) return &e.second;
  return nullptr;
}

// Removes every pair with the key, not just the first.
template <class List>
void eraseEntry(List& list, const std::string& key) {
  list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& e) { return e.first == key; }), list.end());
}

bool isRevoked(const CapabilityAuthority& a, const std::string& jti) {
  return std::find(a.revokedJtis.begin(), a.revokedJtis.end(), jti) != a.revokedJtis.end();
}

// Clears every field except the mutex and the issuer ones, which the caller sets. A revision of -1
// with revocationsLoaded false lets the next list of any revision apply.
void resetState(CapabilityAuthority& a) {
  a.grants.clear();
  a.installationId.clear();
  a.sessionHandle.clear();
  a.audience.clear();
  a.rpcPort = 0;
  a.clockSet = false;
  a.serverNowMs = 0;
  a.localMsAtSync = 0;
  a.revocationsLoaded = false;
  a.revision = -1;
  a.revokedJtis.clear();
  a.replayCache.clear();
  a.packages.clear();
  a.tokens.clear();
}

}  // namespace

CapabilityAuthority::CapabilityAuthority() : issuerPublicKey(issuerKeySetting()), issuerOrigin(issuerOriginSetting()) {}

CapabilityAuthority::CapabilityAuthority(std::optional<kvn::Ed25519PublicKey> key, std::string origin)
    : issuerPublicKey(key), issuerOrigin(std::move(origin)) {}

CapabilityAuthority& capabilityAuthority() {
  static CapabilityAuthority authority;
  return authority;
}

void resetCapabilityAuthority() {
  // The settings are read before the lock is taken, so the mutex is not held during the lookups.
  auto key = issuerKeySetting();
  auto origin = issuerOriginSetting();
  CapabilityAuthority& a = capabilityAuthority();
  std::lock_guard lock(a.mutex);
  resetState(a);
  a.issuerPublicKey = key;
  a.issuerOrigin = origin;
}

// ---- clocks ---------------------------------------------------------------------------

int64_t systemNowMs() {
  if (gTestClockSet.load(std::memory_order_acquire)) return gTestClockMs.load(std::memory_order_acquire);
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void setTestClockMs(int64_t ms) {
  gTestClockMs.store(ms, std::memory_order_release);
  gTestClockSet.store(true, std::memory_order_release);
}

void clearTestClock() { gTestClockSet.store(false, std::memory_order_release); }

// The offset is serverNowMs - localMsAtSync. If the subtraction overflows, it clamps to the sign
// it would have had: a negative localMsAtSync can only overflow upwards. Example: server 10,000
// and local-at-sync 4,000 give an offset of 6,000, so localMs 5,500 becomes 11,500 ms, which is 11
// seconds (division truncates toward zero).
int64_t tokenClockSeconds(CapabilityAuthority& a, int64_t localMs) {
  int64_t offset = 0;
  {
    std::lock_guard lock(a.mutex);
    if (a.clockSet && __builtin_sub_overflow(a.serverNowMs, a.localMsAtSync, &offset))
      offset = a.localMsAtSync < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return saturatingAdd(localMs, offset) / 1000;
}

int64_t tokenClockSeconds(int64_t localMs) { return tokenClockSeconds(capabilityAuthority(), localMs); }

int64_t tokenNowSeconds() { return tokenClockSeconds(capabilityAuthority(), systemNowMs()); }

// ---- identity and port ----------------------------------------------------------------

void setInstallIdentity(CapabilityAuthority& a, const std::string& installationId, const std::string& sessionHandle) {
  // The audience changes only when both texts are non-empty. Grants copy the audience when
  // registered, so a later change makes authorizePublish refuse grants registered before it.
  std::lock_guard lock(a.mutex);
  a.installationId = installationId;
  a.sessionHandle = sessionHandle;
  if (!installationId.empty() && !sessionHandle.empty())
    a.audience = "kvn-install:" + installationId + "/" + sessionHandle;
}

void setInstallIdentity(const std::string& installationId, const std::string& sessionHandle) {
  setInstallIdentity(capabilityAuthority(), installationId, sessionHandle);
}

void setRpcPort(CapabilityAuthority& a, int32_t port) {
  std::lock_guard lock(a.mutex);
  a.rpcPort = port;
}

void setRpcPort(int32_t port) { setRpcPort(capabilityAuthority(), port); }

// ---- revocation list ------------------------------------------------------------------

namespace {

// Iterative, so that measuring never recurses however deep the value is.
bool nestingWithin(const json& value, size_t maxDepth) {
  // The root counts as depth 1, and only objects and arrays are measured, so scalars may sit one
  // level deeper. With maxDepth 2, [[1]] passes, but [[[]]] fails because the innermost array is
  // at depth 3.
  std::vector<std::pair<const json*, size_t>> stack{{&value, 1}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    if (depth > maxDepth) return false;
    for (const auto& child : *v) stack.emplace_back(&child, depth + 1);
  }
  return true;
}

}  // namespace

std::string sortedCompactJson(const json& value) {
  // An empty result signals refusal; a real dump is never empty (even null dumps as "null").
  if (!nestingWithin(value, kMaxSortedJsonDepth)) return {};
  // nlohmann's default object keeps its members in std::map order, which is byte order
  // of the names; compact dumping escapes only '"', '\\' and control characters, the
  // latter as \b \f \n \r \t or \u00xx with lower-case hex digits.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

RevocationResult applyRevocationList(CapabilityAuthority& a, std::string_view text) {
  RevocationResult bad{false, kTokenSignature};
  json list = detail::parseLimited(text);
  // parseLimited reports a parse failure as a discarded value.
  if (list.is_discarded() || !list.is_object()) return bad;
  // Only lists signed with the capability key, with a whole Ed25519 signature.
  if (detail::text(list, "kid") != "rpc-cap") return bad;
  auto sigText = detail::text(list, "sig");
  if (!sigText) return bad;
  auto sig = base64UrlDecode(*sigText);
  if (!sig || sig->size() != 64) return bad;
  // The signature covers the sorted compact form of everything but "sig".
  std::optional<kvn::Ed25519PublicKey> key;
  {
    // The key is copied under the lock so that the signature check runs without holding the mutex.
    std::lock_guard lock(a.mutex);
    key = a.issuerPublicKey;
  }
  if (!key) return bad;
  // "sig" is removed because the signature covers the rest, "kid" included.
  list.erase("sig");
  std::string keyBytes(reinterpret_cast<const char*>(key->data()), key->size());
  std::string signedText = sortedCompactJson(list);
  if (signedText.empty() || !verifyEd25519(keyBytes, *sig, signedText)) return bad;
  // Revoked token ids: texts only, so a malformed list changes nothing.
  std::vector<std::string> jtis;
  // An absent or non-array "jtis" leaves this list empty, and the empty list still replaces the
  // stored revoked ids below.
  if (auto it = list.find("jtis"); it != list.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_string()) return bad;
      jtis.push_back(e.get<std::string>());
    }
  }
  // Server time and revision: out-of-range values make the whole list invalid.
  int64_t serverNowMs = 0, rev = -1;
  if (readListInt(list, "serverNowMs", serverNowMs) == IntRead::OutOfRange) return bad;
  if (readListInt(list, "rev", rev) == IntRead::OutOfRange) return bad;
  // Applied, unless an older revision arrives after a newer one.
  int64_t localMs = systemNowMs();
  {
    std::lock_guard lock(a.mutex);
    // With revision 5 loaded: rev 4 is ignored but reported as success, rev 5 applies again, and
    // rev 7 applies and stores 7. A list without rev always applies and keeps the stored revision.
    if (rev >= 0 && a.revocationsLoaded && rev < a.revision) return {true, ""};
    if (rev >= 0) a.revision = rev;
    a.revokedJtis = std::move(jtis);
    a.revocationsLoaded = true;
    if (serverNowMs > 0) {
      a.serverNowMs = serverNowMs;
      a.localMsAtSync = localMs;
      a.clockSet = true;
    }
  }
  return {true, ""};
}

RevocationResult applyRevocationList(std::string_view text) { return applyRevocationList(capabilityAuthority(), text); }

// ---- grants ---------------------------------------------------------------------------

std::string registerGrant(CapabilityAuthority& a, const std::string& pluginId, const std::string& packageSha256,
                          const std::string& token, int64_t now) {
  // No consume flag is set, so verification does not spend the token. It runs before the lock
  // because verifyCapabilityToken is given the authority itself.
  Principal principal;
  principal.pluginId = pluginId;
  principal.packageSha256 = packageSha256;
  principal.now = now;
  TokenResult checked = verifyCapabilityToken(a, token, principal);
  if (!checked.ok()) return checked.code;
  if (!isTokenText(token)) return kTokenSignature;

  std::lock_guard lock(a.mutex);
  // The token and package are stored before the grant; authorizePublish and pluginEnvironment read
  // these lists, not only the grant.
  setEntry(a.packages, pluginId, packageSha256);
  setEntry(a.tokens, pluginId, token);
  Grant fresh;
  fresh.claims = checked.claims;
  fresh.token = token;
  fresh.audience = a.audience;
  // grantTime restarts at every registration, even of the same text, so the renewal window counts
  // from now.
  fresh.grantTime = now;
  Grant* old = grantOf(a, pluginId);
  if (!old) {
    a.grants.push_back(std::move(fresh));
    return {};
  }
  const bool sameText = old->token == token;
  const bool samePackageAndCap =
      old->claims.packageSha256 == fresh.claims.packageSha256 && old->claims.cap == fresh.claims.cap;
  // Activation survives only when package and capability are unchanged. everPresented survives
  // only for the same text or a direct renewal of the old jti.
  if (samePackageAndCap) {
    fresh.active = old->active;
    fresh.everPresented = old->everPresented && (sameText || fresh.claims.renewOf == old->claims.jti);
  }
  // Re-registering the same non-offline text keeps its presentation state, so it does not reset a
  // one-time presentation.
  if (sameText && !fresh.claims.offline) {
    fresh.presented = old->presented;
    fresh.rearmed = old->rearmed;
  }
  *old = std::move(fresh);
  return {};
}

std::string registerGrant(const std::string& pluginId, const std::string& packageSha256, const std::string& token,
                          int64_t now) {
  return registerGrant(capabilityAuthority(), pluginId, packageSha256, token, now);
}

void revokePluginGrant(CapabilityAuthority& a, const std::string& pluginId, const std::string& expected) {
  std::lock_guard lock(a.mutex);
  // With a non-empty expected, nothing is removed unless the stored token equals it, so a call
  // naming an older token leaves a newer one in place.
  if (!expected.empty()) {
    const std::string* stored = findEntry(a.tokens, pluginId);
    if (!stored || *stored != expected) return;
  }
  eraseEntry(a.tokens, pluginId);
  eraseEntry(a.packages, pluginId);
  a.grants.erase(std::remove_if(a.grants.begin(), a.grants.end(),
                                [&](const Grant& g) { return g.claims.pluginId == pluginId; }),
                 a.grants.end());
}

void revokePluginGrant(const std::string& pluginId, const std::string& expected) {
  revokePluginGrant(capabilityAuthority(), pluginId, expected);
}

void clearGrants(CapabilityAuthority& a) {
  std::lock_guard lock(a.mutex);
  a.grants.clear();
  a.packages.clear();
  a.tokens.clear();
}

void clearGrants() { clearGrants(capabilityAuthority()); }

void rearmPluginToken(CapabilityAuthority& a, const std::string& pluginId) {
  std::lock_guard lock(a.mutex);
  const std::string* stored = findEntry(a.tokens, pluginId);
  if (!stored) return;
  const std::string token = *stored;
  // The stored token passed verification when it was armed; only its jti is needed here.
  if (std::count(token.begin(), token.end(), '.') != 2) return;
  size_t first = token.find('.');
  size_t second = token.find('.', first + 1);
  auto claimsText = base64UrlDecode(std::string_view(token).substr(first + 1, second - first - 1));
  if (!claimsText) return;
  json claims = detail::parseLimited(*claimsText);
  auto jti = detail::text(claims, "jti");
  if (!claims.is_object() || !jti || jti->empty()) return;
  for (auto& g : a.grants) {
    if (g.claims.pluginId == pluginId && g.token == token) {
      // Only a grant that was presented before gets another presentation; presented is cleared so
      // the next consume can succeed.
      g.rearmed = g.everPresented;
      g.presented = false;
    }
  }
  // Forgetting the jti lets the replay cache accept it again.
  a.replayCache.erase(std::remove_if(a.replayCache.begin(), a.replayCache.end(),
                                     [&](const ReplayEntry& e) { return e.jti == *jti; }),
                      a.replayCache.end());
}

void rearmPluginToken(const std::string& pluginId) { rearmPluginToken(capabilityAuthority(), pluginId); }

TokenResult authorizePublish(CapabilityAuthority& a, std::string_view token, const Principal& p) {
  TokenResult r;
  // Failures clear the claims. Only the expiry path below returns them.
  auto fail = [&r](const char* code) {
    r.code = code;
    r.claims = Claims{};
    return r;
  };
  std::lock_guard lock(a.mutex);
  // Only an active grant (one with an authorised launch) matches, and it is found by exact token
  // text.
  auto it = std::find_if(a.grants.begin(), a.grants.end(), [&](const Grant& g) { return g.active && g.token == token; });
  if (it == a.grants.end()) return fail(kTokenAudience);
  Grant& g = *it;
  if (g.audience != a.audience) return fail(kTokenAudience);
  if (!p.pluginId.empty() && p.pluginId != g.claims.pluginId) return fail(kTokenAudience);
  if (!p.packageSha256.empty() && p.packageSha256 != g.claims.packageSha256) return fail(kTokenAudience);
  const std::string* armedPackage = findEntry(a.packages, g.claims.pluginId);
  if (!armedPackage || *armedPackage != g.claims.packageSha256) return fail(kTokenAudience);
  if (!p.platform.empty() && !g.claims.platform.empty() && p.platform != g.claims.platform)
    return fail(kPlatformUnsupported);
  if (!p.role.empty()) {
    // A "realtime" capability requires role "source"; any other requires "plugin".
    const char* needed = g.claims.cap == "realtime" ? "source" : "plugin";
    if (p.role != needed) return fail(kRoleDenied);
  }
  // No loaded list means every token counts as revoked.
  if (!a.revocationsLoaded || isRevoked(a, g.claims.jti)) return fail(kTokenRevoked);
  // A non-offline grant expires 900 s after grantTime. The exception is a consuming call on a
  // re-armed grant, which may still pass.
  if (!g.claims.offline && p.now >= saturatingAdd(g.grantTime, kRenewalWindowSeconds) && (!p.consume || !g.rearmed)) {
    r.code = kTokenExpired;
    r.claims = g.claims;
    return r;
  }
  if (p.consume) {
    // Consuming needs rearmed: without it the result is replay if already presented, else expired.
    // A success sets presented and clears rearmed, so a second consume fails as replay.
    if (!g.rearmed) {
      return fail(g.presented ? kTokenReplay : kTokenExpired);
    }
    if (g.presented) return fail(kTokenReplay);
    g.presented = true;
    g.everPresented = true;
    g.rearmed = false;
  }
  r.claims = g.claims;
  return r;
}

TokenResult authorizePublish(std::string_view token, const Principal& p) {
  return authorizePublish(capabilityAuthority(), token, p);
}

PluginEnvironment pluginEnvironment(CapabilityAuthority& a, const std::string& pluginId) {
  PluginEnvironment env;
  std::lock_guard lock(a.mutex);
  // The port is set only when positive; the token only when it is token text.
  if (a.rpcPort > 0) env.port = std::to_string(a.rpcPort);
  const std::string* token = findEntry(a.tokens, pluginId);
  if (token && isTokenText(*token)) env.token = *token;
  return env;
}

PluginEnvironment pluginEnvironment(const std::string& pluginId) {
  return pluginEnvironment(capabilityAuthority(), pluginId);
}

std::string authorizeLaunch(CapabilityAuthority& a, const std::string& pluginId, const std::string& packageSha256,
                            const std::string& capability, const std::string& platform, int64_t now) {
  // pluginEnvironment locks and releases on its own, and verification then runs unlocked.
  PluginEnvironment env = pluginEnvironment(a, pluginId);
  if (env.port.empty() || env.token.empty()) return kTokenAudience;
  Principal p;
  p.platform = platform;
  p.role = capability == "decode" ? "plugin" : "source";
  p.pluginId = pluginId;
  p.packageSha256 = packageSha256;
  // The raw system clock, not the token clock, sets the lower bound for now.
  p.now = std::max(systemNowMs() / 1000, now);
  TokenResult checked = verifyCapabilityToken(a, env.token, p);
  if (!checked.ok()) return checked.code;
  if (checked.claims.cap != capability) return kRoleDenied;
  if (!hasScope(checked.claims.scopes, capability == "decode" ? "decode.job" : "rt.publish", pluginId))
    return kScopeDenied;
  std::lock_guard lock(a.mutex);
  Grant* g = grantOf(a, pluginId);
  // The grant is re-checked against the token read earlier, so a token replaced between the two
  // locks is refused.
  if (!g || g->token != env.token) return kTokenAudience;
  // grantTime is reset only on first activation; later launches keep the original window.
  if (!g->active) {
    g->grantTime = now;
    g->active = true;
  }
  return {};
}

std::string authorizeLaunch(const std::string& pluginId, const std::string& packageSha256,
                            const std::string& capability, const std::string& platform, int64_t now) {
  return authorizeLaunch(capabilityAuthority(), pluginId, packageSha256, capability, platform, now);
}

// With lastCheck 1,000, a non-offline token is valid until now reaches 1,900, then expired;
// revocation is checked first.
std::string sessionTokenState(CapabilityAuthority& a, const Claims& claims, int64_t lastCheck, int64_t now) {
  std::lock_guard lock(a.mutex);
  if (!a.revocationsLoaded || isRevoked(a, claims.jti)) return kTokenRevoked;
  if (now < saturatingAdd(lastCheck, kRenewalWindowSeconds) || claims.offline) return {};
  return kTokenExpired;
}

std::string sessionTokenState(const Claims& claims, int64_t lastCheck, int64_t now) {
  return sessionTokenState(capabilityAuthority(), claims, lastCheck, now);
}

// Reads only the two claims, so no lock is taken.
std::string compareRenewal(const Claims& oldClaims, const Claims& newClaims) {
  if (newClaims.renewOf.empty() || newClaims.renewOf != oldClaims.jti) return kTokenSignature;
  if (newClaims.pluginId != oldClaims.pluginId || newClaims.packageSha256 != oldClaims.packageSha256 ||
      newClaims.cap != oldClaims.cap)
    return kTokenAudience;
  return {};
}

bool grantIsOffline(CapabilityAuthority& a, std::string_view token) {
  std::lock_guard lock(a.mutex);
  for (const auto& g : a.grants)
    if (g.token == token) return g.claims.offline;
  return false;
}

bool grantIsOffline(std::string_view token) { return grantIsOffline(capabilityAuthority(), token); }

}  // namespace realtime
