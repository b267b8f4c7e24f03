/*
 * Runs the realtime sessions of plugin sockets. A hello verifies a capability token and records a
 * Session under the connection id. Each later message first checks renewal and revocation, then
 * goes either through the quick frame scan or through a full parse into renew, rt.publish or any
 * other method. Sessions and per-plugin verified flags share one mutex, and every lock is released
 * before the hub, the token authority or the supervisor port is called. armPluginToken hands a
 * renewed token to the live session whose jti it renews, then registers the grant.
 */
#include "realtime/sessions.h"

#include <limits>
#include <mutex>
#include <unordered_map>

#include "base/json_util.h"
#include "realtime/authority.h"
#include "realtime/hub.h"
#include "realtime/peers.h"
#include "realtime/publish_scan.h"

namespace realtime {

using nlohmann::json;

namespace {

struct Tables {
  std::mutex mutex;
  std::unordered_map<std::string, Session> sessions;
  // Keyed by pluginId and written by setPublisherVerified; publishFor reads an absent entry as not
  // verified.
  std::unordered_map<std::string, bool> verified;  // entries are never removed
};
Tables& tables() {
  static Tables* t = new Tables();  // made when first used, lives until the process ends
  return *t;
}
// Built while the program loads, so both tables exist before any thread may use them.
[[maybe_unused]] const bool gTablesMade = (tables(), true);

int64_t nowSeconds() { return tokenClockSeconds(systemNowMs()); }

// Without a pluginGeneration entry this gives 0, the same answer as a plugin the supervisor does
// not run.
uint64_t pluginGeneration(const std::string& pluginId) {
  const auto port = peers();
  return port->pluginGeneration ? port->pluginGeneration(pluginId) : 0;
}

// A failed reply carries only the code and no reply text.
SessionReply failed(std::string code) {
  SessionReply r;
  r.failed = true;
  r.error = std::move(code);
  return r;
}

SessionReply replied(const json& message) {
  SessionReply r;
  r.reply = kvn::json::dump(message);
  return r;
}

json errorMessage(const std::string& code) { return {{"code", code}, {"type", "error"}}; }

// A text member, or the empty text when absent or of another type.
std::string textOf(const json& obj, const char* key) {
  return kvn::json::getString(obj, key).value_or(std::string());
}

json payloadOf(const json& message) {
  const json* p = kvn::json::getObject(message, "payload");
  return p ? *p : json::object();
}

std::optional<Session> copySession(const std::string& id) {
  auto& t = tables();
  std::lock_guard<std::mutex> lk(t.mutex);
  auto it = t.sessions.find(id);
  if (it == t.sessions.end()) return std::nullopt;
  return it->second;
}

void eraseSession(const std::string& id) {
  auto& t = tables();
  std::lock_guard<std::mutex> lk(t.mutex);
  t.sessions.erase(id);
}

// Saturates instead of wrapping: with lastCheck at INT64_MAX the sum is INT64_MAX, so now is below
// it and no renewal notice fires.
int64_t plusWindow(int64_t t) {
  int64_t out;
  if (__builtin_add_overflow(t, kRenewalWindowSeconds, &out)) return std::numeric_limits<int64_t>::max();
  return out;
}

// The token state of a session; revocation ends it.
std::optional<SessionReply> revokedState(const std::string& id, const Session& s, int64_t now) {
  // An empty state or an expired token leaves the session in place; any other state erases it and
  // fails with that state as the code.
  const std::string state = sessionTokenState(s.claims, s.lastCheck, now);
  if (state.empty() || state == kTokenExpired) return std::nullopt;
  eraseSession(id);
  return failed(state);
}

// An "rt.publish" of a session: the method must be allowed, the publisher's verified
// flag goes with the message, and the hub's result becomes the reply.
template <class Publish>
SessionReply publishFor(const Session& session, Publish&& publishWith) {
  const std::string code = authorizeMethod("rt.publish", session.claims, session.role);
  if (!code.empty()) return failed(code);
  bool verified = false;
  {
    auto& t = tables();
    std::lock_guard<std::mutex> lk(t.mutex);
    // The flag is copied under the lock, and the lock is dropped before publishing, so the hub and
    // its listeners never run with the tables mutex held.
    auto it = t.verified.find(session.claims.pluginId);
    verified = it != t.verified.end() && it->second;
  }
  PublishResult result = publishWith(verified);
  // An older generation fails the session with "stale" instead of sending an error reply.
  if (result.stale) return failed("stale");
  if (!result.error.empty()) return replied(errorMessage(result.error));
  if (result.rejectedChannels.empty()) {
    SessionReply r;
    // Built by hand to match the dump of the same object with members by name; seq 7 gives
    // {"payload":{"seq":7},"type":"publish-ok"}.
    r.reply = "{\"payload\":{\"seq\":" + std::to_string(result.seq) + "},\"type\":\"publish-ok\"}";
    return r;
  }
  json out = {{"seq", result.seq}, {"rejectedChannels", std::move(result.rejectedChannels)}};
  return replied({{"payload", std::move(out)}, {"type", "publish-ok"}});
}

}  // namespace

// ---- hello ----------------------------------------------------------------------------

SessionReply handleHello(const std::string& connectionId, std::string_view text) {
  // Unparseable text, a non-object or a type other than "hello" all fail with kTokenSignature.
  auto message = kvn::json::parse(text);
  if (!message || !message->is_object()) return failed(kTokenSignature);
  if (textOf(*message, "type") != "hello") return failed(kTokenSignature);
  const json payload = payloadOf(*message);
  const std::string role = textOf(payload, "role");
  const std::string token = textOf(payload, "token");
  if (role != "plugin" && role != "source") return failed(kRoleDenied);

  const int64_t now = nowSeconds();
  Principal principal;
  principal.role = role;
  principal.now = now;
  principal.consume = true;
  TokenResult result = verifyCapabilityToken(capabilityAuthority(), token, principal);
  // An expired token is accepted only through authorizePublish, and only while the supervisor
  // reports a non-zero generation for its plugin.
  if (result.code == kTokenExpired) {
    // A restarted plugin may present its current token once more after its "exp".
    TokenResult granted = authorizePublish(token, principal);
    if (granted.ok() && pluginGeneration(granted.claims.pluginId) != 0) result = granted;
  }
  if (!result.ok()) return failed(result.code);

  Session s;
  s.claims = result.claims;
  s.role = role;
  s.lastCheck = now;
  // The generation at hello goes with every publish of this session, so after a restart the hub
  // reports it as stale.
  s.generation = pluginGeneration(result.claims.pluginId);
  {
    auto& t = tables();
    std::lock_guard<std::mutex> lk(t.mutex);
    // A second hello on the same connection replaces the earlier session.
    t.sessions[connectionId] = s;
  }
  SessionReply r = replied(
      {{"payload", {{"protocol", kSessionProtocol}, {"role", role}, {"scopes", result.claims.scopes}}},
       {"type", "hello-ok"}});
  r.pluginId = result.claims.pluginId;
  return r;
}

// ---- later messages -------------------------------------------------------------------

SessionReply handleSessionMessage(const std::string& connectionId, std::string_view text) {
  // The work happens on a copy; later writes look the id up again, so a session erased meanwhile
  // is not recreated.
  auto session = copySession(connectionId);
  if (!session) return failed(kTokenSignature);
  const int64_t now = nowSeconds();
  // Renewal is checked before revocation, so a notice can still go out for a session that the
  // revocation check then ends.
  checkSessionRenewal(connectionId, *session, now);
  if (auto revoked = revokedState(connectionId, *session, now)) return *revoked;

  // Most messages are frames: read without building a JSON value when the text allows.
  if (auto frame = scanFramePublish(text)) {
    return publishFor(*session, [&](bool verified) {
      return publishFrame(session->claims, verified, *frame, session->generation);
    });
  }

  auto message = kvn::json::parse(text);
  // Text the scan refused and that is not a JSON object ends as kTokenSignature.
  if (!message || !message->is_object()) return failed(kTokenSignature);
  const std::string type = textOf(*message, "type");

  if (type == "renew") {
    const json payload = payloadOf(*message);
    Principal principal;
    principal.role = session->role;
    principal.now = now;
    principal.consume = true;
    // The new token is verified under the session's own role; compareRenewal then decides whether
    // it may replace the current claims.
    TokenResult next = verifyCapabilityToken(capabilityAuthority(), textOf(payload, "token"), principal);
    if (!next.ok()) return failed(next.code);
    const std::string code = compareRenewal(session->claims, next.claims);
    if (!code.empty()) return failed(code);
    {
      auto& t = tables();
      std::lock_guard<std::mutex> lk(t.mutex);
      auto it = t.sessions.find(connectionId);
      // A session ended meanwhile (its plugin stopped) is not brought back.
      if (it != t.sessions.end()) {
        it->second.claims = next.claims;
        it->second.lastCheck = now;
        it->second.noticeSent = false;
      }
    }
    return replied({{"payload", {{"scopes", next.claims.scopes}}}, {"type", "renew-ok"}});
  }

  if (type == "rt.publish") {
    // A missing or non-object payload reaches the hub as an empty object, and the hub's own checks
    // refuse it.
    json payload = json::object();
    auto p = message->find("payload");
    if (p != message->end() && p->is_object()) payload = std::move(*p);
    return publishFor(*session, [&](bool verified) {
      return publish(session->claims, verified, std::move(payload), session->generation);
    });
  }

  // A method that authorizeMethod allows still gets an error reply, kUnknownMethod; a refused one
  // gets the refusal code.
  std::string code = authorizeMethod(type, session->claims, session->role);
  return replied(errorMessage(code.empty() ? std::string(kUnknownMethod) : code));
}

// Returns an empty reply when the connection has no session or the session stays valid.
SessionReply revalidateSession(const std::string& connectionId) {
  auto session = copySession(connectionId);
  if (!session) return {};
  const int64_t now = nowSeconds();
  checkSessionRenewal(connectionId, *session, now);
  if (auto revoked = revokedState(connectionId, *session, now)) return *revoked;
  return {};
}

void checkSessionRenewal(const std::string& connectionId, const Session& session, int64_t now) {
  // Offline claims never need renewal; otherwise the check fires once now reaches lastCheck plus
  // kRenewalWindowSeconds, for example at 1000 plus the window when lastCheck is 1000.
  if (session.claims.offline || now < plusWindow(session.lastCheck)) return;
  const std::string& pluginId = session.claims.pluginId;
  const auto port = peers();
  // When the supervisor knows the plugin, the session sends no notice of its own.
  if (port->noteNeedsOnline && port->noteNeedsOnline(pluginId)) return;  // the supervisor tells the page itself
  bool send = false;
  {
    auto& t = tables();
    std::lock_guard<std::mutex> lk(t.mutex);
    auto it = t.sessions.find(connectionId);
    // noticeSent limits the notice to once per session until a renew or an arm clears it.
    if (it != t.sessions.end() && !it->second.noticeSent) {
      it->second.noticeSent = true;
      send = true;
    }
  }
  if (send) {
    if (port->emitStoppedNeedsOnline) port->emitStoppedNeedsOnline(pluginId);
  }
}

// ---- table ----------------------------------------------------------------------------

void endSession(const std::string& connectionId) { eraseSession(connectionId); }

// An unknown connection gives an empty pluginId, which KVNRealtimeCloseSessionsOf skips.
std::string sessionPluginId(const std::string& connectionId) {
  auto& t = tables();
  std::lock_guard<std::mutex> lk(t.mutex);
  auto it = t.sessions.find(connectionId);
  return it == t.sessions.end() ? std::string() : it->second.claims.pluginId;
}

void setPublisherVerified(const std::string& pluginId, bool verified) {
  auto& t = tables();
  std::lock_guard<std::mutex> lk(t.mutex);
  t.verified[pluginId] = verified;
}

// ---- arming ---------------------------------------------------------------------------

ArmResult armPluginToken(const std::string& pluginId, const std::string& packageSha256, const std::string& token) {
  // The token is checked against the plugin's id and package hash, with no role.
  ArmResult out;
  const int64_t now = nowSeconds();
  Principal principal;
  principal.pluginId = pluginId;
  principal.packageSha256 = packageSha256;
  principal.now = now;
  TokenResult checked = verifyCapabilityToken(capabilityAuthority(), token, principal);
  if (!checked.ok()) {
    out.error = checked.code;
    return out;
  }
  // The grant registration below refuses token text it could not hand to a plugin;
  // refuse it before a live session takes the new claims.
  if (!isTokenText(token)) {
    out.error = kTokenSignature;
    return out;
  }
  // Only a token naming renewOf touches a live session, and only the first session whose jti
  // matches it.
  if (!checked.claims.renewOf.empty()) {
    auto& t = tables();
    std::unique_lock<std::mutex> lk(t.mutex);
    for (auto& [id, s] : t.sessions) {
      if (s.claims.jti != checked.claims.renewOf) continue;
      const std::string code = compareRenewal(s.claims, checked.claims);
      // A failed comparison returns before registerGrant, so nothing is registered.
      if (!code.empty()) {
        out.error = code;
        return out;
      }
      s.claims = checked.claims;
      s.lastCheck = now;
      s.noticeSent = false;
      out.connectionId = id;
      out.message = kvn::json::dump(
          {{"payload", {{"exp", checked.claims.exp}, {"jti", checked.claims.jti}, {"token", token}}},
           {"type", "rt.token"}});
      break;
    }
  }
  // The grant is registered whether or not a session matched; on failure the caller gets no
  // connection or message to send.
  out.error = registerGrant(pluginId, packageSha256, token, now);
  if (!out.error.empty()) {
    out.connectionId.clear();
    out.message.clear();
  }
  return out;
}

// ---- tests ----------------------------------------------------------------------------

bool sessionForTesting(const std::string& connectionId, Session& out) {
  auto s = copySession(connectionId);
  if (!s) return false;
  out = *s;
  return true;
}

// Clears the verified flags as well, which nothing else ever removes.
void resetSessionsForTesting() {
  auto& t = tables();
  std::lock_guard<std::mutex> lk(t.mutex);
  t.sessions.clear();
  t.verified.clear();
}

}  // namespace realtime
