#pragma once
// One accepted connection of the bridge server (inside the bridge module only): its
// WebSocket stream on the bridge queue and its output.
//
// Output follows one rule: the queue of frames lives on the bridge queue, the
// connection's executor. A send from any thread counts its bytes against the bound (an
// atomic count the sender checks) and posts the frame there; the bridge queue appends
// it and starts a write only when none is in flight, so frames leave in the order of
// the posts. Frames that queued up while a write was in flight leave together in the next
// one (one gathered system call instead of one per frame). No lock guards the output.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "bridge/message_buffer.h"
#include "bridge/ordered_socket.h"
#include "bridge/server.h"

namespace kvn::bridge {

// States of a connection as its log lines number them ("WS connection state changed to %d").
enum class ConnectionState : int {
  ready = 3,      // upgraded: messages flow
  failed = 4,     // ended by an error
  cancelled = 5,  // ended by this side or by the peer's orderly close
};
// The listener's state in "WS listener state %d error %s" when it could not be set up.
inline constexpr int kListenerFailedState = 3;

// A reply or event that will never reach the peer: "[KVN] WS IPC send error: <error>".
void logSendError(const std::string& error);

// What a connection shares with its server. The bridge queue's io_context owns every
// socket, so the queue lives as long as the last connection (a job may hold one long
// after the server has gone). The server is reached only through a weak link, and
// once the server has stopped nothing more is posted to its queue.
struct KVNBridgeServer::Link {
  std::shared_ptr<kvn::SerialQueue> queue;
  std::weak_ptr<KVNBridgeServer> server;

  // Posts `fn` to the bridge queue; false (and `fn` dropped) once the server stopped.
  [[nodiscard]] bool post(std::function<void()> fn);
  // Whether the server still runs (posts are taken).
  [[nodiscard]] bool open();
  // The server stopped: every later post is refused.
  void close();

 private:
  std::mutex lock_;  // orders posts against close(), so nothing reaches a stopping queue
  bool open_ = true;
};

class WsConnection final : public BridgeConnection {
 public:
  using Link = KVNBridgeServer::Link;
  WsConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<Link> link);

  // Any thread.
  void sendText(std::string text) override;
  void sendSharedText(std::shared_ptr<const std::string> text) override;
  void sendBinary(std::string bytes) override;
  void sendClose(uint16_t code, std::string reason) override;
  void cancel() override;
  // Ends the connection on the bridge queue, with the error that ended it ("" when it
  // was cancelled). Nothing happens once the server has stopped: it closed every
  // connection itself.
  void fail(std::string error);
  // The output bound in bytes (set when the connection's kind is known).
  void setOutputLimit(size_t bytes) { outLimit_ = bytes; }

  // Bridge queue only.
  // Starts writing what was queued before the upgrade.
  void startWrites();
  // Closes the output: later sends are dropped and logged, and so are the texts still
  // queued (logged once as "<why>, N queued messages dropped").
  void closeOutput(const std::string& why);
  void closeSocket();
  // The stream gave up on a message it had no memory for (and writes nothing more
  // itself): writes the close frame 1009 (message too big) after what is being written
  // and ends the connection once it is out, or after kCloseLinger.
  void closeTooBig();

  const std::shared_ptr<Link>& link() const { return link_; }

  // The stream and what the server keeps per connection (bridge queue only). The link
  // is declared first so that it goes last: the socket needs the queue's io_context.
 private:
  std::shared_ptr<Link> link_;

 public:
  boost::beast::websocket::stream<OrderedSocket> ws_;
  boost::beast::flat_buffer buffer_;  // the upgrade request
  MessageBuffer message_;             // each WebSocket message in turn
  std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> parser_;
  std::shared_ptr<boost::beast::http::response<boost::beast::http::string_body>> refusal_;
  bool upgraded_ = false;
  bool finished_ = false;
  // Who is at the other end, while the connection counts as one without a hello.
  std::string peer_;
  bool ownUser_ = false;
  bool awaitingHello_ = false;
  bool reading_ = false;
  // Reading waits for the resume of pause number `pauses_` (an export frame's).
  bool paused_ = false;
  uint64_t pauses_ = 0;

 private:
  struct Out {
    enum Kind { text, binary, close } kind;
    std::string data;
    uint16_t code = 0;  // close frames
    std::shared_ptr<const std::string> shared = nullptr;  // a text several connections send, instead of data
    const std::string& bytes() const { return shared ? *shared : data; }
    size_t cost() const { return bytes().size() + kPerMessageOverhead; }
  };
  // What a queued message counts against the bound beyond its bytes.
  static constexpr size_t kPerMessageOverhead = 64;

  std::shared_ptr<WsConnection> self() { return std::static_pointer_cast<WsConnection>(shared_from_this()); }
  // Any thread: checks the bound and posts the frame to the bridge queue.
  void send(Out item);
  // Bridge queue.
  void onSend(Out item);
  void writeFront();
  void onWrite(const boost::system::error_code& ec, size_t frames);
  void onOverflow(size_t limit, size_t droppedHere);
  // Drops every queued frame but the one being written; returns how many texts it held.
  size_t dropQueued();

  // Any thread.
  std::atomic<size_t> outLimit_{kPageOutputLimit};
  std::atomic<size_t> outBytes_{0};       // bytes of frames sent and not yet written
  std::atomic<bool> outputClosed_{false};  // a close frame, the bound, the end or stop() came
  std::atomic<size_t> postedSends_{0};     // frames posted to the bridge queue, not yet queued
  // Bridge queue only.
  std::deque<Out> out_;       // the first `inFlight_` are being written while writing_
  size_t inFlight_ = 0;
  bool writing_ = false;      // one write (or the close frame) in flight
  bool closeQueued_ = false;  // nothing is written after a close frame
  bool flushScheduled_ = false;  // a write starts at the end of the queue's turn
  // Starts the next write at the end of the bridge queue's turn, so that every frame
  // queued during the turn goes with it.
  void scheduleWrite();
  // The frame headers (and small frames whole) of the write in flight.
  std::string scratch_;
};

}  // namespace kvn::bridge
