// The remote client: this copy watches another copy's verified telemetry as a viewer. One
// thread per outbound connection opens the WebSocket to the other copy's remote-access
// server, says hello with a viewer token, subscribes and turns what it receives into
// "remote.connection", "remote.source" and "remote.batch" events for the pages.
//
// Only dotted IPv4 addresses of the lan and vpn classes are ever connected to. Every wait
// (connect, upgrade, each read and send) has a deadline, and the connection's wake
// descriptor ends any of them, so stopping a connection joins its thread
// within a bounded time. The token is sent in the hello and the renew only; it is never
// logged nor written anywhere.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/json_util.h"
#include "realtime/tokens.h"
#include "remote/remote.h"
#include "remote/websocket.h"

namespace remote {

namespace {

std::string textOf(const json& obj, const char* key) { return kvn::json::getString(obj, key).value_or(""); }

// Four decimal parts of 0 to 255, each 1 to 3 digits without a leading zero (a leading
// zero reads as octal to some parsers: such a text is refused rather than guessed).
bool parseIpv4(std::string_view text, uint8_t out[4]) {
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    size_t start = pos;
    int value = 0;
    while (pos < text.size() && pos - start < 4 && text[pos] >= '0' && text[pos] <= '9')
      value = value * 10 + (text[pos++] - '0');
    size_t digits = pos - start;
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    out[i] = static_cast<uint8_t>(value);
  }
  return pos == text.size();
}

bool parsePort(std::string_view text, uint16_t& port) {
  if (text.empty()) return false;
  uint32_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + static_cast<uint32_t>(ch - '0');
    if (value > 65535) return false;
  }
  if (value < 1) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// Codes after which the connection is not tried again: the server stopped its remote
// access (4001), or the token or the viewer was refused (4401, 4403). The page connects
// again when it wants to.
bool isFinalCode(int code) { return code == 4001 || code == 4401 || code == 4403; }

void signalFd(int fd) {
  uint64_t one = 1;
  ssize_t r;
  do r = ::write(fd, &one, sizeof one);
  while (r < 0 && errno == EINTR);
}

// Waits up to ms; false when the wake descriptor was signalled.
bool sleepUnlessWoken(int wakeFd, int ms) {
  int64_t until = steadyMs() + ms;
  for (;;) {
    int64_t left = until - steadyMs();
    if (left <= 0) return true;
    pollfd p{wakeFd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r > 0) return false;
    if (r == 0) return true;
    return true;
  }
}

// A non-blocking connect that ends at the deadline or when the wake descriptor fires.
bool connectWithin(int fd, const std::string& host, uint16_t port, int wakeFd, int ms) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) return false;
  const int64_t until = steadyMs() + ms;
  for (;;) {
    int64_t left = until - steadyMs();
    if (left <= 0) return false;
    pollfd p[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
    int r = ::poll(p, 2, static_cast<int>(left));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p[1].revents) return false;
    if (p[0].revents) {
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
      return err == 0;
    }
  }
}

std::vector<std::string> subscriptions(const json& helloPayload, const json& resume, int32_t maxHz) {
  std::vector<std::string> out;
  const json* caps = kvn::json::getArray(helloPayload, "capabilities");
  bool shareSources = caps && std::any_of(caps->begin(), caps->end(), [](const json& c) {
                        return c.is_string() && c.get_ref<const std::string&>() == "remoteShareSources";
                      });
  if (shareSources) {
    out.push_back(kvn::json::dump({{"type", "live.subscribe"}, {"payload", {{"maxHz", maxHz}, {"resume", resume}}}}));
  } else if (!resume.empty()) {
    for (auto& [source, value] : resume.items()) {
      json payload = {{"source", source}, {"maxHz", maxHz}};
      if (auto seq = kvn::json::integer(value)) payload["fromSeq"] = *seq;
      out.push_back(kvn::json::dump({{"type", "live.subscribe"}, {"payload", std::move(payload)}}));
    }
  } else {
    out.push_back(kvn::json::dump({{"type", "live.subscribe"}, {"payload", {{"maxHz", maxHz}}}}));
  }
  return out;
}

uint64_t compactSize(const json& value) { return kvn::json::dump(value).size(); }

// A frame that a later frame of its source may replace: declares never are.
const std::string* mergeableSource(const json& element) {
  if (!element.is_object() || !element.contains("frame") || element.contains("declare")) return nullptr;
  auto it = element.find("source");
  return it != element.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool isBatch(const HeldEvent& h) { return h.event.value("type", "") == "remote.batch"; }

// The held frame of `source` that a newer one replaces: the latest, unless that source's end
// was received after it. Takes it out of its event and returns the sequence number its gap
// starts at (its own gap's, else its seq; 0 when it has none), or nullopt when none is held.
std::optional<int64_t> takeHeldFrame(OutSession& s, const std::string& source) {
  for (auto ev = s.held.rbegin(); ev != s.held.rend(); ++ev) {
    if (!isBatch(*ev)) {
      if (textOf(ev->event, "source") == source) return std::nullopt;
      continue;
    }
    json& frames = ev->event["frames"];
    for (size_t i = frames.size(); i-- > 0;) {
      const std::string* other = mergeableSource(frames[i]);
      if (!other || *other != source) continue;
      int64_t from = kvn::json::integerMember(frames[i], "seq").value_or(0);
      if (const json* gap = kvn::json::getObject(frames[i], "gap"))
        from = kvn::json::integerMember(*gap, "fromSeq").value_or(from);
      const uint64_t size = compactSize(frames[i]);
      ev->bytes -= size;
      s.heldBytes -= size;
      frames.erase(i);
      if (frames.empty()) s.held.erase(std::next(ev).base());
      return from;
    }
  }
  return std::nullopt;
}

// Holds one event for the pages; false when that would pass kOutHeldBytes. A frame replaces
// the held frame of its source, marking what it stands for as a "backpressure-merge" gap, as
// the server's own queue does for a viewer that reads too slowly.
bool hold(OutSession& s, json event) {
  if (event.value("type", "") != "remote.batch") {
    const uint64_t size = compactSize(event);
    if (s.heldBytes > 0 && s.heldBytes + size > kOutHeldBytes) return false;
    s.held.push_back({std::move(event), size});
    s.heldBytes += size;
    return true;
  }
  json frames = std::move(event["frames"]);
  event["frames"] = json::array();
  for (json& element : frames) {
    if (const std::string* source = mergeableSource(element)) {
      if (auto from = takeHeldFrame(s, *source)) {
        const int64_t seq = kvn::json::integerMember(element, "seq").value_or(0);
        json gap = widenedGap(kvn::json::member(element, "gap"), "backpressure-merge", *from, seq - 1);
        if (!gap.is_null()) element["gap"] = std::move(gap);
      }
    }
    const uint64_t size = compactSize(element);
    if (s.heldBytes > 0 && s.heldBytes + size > kOutHeldBytes) return false;
    if (s.held.empty() || !isBatch(s.held.back())) s.held.push_back({event, 0});
    s.held.back().event["frames"].push_back(std::move(element));
    s.held.back().bytes += size;
    s.heldBytes += size;
  }
  return true;
}

// Gives the pages the first held event; a batch's frames become the resume point of their
// sources only now, so a reconnection resumes from what the pages were given.
void emitFirst(OutConn& c, OutSession& s) {
  HeldEvent h = std::move(s.held.front());
  s.held.pop_front();
  s.heldBytes -= h.bytes;
  if (isBatch(h)) {
    std::lock_guard lock(c.mutex);
    for (const json& f : h.event["frames"]) {
      auto source = kvn::json::getString(f, "source");
      auto seq = kvn::json::integerMember(f, "seq");
      if (!source || !seq) continue;
      auto it = c.resume.find(*source);
      if (it == c.resume.end()) {
        if (c.resume.size() < kMaxResumeSources) c.resume[*source] = *seq;
      } else {
        *it = std::max(*seq, kvn::json::integer(*it).value_or(0));
      }
    }
  }
  emitEvent(kvn::json::dump(h.event));
}

}  // namespace

void OutPace::start(int32_t maxHz, int64_t now) {
  intervalMs = 1000 / std::clamp<int32_t>(maxHz, 1, kDefaultHz);
  timeCredit = kOutBurstEvents * intervalMs;
  byteCredit = kOutBurstBytes;
  refilledMs = now;
}

int64_t OutPace::wait(uint64_t bytes, int64_t now) {
  const int64_t elapsed = std::max<int64_t>(0, now - refilledMs);
  refilledMs = std::max(refilledMs, now);
  timeCredit = std::min(timeCredit + elapsed, kOutBurstEvents * intervalMs);
  byteCredit = std::min(byteCredit + elapsed * static_cast<int64_t>(kWindowBytes) / 1000, kOutBurstBytes);
  const int64_t needBytes = static_cast<int64_t>(std::min<uint64_t>(bytes, kOutBurstBytes));
  int64_t ms = std::max<int64_t>(0, intervalMs - timeCredit);
  if (byteCredit < needBytes) {
    const int64_t perMs = static_cast<int64_t>(kWindowBytes) / 1000;
    ms = std::max(ms, (needBytes - byteCredit + perMs - 1) / perMs);
  }
  return ms;
}

void OutPace::take(uint64_t bytes) {
  timeCredit -= intervalMs;
  byteCredit -= static_cast<int64_t>(bytes);
}

int64_t emitDue(OutConn& c, OutSession& s, int64_t now) {
  while (!s.held.empty()) {
    if (int64_t ms = s.pace.wait(s.held.front().bytes, now); ms > 0) return ms;
    s.pace.take(s.held.front().bytes);
    emitFirst(c, s);
  }
  return -1;
}

void emitHeld(OutConn& c, OutSession& s) {
  while (!s.held.empty()) emitFirst(c, s);
}

bool parseAddress(std::string_view text, std::string& host, uint16_t* port) {
  if (text.empty() || text.size() > kMaxAddressText) return false;
  std::string_view h, p;
  if (text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 2 >= text.size() || text[close + 1] != ':') return false;
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
  }
  uint16_t portValue = 0;
  uint8_t bytes[4];
  if (!parsePort(p, portValue) || !parseIpv4(h, bytes) || classifyAddress(bytes).empty()) return false;
  host.assign(h);
  if (port) *port = portValue;
  return true;
}

std::vector<std::string> addressesFromToken(std::string_view token) {
  if (token.size() > kMaxTokenText) return {};
  size_t first = token.find('.');
  if (first == std::string_view::npos) return {};
  size_t second = token.find('.', first + 1);
  std::string_view segment =
      token.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
  std::optional<std::string> decoded = realtime::base64UrlDecode(segment);
  if (!decoded || !kvn::json::nestingWithin(*decoded, kMaxJsonDepth)) return {};
  std::optional<json> payload = kvn::json::parse(*decoded);
  if (!payload) return {};
  const json* addr = kvn::json::getArray(*payload, "addr");
  if (!addr) return {};
  for (const json& a : *addr) {
    std::string host;
    if (a.is_string() && parseAddress(a.get_ref<const std::string&>(), host)) return {a.get<std::string>()};
  }
  return {};
}

int closeCodeForError(const std::string& code) {
  if (code == "E_TOKEN_REVOKED" || code == "E_VIEWER_LIMIT") return 4403;
  if (code.rfind("E_TOKEN_", 0) == 0 || code == "E_SCOPE_DENIED" || code == "E_ROLE_DENIED") return 4401;
  return 0;
}

void emitConnectionEvent(const OutConn& c, const std::string& stateText, const std::string& addr, int code,
                         const std::string& reason) {
  json e = {{"type", "remote.connection"}, {"connectionId", c.connectionId}, {"state", stateText}};
  if (!addr.empty()) e["addr"] = addr;
  if (code > 0) e["code"] = code;
  if (!reason.empty()) e["reason"] = reason;
  emitEvent(kvn::json::dump(e));
}

std::shared_ptr<OutConn> takeOutConn(const std::string& connectionId) {
  State& st = state();
  std::lock_guard lock(st.mutex);
  for (auto it = st.outConns.rbegin(); it != st.outConns.rend(); ++it) {
    if ((*it)->connectionId != connectionId) continue;
    std::shared_ptr<OutConn> c = *it;
    st.outConns.erase(std::next(it).base());
    return c;
  }
  return nullptr;
}

void stopOutConn(const std::shared_ptr<OutConn>& c) {
  if (!c) return;
  c->stopFlag = true;
  if (c->wakeFd) signalFd(c->wakeFd.get());
  {
    std::lock_guard lock(c->mutex);
    // The thread clears the socket under this mutex before it closes it, so the number
    // shut down here is still this connection's.
    if (c->socket >= 0) ::shutdown(c->socket, SHUT_RDWR);
  }
  if (c->thread.joinable() && c->thread.get_id() != std::this_thread::get_id()) c->thread.join();
}

OutConn::~OutConn() {
  // Only when the thread itself let the last reference go: it is ending on its own.
  if (thread.joinable()) thread.detach();
}

std::string connect(const std::string& connectionId, const std::string& token,
                    const std::vector<std::string>& addresses, const json& resume, int32_t maxHz) {
  if (connectionId.empty() || token.empty()) return "request_invalid";
  std::vector<std::string> candidates = addresses.empty() ? addressesFromToken(token) : addresses;
  std::vector<std::string> kept;
  for (const std::string& a : candidates) {
    std::string host;
    if (parseAddress(a, host)) kept.push_back(a);
    if (kept.size() >= kMaxOutAddresses) break;
  }
  if (kept.empty()) return "E_REMOTE_UNREACHABLE";
  if (auto old = takeOutConn(connectionId)) stopOutConn(old);

  State& st = state();
  // At the limit, connections whose thread has ended make room first.
  std::vector<std::shared_ptr<OutConn>> ended;
  bool full;
  {
    std::lock_guard lock(st.mutex);
    if (st.outConns.size() >= kMaxOutConnections) {
      for (auto& c : st.outConns)
        if (c->finished) ended.push_back(c);
      std::erase_if(st.outConns, [](const std::shared_ptr<OutConn>& c) { return c->finished.load(); });
    }
    full = st.outConns.size() >= kMaxOutConnections;
  }
  for (auto& c : ended) stopOutConn(c);
  if (full) return "E_REMOTE_LIMIT";

  auto c = std::make_shared<OutConn>();
  c->connectionId = connectionId;
  c->addresses = std::move(kept);
  c->token = token;
  if (resume.is_object()) {
    for (auto& [source, value] : resume.items()) {
      if (c->resume.size() >= kMaxResumeSources) break;
      c->resume[source] = value;
    }
  }
  c->maxHz = maxHz < 2 ? 1 : std::min<int32_t>(maxHz, kDefaultHz);
  c->wakeFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!c->wakeFd) return "E_REMOTE_UNREACHABLE";
  std::lock_guard lock(st.mutex);
  try {
    c->thread = std::thread(runOutConn, c);
  } catch (const std::system_error&) {
    return "E_REMOTE_UNREACHABLE";
  }
  st.outConns.push_back(c);
  return {};
}

std::string renew(const std::string& connectionId, const std::string& token) {
  if (connectionId.empty() || token.empty()) return "request_invalid";
  std::shared_ptr<OutConn> c;
  {
    State& st = state();
    std::lock_guard lock(st.mutex);
    for (auto& o : st.outConns)
      if (o->connectionId == connectionId) c = o;
  }
  if (!c) return "E_SHARE_UNKNOWN";
  std::lock_guard lock(c->mutex);
  c->token = token;
  c->pendingRenew = token;
  return {};
}

void disconnect(const std::string& connectionId) {
  if (auto c = takeOutConn(connectionId)) stopOutConn(c);
}

namespace {

// A server that sends far past its pace, with nothing left to merge, is not a viewer's server.
OutAction holdOrEnd(OutSession& s, json event) {
  if (hold(s, std::move(event))) return OutAction::carryOn;
  logLine("[remote] outbound addr=%s ended: more than %llu bytes past the rate\n", s.address.c_str(),
          static_cast<unsigned long long>(kOutHeldBytes));
  return OutAction::end;
}

}  // namespace

OutAction handleServerText(OutConn& c, OutSession& s, std::string_view text, std::vector<std::string>& out) {
  if (!kvn::json::nestingWithin(text, kMaxJsonDepth)) return OutAction::end;
  std::optional<json> parsed = kvn::json::parse(text);
  if (!parsed) return OutAction::end;
  const json& msg = *parsed;
  // Valid JSON that is no object, or a type that is no text, is passed over.
  const std::string type = textOf(msg, "type");
  if (type == "error") {
    s.reason = textOf(msg, "code");
    s.closeCode = closeCodeForError(s.reason);
    return OutAction::end;
  }
  if (type == "hello-ok") {
    if (s.helloSeen) return OutAction::carryOn;
    s.helloSeen = true;
    const json* payload = kvn::json::getObject(msg, "payload");
    s.helloPayload = payload ? *payload : json::object();
    s.shareId = textOf(s.helloPayload, "shareId");
    json resume;
    {
      std::lock_guard lock(c.mutex);
      resume = c.resume;
    }
    out = subscriptions(s.helloPayload, resume, c.maxHz);
    return OutAction::subscribe;
  }
  if (type == "rt.source") {
    const json* payload = kvn::json::getObject(msg, "payload");
    if (!payload || textOf(*payload, "state") != "ended" || !kvn::json::getString(*payload, "source"))
      return OutAction::carryOn;
    json e = *payload;
    e["type"] = "remote.source";
    e["connectionId"] = c.connectionId;
    e["shareId"] = s.shareId;
    return holdOrEnd(s, std::move(e));
  }
  if (type == "rt.batch") {
    const json* frames = kvn::json::getArray(msg, "frames");
    if (!frames) return OutAction::carryOn;
    json kept = json::array();
    for (const json& f : *frames)
      if (f.is_object() && textOf(f, "provenance") == "verified") kept.push_back(f);
    if (kept.empty()) return OutAction::carryOn;
    return holdOrEnd(s, {{"type", "remote.batch"},
                         {"connectionId", c.connectionId},
                         {"shareId", s.shareId},
                         {"frames", std::move(kept)}});
  }
  return OutAction::carryOn;
}

bool runOutSession(OutConn& c, const std::string& address, int& closeCode, std::string& reason) {
  closeCode = 0;
  reason.clear();
  std::string host;
  uint16_t port = 0;
  if (!parseAddress(address, host, &port)) return false;
  kvn::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd || c.stopFlag) return false;
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!connectWithin(fd.get(), host, port, c.wakeFd.get(), kOutConnectMs)) return false;
  {
    std::lock_guard lock(c.mutex);
    if (c.stopFlag) return false;
    c.socket = fd.get();
  }
  // Declared after the descriptor: the socket leaves the connection before it is closed.
  struct Release {
    OutConn& c;
    int fd;
    ~Release() {
      std::lock_guard lock(c.mutex);
      if (c.socket == fd) c.socket = -1;
    }
  } release{c, fd.get()};

  WsStream ws(fd.get(), c.wakeFd.get());
  FdStream& stream = ws.next_layer();
  configureClientStream(ws);
  stream.setDeadline(steadyMs() + kOutConnectMs);
  // The server takes only "ip:port" as Host: a bracketed address goes without brackets,
  // and the port in plain decimal.
  if (!clientHandshake(ws, host + ":" + std::to_string(port))) return false;

  std::string token;
  {
    std::lock_guard lock(c.mutex);
    token = c.token;
    c.pendingRenew.clear();
  }
  {
    std::string hello =
        kvn::json::dump({{"type", "hello"}, {"payload", {{"protocol", 2}, {"role", "viewer"}, {"token", token}}}});
    std::lock_guard lock(c.sendMutex);
    if (!sendText(ws, hello, kOutConnectMs)) return false;
  }

  OutSession s;
  s.address = address;
  s.pace.start(c.maxHz, steadyMs());
  // Whatever ends the session, the pages are given what was held for them first; not when
  // the page itself ended the connection.
  struct EmitHeld {
    OutConn& c;
    OutSession& s;
    ~EmitHeld() {
      if (!c.stopFlag) emitHeld(c, s);
    }
  } emitHeldAtEnd{c, s};
  std::string text;
  // A server that takes the hello and never answers it does not hold the connection.
  const int64_t helloDeadline = steadyMs() + kOutConnectMs;
  int64_t lastSent = steadyMs();
  while (!c.stopFlag) {
    const int64_t now = steadyMs();
    if (!s.helloSeen && now >= helloDeadline) break;
    // The server ends a viewer that has sent no text for a minute: the subscription is
    // sent again (from the sequence numbers received so far) before that.
    if (s.connected && now - lastSent >= kOutKeepaliveMs) {
      // The server replays from the resume point: what is held goes to the pages first.
      emitHeld(c, s);
      json resume;
      {
        std::lock_guard lock(c.mutex);
        resume = c.resume;
      }
      bool sent = true;
      {
        std::lock_guard lock(c.sendMutex);
        for (const std::string& m : subscriptions(s.helloPayload, resume, c.maxHz))
          if (!(sent = sendText(ws, m, kOutConnectMs))) break;
      }
      if (!sent) break;
      lastSent = now;
    }
    std::string renewToken;
    {
      std::lock_guard lock(c.mutex);
      renewToken.swap(c.pendingRenew);
    }
    if (!renewToken.empty() && s.connected) {
      std::string m = kvn::json::dump({{"type", "renew"}, {"payload", {{"token", renewToken}}}});
      std::lock_guard lock(c.sendMutex);
      if (!sendText(ws, m, kOutConnectMs)) break;
      lastSent = steadyMs();
    }
    // Before the hello-ok no read waits past its deadline, whatever frames come meanwhile;
    // nor past the time the next held event may go.
    int wait = kOutReadMs;
    if (!s.helloSeen) wait = static_cast<int>(std::clamp<int64_t>(helloDeadline - now, 0, kOutReadMs));
    if (int64_t due = emitDue(c, s, steadyMs()); due >= 0) wait = static_cast<int>(std::min<int64_t>(wait, due));
    ReadResult r = readFrame(ws, text, wait, kOutFrameMs);
    if (r == ReadResult::timeout) continue;
    if (r == ReadResult::closed) {
      // The server's close frame says why (4001 stopped, 4401 refused, 4403 kicked or revoked).
      if (s.closeCode == 0 && peerCloseCode(ws) > 0) {
        s.closeCode = peerCloseCode(ws);
        s.reason = peerCloseReason(ws);
      }
      break;
    }
    std::vector<std::string> out;
    OutAction action = handleServerText(c, s, text, out);
    if (action == OutAction::end) break;
    if (action == OutAction::subscribe) {
      bool sent = true;
      {
        std::lock_guard lock(c.sendMutex);
        for (const std::string& m : out)
          if (!(sent = sendText(ws, m, kOutConnectMs))) break;
      }
      if (!sent) break;
      lastSent = steadyMs();
      s.connected = true;
      emitConnectionEvent(c, "connected", address, 0, "");
    }
  }
  closeCode = s.closeCode;
  reason = s.reason;
  return s.connected;
}

void runOutConn(const std::shared_ptr<OutConn>& c) {
  const std::vector<std::string>& addresses = c->addresses;
  struct Finished {
    OutConn& c;
    ~Finished() { c.finished = true; }
  } finished{*c};
  emitConnectionEvent(*c, "connecting", addresses.front(), 0, "");
  int lastCode = 0;
  std::string lastReason;
  bool everConnected = false;
  for (int pass = 0; pass < 2; ++pass) {
    if (c->stopFlag) break;
    // A connection that was up and dropped is tried again after a pause, so that a server
    // restarting its remote access is listening again.
    if (pass == 1 && !sleepUnlessWoken(c->wakeFd.get(), kOutRetryDelayMs)) break;
    for (const std::string& address : addresses) {
      if (c->stopFlag) break;
      emitConnectionEvent(*c, "connecting", address, 0, "");
      int code = 0;
      std::string reason;
      bool connected = runOutSession(*c, address, code, reason);
      if (connected || code > 0) {
        lastCode = code;
        lastReason = reason;
      }
      if (isFinalCode(code) || (connected && c->stopFlag)) {
        emitConnectionEvent(*c, "closed", address, code, reason);
        return;
      }
      if (connected) {
        everConnected = true;
        break;
      }
    }
    if (!everConnected) break;
  }
  if (!everConnected && lastReason.empty()) lastReason = "E_REMOTE_UNREACHABLE";
  emitConnectionEvent(*c, "closed", addresses.front(), lastCode, lastReason);
}

}  // namespace remote
