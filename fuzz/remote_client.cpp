// Fuzz target for the remote client's input paths: the address texts and the unverified
// token payload it takes addresses from, the messages of a server (hello-ok, errors,
// batches, ended sources), and the client's WebSocket reader after a real opening
// handshake (the server's reply and frames come from the input). Server messages beyond the
// pace are held and merged, and given out in the end.
//
// The first input byte picks the path. Nothing may crash, hang or trip a sanitizer.

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "remote/remote.h"
#include "remote/websocket.h"

namespace {

constexpr size_t kMaxInput = 100000;

// Lines of the input, each one message of the server.
void serverMessages(std::string_view input) {
  remote::OutConn c;
  c.connectionId = "fuzz";
  c.maxHz = 20;
  remote::OutSession s;
  // No time passes between the lines: past the first few events everything is held and merged.
  const int64_t now = remote::steadyMs();
  s.pace.start(c.maxHz, now);
  size_t pos = 0;
  while (pos <= input.size()) {
    size_t end = input.find('\n', pos);
    std::string_view line = input.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    std::vector<std::string> out;
    if (remote::handleServerText(c, s, line, out) == remote::OutAction::end) break;
    remote::emitDue(c, s, now);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  remote::emitHeld(c, s);
}

// The client's handshake and reader against a peer whose reply follows the input.
void clientStream(std::string_view input) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  int big = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  std::string bytes(input);
  std::thread peer([fd = fds[1], &bytes] {
    // Reads the request; with a leading '!' the reply is the input itself, otherwise a
    // correct 101 reply comes first and the input follows as frames.
    std::string request;
    char buf[1024];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    std::string reply;
    if (!bytes.empty() && bytes[0] == '!') {
      reply = bytes.substr(1);
    } else {
      reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
              remote::websocketAccept(remote::headerValue(request, "Sec-WebSocket-Key")) + "\r\n\r\n" + bytes;
    }
    size_t off = 0;
    while (off < reply.size()) {
      ssize_t n = ::send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  {
    remote::WsStream ws(fds[0], wake);
    remote::configureClientStream(ws);
    ws.next_layer().setDeadline(remote::steadyMs() + 500);
    if (remote::clientHandshake(ws, "10.0.0.1:51515")) {
      std::string text;
      for (int i = 0; i < 1000; ++i)
        if (remote::readFrame(ws, text, 0, 200) == remote::ReadResult::closed) break;
      (void)remote::peerCloseCode(ws);
      (void)remote::peerCloseReason(ws);
    }
  }
  ::shutdown(fds[0], SHUT_RDWR);
  peer.join();
  ::close(fds[0]);
  ::close(fds[1]);
  ::close(wake);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      std::string host;
      uint16_t port = 0;
      (void)remote::parseAddress(input, host, &port);
      (void)remote::addressesFromToken(input);
      break;
    }
    case 1:
      serverMessages(input);
      break;
    default:
      clientStream(input);
      break;
  }
  return 0;
}
