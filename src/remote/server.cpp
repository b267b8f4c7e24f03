// Remote-access settings, the address list, the listening socket and the accept thread.

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "base/json_util.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "realtime/authority.h"
#include "remote/remote.h"
#include "remote/websocket.h"

namespace remote {

namespace {

// readSettingsText reads one byte past this limit, so startFromSettings can tell an oversized file
// from one exactly at the limit and leave the oversized one unparsed.
constexpr size_t kMaxSettingsBytes = 65536;
// Each poll timeout without a connection re-reads the interface addresses, so address changes
// surface within about five seconds.
constexpr int kAddressPollMs = 5000;
// Pause after accept fails for lack of descriptors or memory, cut short if the wake descriptor
// becomes readable.
constexpr int kAcceptBackoffMs = 100;

// Constructed on first use, so logLine works from any thread at any time.
std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

// Only non-empty paths made of bytes 1 to 127 are used. A path with any other byte, such as a
// non-ASCII folder name, means the settings are silently neither read nor saved.
bool pathIsOpenable(const std::string& path) {
  if (path.empty()) return false;
  for (unsigned char c : path)
    if (c < 1 || c > 127) return false;
  return true;
}

// Reads at most kMaxSettingsBytes + 1 bytes; false when the file cannot be opened.
bool readSettingsText(const std::string& path, std::string& out) {
  if (!pathIsOpenable(path)) return false;
  kvn::UniqueFd fd;
  // open is retried while it is interrupted by a signal.
  do fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  while (!fd && errno == EINTR);
  if (!fd) return false;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Stops once the text exceeds the limit, so at most kMaxSettingsBytes plus one buffer are
    // held.
    if (out.size() > kMaxSettingsBytes) break;
  }
  return true;
}

// Adds 1 to the eventfd counter, which makes it readable to any poll waiting on it. A negative
// descriptor is ignored, and write is retried only on EINTR.
void signal(int fd) {
  if (fd < 0) return;
  uint64_t one = 1;
  ssize_t r;
  do r = ::write(fd, &one, sizeof one);
  while (r < 0 && errno == EINTR);
}

// Waits on the descriptor for up to ms; true when it became readable.
bool waitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  int64_t until = static_cast<int64_t>(ms);
  for (;;) {
    // A poll error other than EINTR counts as not readable, the same as a timeout.
    int r = ::poll(&p, 1, static_cast<int>(until));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// Joins the sessions whose threads have finished, outside the state mutex.
void reapFinishedSessions() {
  // The done flag is set by the Done guard as serveViewer returns. A join may still wait for the
  // thread's last steps, so it runs after the state mutex is released.
  State& st = state();
  std::vector<std::shared_ptr<SessionControl>> finished;
  {
    std::lock_guard lock(st.mutex);
    for (auto it = st.sessions.begin(); it != st.sessions.end();) {
      if ((*it)->done.load()) {
        finished.push_back(*it);
        it = st.sessions.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : finished)
    if (s->thread.joinable()) s->thread.join();
}

}  // namespace

void SessionControl::wake() const { signal(wakeFd.get()); }

// Output longer than 1023 characters is truncated by vsnprintf. Formatting happens outside the
// lock; only the write to stdout is serialized.
void logLine(const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  std::lock_guard lock(logMutex());
  std::fputs(buf, stdout);
  std::fflush(stdout);
}

// The one process-wide state, created on the first call; its mutex guards the listener, session
// and viewer fields.
State& state() {
  static State s;
  return s;
}

void setEventSink(EventSink sink) {
  State& st = state();
  std::lock_guard lock(st.mutex);
  st.eventSink = std::move(sink);
}

// The sink is copied under the mutex and called without it. A sink that calls back into this
// module therefore cannot deadlock, and setEventSink may replace the sink meanwhile.
void emitEvent(const std::string& text) {
  EventSink sink;
  {
    State& st = state();
    std::lock_guard lock(st.mutex);
    sink = st.eventSink;
  }
  if (sink) sink(text);
}

std::string classifyAddress(const uint8_t b[4]) {
  if (b[0] == 10) return "lan";
  if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return "lan";
  if (b[0] == 192 && b[1] == 168) return "lan";
  if (b[0] == 100 && b[1] >= 64 && b[1] <= 127) return "vpn";
  return "";
}

// Only classified IPv4 addresses are listed, each text once and at most kMaxAddresses in all. A
// getifaddrs failure gives an empty list.
std::vector<LocalAddress> listAddresses() {
  std::vector<LocalAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it && out.size() < kMaxAddresses; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
    uint8_t bytes[4];
    // s_addr is stored in network order, so bytes[0] is the first dotted octet.
    std::memcpy(bytes, &sin->sin_addr.s_addr, 4);
    std::string kind = classifyAddress(bytes);
    if (kind.empty()) continue;
    char text[INET_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
    bool seen = false;
    for (auto& a : out) seen = seen || a.ip == text;
    if (!seen) out.push_back({text, kind});
  }
  ::freeifaddrs(list);
  return out;
}

// Returns empty when there is no application support folder. Errors creating the folder are
// ignored; a later read or save then simply fails.
std::string defaultSettingsPath() {
  std::filesystem::path dir = kvn::paths::applicationSupport();
  if (dir.empty()) return {};
  dir /= "Korvane";
  std::string folder = dir.string();
  if (pathIsOpenable(folder)) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
  }
  return (dir / "remote-access.json").string();
}

// The stored port is whatever the caller passes; callers here always pass kPort. A failed write is
// only logged.
void saveSettings(const std::string& path, bool enabled, int32_t port) {
  if (!pathIsOpenable(path)) return;
  json doc = {{"enabled", enabled}, {"port", port}, {"v", 1}};
  std::string error;
  if (!kvn::writeFileAtomic(path, kvn::json::dump(doc), &error)) logLine("[remote] settings not saved: %s\n", error.c_str());
}

// The caller must hold st.mutex, which status does. Each viewer's mutex is taken inside it, so the
// lock order is state first, then viewer. The account drops a leading "user:", so "user:ann" shows
// as "ann". port is null unless the server is listening on a known port.
json buildStatus() {
  State& st = state();
  json addresses = json::array();
  for (auto& a : st.localAddresses) addresses.push_back({{"ip", a.ip}, {"kind", a.kind}});
  json viewers = json::array();
  for (auto& v : st.viewers) {
    std::lock_guard lock(v->mutex);
    std::string account = v->subject.rfind("user:", 0) == 0 ? v->subject.substr(5) : v->subject;
    json entry = {{"viewerId", v->viewerId}, {"name", v->name},    {"account", account},
                  {"shareId", v->shareId},   {"ip", v->ip},        {"sinceMs", v->sinceMs},
                  {"bytes", v->bytes}};
    if (v->windowStart != 0) entry["hz"] = v->windowSends;
    viewers.push_back(std::move(entry));
  }
  json out = {{"enabled", st.enabled},
              {"port", st.listening && st.boundPort > 0 ? json(st.boundPort) : json(nullptr)},
              {"addresses", std::move(addresses)},
              {"viewers", std::move(viewers)},
              {"networkCategory", st.networkCategory.empty() ? std::string("unknown") : st.networkCategory}};
  if (!st.lastError.empty()) out["error"] = st.lastError;
  return out;
}

json status() {
  State& st = state();
  std::lock_guard lock(st.mutex);
  // Every status call resets the category to "unknown", which the accept loop's change check
  // relies on.
  st.networkCategory = "unknown";
  return buildStatus();
}

// Must be called without st.mutex held: status locks it, and std::mutex is not recursive.
void emitListenerEvent() {
  json s = status();
  s["type"] = "remote.listener";
  emitEvent(kvn::json::dump(s));
}

void startFromSettings() {
  State& st = state();
  std::string path;
  {
    std::lock_guard lock(st.mutex);
    if (st.settingsPath.empty()) st.settingsPath = defaultSettingsPath();
    path = st.settingsPath;
  }
  bool enabled = false;
  int64_t port = 0;
  std::string text;
  if (readSettingsText(path, text)) {
    std::optional<json> doc;
    // Oversized or too deeply nested text is never parsed, so enabled stays false.
    if (text.size() <= kMaxSettingsBytes && kvn::json::nestingWithin(text, kMaxJsonDepth))
      doc = kvn::json::parse(text);
    const json* e = doc ? kvn::json::member(*doc, "enabled") : nullptr;
    // A non-boolean "enabled" makes the whole document count as disabled.
    if (doc && doc->is_object() && (!e || e->is_boolean())) {
      enabled = e && e->get<bool>();
      const json* p = kvn::json::member(*doc, "port");
      if (p && p->is_number()) {
        // A number that is no integer or lies outside 32 bits is a port other than 51515.
        port = kvn::json::getInt(*doc, "port", INT32_MIN, INT32_MAX).value_or(-1);
      }
    }
  }
  // The stored port is rewritten to kPort while keeping enabled. For example, a stored 8080 is
  // rewritten, and a non-integer port (-1) is rewritten too. An absent port, or an unreadable
  // file, leaves port 0 and writes nothing.
  if (port != 0 && port != kPort) saveSettings(path, enabled, kPort);
  {
    std::lock_guard lock(st.mutex);
    st.configuredPort = kPort;
  }
  if (!enabled) return;
  logLine("[remote] network %s\n", "unknown");
  listen();
  emitListenerEvent();
}

// The port argument is only logged; the setting is saved before the listener is started or
// stopped.
void setEnabled(bool enabled, int32_t port) {
  State& st = state();
  std::string path;
  {
    std::lock_guard lock(st.mutex);
    if (st.settingsPath.empty()) st.settingsPath = defaultSettingsPath();
    path = st.settingsPath;
    if (port > 0 && port != kPort) logLine("[remote] ignoring requested port %d; fixed port is %d\n", port, kPort);
    st.configuredPort = kPort;
    st.enabled = enabled;
    // Disabling clears the last error. Enabling keeps it until listen either replaces it or clears
    // it.
    if (!enabled) st.lastError.clear();
  }
  saveSettings(path, enabled, kPort);
  if (enabled) {
    logLine("[remote] network %s\n", "unknown");
    listen();
  } else {
    stop();
  }
  emitListenerEvent();
}

// Stops any running listener first, joining its threads, and then binds afresh. Returns an error
// code, or empty on success.
std::string listen() {
  stop();
  State& st = state();
  std::vector<LocalAddress> addresses = listAddresses();
  int32_t port;
  {
    std::lock_guard lock(st.mutex);
    port = st.configuredPort;
  }
  // Linux has no per-application local-network permission: access always counts as allowed.
  kvn::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  kvn::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  bool ok = fd && wake;
  if (ok) {
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // A configured port below 1 binds port 0, so the kernel picks one; getsockname below reports
    // the actual port.
    addr.sin_port = htons(static_cast<uint16_t>(port < 1 ? 0 : port));
    ok = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd.get(), 8) == 0;
  }
  if (!ok) {
    fd.reset();
    wake.reset();
    {
      std::lock_guard lock(st.mutex);
      // On failure the state still reads enabled, so status shows enabled with an error and a null
      // port.
      st.enabled = true;
      st.listening = false;
      st.lastError = "E_REMOTE_BIND";
      st.localAddresses = addresses;
      st.boundPort = 0;
    }
    logLine("[remote] bind %d failed: E_REMOTE_BIND\n", port);
    return "E_REMOTE_BIND";
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  int boundPort = ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) == 0 ? ntohs(bound.sin_port) : 0;
  {
    std::lock_guard lock(st.mutex);
    st.listenSocket = std::move(fd);
    st.acceptWakeFd = std::move(wake);
    st.boundPort = boundPort;
    st.listening = true;
    st.relayActive = true;
    st.lastError.clear();
    st.enabled = true;
    st.localAddresses = addresses;
    st.stopFlag = false;
    // The thread starts while the mutex is held. acceptLoop first takes that same mutex, so it
    // sees the new socket and flag only after this block ends.
    st.acceptThread = std::thread(acceptLoop);
  }
  logLine("[remote] listening 0.0.0.0:%d\n", boundPort);
  return {};
}

// Order matters. Resources are taken under the lock, viewers are asked to close, and the accept
// thread is woken and joined. Only then are its descriptors closed and the sessions joined.
void stop() {
  State& st = state();
  std::vector<std::shared_ptr<Viewer>> viewers;
  std::thread acceptThread;
  kvn::UniqueFd listenFd, wakeFd;
  {
    std::lock_guard lock(st.mutex);
    st.stopFlag = true;
    st.listening = false;
    st.relayActive = false;
    listenFd = std::move(st.listenSocket);
    wakeFd = std::move(st.acceptWakeFd);
    viewers.swap(st.viewers);
    acceptThread = std::move(st.acceptThread);
    // Sessions still in their handshake end at their next wait; admitted ones are closed
    // below with their close frame.
    for (auto& s : st.sessions)
      if (!s->admitted) s->wake();
  }
  // closeViewer takes each viewer's mutex, so it runs after the state mutex is released.
  for (auto& v : viewers) closeViewer(v, 4001, "remote_access_disabled");
  signal(wakeFd.get());
  if (acceptThread.joinable()) acceptThread.join();
  // The listening socket is closed only once the accept thread, which polls it, has ended.
  listenFd.reset();
  wakeFd.reset();
  // Taken only after the accept thread has ended, so no new session can be appended after this
  // swap.
  std::vector<std::shared_ptr<SessionControl>> sessions;
  {
    std::lock_guard lock(st.mutex);
    sessions.swap(st.sessions);
  }
  for (auto& s : sessions)
    if (s->thread.joinable()) s->thread.join();
}

// Outgoing connections are stopped first, outside the state mutex, and the listener after them.
void shutdown() {
  State& st = state();
  std::vector<std::shared_ptr<OutConn>> outConns;
  {
    std::lock_guard lock(st.mutex);
    outConns.swap(st.outConns);
  }
  for (auto& c : outConns) stopOutConn(c);
  stop();
  std::lock_guard lock(st.mutex);
  st.listening = false;
}

// The descriptors are read under the mutex on each pass. They stay open until stop has joined this
// thread.
void acceptLoop() {
  State& st = state();
  for (;;) {
    int listenFd, wakeFd;
    {
      std::lock_guard lock(st.mutex);
      if (st.stopFlag) return;
      listenFd = st.listenSocket.get();
      wakeFd = st.acceptWakeFd.get();
    }
    reapFinishedSessions();
    pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int r = ::poll(p, 2, kAddressPollMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      logLine("[remote] accept poll failed: %s\n", std::strerror(errno));
      return;
    }
    // The wake eventfd is never drained; stopFlag is checked at the top of the loop and ends it.
    if (p[1].revents) continue;  // stop: seen at the top
    if (r == 0) {
      std::vector<LocalAddress> addresses = listAddresses();
      bool changed;
      {
        std::lock_guard lock(st.mutex);
        if (st.stopFlag) return;
        changed = addresses != st.localAddresses || st.networkCategory != "unknown";
        if (changed) {
          st.localAddresses = addresses;
          st.networkCategory = "unknown";
        }
      }
      if (changed) emitListenerEvent();
      continue;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    kvn::UniqueFd fd(::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    if (!fd) {
      int err = errno;
      // Other accept errors, such as a peer that already gave up, are simply retried.
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: the pending connection stays queued; waiting a little
        // (or until stopped) keeps the loop from spinning on it.
        int64_t now = steadyMs();
        bool log;
        {
          std::lock_guard lock(st.mutex);
          // Logs at most once a second, and also when the steady clock reads earlier than the last
          // log.
          log = now - st.lastBusyLogMs >= 1000 || now < st.lastBusyLogMs;
          if (log) st.lastBusyLogMs = now;
        }
        if (log) logLine("[remote] accept failed: %s; backing off\n", std::strerror(err));
        waitReadable(wakeFd, kAcceptBackoffMs);
      }
      continue;
    }
    char text[INET_ADDRSTRLEN];
    std::string ip = ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) ? text : "0.0.0.0";
    std::shared_ptr<SessionControl> control;
    bool busy = false;
    {
      std::lock_guard lock(st.mutex);
      if (st.stopFlag) return;
      // operator[] inserts a zero count; it is erased again on refusal, so refused addresses leave
      // no entries behind.
      int& perAddress = st.handshakesByAddress[ip];
      if (st.handshakes >= kMaxHandshakes || perAddress >= kMaxHandshakesPerAddress) {
        if (perAddress == 0) st.handshakesByAddress.erase(ip);
        busy = true;
      } else {
        kvn::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake) {
          if (perAddress == 0) st.handshakesByAddress.erase(ip);
          busy = true;
        } else {
          ++st.handshakes;
          ++perAddress;
          control = std::make_shared<SessionControl>();
          control->wakeFd = std::move(wake);
          control->ip = ip;
          try {
            // The session thread owns the socket from here; a thread that cannot start
            // closes it as its arguments go.
            control->thread = std::thread(serveViewer, std::move(fd), ip, control);
            st.sessions.push_back(control);
          } catch (const std::system_error&) {
            // No thread to be had: the connection is refused like one beyond the bounds.
            --st.handshakes;
            // Undoes the two increments above, so the counters match the sessions that actually
            // exist.
            if (--perAddress == 0) st.handshakesByAddress.erase(ip);
            control.reset();
            busy = true;
          }
        }
      }
      if (busy) {
        int64_t now = steadyMs();
        if (now - st.lastBusyLogMs >= 1000 || now < st.lastBusyLogMs) {
          st.lastBusyLogMs = now;
          logLine("[remote] handshake refused ip=%s: too many handshakes\n", ip.c_str());
        }
      }
    }
    // A refused connection is closed without any reply.
    if (busy) fd.reset();
  }
}

}  // namespace remote
