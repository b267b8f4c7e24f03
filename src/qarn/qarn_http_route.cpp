#include "qarn/qarn_http_route.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "base/log.h"
#include "base/socket_write.h"

namespace {

// How long a write may wait for a client that does not read before the connection is
// given up.
constexpr std::chrono::milliseconds kWriteStallLimit{30000};
// Bytes a client may send after its request (ignored) before it is taken as misbehaving.
constexpr size_t kIgnoredInputLimit = 64 * 1024;
constexpr int kPollStepMs = 100;

constexpr char kBusyAnswer[] =
    "HTTP/1.1 503 Service Unavailable\r\nCache-Control: no-store\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

}  // namespace

struct KVNQarnHttpRoute::Connection {
  kvn::UniqueFd socket;
  kvn::UniqueFd wake;  // eventfd: the stream ended, or the route stops
  KVNQarnHttpRequest request;
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
  size_t ignoredInput = 0;
  std::thread thread;

  void signal() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
  }

  // Writes everything unless the connection stops, the client goes or stalls.
  bool writeAll(const uint8_t* data, size_t length) {
    return kvn::sendAll(socket.get(), data, length, [this] { return stop.load(); }, kWriteStallLimit);
  }
  bool writeAll(const std::string& text) { return writeAll(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }

  // True once the client has closed its side or reset the connection. Input after the
  // request is read and dropped.
  bool clientGone() {
    uint8_t scratch[4096];
    while (true) {
      const ssize_t n = ::recv(socket.get(), scratch, sizeof scratch, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
      ignoredInput += static_cast<size_t>(n);
      if (ignoredInput > kIgnoredInputLimit) return true;
    }
  }
};

KVNQarnHttpRoute::KVNQarnHttpRoute(KVNQarnVirtualMediaStore& store) : store_(store) {}

KVNQarnHttpRoute::~KVNQarnHttpRoute() { stop(); }

void KVNQarnHttpRoute::reapLocked() {
  std::erase_if(active_, [](const std::unique_ptr<Connection>& c) {
    if (!c->finished.load()) return false;
    if (c->thread.joinable()) c->thread.join();
    return true;
  });
}

void KVNQarnHttpRoute::serve(kvn::UniqueFd socket, KVNQarnHttpRequest request) {
  if (!socket) return;
  std::lock_guard<std::mutex> lk(lock_);
  if (stopped_) return;
  reapLocked();
  kvn::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (active_.size() >= kMaxConnections || !wake) {
    [[maybe_unused]] ssize_t n = ::send(socket.get(), kBusyAnswer, sizeof kBusyAnswer - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    return;
  }
  auto c = std::make_unique<Connection>();
  c->socket = std::move(socket);
  c->wake = std::move(wake);
  c->request = std::move(request);
  Connection& ref = *c;
  active_.push_back(std::move(c));
  ref.thread = std::thread([this, &ref] {
    run(ref);
    // The socket closes here, so the client sees the end of the answer at once.
    ref.socket.reset();
    ref.finished.store(true);
  });
}

void KVNQarnHttpRoute::run(Connection& c) {
  KVNQarnHttpAnswer answer = KVNQarnAnswerRequest(store_, c.request);
  std::string head = KVNQarnHttpResponseHead(answer, false);
  if (c.request.method == "HEAD") {
    c.writeAll(head);  // never a body, whatever the status
    return;
  }
  if (!answer.stream) {
    c.writeAll(head + answer.body);
    return;
  }
  auto stream = std::move(answer.stream);
  if (!c.writeAll(head)) return;  // the stream goes unstarted; its destructor lets go
  stream->run(
      [&c](const uint8_t* data, size_t length) {
        if (c.writeAll(data, length)) return true;
        c.signal();
        return false;
      },
      [&c](bool ok, const std::string& error) {
        // The head is out: a failure can only cut the body short.
        if (!ok) KVNLog("[KVN-QARN] media route body failed: %s", error.c_str());
        c.signal();
      });
  // Watch the client while the body is written: it may go while the stream waits for
  // the index, when nothing is being written.
  while (!stream->waitFinished(std::chrono::milliseconds(0))) {
    if (c.stop.load()) break;
    pollfd p[2] = {{c.socket.get(), POLLIN | POLLRDHUP, 0}, {c.wake.get(), POLLIN, 0}};
    const int n = ::poll(p, 2, kPollStepMs);
    if (n > 0 && (p[0].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) && c.clientGone()) break;
    if (n > 0 && (p[1].revents & POLLIN)) {
      uint64_t drained;
      [[maybe_unused]] ssize_t r = ::read(c.wake.get(), &drained, sizeof drained);
      // The stream said it ends: it lets go right after its last callback returns.
      if (!c.stop.load()) stream->waitFinished(std::chrono::milliseconds(kPollStepMs));
    }
  }
  stream->cancel();
  stream.reset();  // joins the stream's thread
}

void KVNQarnHttpRoute::stop() {
  std::vector<std::unique_ptr<Connection>> ending;
  {
    std::lock_guard<std::mutex> lk(lock_);
    stopped_ = true;
    ending.swap(active_);
  }
  for (auto& c : ending) {
    c->stop.store(true);
    c->signal();
  }
  for (auto& c : ending)
    if (c->thread.joinable()) c->thread.join();
}

size_t KVNQarnHttpRoute::activeConnections() {
  std::lock_guard<std::mutex> lk(lock_);
  reapLocked();
  return active_.size();
}
