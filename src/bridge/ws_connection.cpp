#include "bridge/ws_connection.h"

#include <boost/asio/post.hpp>

#include "base/log.h"

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace kvn::bridge {

void logSendError(const std::string& error) { KVNLog("[KVN] WS IPC send error: %s", error.c_str()); }

bool KVNBridgeServer::Link::post(std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(lock_);
  if (!open_) return false;
  queue->async(std::move(fn));
  return true;
}

bool KVNBridgeServer::Link::open() {
  std::lock_guard<std::mutex> lk(lock_);
  return open_;
}

void KVNBridgeServer::Link::close() {
  std::lock_guard<std::mutex> lk(lock_);
  open_ = false;
}

WsConnection::WsConnection(tcp::socket socket, std::shared_ptr<Link> link)
    : link_(std::move(link)), ws_(std::move(socket)) {
  // The stream's own frames (pongs, the close handshake) are never fragmented either.
  ws_.auto_fragment(false);
}

void WsConnection::sendText(std::string text) { send(Out{Out::text, std::move(text), 0}); }

void WsConnection::sendSharedText(std::shared_ptr<const std::string> text) {
  if (text) send(Out{Out::text, {}, 0, std::move(text)});
}

void WsConnection::sendBinary(std::string bytes) { send(Out{Out::binary, std::move(bytes), 0}); }

void WsConnection::sendClose(uint16_t code, std::string reason) {
  if (reason.size() > 123) reason.resize(123);  // the most a close frame can carry
  send(Out{Out::close, std::move(reason), code});
}

void WsConnection::cancel() { fail(""); }

void WsConnection::fail(std::string error) {
  // Refused once the server has stopped: it has ended this connection itself.
  (void)link_->post([self = self(), error = std::move(error)] {
    if (auto server = self->link_->server.lock()) server->connectionClosed(self, error);
  });
}

void WsConnection::send(Out item) {
  const bool text = item.kind == Out::text;
  if (outputClosed_.load()) {
    if (text) logSendError("connection closed");
    return;
  }
  const size_t cost = item.cost();
  const size_t limit = outLimit_.load();
  if (outBytes_.fetch_add(cost) + cost > limit) {
    outBytes_.fetch_sub(cost);
    if (outputClosed_.exchange(true)) {  // another sender passed the bound first
      if (text) logSendError("connection closed");
      return;
    }
    KVNLog("[KVN] WS output queue of connection %s passed %zu bytes; closing", connectionId().c_str(), limit);
    // The queued frames live on the bridge queue: they are dropped there, and counted
    // with this one.
    const size_t droppedHere = text ? 1 : 0;
    if (!link_->post([self = self(), limit, droppedHere] { self->onOverflow(limit, droppedHere); }) && text)
      logSendError("connection closed");
    return;
  }
  // A close frame is the last frame: sends after it are dropped at once.
  if (item.kind == Out::close && outputClosed_.exchange(true)) {
    outBytes_.fetch_sub(cost);
    return;
  }
  // On the bridge queue, with none of this connection's frames still on their way
  // there, the frame is queued at once: every frame sent before it is queued already.
  if (link_->queue->isCurrent() && postedSends_.load() == 0 && link_->open()) {
    onSend(std::move(item));
    return;
  }
  // The posted job holds the connection weakly: a connection that has gone by the time
  // the job runs has nothing left to write to.
  std::weak_ptr<WsConnection> weak = self();
  postedSends_.fetch_add(1);
  const bool posted = link_->post([weak, item = std::move(item)]() mutable {
    if (auto c = weak.lock()) {
      c->postedSends_.fetch_sub(1);
      c->onSend(std::move(item));
    } else if (item.kind == Out::text) {
      logSendError("connection closed");
    }
  });
  if (!posted) {
    postedSends_.fetch_sub(1);
    outBytes_.fetch_sub(cost);
    if (text) logSendError("connection closed");
  }
}

void WsConnection::onSend(Out item) {
  if (finished_ || closeQueued_) {
    outBytes_.fetch_sub(item.cost());
    if (item.kind == Out::text) logSendError("connection closed");
    return;
  }
  if (item.kind == Out::close) closeQueued_ = true;
  out_.push_back(std::move(item));
  if (upgraded_ && !writing_) scheduleWrite();
}

void WsConnection::startWrites() {
  if (!writing_ && !out_.empty()) scheduleWrite();
}

void WsConnection::scheduleWrite() {
  if (flushScheduled_) return;
  flushScheduled_ = true;
  link_->queue->atEndOfTurn([self = self()] {
    self->flushScheduled_ = false;
    if (!self->writing_ && !self->finished_ && !self->out_.empty()) self->writeFront();
  });
}

namespace {

// A batch ends at a close frame, after this many frames, or once it holds this many bytes.
constexpr size_t kMaxFramesPerWrite = 512;
constexpr size_t kMaxBytesPerWrite = 1 << 20;
// Frames up to this size are copied next to their headers; larger ones are written from
// where they are.
constexpr size_t kCopyBelow = 2048;

// The header of an unmasked, unfragmented frame sent by the server.
void appendFrameHeader(std::string& out, bool text, size_t length) {
  out.push_back(static_cast<char>(0x80 | (text ? 0x1 : 0x2)));
  if (length < 126) {
    out.push_back(static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((uint64_t{length} >> shift) & 0xFF));
  }
}

}  // namespace

// Every frame queued when a write starts (up to a close frame and the batch bounds)
// leaves in that one write: the frames are framed here, with no compression and no
// fragmentation, and the gathered buffers go to the socket in one piece.
void WsConnection::writeFront() {
  writing_ = true;
  const Out& front = out_.front();  // stays in place (a deque's push_back keeps it) until written
  if (front.kind == Out::close) {
    inFlight_ = 1;
    websocket::close_reason reason(static_cast<websocket::close_code>(front.code), front.data);
    ws_.async_close(reason, [self = self()](const boost::system::error_code&) { self->cancel(); });
    // A peer that never answers the close frame is cut off after a short linger.
    std::weak_ptr<WsConnection> weak = self();
    link_->queue->after(kCloseLinger, [weak] {
      if (auto c = weak.lock()) c->cancel();
    });
    return;  // writing_ stays set: nothing follows a close frame
  }
  if (!ws_.is_open()) {
    // The peer's close frame has been answered: nothing more may follow it, and the
    // read that saw it ends the connection.
    inFlight_ = 1;
    asio::post(ws_.get_executor(), [self = self()] { self->onWrite(websocket::error::closed, 1); });
    return;
  }
  struct Piece {
    const char* external;  // null: [offset, offset + size) of scratch_
    size_t offset, size;
  };
  std::vector<Piece> pieces;
  scratch_.clear();
  size_t run = 0, frames = 0, bytes = 0;
  for (auto it = out_.begin(); it != out_.end() && it->kind != Out::close && frames < kMaxFramesPerWrite &&
                               bytes < kMaxBytesPerWrite;
       ++it, ++frames) {
    const std::string& data = it->bytes();
    appendFrameHeader(scratch_, it->kind == Out::text, data.size());
    if (data.size() < kCopyBelow) {
      scratch_.append(data);
    } else {
      pieces.push_back(Piece{nullptr, run, scratch_.size() - run});
      pieces.push_back(Piece{data.data(), 0, data.size()});
      run = scratch_.size();
    }
    bytes += data.size();
  }
  if (scratch_.size() > run) pieces.push_back(Piece{nullptr, run, scratch_.size() - run});
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(pieces.size());
  for (const Piece& p : pieces)
    buffers.emplace_back(p.external ? p.external : scratch_.data() + p.offset, p.size);
  inFlight_ = frames;
  ws_.next_layer().writeAll(std::move(buffers), [self = self(), frames](const boost::system::error_code& ec, size_t) {
    self->onWrite(ec, frames);
  });
}

void WsConnection::onWrite(const boost::system::error_code& ec, size_t frames) {
  writing_ = false;
  inFlight_ = 0;
  bool text = false;
  for (size_t i = 0; i < frames && !out_.empty(); ++i) {
    text = text || out_.front().kind == Out::text;
    outBytes_.fetch_sub(out_.front().cost());
    out_.pop_front();
  }
  if (ec) {
    if (text) logSendError(ec.message());
    fail(ec.message());
    return;
  }
  if (!finished_ && !out_.empty()) scheduleWrite();
}

void WsConnection::onOverflow(size_t limit, size_t droppedHere) {
  const size_t dropped = dropQueued() + droppedHere;
  if (dropped) logSendError(KVNFormat("output queue passed %zu bytes, %zu messages dropped", limit, dropped));
  if (auto server = link_->server.lock()) server->connectionClosed(self(), KVNFormat("output queue passed %zu bytes", limit));
}

size_t WsConnection::dropQueued() {
  size_t texts = 0;
  const size_t keep = writing_ ? inFlight_ : 0;
  while (out_.size() > keep) {
    if (out_.back().kind == Out::text) ++texts;
    outBytes_.fetch_sub(out_.back().cost());
    out_.pop_back();
  }
  return texts;
}

void WsConnection::closeOutput(const std::string& why) {
  outputClosed_ = true;
  const size_t dropped = dropQueued();
  if (dropped) logSendError(KVNFormat("%s, %zu queued messages dropped", why.c_str(), dropped));
}

void WsConnection::closeTooBig() {
  closeOutput("message too big");
  closeQueued_ = true;  // frames still on their way to this queue are dropped
  static constexpr uint8_t kCloseTooBig[] = {0x88, 0x02, 0x03, 0xF1};  // final close frame, code 1009
  ws_.next_layer().writeAll({asio::buffer(kCloseTooBig, sizeof kCloseTooBig)},
                            [self = self()](const boost::system::error_code&, size_t) { self->cancel(); });
  std::weak_ptr<WsConnection> weak = self();
  link_->queue->after(kCloseLinger, [weak] {
    if (auto c = weak.lock()) c->cancel();
  });
}

void WsConnection::closeSocket() {
  boost::system::error_code ec;
  ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  ws_.next_layer().close(ec);
}

}  // namespace kvn::bridge
