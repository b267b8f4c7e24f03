#include "remote/websocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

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
  // Bytes already handed on leave the buffer, so that it holds at most one frame and one
  // receive more, however long a peer keeps a frame unfinished.
  if (off_ > 0) {
    buf_.erase(0, off_);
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
}
}  // namespace

void configureServerStream(WsStream& ws) {
  configureStream(ws);
  ws.next_layer().reader().expectMasked = true;
}

void configureClientStream(WsStream& ws) {
  configureStream(ws);
  ws.next_layer().reader().expectMasked = false;
}

bool clientHandshake(WsStream& ws, std::string_view host) {
  websocket::response_type res;
  error_code ec;
  ws.handshake(res, boost::beast::string_view(host.data(), host.size()), "/", ec);
  return !ec;
}

int peerCloseCode(const WsStream& ws) { return ws.next_layer().reader().closeCode; }

std::string peerCloseReason(const WsStream& ws) { return ws.next_layer().reader().closeReason; }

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

namespace {

enum class Parse { complete, incomplete, broken };

struct Frame {
  uint8_t opcode = 0;
  size_t size = 0;  // header and payload
  std::string payload;
};

// Looks at the bytes at the front of the buffer: one whole frame, not yet all of it, or a
// frame that breaks a rule (a 64-bit length, masking that does not fit the side, a frame
// that is not final, reserved bits set, a control frame above 125 bytes). The rules are
// checked as soon as the first two bytes are there.
Parse parseFrame(std::string_view b, bool expectMasked, Frame& f) {
  if (b.size() < 2) return Parse::incomplete;
  const auto b0 = static_cast<uint8_t>(b[0]), b1 = static_cast<uint8_t>(b[1]);
  const bool masked = (b1 & 0x80) != 0;
  size_t length = b1 & 0x7f;
  f.opcode = b0 & 0x0f;
  if (length == 127 || masked != expectMasked || !(b0 & 0x80) || (b0 & 0x70) || (f.opcode >= 8 && length > 125))
    return Parse::broken;
  size_t head = 2;
  if (length == 126) {
    if (b.size() < 4) return Parse::incomplete;
    length = (size_t(uint8_t(b[2])) << 8) | uint8_t(b[3]);
    head = 4;
  }
  if (masked) head += 4;
  if (b.size() < head + length) return Parse::incomplete;
  f.payload.assign(b.substr(head, length));
  if (masked) {
    const char* key = b.data() + head - 4;
    for (size_t i = 0; i < length; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
  }
  f.size = head + length;
  return Parse::complete;
}

// Answers a ping with a pong of the same payload (masked by the client's stream). False
// when the peer pings more than kMaxPingsPerSecond times within one second.
bool answerPing(WsStream& ws, const std::string& payload) {
  FdStream& s = ws.next_layer();
  FdStream::ReaderState& r = s.reader();
  const int64_t now = steadyMs();
  if (now - r.pingWindowStart >= 1000) {
    r.pingWindowStart = now;
    r.pings = 0;
  }
  if (++r.pings > kMaxPingsPerSecond) return false;
  websocket::ping_data data;
  data.assign(payload.data(), payload.size());
  s.setDeadline(now + kPongSendMs);
  error_code ec;
  ws.pong(data, ec);  // a failed pong shows at the next read or send
  return true;
}

}  // namespace

ReadResult readFrame(WsStream& ws, std::string& out, int waitMs, int frameMs, BinaryFrames binary) {
  FdStream& s = ws.next_layer();
  FdStream::ReaderState& r = s.reader();
  const int64_t until = steadyMs() + std::max(waitMs, 0);
  bool lastLook = false;
  for (;;) {
    Frame f;
    Parse parsed = parseFrame(s.peek(), r.expectMasked, f);
    if (parsed == Parse::broken) return ReadResult::closed;
    if (parsed == Parse::complete) {
      s.drop(f.size);
      r.partialSinceMs = 0;
      switch (f.opcode) {
        case 1:
          out = std::move(f.payload);
          return ReadResult::text;
        case 8:
          r.closeCode = f.payload.size() >= 2 ? (uint8_t(f.payload[0]) << 8) | uint8_t(f.payload[1]) : 0;
          r.closeReason = f.payload.size() > 2 ? f.payload.substr(2) : std::string();
          return ReadResult::closed;
        case 9:
          if (!answerPing(ws, f.payload)) return ReadResult::closed;
          continue;
        case 2:
          if (binary == BinaryFrames::refuse) return ReadResult::closed;
          continue;
        default:  // pongs, lone continuations, reserved opcodes
          continue;
      }
    }
    // Not a whole frame yet: wait for more bytes until the read's own deadline, or until the
    // deadline of a frame already begun, whichever comes first.
    const int64_t now = steadyMs();
    int64_t deadline = until;
    if (s.pending() > 0) {
      if (r.partialSinceMs == 0) r.partialSinceMs = now;
      const int64_t frameEnd = r.partialSinceMs + std::max(frameMs, 0);
      if (now >= frameEnd) return ReadResult::closed;
      deadline = std::min(deadline, frameEnd);
    }
    // Past the deadline the socket is looked at once more without waiting, so a read of
    // no wait still takes what has arrived; bytes that keep coming do not hold it longer.
    if (now >= deadline) {
      if (lastLook) return ReadResult::timeout;
      lastLook = true;
    }
    s.setDeadline(deadline);
    error_code ec;
    s.fill(ec);
    if (ec == boost::asio::error::timed_out) continue;
    if (ec) return ReadResult::closed;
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
