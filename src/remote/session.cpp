// Viewer sessions: the upgrade checks, the 101 reply, the token hello, the lock-out of
// failing addresses, admission and the end of a session.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <boost/beast/http/message.hpp>

#include "base/json_util.h"
#include "base/log.h"
#include "realtime/authority.h"
#include "realtime/tokens.h"
#include "remote/remote.h"
#include "remote/websocket.h"

namespace remote {

namespace http = boost::beast::http;

namespace {

// A viewer's frame, once begun, must be whole within this time; the loop's reads go on
// meanwhile (50 ms each), so the frame holds neither the sends nor a close.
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

std::string logId(const std::string& text) { return KVNLogId(text); }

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

void sendJson(WsStream& ws, const json& message) { sendText(ws, kvn::json::dump(message)); }

void sendError(WsStream& ws, const std::string& code) { sendJson(ws, json{{"type", "error"}, {"code", code}}); }

// "renew": the session takes a new token of the same subject and share. False when the
// session must end (the refusal has been sent).
bool renew(WsStream& ws, const std::shared_ptr<Viewer>& viewer, const json& payload) {
  State& st = state();
  const std::string token = textMember(payload, "token");
  realtime::CapabilityAuthority& authority = realtime::capabilityAuthority();
  realtime::ViewerClaims claims;
  std::string code = realtime::verifyViewerToken(
      authority, token, realtime::tokenClockSeconds(authority, realtime::systemNowMs()), false, claims);
  std::string subject, share, ip;
  {
    std::lock_guard lock(viewer->mutex);
    subject = viewer->subject;
    share = viewer->shareId;
    ip = viewer->ip;
  }
  if (code.empty() && (claims.subject != subject || claims.shareId != share)) code = "E_TOKEN_AUDIENCE";
  if (code.empty()) {
    std::lock_guard lock(st.mutex);
    if (claims.issuedAt < st.revocationWatermark || isShareRevoked(claims.shareId) || isJtiRevoked(claims.jti))
      code = "E_TOKEN_REVOKED";
  }
  if (!code.empty()) {
    logLine("[remote] renew ip=%s jti=%s result=%s\n", ip.c_str(), logId(claims.jti).c_str(), code.c_str());
    sendError(ws, code);
    sendClose(ws, 4401, code);
    return false;
  }
  {
    std::lock_guard lock(viewer->mutex);
    viewer->jti = claims.jti;
    viewer->name = claims.name;
    viewer->exp = claims.expiresAt;
    viewer->scopes = claims.scopes;
  }
  sendJson(ws, json{{"type", "renew-ok"}, {"payload", {{"scopes", claims.scopes}}}});
  logLine("[remote] renew ip=%s jti=%s result=ok\n", ip.c_str(), logId(claims.jti).c_str());
  return true;
}

void unsubscribe(WsStream& ws, const std::shared_ptr<Viewer>& viewer) {
  {
    std::lock_guard lock(viewer->mutex);
    viewer->subscribed = false;
    viewer->controlQueue.clear();
    viewer->frameQueue.clear();
    viewer->controlBytes = viewer->frameBytes = 0;
  }
  sendJson(ws, json{{"type", "unsubscribe-ok"}});
}

void subscribe(WsStream& ws, const std::shared_ptr<Viewer>& viewer, const json& payload) {
  const json* maxHzMember = kvn::json::member(payload, "maxHz");
  const json* sourceMember = kvn::json::member(payload, "source");
  const json* fromMember = kvn::json::member(payload, "fromSeq");
  const json* resume = kvn::json::member(payload, "resume");
  std::optional<int64_t> maxHz = maxHzMember ? kvn::json::integer(*maxHzMember) : std::optional<int64_t>(kDefaultHz);
  std::optional<int64_t> fromSeq = fromMember ? kvn::json::integer(*fromMember) : std::optional<int64_t>(0);
  if (!maxHz || !fromSeq || (sourceMember && !sourceMember->is_string()) || (resume && !resume->is_object()) ||
      *fromSeq < 0) {
    sendError(ws, "E_SUBSCRIBE_INVALID");
    return;
  }
  const int rate = static_cast<int>(*maxHz < 2 ? 1 : std::min<int64_t>(*maxHz, kDefaultHz));
  const std::string source = sourceMember ? sourceMember->get<std::string>() : std::string();
  std::string code;
  State& st = state();
  {
    std::lock_guard relay(st.relayMutex);
    {
      std::lock_guard lock(viewer->mutex);
      // A revocation flags its viewers before it drops their shares' bindings, under this
      // lock: a viewer being closed gets its close frame and no answer that its share has
      // no sources (which its client would take as a reason to connect again).
      if (viewer->closed) return;
      ShareBinding& own = viewer->ownBinding;
      if (viewer->shareId.empty() && own.sourceId.empty() && !own.ended) {
        for (auto& [id, s] : st.sources) {
          if (s.ended || (!source.empty() && id != source)) continue;
          own.name = own.sourceId = id;
          own.epoch = s.epoch;
          own.declareRef = s.declareRef;
          own.lastSeq = s.lastSeq;
          own.ended = false;
          break;
        }
      }
    }
    std::vector<ShareBinding> bindings = viewerBindings(viewer);
    bool shared;
    {
      std::lock_guard lock(viewer->mutex);
      shared = !viewer->shareId.empty();
    }
    std::vector<QueuedMessage> replay;
    std::map<std::string, int64_t> cursors;
    if (shared && bindings.empty()) {
      code = "E_SHARE_SOURCES_REQUIRED";
    } else if (!source.empty() && std::none_of(bindings.begin(), bindings.end(),
                                               [&](const ShareBinding& b) { return b.sourceId == source; })) {
      code = "E_SCOPE_DENIED";
    } else {
      for (const ShareBinding& b : bindings) {
        if (b.sourceId.empty() || (!source.empty() && b.sourceId != source)) continue;
        int64_t from = *fromSeq;
        if (const json* r = resume ? kvn::json::member(*resume, b.sourceId.c_str()) : nullptr) {
          auto value = kvn::json::integer(*r);
          if (!value || *value < 0) {
            code = "E_SUBSCRIBE_INVALID";
            break;
          }
          from = *value;
        }
        bool cursorFlag;
        int64_t cursor;
        for (auto& m : replayHistory(b, from, cursorFlag, cursor)) replay.push_back(std::move(m));
        if (cursorFlag) cursors[b.sourceId] = cursor;
      }
    }
    if (code.empty()) {
      std::lock_guard lock(viewer->mutex);
      viewer->maxHz = viewer->hz = rate;
      viewer->subscribed = true;
      viewer->lastSendMs = steadyMs();
      viewer->nextSendAt = 0;
      if (!source.empty()) {
        if (std::find(viewer->sourceFilter.begin(), viewer->sourceFilter.end(), source) == viewer->sourceFilter.end())
          viewer->sourceFilter.push_back(source);
        viewer->subscribedAll = false;
        std::erase_if(viewer->controlQueue, [&](const QueuedMessage& q) { return q.source == source; });
        viewer->controlBytes = 0;
        for (auto& q : viewer->controlQueue) viewer->controlBytes += q.size;
      } else {
        viewer->subscribedAll = true;
        viewer->sourceFilter.clear();
        viewer->controlQueue.clear();
        viewer->frameQueue.clear();
        viewer->controlBytes = viewer->frameBytes = 0;
        viewer->cursors.clear();
      }
      for (auto& [id, c] : cursors) viewer->cursors[id] = c;
      for (auto& m : replay) {
        if (viewer->controlBytes + m.size > kMaxControlQueueBytes) break;
        viewer->controlBytes += m.size;
        viewer->controlQueue.push_back(std::move(m));
      }
    }
  }
  if (!code.empty()) {
    sendError(ws, code);
    return;
  }
  json from = fromMember ? *fromMember : json(0);
  sendJson(ws, json{{"type", "subscribe-ok"}, {"payload", {{"maxHz", rate}, {"fromSeq", from}}}});
}

// Sends the next paced message. False when the session must end.
bool sendQueued(WsStream& ws, const std::shared_ptr<Viewer>& viewer) {
  QueuedMessage m;
  if (!nextPacedMessage(viewer, m)) return true;
  std::string shareId;
  {
    std::lock_guard lock(viewer->mutex);
    shareId = viewer->shareId;
  }
  std::string text = wireText(m, shareId);
  if (text.size() > kMaxFramePayload) {
    // Too large for the viewer's frame reader: skipped, and marked on the next message of
    // its source, instead of ending a healthy session.
    {
      std::lock_guard lock(viewer->mutex);
      auto [it, fresh] = viewer->skipped.try_emplace(m.source, m.seq, m.seq);
      if (!fresh) {
        it->second.first = std::min(it->second.first, m.seq);
        it->second.second = std::max(it->second.second, m.seq);
      }
    }
    static std::mutex loggedMutex;
    static std::set<std::string> logged;
    bool log;
    {
      std::lock_guard lock(loggedMutex);
      log = logged.size() < kMaxSources * 8 && logged.insert(m.source).second;
    }
    if (log)
      logLine("[remote] message of %s too large to relay (%zu bytes); skipped\n", m.source.c_str(), text.size());
    return true;
  }
  return sendText(ws, text);
}

// The session loop of an admitted viewer: ends when it is closed, idle, its token has run
// out, it breaks the protocol or a send fails.
void runViewer(WsStream& ws, const std::shared_ptr<Viewer>& viewer) {
  realtime::CapabilityAuthority& authority = realtime::capabilityAuthority();
  int64_t lastClient = steadyMs();
  for (;;) {
    int64_t exp;
    {
      std::lock_guard lock(viewer->mutex);
      if (viewer->closed) break;
      exp = viewer->exp;
    }
    const int64_t now = steadyMs();
    if (now - lastClient > kIdleEndMs) break;
    if (realtime::tokenClockSeconds(authority, realtime::systemNowMs()) >= exp + kTokenGraceSeconds) break;
    if (!sendQueued(ws, viewer)) break;
    std::string text;
    ReadResult r = readFrame(ws, text, kLoopReadMs, kViewerFrameMs);
    if (r == ReadResult::closed) break;
    if (r == ReadResult::timeout) {
      std::lock_guard lock(viewer->mutex);
      if (!viewer->controlQueue.empty() || !viewer->frameQueue.empty()) {
        int64_t waited = steadyMs() - viewer->lastSendMs;
        if (waited > kStallSlowMs) viewer->hz = std::max(1, viewer->maxHz / 2);
        if (waited >= kStallEndMs) viewer->closed = true;
      }
      continue;
    }
    lastClient = steadyMs();
    {
      // A message that arrives as the viewer is being closed is not answered: the close
      // frame is all it gets.
      std::lock_guard lock(viewer->mutex);
      if (viewer->closed) break;
      viewer->lastClientMs = realtime::systemNowMs();
    }
    if (!kvn::json::nestingWithin(text, kMaxJsonDepth)) break;
    std::optional<json> msg = kvn::json::parse(text);
    if (!msg) break;
    const std::string type = textMember(*msg, "type");
    const json* payloadPtr = kvn::json::getObject(*msg, "payload");
    const json payload = payloadPtr ? *payloadPtr : json::object();
    bool limited = false;
    {
      std::lock_guard lock(viewer->mutex);
      const int64_t t = steadyMs();
      if (viewer->windowStart == 0 || t - viewer->windowStart >= 1000) {
        viewer->windowStart = t;
        viewer->windowClientMsgs = 1;
      } else {
        limited = viewer->windowClientMsgs++ >= kMaxClientMessagesPerSecond;
      }
    }
    if (limited) {
      sendError(ws, "E_RATE_LIMITED");
      continue;
    }
    if (type == "renew") {
      if (!renew(ws, viewer, payload)) return;
    } else if (type == "live.unsubscribe") {
      unsubscribe(ws, viewer);
    } else if (type == "live.subscribe") {
      subscribe(ws, viewer, payload);
    } else {
      sendError(ws, "E_TRANSPORT_DENIED");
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

  // Hello, within its deadline from the 101 reply, whatever frames come before it; binary
  // data in its place is a failed handshake at once.
  std::string text;
  if (readFrame(ws, text, kHelloDeadlineMs, kHelloDeadlineMs, BinaryFrames::refuse) != ReadResult::text) {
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
  viewer->sinceMs = viewer->lastClientMs = since;
  viewer->lastSendMs = steadyMs();  // the session loop measures stalls on the steady clock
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
