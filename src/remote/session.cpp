// Viewer sessions: the upgrade checks, the 101 reply, the token hello, the lock-out of
// failing addresses, admission and the end of a session.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <boost/beast/http/message.hpp>

#include "base/json_util.h"
#include "realtime/authority.h"
#include "realtime/tokens.h"
#include "remote/remote.h"
#include "remote/websocket.h"

namespace remote {

namespace http = boost::beast::http;

namespace {

// A viewer's message, once begun, must be complete within this time.
constexpr int kViewerFrameMs = 2000;

// Keeps the handshake counters of one session until it is admitted or ends.
class HandshakeSlot {
 public:
  explicit HandshakeSlot(std::string ip) : ip_(std::move(ip)) {}
  ~HandshakeSlot() { release(); }
  void release() {
    if (released_) return;
    released_ = true;
    State& st = state();
    std::lock_guard lock(st.mutex);
    --st.handshakes;
    auto it = st.handshakesByAddress.find(ip_);
    if (it != st.handshakesByAddress.end() && --it->second <= 0) st.handshakesByAddress.erase(it);
  }

 private:
  std::string ip_;
  bool released_ = false;
};

// A slot under the viewer limits, held from the limit check to the admission.
struct ViewerReservation {
  std::string subject;
  bool held = false;
  void release(State& st) {  // caller holds the state mutex
    if (!held) return;
    held = false;
    --st.reservedViewers;
    auto it = st.reservedBySubject.find(subject);
    if (it != st.reservedBySubject.end() && --it->second <= 0) st.reservedBySubject.erase(it);
  }
};

bool handshakeAllowed(State& st, const std::string& ip, int64_t now) {
  if (now < st.handshakesPausedUntil) return false;
  for (auto& l : st.addressLocks)
    if (l.ip == ip && now < l.lockedUntil) return false;
  return true;
}

// Drops records and locks that carry no information any more, and bounds their number.
void pruneFailureRecords(State& st, int64_t now) {
  if (st.failureRecords.size() + st.addressLocks.size() <= kMaxFailureRecords) return;
  for (auto& r : st.failureRecords) dropOldFailures(r.times, now);
  std::erase_if(st.failureRecords, [](const FailureRecord& r) { return r.times.empty(); });
  std::erase_if(st.addressLocks, [now](const AddressLock& l) { return l.lockedUntil <= now; });
  // Still too many (a flood from many addresses): the oldest records go first; locks stay.
  while (!st.failureRecords.empty() && st.failureRecords.size() + st.addressLocks.size() > kMaxFailureRecords)
    st.failureRecords.erase(st.failureRecords.begin());
}

std::string textMember(const json& obj, const char* key) { return kvn::json::getString(obj, key).value_or(""); }

}  // namespace

void dropOldFailures(std::deque<int64_t>& times, int64_t now) {
  while (!times.empty() && now - times.front() > kFailureWindowMs) times.pop_front();
}

void recordAuthFailure(const std::string& ip, int64_t now) {
  State& st = state();
  bool locked = false, paused = false;
  {
    std::lock_guard lock(st.mutex);
    dropOldFailures(st.overallFailureTimes, now);
    st.overallFailureTimes.push_back(now);
    pruneFailureRecords(st, now);
    auto rec = std::find_if(st.failureRecords.begin(), st.failureRecords.end(),
                            [&](const FailureRecord& r) { return r.ip == ip; });
    if (rec == st.failureRecords.end()) {
      st.failureRecords.push_back({ip, {}});
      rec = st.failureRecords.end() - 1;
    }
    dropOldFailures(rec->times, now);
    rec->times.push_back(now);
    if (rec->times.size() > kFailuresBeforeLock) {
      bool found = false;
      for (auto& l : st.addressLocks)
        if (l.ip == ip) {
          l.lockedUntil = now + kLockMs;
          found = true;
        }
      if (!found) st.addressLocks.push_back({ip, now + kLockMs});
      locked = true;
    }
    // The overall queue never needs more entries than the pause threshold looks at.
    while (st.overallFailureTimes.size() > kFailuresBeforePause + 1) st.overallFailureTimes.pop_front();
    if (st.overallFailureTimes.size() > kFailuresBeforePause) {
      st.handshakesPausedUntil = now + kPauseMs;
      paused = true;
    }
  }
  if (locked) logLine("[remote] auth lock ip=%s 10min\n", ip.c_str());
  if (paused) logLine("[remote] auth pause 60s\n");
}

bool isJtiRevoked(const std::string& jti) {
  auto& list = state().revokedJtis;
  return std::find(list.begin(), list.end(), jti) != list.end();
}

bool isShareRevoked(const std::string& share) {
  if (share.empty()) return false;
  auto& list = state().revokedShareIds;
  return std::find(list.begin(), list.end(), share) != list.end();
}

int countViewersWithSubject(const std::string& subject) {
  int n = 0;
  for (auto& v : state().viewers) {
    std::lock_guard lock(v->mutex);
    if (v->subject == subject) ++n;
  }
  return n;
}

std::string logId(const std::string& text) { return text.substr(0, 8); }

void closeViewer(const std::shared_ptr<Viewer>& viewer, int code, const std::string& reason) {
  // The session thread owns the socket and the WebSocket stream: it is asked to send the
  // close frame and shut the socket down. The wake descriptor belongs to this session alone,
  // so a descriptor number reused by another connection is never touched from here.
  std::shared_ptr<SessionControl> control;
  {
    std::lock_guard lock(viewer->mutex);
    if (viewer->closed) return;
    viewer->closed = true;
    if (viewer->socket < 0) return;
    viewer->closeCode = code;
    viewer->closeReason = reason;
    control = viewer->control;
  }
  if (control) control->wake();
}

namespace {

// Runs an admitted viewer until it is closed or its peer goes away. Messages after the hello
// are read and dropped here; the message loop is built on top of this.
void runViewer(WsStream& ws, const std::shared_ptr<Viewer>& viewer) {
  for (;;) {
    {
      std::lock_guard lock(viewer->mutex);
      if (viewer->closed) break;
    }
    std::string text;
    ReadResult r = readFrame(ws, text, 1000, kViewerFrameMs);
    if (r == ReadResult::closed) break;
    if (r == ReadResult::text) {
      std::lock_guard lock(viewer->mutex);
      viewer->lastClientMs = realtime::systemNowMs();
    }
  }
  int code;
  std::string reason;
  {
    std::lock_guard lock(viewer->mutex);
    code = viewer->closeCode;
    reason = viewer->closeReason;
  }
  if (code != 0) sendClose(ws, static_cast<uint16_t>(code), reason);
}

}  // namespace

void serveViewer(kvn::UniqueFd socket, std::string ip, std::shared_ptr<SessionControl> control) {
  struct Done {
    SessionControl& c;
    ~Done() { c.done = true; }
  } done{*control};
  HandshakeSlot slot(ip);
  // Declared after the slot and the done mark, so that every way out closes the socket
  // before the handshake slot is given back and the session reads as done.
  kvn::UniqueFd owned = std::move(socket);
  const int fd = owned.get();
  State& st = state();
  WsStream ws(fd, control->wakeFd.get());
  FdStream& stream = ws.next_layer();

  // Upgrade request: the whole header within its deadline, at most 8192 bytes.
  stream.setDeadline(steadyMs() + kUpgradeDeadlineMs);
  http::request<http::empty_body> req;
  bool oversize = false, malformed = false;
  if (!readUpgradeRequest(stream, req, oversize, malformed) && !malformed) {
    return;
  }
  int64_t now = realtime::systemNowMs();
  bool allowed, hostOk = false;
  bool noOrigin = !malformed && req.find(http::field::origin) == req.end();
  {
    std::lock_guard lock(st.mutex);
    allowed = handshakeAllowed(st, ip, now);
    if (allowed && noOrigin) {
      std::string host(req[http::field::host]);
      for (auto& a : st.localAddresses)
        hostOk = hostOk || host == a.ip + ":" + std::to_string(st.boundPort);
    }
  }
  bool ok = allowed && noOrigin && hostOk && req.method() == http::verb::get && isAcceptableUpgrade(req);
  if (!ok) {
    if (allowed) recordAuthFailure(ip, now);
    logLine("[remote] handshake rejected ip=%s\n", ip.c_str());
    return;
  }
  configureServerStream(ws);
  stream.setDeadline(steadyMs() + kSendDeadlineMs);
  if (!acceptUpgrade(ws, req)) {
    return;
  }

  // Hello, within its deadline from the 101 reply.
  std::string text;
  if (readFrame(ws, text, kHelloDeadlineMs, kHelloDeadlineMs) != ReadResult::text) {
    // A session woken because the server stops is no failure of its peer.
    if (!stream.woken()) recordAuthFailure(ip, realtime::systemNowMs());
    return;
  }
  json msg = kvn::json::nestingWithin(text, kMaxJsonDepth) ? kvn::json::parse(text).value_or(json::object())
                                                           : json::object();
  const json* payloadPtr = kvn::json::getObject(msg, "payload");
  json payload = payloadPtr ? *payloadPtr : json::object();
  std::string type = textMember(msg, "type"), token = textMember(payload, "token"), role = textMember(payload, "role");
  realtime::ViewerClaims claims;
  std::string code;
  realtime::CapabilityAuthority& authority = realtime::capabilityAuthority();
  int64_t tokenNow = realtime::tokenClockSeconds(authority, realtime::systemNowMs());
  if (type != "hello" || role != "viewer") code = "E_ROLE_DENIED";
  else if (kvn::json::getInt(payload, "protocol").value_or(kvn::json::member(payload, "protocol") ? -1 : 0) != 2)
    code = "E_ROLE_DENIED";
  else code = realtime::verifyViewerToken(authority, token, tokenNow, false, claims);

  ViewerReservation reservation;
  reservation.subject = claims.subject;
  if (code.empty()) {
    std::lock_guard lock(st.mutex);
    if (claims.issuedAt < st.revocationWatermark || isShareRevoked(claims.shareId) || isJtiRevoked(claims.jti)) {
      code = "E_TOKEN_REVOKED";
    } else {
      auto bySubject = st.reservedBySubject.find(claims.subject);
      int subjectCount =
          countViewersWithSubject(claims.subject) + (bySubject == st.reservedBySubject.end() ? 0 : bySubject->second);
      if (static_cast<int>(st.viewers.size()) + st.reservedViewers >= kMaxViewers ||
          subjectCount >= kMaxViewersPerSubject) {
        code = "E_VIEWER_LIMIT";
      } else {
        ++st.reservedViewers;
        ++st.reservedBySubject[claims.subject];
        reservation.held = true;
      }
    }
  }
  auto releaseReservation = [&] {
    std::lock_guard lock(st.mutex);
    reservation.release(st);
  };
  if (!code.empty()) {
    if (code != "E_VIEWER_LIMIT") recordAuthFailure(ip, realtime::systemNowMs());
    logLine("[remote] hello ip=%s jti=%s result=%s\n", ip.c_str(), logId(claims.jti).c_str(), code.c_str());
    sendText(ws, kvn::json::dump(json{{"type", "error"}, {"code", code}}));
    sendClose(ws, code == "E_VIEWER_LIMIT" ? 4403 : 4401, code);
    return;
  }
  realtime::ViewerClaims committed;
  code = realtime::verifyViewerToken(authority, token, tokenNow, true, committed);
  if (!code.empty()) {
    releaseReservation();
    recordAuthFailure(ip, realtime::systemNowMs());
    logLine("[remote] hello ip=%s jti=%s result=%s\n", ip.c_str(), logId(claims.jti).c_str(), code.c_str());
    return;
  }

  auto viewer = std::make_shared<Viewer>();
  int64_t since = realtime::systemNowMs();
  viewer->socket = fd;
  viewer->subject = claims.subject;
  viewer->name = claims.name;
  viewer->shareId = claims.shareId;
  viewer->jti = claims.jti;
  viewer->scopes = claims.scopes;
  viewer->exp = claims.expiresAt;
  viewer->ip = ip;
  viewer->sinceMs = viewer->lastClientMs = viewer->lastSendMs = since;
  viewer->control = control;
  bool admitted = false;
  {
    std::lock_guard lock(st.mutex);
    reservation.release(st);
    // A server stopped meanwhile has already closed its viewers: this one is not admitted.
    if (!st.stopFlag) {
      viewer->viewerId = "rv" + std::to_string(st.viewerCounter.fetch_add(1) + 1);
      st.viewers.push_back(viewer);
      control->admitted = true;
      admitted = true;
    }
  }
  slot.release();
  if (!admitted) {
    sendClose(ws, 4001, "remote_access_disabled");
    return;
  }
  json scopes = claims.scopes;
  json helloOk = {{"type", "hello-ok"},
                  {"payload",
                   {{"protocol", 2},
                    {"role", "viewer"},
                    {"scopes", scopes},
                    {"connId", viewer->viewerId},
                    {"capabilities", json::array({"remoteShareSources"})},
                    {"shareId", claims.shareId}}}};
  sendText(ws, kvn::json::dump(helloOk));
  logLine("[remote] hello ip=%s jti=%s result=ok\n", ip.c_str(), logId(claims.jti).c_str());
  emitListenerEvent();

  runViewer(ws, viewer);

  uint64_t bytes;
  {
    std::lock_guard lock(viewer->mutex);
    viewer->closed = true;
    viewer->socket = -1;
    bytes = viewer->bytes;
  }
  owned.reset();
  {
    std::lock_guard lock(st.mutex);
    std::erase(st.viewers, viewer);
  }
  logLine("[remote] bye ip=%s jti=%s bytes=%llu\n", ip.c_str(), logId(claims.jti).c_str(),
          static_cast<unsigned long long>(bytes));
  emitListenerEvent();
}

}  // namespace remote
