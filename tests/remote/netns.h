#pragma once
// A network namespace of the test's own, with addresses on lo, and a raw WebSocket client
// that binds a chosen source address. Nothing here reaches any other network: every address
// is created on the namespace's loopback interface.

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace remotetest {

// Moves the calling thread (and the threads and processes it starts later) into a fresh
// network namespace with lo up and the given addresses; false when that is not possible
// (not root, or no namespaces in this environment).
inline bool enterNetworkNamespace(const std::vector<std::string>& addresses, std::string& why) {
  static int state = 0;  // 0 not tried, 1 inside, -1 unavailable
  static std::string reason;
  if (state == 0) {
    if (::unshare(CLONE_NEWNET) != 0) {
      reason = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno) + " (needs root)";
      state = -1;
    } else {
      // One ip process for every address: the namespace is ready in a few milliseconds.
      std::string script = "link set lo up\n";
      for (auto& a : addresses) script += "addr add " + a + "/32 dev lo\n";
      FILE* ip = ::popen("ip -batch -", "w");
      bool ok = ip && std::fwrite(script.data(), 1, script.size(), ip) == script.size();
      ok = ip && ::pclose(ip) == 0 && ok;
      state = ok ? 1 : -1;
      if (state < 0) reason = "cannot configure lo in the new namespace: " + script;
    }
  }
  why = reason;
  return state == 1;
}

inline bool runIp(const std::string& args) { return std::system(("ip " + args + " >/dev/null 2>&1").c_str()) == 0; }

// Blocking TCP client with receive and send time-outs, bound to a source address.
class Client {
 public:
  Client(const std::string& source, const std::string& dest, int port, int timeoutMs = 5000) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, dest.c_str(), &dst.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
  }
  // Takes a connection accepted by a test's own listener (this side plays the server).
  explicit Client(int acceptedFd, int timeoutMs = 5000) : fd_(acceptedFd), connected_(acceptedFd >= 0) {
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads until "\r\n\r\n"; the head, or empty when the peer closed first.
  std::string readHead() {
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!fill()) return {};
    }
    size_t end = buf_.find("\r\n\r\n") + 4;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end);
    return head;
  }
  // True when the peer closed (or reset) with nothing more to read.
  bool closedByPeer() {
    if (!buf_.empty()) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n > 0) buf_.push_back(c);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  static std::string frame(uint8_t opcode, const std::string& payload, bool masked = true, bool fin = true) {
    std::string f;
    f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    uint8_t maskBit = masked ? 0x80 : 0;
    if (payload.size() < 126) {
      f.push_back(static_cast<char>(maskBit | payload.size()));
    } else if (payload.size() < 65536) {
      f.push_back(static_cast<char>(maskBit | 126));
      f.push_back(static_cast<char>(payload.size() >> 8));
      f.push_back(static_cast<char>(payload.size() & 0xff));
    } else {
      f.push_back(static_cast<char>(maskBit | 127));
      for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((uint64_t(payload.size()) >> (8 * i)) & 0xff));
    }
    const uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
    if (masked) f.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < payload.size(); ++i)
      f.push_back(static_cast<char>(masked ? payload[i] ^ key[i % 4] : payload[i]));
    return f;
  }
  bool sendText(const std::string& text) { return send(frame(1, text)); }

  struct Frame {
    int opcode = -1;  // -1: none (closed or timed out)
    bool masked = false;
    std::string payload;
    int closeCode() const { return payload.size() >= 2 ? (uint8_t(payload[0]) << 8) | uint8_t(payload[1]) : 0; }
    std::string closeReason() const { return payload.size() > 2 ? payload.substr(2) : ""; }
  };
  Frame readFrame() {
    Frame f;
    if (!need(2)) return f;
    uint8_t b0 = uint8_t(buf_[0]), b1 = uint8_t(buf_[1]);
    size_t len = b1 & 0x7f, head = 2;
    if (len == 126) {
      if (!need(4)) return f;
      len = (uint8_t(buf_[2]) << 8) | uint8_t(buf_[3]);
      head = 4;
    }
    if (b1 & 0x80) head += 4;
    if (!need(head + len)) return f;
    f.opcode = b0 & 0x0f;
    f.masked = (b1 & 0x80) != 0;
    f.payload = buf_.substr(head, len);
    if (f.masked)  // a client's frame: the payload as the client meant it
      for (size_t i = 0; i < len; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ buf_[head - 4 + i % 4]);
    buf_.erase(0, head + len);
    return f;
  }

 private:
  bool fill() {
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  bool need(size_t n) {
    while (buf_.size() < n)
      if (!fill()) return false;
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

inline std::string upgradeRequest(const std::string& host, const std::string& extra = "",
                                  const std::string& method = "GET") {
  return method + " / HTTP/1.1\r\nHost: " + host +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n" +
         extra + "\r\n";
}

}  // namespace remotetest
