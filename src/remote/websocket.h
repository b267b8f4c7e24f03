#pragma once
// The remote-access WebSocket layer: Boost.Beast's HTTP parser and WebSocket stream over a
// blocking socket whose every read and write waits with poll until a deadline.
//
// FdStream is the socket as Beast sees it. Beast reads only the HTTP side of the opening
// handshakes (one byte per read, so every byte after the header stays in FdStream's own
// buffer) and writes every frame; incoming frames are taken from that buffer by readFrame
// itself, one whole frame at a time, so a read never waits inside Beast and a frame that
// has only partly arrived simply stays in the buffer for the next read.
// A wake descriptor (an eventfd that stays readable once signalled) ends a wait early, so a
// thread blocked in a read can be stopped without touching its socket.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace remote {

using error_code = boost::beast::error_code;

// Steady-clock milliseconds.
int64_t steadyMs();

class FdStream {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  FdStream(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}

  executor_type get_executor();
  int fd() const { return fd_; }

  // Absolute steady-clock deadline for every following read and write; 0 = none.
  void setDeadline(int64_t atMs) { deadline_ = atMs; }
  // Once set, a signalled wake descriptor no longer ends waits (the final close frame).
  void ignoreWake(bool on) { ignoreWake_ = on; }
  // Reads fail at once (a close frame is sent without waiting for the peer's answer).
  void shutReads() { readShut_ = true; }
  // Bytes received and not yet handed on.
  size_t pending() const { return buf_.size() - off_; }
  // Takes up to n received bytes.
  std::string take(size_t n) {
    n = std::min(n, pending());
    std::string out = buf_.substr(off_, n);
    off_ += n;
    return out;
  }
  // The received bytes not yet handed on, and dropping some of them from the front.
  std::string_view peek() const { return std::string_view(buf_).substr(off_); }
  void drop(size_t n) { off_ += std::min(n, pending()); }
  // What the frame reader keeps between reads of one connection.
  struct ReaderState {
    bool expectMasked = true;    // a server's reader: every client frame is masked
    int64_t partialSinceMs = 0;  // when the frame not yet whole in the buffer began; 0 none
    int64_t pingWindowStart = 0;
    int pings = 0;
    int closeCode = 0;  // of the close frame the peer sent; 0 none
    std::string closeReason;
  };
  ReaderState& reader() { return reader_; }
  const ReaderState& reader() const { return reader_; }
  // Puts bytes back in front of the received ones.
  void prime(std::string_view bytes) {
    buf_ = std::string(bytes) + buf_.substr(off_);
    off_ = 0;
  }
  bool woken() const;
  // While capturing, writes are kept here instead of being sent.
  void captureWrites(bool on) { capture_ = on; }
  std::string takeCaptured() { return std::exchange(captured_, {}); }

  // Waits until the socket has bytes, the deadline passes (timed_out), the wake
  // descriptor is signalled (operation_aborted) or the peer closes (eof); fills the buffer.
  void fill(error_code& ec);

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    ec = {};
    if (boost::asio::buffer_size(buffers) == 0) return 0;
    if (readShut_) {
      ec = boost::asio::error::connection_reset;
      return 0;
    }
    if (pending() == 0) fill(ec);
    if (ec) return 0;
    return boost::asio::buffer_copy(buffers, boost::asio::buffer(buf_.data() + off_++, 1));
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      if (capture_) {
        captured_.append(static_cast<const char*>(b.data()), b.size());
        return b.size();
      }
      return sendSome(b.data(), b.size(), ec);
    }
    return 0;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  size_t sendSome(const void* data, size_t size, error_code& ec);
  // 1 ready, 0 deadline passed, -1 woken, -2 poll failure.
  int waitFor(short events);

  int fd_;
  int wakeFd_;
  int64_t deadline_ = 0;
  bool ignoreWake_ = false;
  bool readShut_ = false;
  bool capture_ = false;
  std::string captured_;
  std::string buf_;
  size_t off_ = 0;
  ReaderState reader_;
};

// Beast's close handshake ends by tearing the transport down: both directions are shut;
// the descriptor itself is closed only by the thread that owns it.
void teardown(boost::beast::role_type role, FdStream& stream, error_code& ec);

using WsStream = boost::beast::websocket::stream<FdStream>;

// Largest payload of one message, read or written.
inline constexpr size_t kMaxFramePayload = 65535;
// Largest upgrade request header.
inline constexpr size_t kMaxUpgradeRequest = 8192;

enum class ReadResult { text = 0, timeout = 1, closed = 2 };

// Reads the upgrade request header within the stream's deadline. Bytes after the header
// are kept in the stream for the WebSocket reader. Returns false with `oversize` set when
// the header passed kMaxUpgradeRequest bytes, with `malformed` set when it does not parse,
// and with neither when the peer closed, stalled past the deadline or the wait was woken.
bool readUpgradeRequest(FdStream& stream, boost::beast::http::request<boost::beast::http::empty_body>& out,
                        bool& oversize, bool& malformed);

// True when Beast's accept would take the request without answering it with an HTTP error
// (GET, HTTP/1.1, "Upgrade: websocket", "Connection: upgrade", version 13, a key of at
// most 24 characters).
bool isAcceptableUpgrade(const boost::beast::http::request<boost::beast::http::empty_body>& req);

// Sets the server's options: no compression, no fragmentation of writes; frames read must
// be masked.
void configureServerStream(WsStream& ws);

// Sets the client's options: the server's, for the client side (writes are masked, frames
// read must not be).
void configureClientStream(WsStream& ws);

// The client's opening handshake within the stream's deadline: "GET / HTTP/1.1" with Host,
// Upgrade, Connection, a fresh Sec-WebSocket-Key and version 13; the reply must be 101 with
// the Upgrade and Connection headers and the Sec-WebSocket-Accept value of that key.
bool clientHandshake(WsStream& ws, std::string_view host);

// The close code and reason of the close frame the peer sent (0 and empty when none came).
int peerCloseCode(const WsStream& ws);
std::string peerCloseReason(const WsStream& ws);

// Opens the stream on an upgrade request that isAcceptableUpgrade took, within the stream's
// deadline. Beast checks the request and opens its state; the reply that goes out is
// exactly "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n
// Sec-WebSocket-Accept: <accept>\r\n\r\n" (Beast's own reply would add a Server header).
bool acceptUpgrade(WsStream& ws, const boost::beast::http::request<boost::beast::http::empty_body>& req);

// Counts pings; more than kMaxPingsPerSecond within one second ends the read (ping flood).
inline constexpr int kMaxPingsPerSecond = 16;
// Longest wait for a pong to go out.
inline constexpr int kPongSendMs = 1000;

// What a read does with a binary frame: drops it, or ends the connection (where only a
// text may come, such as the hello).
enum class BinaryFrames { drop, refuse };

// Reads one text frame, waiting at most `waitMs` in all: frames of other kinds that arrive
// meanwhile never extend the wait. Pings are answered with pongs and the wait goes on;
// pongs, binary frames (unless refused), lone continuation frames and reserved opcodes are
// dropped. Returns timeout when no whole text frame came within `waitMs`; bytes of a frame
// not yet whole stay buffered for the next read, but a frame must be whole within
// `frameMs` of its first byte (over as many reads as it takes) or the connection counts as
// closed. Also closed: the peer's close frame (its code and reason are kept, see
// peerCloseCode), the peer closing, a frame that breaks a rule (a 64-bit length, masking
// that does not fit the side, a frame that is not final, reserved bits, a control frame
// above 125 bytes), a ping flood, and the wake descriptor.
ReadResult readFrame(WsStream& ws, std::string& out, int waitMs, int frameMs = 5000,
                     BinaryFrames binary = BinaryFrames::drop);

// Sends one text frame within `sendMs`; false for a payload above kMaxFramePayload (nothing
// is sent) or a failed send.
bool sendText(WsStream& ws, std::string_view text, int sendMs = 2000);

// Sends a close frame with the code and the reason and shuts the socket down, without
// waiting for the peer's answer.
void sendClose(WsStream& ws, uint16_t code, std::string_view reason, int sendMs = 1000);

// The value of the first header line named `name` (any case), spaces after the colon
// skipped; empty when none. Lines split at "\r\n"; the request line is searched too.
std::string headerValue(std::string_view request, std::string_view name);

// base64(SHA-1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")).
std::string websocketAccept(std::string_view key);

}  // namespace remote
