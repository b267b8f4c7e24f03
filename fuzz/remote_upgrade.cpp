// Fuzz target for the remote-access server's input paths: the upgrade request header
// (Beast's HTTP parser with the 8192-byte limit, the upgrade checks, the header lookup),
// the WebSocket frame reader of an admitted viewer (the server's limits, pings, drops) and
// the same reader waiting for the hello (whatever frames come before it, binary ones
// refused, all within the hello's one deadline).
//
// The first input byte picks the path; the rest arrives on a socket pair as a peer would
// send it, after which the peer's end is shut for writing. Nothing may crash, hang or trip
// a sanitizer.

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "remote/websocket.h"

namespace {

constexpr size_t kMaxInput = 100000;

struct Pair {
  int fds[2] = {-1, -1};
  int wake = -1;
  Pair() {
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int big = 1 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~Pair() {
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(wake);
  }
  void feed(const uint8_t* data, size_t size) {
    size_t off = 0;
    while (off < size) {
      ssize_t n = ::send(fds[1], data + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  uint8_t mode = data[0] % 3;
  Pair p;
  remote::WsStream ws(p.fds[0], p.wake);
  remote::FdStream& stream = ws.next_layer();
  if (mode == 0) {
    p.feed(data + 1, size - 1);
    stream.setDeadline(remote::steadyMs() + 200);
    boost::beast::http::request<boost::beast::http::empty_body> req;
    bool oversize = false, malformed = false;
    if (remote::readUpgradeRequest(stream, req, oversize, malformed)) {
      (void)remote::isAcceptableUpgrade(req);
      (void)req[boost::beast::http::field::host];
    }
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    (void)remote::headerValue(text, "Host");
    (void)remote::headerValue(text, "Origin");
    return 0;
  }
  // Frames after a completed upgrade.
  boost::beast::http::request<boost::beast::http::empty_body> req{boost::beast::http::verb::get, "/", 11};
  req.set(boost::beast::http::field::host, "h");
  req.set(boost::beast::http::field::upgrade, "websocket");
  req.set(boost::beast::http::field::connection, "Upgrade");
  req.set(boost::beast::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(boost::beast::http::field::sec_websocket_version, "13");
  remote::configureServerStream(ws);
  stream.setDeadline(remote::steadyMs() + 200);
  if (!remote::acceptUpgrade(ws, req)) return 0;
  p.feed(data + 1, size - 1);
  std::string text;
  if (mode == 2) {
    // Frames before the hello: one read, as the server's, with a short deadline.
    (void)remote::readFrame(ws, text, 200, 200, remote::BinaryFrames::refuse);
    return 0;
  }
  for (int i = 0; i < 1000; ++i) {
    if (remote::readFrame(ws, text, 0, 200) == remote::ReadResult::closed) break;
  }
  return 0;
}
