#include "bridge/ws_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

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

void KVNBridgeServer::Link::close() {
  std::lock_guard<std::mutex> lk(lock_);
  open_ = false;
}

WsConnection::WsConnection(tcp::socket socket, std::shared_ptr<Link> link)
    : link_(std::move(link)), ws_(std::move(socket)) {
  // Each message leaves as one frame in one write: split into 4 KiB frames, a batch of
  // telemetry took one system call per piece and a picture frame of several MiB thousands.
  ws_.auto_fragment(false);
}

void WsConnection::sendText(std::string text) { send(Out{Out::text, std::move(text), 0}); }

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
  // The posted job holds the connection weakly: a connection that has gone by the time
  // the job runs has nothing left to write to.
  std::weak_ptr<WsConnection> weak = self();
  const bool posted = link_->post([weak, item = std::move(item)]() mutable {
    if (auto c = weak.lock()) c->onSend(std::move(item));
    else if (item.kind == Out::text) logSendError("connection closed");
  });
  if (!posted) {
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
  if (upgraded_ && !writing_) writeFront();
}

void WsConnection::startWrites() {
  if (!writing_ && !out_.empty()) writeFront();
}

// While more than one frame waits, the socket is corked: the frames still leave one
// write at a time and in order, but the kernel sends them in full segments instead of one
// packet (and one wake-up of the peer) each. The cork comes off as soon as the backlog is
// written, so a lone frame is never held back.
void WsConnection::setCork(bool on) {
  if (corked_ == on) return;
  corked_ = on;
  const int value = on ? 1 : 0;
  (void)::setsockopt(ws_.next_layer().native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

void WsConnection::writeFront() {
  writing_ = true;
  const Out& front = out_.front();  // stays in place (a deque's push_back keeps it) until written
  if (front.kind != Out::close && out_.size() > 1) setCork(true);
  if (front.kind == Out::close) {
    setCork(false);  // the close frame and everything before it leave now
    websocket::close_reason reason(static_cast<websocket::close_code>(front.code), front.data);
    ws_.async_close(reason, [self = self()](const boost::system::error_code&) { self->cancel(); });
    // A peer that never answers the close frame is cut off after a short linger.
    std::weak_ptr<WsConnection> weak = self();
    link_->queue->after(kCloseLinger, [weak] {
      if (auto c = weak.lock()) c->cancel();
    });
    return;  // writing_ stays set: nothing follows a close frame
  }
  ws_.text(front.kind == Out::text);
  ws_.async_write(asio::buffer(front.data),
                  [self = self()](const boost::system::error_code& ec, size_t) { self->onWrite(ec); });
}

void WsConnection::onWrite(const boost::system::error_code& ec) {
  writing_ = false;
  const bool text = out_.front().kind == Out::text;
  outBytes_.fetch_sub(out_.front().cost());
  out_.pop_front();
  if (ec) {
    if (text) logSendError(ec.message());
    fail(ec.message());
    return;
  }
  if (!finished_ && !out_.empty()) writeFront();
  else setCork(false);
}

void WsConnection::onOverflow(size_t limit, size_t droppedHere) {
  const size_t dropped = dropQueued() + droppedHere;
  if (dropped) logSendError(KVNFormat("output queue passed %zu bytes, %zu messages dropped", limit, dropped));
  if (auto server = link_->server.lock()) server->connectionClosed(self(), KVNFormat("output queue passed %zu bytes", limit));
}

size_t WsConnection::dropQueued() {
  size_t texts = 0;
  const size_t keep = writing_ ? 1 : 0;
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

void WsConnection::closeSocket() {
  boost::system::error_code ec;
  ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  ws_.next_layer().close(ec);
}

}  // namespace kvn::bridge
