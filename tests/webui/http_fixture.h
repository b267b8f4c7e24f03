/*
 * A thread runs an accept loop. For each connection it reads the request head, records the target,
 * and answers from the route for the path without its query, or with 404 when no route matches. A
 * pipe is the stop signal: the destructor writes one byte, which wakes the poll in run or in
 * waitReadable, and then joins the thread. One mutex guards the routes and targets, so the test
 * thread can change and read them while requests are served.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the update tests: one connection at a time,
// "Connection: close" on every answer, routes set by the test.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvn::test {

struct HttpRoute {
  HttpRoute(int status = 200, std::string body = {}, std::vector<std::string> headers = {},
            bool announceLength = true, bool stall = false)
      : status(status), body(std::move(body)), headers(std::move(headers)), announceLength(announceLength),
        stall(stall) {}
  int status;
  std::string body;
  std::vector<std::string> headers;  // extra header lines
  bool announceLength;               // false: no Content-Length; the body ends with the connection
  bool stall;                        // announce the body, send one byte of it, then nothing more
};

class LocalHttpServer {
 public:
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. If any
  // step fails, no thread starts and port() stays 0; the destructor then only closes the
  // descriptors that were opened.
  LocalHttpServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~LocalHttpServer() {
    if (thread_.joinable()) {
      char c = 1;
      // The stop byte keeps the pipe readable, so every later poll in run or waitReadable also
      // returns at once.
      [[maybe_unused]] ssize_t n = ::write(stop_[1], &c, 1);
      thread_.join();
    }
    for (int fd : {listen_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return base() + path; }

  void route(const std::string& path, HttpRoute r) {
    std::lock_guard<std::mutex> lk(lock_);
    routes_[path] = std::move(r);
  }
  // Request targets (path and query) in the order they came.
  std::vector<std::string> targets() const {
    std::lock_guard<std::mutex> lk(lock_);
    return targets_;
  }

 private:
  void run() {
    for (;;) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // A failed poll, such as one interrupted by a signal, is simply retried.
      if (::poll(fds, 2, -1) < 0) continue;
      // Stop is checked before accept, so a connection still waiting is not served once stopping
      // has begun.
      if (fds[1].revents) return;
      const int conn = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      serve(conn);
      ::close(conn);
    }
  }

  // False when the server is stopping or the client went away.
  bool waitReadable(int fd, int ms) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // A timeout or poll error also returns false, and serve then closes the connection without
    // answering.
    return ::poll(fds, 2, ms) > 0 && !fds[1].revents;
  }

  void sendAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE; the send fails instead, and the
      // rest of the reply is dropped.
      const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  void serve(int fd) {
    std::string head;
    char buf[4096];
    // Reads until the blank line that ends the head, or until 64 KiB have arrived; any request
    // body is never read.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      if (!waitReadable(fd, 5000)) return;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    // For "GET /a?b=1 HTTP/1.1" the target is "/a?b=1", which is recorded in full, while the
    // lookup uses the path "/a".
    const size_t sp1 = head.find(' ');
    const size_t sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string path = target.substr(0, target.find('?'));
    HttpRoute r{404, "not found"};
    {
      std::lock_guard<std::mutex> lk(lock_);
      targets_.push_back(target);
      auto it = routes_.find(path);
      if (it != routes_.end()) r = it->second;
    }
    // The reason phrase is always "X"; only the status number varies.
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
    if (r.announceLength) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    for (const auto& h : r.headers) out += h + "\r\n";
    out += "\r\n";
    // The Content-Length covers the whole body but only its first byte is sent. The connection is
    // then held open, with incoming data read and discarded, until the client closes it, 100
    // seconds pass, or the server stops.
    if (r.stall) {
      sendAll(fd, out + r.body.substr(0, 1));
      while (waitReadable(fd, 100000) && ::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      return;
    }
    sendAll(fd, out + r.body);
  }

  int listen_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex lock_;
  std::map<std::string, HttpRoute> routes_;
  std::vector<std::string> targets_;
};

}  // namespace kvn::test
