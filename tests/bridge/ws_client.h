#pragma once
// A small Beast WebSocket client for tests, with timeouts on every step.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace kvn::test {

class WsClient {
 public:
  // Connects to 127.0.0.1:port and upgrades with the given Origin ("" = none).
  // Returns false when the upgrade fails; `status` gets the HTTP status then.
  bool connect(uint16_t port, const std::string& origin, int* status = nullptr,
               std::string* socketHeader = nullptr) {
    namespace websocket = boost::beast::websocket;
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
    ws_.next_layer().connect(ep);
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(boost::beast::http::field::origin, origin);
    }));
    websocket::response_type res;
    boost::system::error_code ec;
    ws_.handshake(res, "127.0.0.1:" + std::to_string(port), "/", ec);
    if (status) *status = static_cast<int>(res.result_int());
    if (socketHeader) *socketHeader = std::string(res["X-Kvn-Socket"]);
    ws_.read_message_max(512u << 20);
    ws_.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs_;
    });
    return !ec;
  }

  void sendText(const std::string& text) {
    ws_.text(true);
    ws_.write(boost::asio::buffer(text));
  }
  // For messages the server may refuse while they are still being written.
  boost::system::error_code trySendText(const std::string& text) {
    boost::system::error_code ec;
    ws_.text(true);
    ws_.write(boost::asio::buffer(text), ec);
    return ec;
  }
  void sendBinary(const std::string& bytes) {
    ws_.binary(true);
    ws_.write(boost::asio::buffer(bytes));
  }

  void ping(const std::string& payload) { ws_.ping(boost::beast::websocket::ping_data(payload.c_str())); }
  // Pongs seen so far while reading.
  int pongs() const { return pongs_; }
  // Whether the last message read was a text (else binary).
  bool lastWasText() const { return ws_.got_text(); }

  // The next message, or nullopt on close/error/timeout (the stream is unusable after a timeout).
  std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // One buffer for every message: large messages (picture frames) do not regrow it each time.
    boost::beast::flat_buffer& buf = buf_;
    buf.consume(buf.size());
    boost::system::error_code result = boost::asio::error::timed_out;
    bool done = false;
    ws_.async_read(buf, [&](const boost::system::error_code& ec, size_t) {
      result = ec;
      done = true;
    });
    ioc_.restart();
    ioc_.run_for(timeout);
    if (!done) {
      boost::system::error_code ignored;
      ws_.next_layer().close(ignored);
      ioc_.restart();
      ioc_.run_for(std::chrono::seconds(1));
      lastError_ = boost::asio::error::timed_out;
      return std::nullopt;
    }
    lastError_ = result;
    if (result) return std::nullopt;
    return boost::beast::buffers_to_string(buf.data());
  }

  // Writes the header of a masked client frame announcing `length` bytes of `text` or
  // binary, then `sent` of those bytes (all zero, so the mask leaves them as they are
  // when the mask is zero); false when the server has already ended the connection.
  bool sendPartialFrame(uint64_t length, size_t sent, bool text = true) {
    std::string bytes(1, static_cast<char>(0x80 | (text ? 0x1 : 0x2)));
    bytes.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((length >> shift) & 0xFF));
    bytes.append(4, '\0');  // mask key 0
    bytes.append(sent, '\0');
    boost::system::error_code ec;
    boost::asio::write(ws_.next_layer(), boost::asio::buffer(bytes), ec);
    return !ec;
  }

  // Drops the connection without a close frame (as a page that goes away).
  void drop() {
    boost::system::error_code ignored;
    ws_.next_layer().close(ignored);
  }

  boost::system::error_code lastError() const { return lastError_; }
  boost::beast::websocket::close_reason closeReason() const { return ws_.reason(); }

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{ioc_};
  boost::system::error_code lastError_;
  boost::beast::flat_buffer buf_;
  int pongs_ = 0;
};

}  // namespace kvn::test
