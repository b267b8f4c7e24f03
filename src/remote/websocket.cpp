#include "remote/websocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "base/crypto.h"
#include "base/encoding.h"

namespace remote {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {
// Beast's stream keeps a timer built on its next layer's executor; the sync operations used
// here never run it, so one idle io_context serves every stream.
boost::asio::io_context& idleContext() {
  static boost::asio::io_context* ctx = new boost::asio::io_context;
  return *ctx;
}
}  // namespace

FdStream::executor_type FdStream::get_executor() { return idleContext().get_executor(); }

bool FdStream::woken() const {
  if (wakeFd_ < 0) return false;
  pollfd p{wakeFd_, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, 0);
  while (r < 0 && errno == EINTR);
  return r > 0;
}

int FdStream::waitFor(short events) {
  for (;;) {
    int timeout = -1;
    if (deadline_ > 0) {
      int64_t left = deadline_ - steadyMs();
      if (left <= 0) left = 0;
      timeout = static_cast<int>(left > 60000 ? 60000 : left);
    }
    pollfd p[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
    nfds_t n = (wakeFd_ >= 0 && !ignoreWake_) ? 2 : 1;
    int r = ::poll(p, n, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -2;
    }
    if (n == 2 && (p[1].revents & POLLIN)) return -1;
    if (p[0].revents) return 1;
    if (deadline_ > 0 && steadyMs() >= deadline_) return 0;
  }
}

void FdStream::fill(error_code& ec) {
  ec = {};
  if (off_ > 0 && off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  }
  for (;;) {
    int w = waitFor(POLLIN);
    if (w == 0) {
      ec = boost::asio::error::timed_out;
      return;
    }
    if (w == -1) {
      ec = boost::asio::error::operation_aborted;
      return;
    }
    if (w < 0) {
      ec = boost::asio::error::broken_pipe;
      return;
    }
    char tmp[4096];
    ssize_t got = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
    if (got > 0) {
      buf_.append(tmp, static_cast<size_t>(got));
      return;
    }
    if (got == 0) {
      ec = boost::asio::error::eof;
      return;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    ec = error_code(errno, boost::system::system_category());
    return;
  }
}

size_t FdStream::sendSome(const void* data, size_t size, error_code& ec) {
  for (;;) {
    ssize_t sent = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) return static_cast<size_t>(sent);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Writes are not ended by the wake descriptor: a frame is either sent whole or the
      // send deadline ends the connection, so the peer never sees half a frame and then more.
      bool saved = ignoreWake_;
      ignoreWake_ = true;
      int w = waitFor(POLLOUT);
      ignoreWake_ = saved;
      if (w == 1) continue;
      ec = w == 0 ? boost::asio::error::timed_out : boost::asio::error::broken_pipe;
      return 0;
    }
    ec = sent == 0 ? boost::asio::error::broken_pipe : error_code(errno, boost::system::system_category());
    return 0;
  }
}

void teardown(boost::beast::role_type, FdStream& stream, error_code& ec) {
  ::shutdown(stream.fd(), SHUT_RDWR);
  ec = {};
}

bool readUpgradeRequest(FdStream& stream, http::request<http::empty_body>& out, bool& oversize, bool& malformed) {
  oversize = false;
  malformed = false;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kMaxUpgradeRequest);
  parser.eager(false);
  std::string received;
  size_t consumed = 0;
  for (;;) {
    if (stream.pending() == 0) {
      error_code ec;
      stream.fill(ec);
      if (ec) return false;
    }
    received += stream.take(stream.pending());
    error_code ec;
    consumed += parser.put(boost::asio::buffer(received.data() + consumed, received.size() - consumed), ec);
    if (parser.is_header_done()) break;
    if (ec == http::error::header_limit || (ec == http::error::need_more && received.size() - consumed > kMaxUpgradeRequest)) {
      oversize = true;
      return false;
    }
    if (ec && ec != http::error::need_more) {
      malformed = true;
      return false;
    }
  }
  // Bytes past the header (a hello sent without waiting for the reply) stay for the reader.
  stream.prime(std::string_view(received).substr(consumed));
  out = parser.release();
  return true;
}

bool isAcceptableUpgrade(const http::request<http::empty_body>& req) {
  if (!websocket::is_upgrade(req)) return false;
  auto version = req.find(http::field::sec_websocket_version);
  if (version == req.end() || version->value() != "13") return false;
  auto key = req.find(http::field::sec_websocket_key);
  if (key == req.end() || key->value().empty() || key->value().size() > 24) return false;
  return true;
}

namespace {
void configureStream(WsStream& ws) {
  websocket::permessage_deflate pmd;
  pmd.server_enable = false;
  pmd.client_enable = false;
  ws.set_option(pmd);
  ws.auto_fragment(false);
  ws.read_message_max(kMaxFramePayload);
  ws.text(true);
  struct Meter {
    int64_t windowStart = 0;
    int pings = 0;
  };
  auto meter = std::make_shared<Meter>();
  ws.control_callback([&ws, meter](websocket::frame_type kind, boost::beast::string_view) {
    if (kind != websocket::frame_type::ping) return;
    int64_t now = steadyMs();
    if (now - meter->windowStart >= 1000) {
      meter->windowStart = now;
      meter->pings = 0;
    }
    // The pong for this ping still goes out; the read after it fails.
    if (++meter->pings > kMaxPingsPerSecond) ws.next_layer().shutReads();
  });
}
}  // namespace

void configureServerStream(WsStream& ws) { configureStream(ws); }

void configureClientStream(WsStream& ws) { configureStream(ws); }

bool clientHandshake(WsStream& ws, std::string_view host) {
  websocket::response_type res;
  error_code ec;
  ws.handshake(res, boost::beast::string_view(host.data(), host.size()), "/", ec);
  return !ec;
}

int peerCloseCode(const WsStream& ws) { return ws.reason().code; }

std::string peerCloseReason(const WsStream& ws) {
  auto& r = ws.reason().reason;
  return std::string(r.data(), r.size());
}

bool acceptUpgrade(WsStream& ws, const http::request<http::empty_body>& req) {
  FdStream& s = ws.next_layer();
  s.captureWrites(true);
  error_code ec;
  ws.accept(req, ec);
  s.captureWrites(false);
  std::string beastReply = s.takeCaptured();
  if (ec || beastReply.rfind("HTTP/1.1 101 ", 0) != 0) return false;
  auto key = req[http::field::sec_websocket_key];
  std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " +
                      websocketAccept(std::string_view(key.data(), key.size())) + "\r\n\r\n";
  size_t off = 0;
  while (off < reply.size()) {
    size_t n = s.write_some(boost::asio::buffer(reply.data() + off, reply.size() - off), ec);
    if (ec) return false;
    off += n;
  }
  return true;
}

ReadResult readFrame(WsStream& ws, std::string& out, int idleMs, int frameMs) {
  FdStream& s = ws.next_layer();
  for (;;) {
    if (s.pending() == 0) {
      s.setDeadline(steadyMs() + (idleMs > 0 ? idleMs : 0));
      error_code ec;
      s.fill(ec);
      if (ec == boost::asio::error::timed_out) return ReadResult::timeout;
      if (ec) return ReadResult::closed;
    }
    // Once a frame has begun it is read to its end or to the frame deadline: a wake in the
    // middle would leave Beast's stream failed, and the close frame could no longer be sent.
    s.setDeadline(steadyMs() + frameMs);
    s.ignoreWake(true);
    boost::beast::flat_buffer buffer;
    error_code ec;
    ws.read(buffer, ec);
    s.ignoreWake(false);
    if (ec) return ReadResult::closed;
    if (!ws.got_text()) continue;
    out = boost::beast::buffers_to_string(buffer.data());
    return ReadResult::text;
  }
}

bool sendText(WsStream& ws, std::string_view text, int sendMs) {
  if (text.size() > kMaxFramePayload) return false;
  ws.next_layer().setDeadline(steadyMs() + sendMs);
  ws.text(true);
  error_code ec;
  ws.write(boost::asio::buffer(text.data(), text.size()), ec);
  return !ec;
}

void sendClose(WsStream& ws, uint16_t code, std::string_view reason, int sendMs) {
  FdStream& s = ws.next_layer();
  s.setDeadline(steadyMs() + sendMs);
  s.ignoreWake(true);
  s.shutReads();
  websocket::close_reason cr(static_cast<websocket::close_code>(code), boost::beast::string_view(reason.data(), reason.size()));
  error_code ec;
  ws.close(cr, ec);
  ::shutdown(s.fd(), SHUT_RDWR);
}

std::string headerValue(std::string_view request, std::string_view name) {
  size_t pos = 0;
  while (pos <= request.size()) {
    size_t end = request.find("\r\n", pos);
    std::string_view line = request.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        boost::beast::iequals(boost::beast::string_view(line.data(), name.size()),
                              boost::beast::string_view(name.data(), name.size()))) {
      size_t v = name.size() + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      return std::string(line.substr(v));
    }
    if (end == std::string_view::npos) break;
    pos = end + 2;
  }
  return {};
}

std::string websocketAccept(std::string_view key) {
  std::string text(key);
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  auto digest = kvn::sha1(text);
  return kvn::base64Encode(digest.data(), digest.size());
}

}  // namespace remote
