// What the bridge server does with each message of a connection and at its end:
// plugin messages go to the realtime session code through the registry, the page hello
// admits a page and makes it the current page, JSON messages of a page go to the
// dispatcher, its export frames to the export ingress, which holds the connection's
// reading back until it has room. Bridge queue only.

#include "base/json_util.h"
#include "base/log.h"
#include "bridge/registry.h"
#include "bridge/ws_connection.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace kvn::bridge {

namespace {
// Errors that mean the peer went away or we cancelled: closed without a log line.
bool isQuietCloseError(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::broken_pipe || ec == websocket::error::closed ||
         ec == boost::system::errc::io_error || ec == boost::system::errc::operation_canceled;
}

// Main queue, after a connection ended: the decode players and layer bindings of the
// connection go, the system media players are counted, and those of the connection go.
void handleWebSocketDisconnected(const BridgeConnectionPtr& c, const BridgeServerPorts& ports) {
  if (ports.connectionEnded) ports.connectionEnded(c);
  const unsigned long activePlayers = ports.nativePlayerCount ? ports.nativePlayerCount() : 0;
  KVNLog("[KVN] handleWebSocketDisconnected connection=%p activePlayers=%lu", static_cast<void*>(c.get()),
         activePlayers);
  if (activePlayers != 0 && ports.destroyNativePlayersOf) ports.destroyNativePlayersOf(c);
}
}  // namespace

void KVNBridgeServer::receiveNext(const std::shared_ptr<WsConnection>& c) {
  if (c->finished_ || c->reading_ || c->paused_ || stopping_) return;
  c->reading_ = true;
  c->ws_.async_read(c->message_, [this, c](const boost::system::error_code& ec, size_t) {
    c->reading_ = false;
    if (ec) {
      c->message_.clear();
      if (!isQuietCloseError(ec) && !c->finished_)
        KVNLog("[KVN] WS connection closed/error: %d - %s", ec.value(), ec.message().c_str());
      // The message's memory could not be had (the buffer's length error): only this
      // connection ends, as a message too big for it.
      if (ec == websocket::error::buffer_overflow && !c->finished_) {
        c->closeTooBig();
        return;
      }
      // The peer's orderly close, or our own cancel, ends the connection without an error.
      const bool orderly = ec == asio::error::operation_aborted || ec == asio::error::eof ||
                           ec == websocket::error::closed;
      connectionClosed(c, orderly ? std::string() : ec.message());
      return;
    }
    try {
      if (routeExportFrame(c)) return;
      // The message is handled where it was read (the next one is read into other memory);
      // its memory goes once it has been handled.
      const MessageBytes message = c->message_.take();
      onMessage(c, message.view());
    } catch (const std::bad_alloc&) {
      // No memory to handle a message this large: it ends its connection, not the host.
      c->message_.clear();
      KVNLog("[KVN] WS connection closed/error: no memory for a message");
      if (!c->finished_) c->sendClose(static_cast<uint16_t>(websocket::close_code::too_big), "");
    }
  });
}

// An export frame of a page leaves the connection with the memory it was read into: the
// export keeps the pixels where the socket read put them. The next message is read when
// the ingress calls the resume.
bool KVNBridgeServer::routeExportFrame(const std::shared_ptr<WsConnection>& c) {
  if (c->finished_ || !ports_.exportFrame || !wsAuthenticated_.count(c.get()) || KVNBridgeIsPluginSocket(c))
    return false;
  const PageFrame frame = classifyPageFrame(c->message_.view());
  if (!std::holds_alternative<ExportVideoFrame>(frame.header) && !std::holds_alternative<ExportAudioFrame>(frame.header))
    return false;
  ports_.exportFrame(c->message_.take(), c, pauseReading(c));
  return true;
}

void KVNBridgeServer::onMessage(const std::shared_ptr<WsConnection>& c, std::string_view message) {
  if (c->finished_) return;
  if (message.empty()) {  // no content: nothing to route
    receiveNext(c);
    return;
  }
  if (KVNBridgeIsPluginSocket(c)) {
    onPluginMessage(c, message);
  } else if (wsAuthenticated_.count(c.get())) {
    onPageMessage(c, message);
  } else {
    onPageHello(c, message);
  }
}

void KVNBridgeServer::onPluginMessage(const std::shared_ptr<WsConnection>& c, std::string_view message) {
  bool authorizedNow = false;
  std::string error;
  if (KVNBridgeHandlePluginMessage(c, message, authorizedNow, error)) {
    if (authorizedNow) {
      helloPassed(c);
      watchPluginGrant(c);
    }
    receiveNext(c);
  } else {
    KVNBridgeSendClose(c, error.empty() ? "E_TOKEN_SIGNATURE" : error);
  }
}

void KVNBridgeServer::onPageHello(const std::shared_ptr<WsConnection>& c, std::string_view message) {
  if (!isValidPageHello(std::string(message), token_)) {
    KVNLog("[KVN] WS first message is not a valid hello; closing");
    std::erase(wsConnections_, c);
    c->cancel();
    return;
  }
  wsAuthenticated_.insert(c.get());
  helloPassed(c);
  if (ports_.dispatch) {
    if (auto parsed = kvn::json::parse(message)) ports_.dispatch(*parsed, c);
  }
  setCurrentPage(c);
  KVNBridgeAddPageConnection(c);
  receiveNext(c);
}

void KVNBridgeServer::helloPassed(const std::shared_ptr<WsConnection>& c) {
  leaveAdmission(*c);
  c->ws_.read_message_max(KVNBridgeIsPluginSocket(c) ? kPluginMessageLimit : kPageMessageLimit);
  c->ws_.next_layer().readAhead(true);
}

void KVNBridgeServer::leaveAdmission(WsConnection& c) {
  if (!c.awaitingHello_) return;
  c.awaitingHello_ = false;
  admission_.remove(c.peer_, c.ownUser_);
}

// The page that said hello last is the current one; plugins started for the one before
// it are stopped.
void KVNBridgeServer::setCurrentPage(const std::shared_ptr<WsConnection>& c) {
  if (currentPage_ == c) return;
  if (ports_.stopAllPlugins) ports_.stopAllPlugins();
  currentPage_ = c;
}

void KVNBridgeServer::onPageMessage(const std::shared_ptr<WsConnection>& c, std::string_view message) {
  // Export frames went to the export ingress before this (routeExportFrame) or, without
  // one, are dropped here; blob chunks go to the players; only JSON requests with a type
  // reach the dispatcher.
  const PageFrame frame = classifyPageFrame(message);
  if (const auto* blob = std::get_if<BlobChunkFrame>(&frame.header)) {
    if (ports_.blobChunk)
      ports_.blobChunk(blob->playerID, blob->reqId, message.substr(frame.payloadOffset));
  } else if (const auto* old = std::get_if<OldBlobChunkFrame>(&frame.header)) {
    // The older form names no player (0 names none): it goes by its request id alone.
    if (ports_.blobChunk) ports_.blobChunk(0, old->reqId, message.substr(frame.payloadOffset));
  } else if (std::holds_alternative<JsonFrame>(frame.header) && ports_.dispatch) {
    auto parsed = kvn::json::parse(message);
    if (parsed && parsed->is_object() && parsed->contains("type")) ports_.dispatch(*parsed, c);
  }
  receiveNext(c);
}

// The resume holds the connection weakly (a held resume never keeps a closed
// connection alive) and works once: a second call, or one that comes after a later
// pause began, cannot start a second read or end that pause early.
std::function<void()> KVNBridgeServer::pauseReading(const std::shared_ptr<WsConnection>& c) {
  c->paused_ = true;
  const uint64_t pause = ++c->pauses_;
  auto called = std::make_shared<std::atomic<bool>>(false);
  return [weak = std::weak_ptr<WsConnection>(c), link = link_, pause, called] {
    if (called->exchange(true)) return;
    auto c = weak.lock();
    if (!c) return;
    // Refused once the server has stopped: nothing is read any more.
    (void)link->post([c, pause] {
      if (auto server = c->link()->server.lock()) server->resumeReading(c, pause);
    });
  };
}

void KVNBridgeServer::resumeReading(const std::shared_ptr<WsConnection>& c, uint64_t pause) {
  if (!c->paused_ || c->pauses_ != pause) return;
  c->paused_ = false;
  receiveNext(c);
}

void KVNBridgeServer::watchPluginGrant(const std::shared_ptr<WsConnection>& c) {
  std::weak_ptr<WsConnection> weak = c;
  queue_->after(kGrantWatchInterval, [this, weak] {
    auto c = weak.lock();
    if (!c || c->finished_ || !KVNBridgeIsPluginSocket(c) || !inConnections(c.get())) return;
    std::string reason;
    if (KVNBridgeCheckPluginGrant(c, reason)) KVNBridgeSendClose(c, reason.empty() ? "E_TOKEN_EXPIRED" : reason);
    else watchPluginGrant(c);
  });
}

void KVNBridgeServer::connectionClosed(const std::shared_ptr<WsConnection>& c, const std::string& error) {
  if (c->finished_) return;
  c->finished_ = true;
  const int state = static_cast<int>(error.empty() ? ConnectionState::cancelled : ConnectionState::failed);
  KVNLog("[KVN] WS connection state changed to %d (err: %s)", state, error.empty() ? "(null)" : error.c_str());
  KVNLog("[KVN] WS connection close state detected (%d)", state);
  c->closeSocket();
  c->closeOutput(error.empty() ? std::string("connection closed") : "connection closed: " + error);
  if (currentPage_ == c) {
    currentPage_.reset();
    if (ports_.stopAllPlugins) ports_.stopAllPlugins();
  }
  std::erase(wsConnections_, c);
  wsAuthenticated_.erase(c.get());
  leaveAdmission(*c);
  BridgeConnectionPtr conn = c;
  KVNBridgeRemoveConnection(conn);
  if (ports_.connectionClosed) ports_.connectionClosed(conn);
  kvn::mainQueue.async([conn, ports = ports_] { handleWebSocketDisconnected(conn, ports); });
}

}  // namespace kvn::bridge
