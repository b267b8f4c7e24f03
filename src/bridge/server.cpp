#include "bridge/server.h"

#include <fcntl.h>

#include <cstring>
#include <deque>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/json_util.h"
#include "base/log.h"
#include "bridge/registry.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace kvn::bridge {

namespace {
std::atomic<kvn::SerialQueue*> gBridgeQueue{nullptr};
BridgeConnectionPtr gCurrentPage;  // bridge queue only

uint32_t readLE32(const std::string& s, size_t off) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + off;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

double readLEDouble(const std::string& s, size_t off) {
  uint64_t bits = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + off;
  for (int i = 7; i >= 0; --i) bits = bits << 8 | p[i];
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

void setCloseOnExec(int fd) {
  if (fd < 0) return;
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Errors that mean the peer went away or we cancelled: closed without a log line.
bool isQuietCloseError(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::broken_pipe || ec == websocket::error::closed ||
         ec == boost::system::errc::io_error || ec == boost::system::errc::operation_canceled;
}

void handleWebSocketDisconnected(const BridgeConnectionPtr& c) {
  auto& h = KVNBridgeHandlers();
  if (auto fn = h.destroyDecodePlayersForConnection.get()) fn(c);
  if (auto fn = h.unbindLayerPlayersForConnection.get()) fn(c);
  size_t count = 0;
  if (auto fn = h.nativePlayerCount.get()) count = fn();
  KVNLog("[KVN] handleWebSocketDisconnected connection=%p activePlayers=%lu", static_cast<void*>(c.get()),
         static_cast<unsigned long>(count));
  if (count != 0) {
    if (auto fn = h.destroyNativePlayersForConnection.get()) fn(c);
  }
}
}  // namespace

BridgeHandlers& KVNBridgeHandlers() {
  static BridgeHandlers* h = new BridgeHandlers();
  return *h;
}

kvn::SerialQueue* KVNBridgeQueue() { return gBridgeQueue.load(); }

BridgeConnectionPtr KVNBridgeCurrentPageConnection() { return gCurrentPage; }

// ---------------------------------------------------------------------------
PageFrame classifyPageFrame(const std::string& m) {
  PageFrame f;
  const size_t n = m.size();
  if (n < 4) return f;
  const uint32_t tag = readLE32(m, 0);
  if (tag == kExportAudioTag && n >= 16) {
    f.kind = PageFrameKind::exportAudio;
    f.a = readLE32(m, 4);
    f.b = readLE32(m, 8);
    f.c = readLE32(m, 12);
    f.payloadOffset = 16;
  } else if (tag == kExportVideoTag && n >= 20) {
    f.kind = PageFrameKind::exportVideo;
    f.a = readLE32(m, 4);
    f.b = readLE32(m, 8);
    f.timestampMicros = readLEDouble(m, 12);
    f.payloadOffset = 20;
  } else if (tag == kBlobChunkTag && n >= 12) {
    f.kind = PageFrameKind::blobChunk;
    f.a = readLE32(m, 4);
    f.b = readLE32(m, 8);
    f.payloadOffset = 12;
  } else if (tag == kBlobChunkTag && n >= 8) {
    f.kind = PageFrameKind::blobChunkOld;
    f.b = readLE32(m, 4);
    f.payloadOffset = 8;
  } else {
    f.kind = PageFrameKind::json;
  }
  return f;
}

bool isValidPageHello(const std::string& message, const std::string& token) {
  if (token.empty()) return false;
  auto parsed = kvn::json::parse(message);
  if (!parsed || !parsed->is_object()) return false;
  auto type = kvn::json::getString(*parsed, "type");
  if (!type || *type != "hello") return false;
  const nlohmann::json* payload = kvn::json::getObject(*parsed, "payload");
  if (!payload) return false;
  auto given = kvn::json::getString(*payload, "token");
  if (!given || given->size() != token.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i)
    diff |= static_cast<unsigned char>(static_cast<unsigned char>((*given)[i]) ^ static_cast<unsigned char>(token[i]));
  return diff == 0;
}

UpgradeDecision checkUpgrade(const std::string& host, const std::string& origin, uint16_t port,
                             const std::string& webHost, const std::string& siteHost) {
  if (!host.empty()) {
    if (port == 0 || host != "127.0.0.1:" + std::to_string(port)) return UpgradeDecision::reject;
  }
  if (origin.empty()) return UpgradeDecision::acceptPlugin;
  if (origin == "null") return UpgradeDecision::acceptPage;
  // A missing host setting allows nothing rather than the bare scheme.
  if (!webHost.empty() && origin == "kvn://" + webHost) return UpgradeDecision::acceptPage;
  if (!siteHost.empty() && (origin == "kvn://" + siteHost || origin == "https://" + siteHost))
    return UpgradeDecision::acceptPage;
  return UpgradeDecision::reject;
}

// ---------------------------------------------------------------------------
// What a connection shares with its server. The bridge queue's io_context owns every
// socket, so the queue lives as long as the last connection (a job may hold one long
// after the server has gone). The server is reached only through a weak link, and
// once the server has stopped nothing more is posted to its queue.
struct KVNBridgeServer::Link {
  std::shared_ptr<kvn::SerialQueue> queue;
  std::weak_ptr<KVNBridgeServer> server;

  // Posts `fn` to the bridge queue; false (and `fn` dropped) once the server stopped.
  bool post(std::function<void()> fn) {
    std::lock_guard<std::mutex> lk(lock_);
    if (!open_) return false;
    queue->async(std::move(fn));
    return true;
  }
  void close() {
    std::lock_guard<std::mutex> lk(lock_);
    open_ = false;
  }

 private:
  std::mutex lock_;
  bool open_ = true;
};

namespace {
// A reply or event that will never reach the peer.
void logSendError(const std::string& error) { KVNLog("[KVN] WS IPC send error: %s", error.c_str()); }
}  // namespace

class WsConnection final : public BridgeConnection {
 public:
  using Link = KVNBridgeServer::Link;
  WsConnection(tcp::socket socket, std::shared_ptr<Link> link) : link_(std::move(link)), ws_(std::move(socket)) {}

  void sendText(std::string text) override { enqueue(Out{Out::text, std::move(text), 0}); }
  void sendBinary(std::string bytes) override { enqueue(Out{Out::binary, std::move(bytes), 0}); }
  void sendClose(uint16_t code, std::string reason) override {
    if (reason.size() > 123) reason.resize(123);  // the most a close frame can carry
    enqueue(Out{Out::close, std::move(reason), code});
  }
  void cancel() override { fail(""); }

  // Ends the connection on the bridge queue, with the error that ended it ("" when it
  // was cancelled). Nothing happens once the server has stopped: it closed every
  // connection itself.
  void fail(std::string error) {
    auto self = std::static_pointer_cast<WsConnection>(shared_from_this());
    link_->post([self, error = std::move(error)] {
      if (auto server = self->link_->server.lock()) server->connectionClosed(self, error);
    });
  }

  struct Out {
    enum Kind { text, binary, close } kind;
    std::string data;
    uint16_t code;
  };
  static constexpr size_t kPerMessageOverhead = 64;

  void enqueue(Out item) {
    bool kick = false;
    bool overflow = false;
    size_t dropped = 0;
    size_t limit = outLimit_.load();
    {
      std::lock_guard<std::mutex> lk(outLock_);
      if (outClosed_) {
        if (item.kind == Out::text) dropped = 1;
      } else {
        const size_t cost = item.data.size() + kPerMessageOverhead;
        if (outBytes_ + cost > limit) {
          overflow = true;
          dropped = takeQueuedTexts() + (item.kind == Out::text ? 1 : 0);
          outClosed_ = true;
        } else {
          if (item.kind == Out::close) outClosed_ = true;
          outBytes_ += cost;
          out_.push_back(std::move(item));
          if (!writing_) {
            writing_ = true;
            kick = true;
          }
        }
      }
    }
    if (overflow) {
      KVNLog("[KVN] WS output queue of connection %s passed %zu bytes; closing", connectionId().c_str(), limit);
      if (dropped) logSendError(KVNFormat("output queue passed %zu bytes, %zu messages dropped", limit, dropped));
      fail(KVNFormat("output queue passed %zu bytes", limit));
      return;
    }
    if (dropped) {
      logSendError("connection closed");
      return;
    }
    if (kick) {
      // On the bridge queue the write starts at once (the queued order is the deque's);
      // from other threads it is handed to the queue. A server that stopped meanwhile
      // has closed this output queue and logged what it dropped.
      if (link_->queue->isCurrent()) {
        writeNext();
        return;
      }
      auto self = std::static_pointer_cast<WsConnection>(shared_from_this());
      link_->post([self] { self->writeNext(); });
    }
  }

  // Closes the output queue: later sends are dropped and logged. Logs the texts that
  // were queued and will never leave.
  void closeOutput(const std::string& why) {
    size_t dropped;
    {
      std::lock_guard<std::mutex> lk(outLock_);
      outClosed_ = true;
      dropped = takeQueuedTexts();
    }
    if (dropped) logSendError(KVNFormat("%s, %zu queued messages dropped", why.c_str(), dropped));
  }

  // Bridge queue.
  void writeNext() {
    if (!upgraded_ || finished_) {
      std::lock_guard<std::mutex> lk(outLock_);
      writing_ = false;
      return;
    }
    {
      std::lock_guard<std::mutex> lk(outLock_);
      if (out_.empty()) {
        writing_ = false;
        return;
      }
      current_ = std::move(out_.front());
      out_.pop_front();
      outBytes_ -= current_.data.size() + kPerMessageOverhead;
    }
    auto self = std::static_pointer_cast<WsConnection>(shared_from_this());
    if (current_.kind == Out::close) {
      websocket::close_reason reason(static_cast<websocket::close_code>(current_.code), current_.data);
      ws_.async_close(reason, [self](const boost::system::error_code&) { self->cancel(); });
      // A peer that never answers the close frame is cut off after a short linger.
      std::weak_ptr<WsConnection> weak = self;
      link_->queue->after(kCloseLinger, [weak] {
        if (auto c = weak.lock()) c->cancel();
      });
      return;
    }
    ws_.text(current_.kind == Out::text);
    ws_.async_write(asio::buffer(current_.data), [self](const boost::system::error_code& ec, size_t) {
      if (ec) {
        if (self->current_.kind == Out::text) logSendError(ec.message());
        self->fail(ec.message());
        return;
      }
      self->writeNext();
    });
  }

  void closeSocket() {
    boost::system::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
  }

  void kickWrites() {
    {
      std::lock_guard<std::mutex> lk(outLock_);
      if (writing_ || out_.empty()) return;
      writing_ = true;
    }
    writeNext();
  }

  // Declared first so that it goes last: the socket needs the queue's io_context.
  std::shared_ptr<Link> link_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::shared_ptr<http::response<http::string_body>> refusal_;
  // Bridge queue only.
  bool upgraded_ = false;
  bool finished_ = false;
  bool reading_ = false;
  bool plugin_ = false;
  // Output queue, any thread.
  std::atomic<size_t> outLimit_{kPageOutputLimit};

 private:
  // Empties the output queue; returns how many text messages it held. outLock_ held.
  size_t takeQueuedTexts() {
    size_t texts = 0;
    for (const auto& o : out_)
      if (o.kind == Out::text) ++texts;
    out_.clear();
    outBytes_ = 0;
    return texts;
  }

  std::mutex outLock_;
  std::deque<Out> out_;
  size_t outBytes_ = 0;
  bool writing_ = false;
  bool outClosed_ = false;
  Out current_{Out::text, {}, 0};  // the frame being written (bridge queue)
};

struct KVNBridgeServer::Listener {
  explicit Listener(asio::io_context& io) : acceptor(io) {}
  tcp::acceptor acceptor;
};

KVNBridgeServer::KVNBridgeServer(std::string token, std::string webHost, std::string siteHost)
    : token_(std::move(token)), webHost_(std::move(webHost)), siteHost_(std::move(siteHost)) {}

KVNBridgeServer::~KVNBridgeServer() { stop(); }

bool KVNBridgeServer::start(std::function<void(uint16_t)> onReady) {
  if (queue_) return false;
  if (weak_from_this().expired()) {
    KVNLog("[KVN] WS listener state %d error %s", 3, "bridge server is not shared-owned");
    return false;
  }
  onReady_ = std::move(onReady);
  queue_ = std::make_shared<kvn::SerialQueue>("com.kvn.ws");
  link_ = std::make_shared<Link>();
  link_->queue = queue_;
  link_->server = weak_from_this();
  gBridgeQueue = queue_.get();
  bool ok = false;
  queue_->sync([&] {
    listener_ = std::make_unique<Listener>(queue_->context());
    boost::system::error_code ec;
    auto& a = listener_->acceptor;
    a.open(tcp::v4(), ec);
    if (!ec) setCloseOnExec(a.native_handle());
    if (!ec) a.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      KVNLog("[KVN] WS listener state %d error %s", 3, ec.message().c_str());
      return;
    }
    ok = true;
  });
  if (!ok) return false;
  // The ready state comes from the bridge queue, like any listener state change.
  queue_->async([this] {
    boost::system::error_code ec;
    auto ep = listener_->acceptor.local_endpoint(ec);
    if (ec) {
      KVNLog("[KVN] WS listener state %d error %s", 3, ec.message().c_str());
      return;
    }
    port_ = ep.port();
    if (onReady_) onReady_(ep.port());
    acceptNext();
  });
  return true;
}

void KVNBridgeServer::stop() {
  if (!queue_) return;
  queue_->sync([this] {
    stopping_ = true;
    if (listener_) {
      boost::system::error_code ec;
      listener_->acceptor.close(ec);
    }
    // From here on nothing is posted to the bridge queue, and every send on a
    // connection, also one held by a job that replies late, is dropped and logged.
    link_->close();
    auto all = wsConnections_;
    for (auto& c : all) {
      c->finished_ = true;
      c->closeOutput("bridge stopped");
      c->closeSocket();
      KVNBridgeRemoveConnection(c);
    }
    wsConnections_.clear();
    wsAuthenticated_.clear();
    currentPage_.reset();
    gCurrentPage.reset();
  });
  if (gBridgeQueue.load() == queue_.get()) gBridgeQueue = nullptr;
  queue_->stop();
}

size_t KVNBridgeServer::connectionCount() {
  size_t n = 0;
  if (queue_) queue_->sync([&] { n = wsConnections_.size(); });
  return n;
}

bool KVNBridgeServer::inConnections(const BridgeConnection* c) const {
  for (auto& x : wsConnections_)
    if (x.get() == c) return true;
  return false;
}

void KVNBridgeServer::acceptNext() {
  if (stopping_) return;
  listener_->acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    if (stopping_) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      KVNLog("[KVN] WS accept error %s", ec.message().c_str());
      // Out of descriptors and the like: try again a little later instead of spinning.
      queue_->after(std::chrono::milliseconds(50), [this] { acceptNext(); });
      return;
    }
    setCloseOnExec(socket.native_handle());
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<WsConnection>(std::move(socket), link_);
    wsConnections_.push_back(c);
    c->ws_.read_message_max(kHelloMessageLimit);
    c->outLimit_ = pageOutputLimit_;
    std::weak_ptr<WsConnection> weak = c;
    queue_->after(kHelloDeadline, [this, weak] {
      auto c = weak.lock();
      if (!c || c->finished_) return;
      if (wsAuthenticated_.count(c.get()) || KVNBridgeIsPluginAuthorized(c) || !inConnections(c.get())) return;
      KVNLog("[KVN] WS client sent no hello in time; closing");
      c->cancel();
    });
    // The upgrade request is read and checked before the WebSocket handshake.
    c->parser_.emplace();
    c->parser_->header_limit(16 * 1024);
    http::async_read(c->ws_.next_layer(), c->buffer_, *c->parser_,
                     [this, c](const boost::system::error_code& ec, size_t) {
                       if (ec) {
                         connectionClosed(c, ec.message());
                         return;
                       }
                       auto req = c->parser_->release();
                       c->parser_.reset();
                       c->buffer_.consume(c->buffer_.size());
                       std::string host, origin;
                       for (const auto& field : req) {
                         if (beast::iequals(field.name_string(), "Host")) host = std::string(field.value());
                         else if (beast::iequals(field.name_string(), "Origin")) origin = std::string(field.value());
                       }
                       UpgradeDecision d = checkUpgrade(host, origin, port_.load(), webHost_, siteHost_);
                       if (d == UpgradeDecision::reject || !websocket::is_upgrade(req)) {
                         if (d == UpgradeDecision::reject)
                           KVNSysLog("[KVN] WS upgrade rejected origin=%s host=%s", KVNLogEscape(origin).c_str(),
                                   KVNLogEscape(host).c_str());
                         auto res = std::make_shared<http::response<http::string_body>>(
                             d == UpgradeDecision::reject ? http::status::forbidden : http::status::bad_request,
                             req.version());
                         res->set(http::field::connection, "close");
                         res->keep_alive(false);
                         res->prepare_payload();
                         c->refusal_ = res;
                         http::async_write(c->ws_.next_layer(), *res,
                                           [this, c](const boost::system::error_code&, size_t) {
                                             c->closeSocket();
                                             connectionClosed(c, "upgrade refused");
                                           });
                         return;
                       }
                       // Beast refuses a handshake without Host; a missing Host is allowed here.
                       if (host.empty()) req.set(http::field::host, "127.0.0.1:" + std::to_string(port_.load()));
                       const bool plugin = d == UpgradeDecision::acceptPlugin;
                       c->ws_.set_option(websocket::stream_base::decorator([plugin](websocket::response_type& res) {
                         if (plugin) res.set("X-Kvn-Socket", "plugin");
                       }));
                       c->ws_.async_accept(req, [this, c, plugin](const boost::system::error_code& ec) {
                         if (ec) {
                           connectionClosed(c, ec.message());
                           return;
                         }
                         onUpgraded(c, plugin);
                       });
                     });
    acceptNext();
  });
}

void KVNBridgeServer::onUpgraded(const std::shared_ptr<WsConnection>& c, bool plugin) {
  if (c->finished_) return;
  KVNLog("[KVN] WS connection state changed to %d (err: %s)", 3, "(null)");
  c->upgraded_ = true;
  if (plugin) {
    c->plugin_ = true;
    c->outLimit_ = pluginOutputLimit_;
    c->ws_.read_message_max(kPluginMessageLimit);
    KVNBridgeAddPluginSocket(c);
    std::weak_ptr<WsConnection> weak = c;
    queue_->after(kCapabilityHelloDeadline, [this, weak] {
      auto c = weak.lock();
      if (!c || c->finished_) return;
      if (!KVNBridgeIsPluginSocket(c) || KVNBridgeIsPluginAuthorized(c) || !inConnections(c.get())) return;
      KVNLog("[KVN] plugin sent no capability hello in time; closing");
      c->cancel();
    });
  }
  c->kickWrites();
  receiveNext(c);
}

void KVNBridgeServer::receiveNext(const std::shared_ptr<WsConnection>& c) {
  if (c->finished_ || c->reading_ || stopping_) return;
  c->reading_ = true;
  c->ws_.async_read(c->buffer_, [this, c](const boost::system::error_code& ec, size_t) {
    c->reading_ = false;
    if (ec) {
      if (!isQuietCloseError(ec) && !c->finished_)
        KVNLog("[KVN] WS connection closed/error: %d - %s", ec.value(), ec.message().c_str());
      // The peer's orderly close, or our own cancel, ends the connection without an error.
      const bool orderly = ec == asio::error::operation_aborted || ec == asio::error::eof ||
                           ec == websocket::error::closed;
      connectionClosed(c, orderly ? std::string() : ec.message());
      return;
    }
    std::string message = beast::buffers_to_string(c->buffer_.data());
    c->buffer_.consume(c->buffer_.size());
    onMessage(c, std::move(message));
  });
}

void KVNBridgeServer::onMessage(const std::shared_ptr<WsConnection>& c, std::string message) {
  if (c->finished_) return;
  if (message.empty()) {  // no content: nothing to route
    receiveNext(c);
    return;
  }
  if (KVNBridgeIsPluginSocket(c)) {
    onPluginMessage(c, message);
  } else if (wsAuthenticated_.count(c.get())) {
    onPageMessage(c, std::move(message));
  } else {
    onPageHello(c, message);
  }
}

void KVNBridgeServer::onPluginMessage(const std::shared_ptr<WsConnection>& c, const std::string& message) {
  bool authorizedNow = false;
  std::string error;
  if (KVNBridgeHandlePluginMessage(c, message, authorizedNow, error)) {
    if (authorizedNow) watchPluginGrant(c);
    receiveNext(c);
  } else {
    KVNBridgeSendClose(c, error.empty() ? "E_TOKEN_SIGNATURE" : error);
  }
}

void KVNBridgeServer::onPageHello(const std::shared_ptr<WsConnection>& c, const std::string& message) {
  if (!isValidPageHello(message, token_)) {
    KVNLog("[KVN] WS first message is not a valid hello; closing");
    std::erase(wsConnections_, c);
    c->cancel();
    return;
  }
  wsAuthenticated_.insert(c.get());
  c->ws_.read_message_max(kPageMessageLimit);
  if (auto dispatch = KVNBridgeHandlers().dispatch.get()) {
    auto parsed = kvn::json::parse(message);
    if (parsed) dispatch(*parsed, c);
  }
  if (currentPage_ != c) {
    if (auto stop = KVNBridgeHandlers().stopAllPlugins.get()) stop();
    currentPage_ = c;
    gCurrentPage = c;
  }
  KVNBridgeAddPageConnection(c);
  receiveNext(c);
}

void KVNBridgeServer::onPageMessage(const std::shared_ptr<WsConnection>& c, std::string message) {
  const PageFrame f = classifyPageFrame(message);
  auto& h = KVNBridgeHandlers();
  switch (f.kind) {
    case PageFrameKind::ignored:
      break;
    case PageFrameKind::exportAudio:
    case PageFrameKind::exportVideo: {
      // Reading pauses until export ingress lets the page send on.
      ResumeCallback resume = makeResume(c);
      std::string payload = message.substr(f.payloadOffset);
      if (f.kind == PageFrameKind::exportAudio) {
        auto fn = h.exportAudio.get();
        if (payload.size() == f.c && fn) fn(c, std::move(payload), f.a, f.b, resume);
        else resume();
      } else {
        auto fn = h.exportVideo.get();
        if (fn) fn(c, std::move(payload), f.timestampMicros, "rgba", f.a, f.b, resume);
        else resume();
      }
      return;
    }
    case PageFrameKind::blobChunk: {
      std::string data = message.substr(f.payloadOffset);
      bool decodeFound = false, loaderFound = false;
      if (auto fn = h.blobToDecodePlayer.get()) decodeFound = fn(f.a, f.b, data);
      if (auto fn = h.blobToPlayerLoader.get()) loaderFound = fn(f.a, f.b, data);
      if (!decodeFound && !loaderFound) {
        if (auto fn = h.blobToPendingRequest.get()) fn(f.b, data);
      }
      break;
    }
    case PageFrameKind::blobChunkOld: {
      if (auto fn = h.blobToPendingRequest.get()) fn(f.b, message.substr(f.payloadOffset));
      break;
    }
    case PageFrameKind::json: {
      auto parsed = kvn::json::parse(message);
      if (parsed && parsed->is_object() && parsed->contains("type")) {
        if (auto dispatch = h.dispatch.get()) dispatch(*parsed, c);
      }
      break;
    }
  }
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

// The resume callback of an export frame (any thread, any number of calls): the first
// call queues the connection's next receive on the bridge queue. Once the bridge has
// stopped there is nothing left to read and it does nothing.
ResumeCallback KVNBridgeServer::makeResume(const std::shared_ptr<WsConnection>& c) {
  std::weak_ptr<WsConnection> weak = c;
  auto fired = std::make_shared<std::atomic<bool>>(false);
  return [weak, fired] {
    if (fired->exchange(true)) return;
    auto c = weak.lock();
    if (!c) return;
    c->link_->post([c] {
      if (auto server = c->link_->server.lock()) server->receiveNext(c);
    });
  };
}

void KVNBridgeServer::connectionClosed(const std::shared_ptr<WsConnection>& c, const std::string& error) {
  if (c->finished_) return;
  c->finished_ = true;
  // Failed (4) when an error ended it, cancelled (5) when this side ended it.
  const int state = error.empty() ? 5 : 4;
  KVNLog("[KVN] WS connection state changed to %d (err: %s)", state, error.empty() ? "(null)" : error.c_str());
  KVNLog("[KVN] WS connection close state detected (%d)", state);
  c->closeSocket();
  c->closeOutput(error.empty() ? std::string("connection closed") : "connection closed: " + error);
  if (currentPage_ == c) {
    currentPage_.reset();
    gCurrentPage.reset();
    if (auto stop = KVNBridgeHandlers().stopAllPlugins.get()) stop();
  }
  std::erase(wsConnections_, c);
  wsAuthenticated_.erase(c.get());
  BridgeConnectionPtr conn = c;
  KVNBridgeRemoveConnection(conn);
  kvn::mainQueue.async([conn] { handleWebSocketDisconnected(conn); });
}

}  // namespace kvn::bridge
