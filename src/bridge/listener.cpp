// The bridge server's listener: accepts loopback connections, reads and checks each
// upgrade request before the WebSocket handshake, answers a refused one with a plain
// HTTP status, and starts reading an upgraded connection. Bridge queue only.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "base/log.h"
#include "bridge/listener.h"
#include "bridge/peer_identity.h"
#include "bridge/registry.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace kvn::bridge {

namespace {
void setCloseOnExec(int fd) {
  if (fd < 0) return;
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The largest upgrade request header the listener reads.
constexpr uint32_t kUpgradeHeaderLimit = 16 * 1024;
// Pause before accepting again after a failed accept (out of descriptors and the like).
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);
// Refused connections are logged at most this often, with how many there were.
constexpr auto kRefusalLogInterval = std::chrono::seconds(1);

// Who is at the other end: the owning user when the kernel tells it, else the address.
struct Peer {
  std::string key;
  bool ownUser = false;
};
Peer peerOf(const tcp::socket& socket) {
  boost::system::error_code ec1, ec2;
  const auto remote = socket.remote_endpoint(ec1);
  const auto local = socket.local_endpoint(ec2);
  if (ec1 || ec2) return {"?", false};
  if (auto uid = loopbackPeerUid(local, remote)) return {"uid " + std::to_string(*uid), *uid == ::geteuid()};
  return {remote.address().to_string(), false};
}
}  // namespace

boost::system::error_code KVNBridgeServer::Listener::open() {
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec) setCloseOnExec(acceptor.native_handle());
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

void KVNBridgeServer::Listener::acceptNext() {
  if (server.stopping_) return;
  acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void KVNBridgeServer::Listener::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
  if (server.stopping_) return;
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    KVNLog("[KVN] WS accept error %s", ec.message().c_str());
    // Try again a little later instead of spinning.
    server.queue_->after(kAcceptRetryDelay, [this] { acceptNext(); });
    return;
  }
  setCloseOnExec(socket.native_handle());
  boost::system::error_code ignored;
  Peer peer = peerOf(socket);
  if (!server.admission_.tryAdd(peer.key, peer.ownUser)) {
    // Closed before anything is read: a refused connection costs nothing beyond this.
    socket.close(ignored);
    noteRefusal(peer.key);
    acceptNext();
    return;
  }
  socket.set_option(tcp::no_delay(true), ignored);
  auto c = std::make_shared<WsConnection>(std::move(socket), server.link_);
  c->peer_ = std::move(peer.key);
  c->ownUser_ = peer.ownUser;
  c->awaitingHello_ = true;
  server.wsConnections_.push_back(c);
  c->ws_.read_message_max(kHelloMessageLimit);
  c->setOutputLimit(server.pageOutputLimit_);
  std::weak_ptr<WsConnection> weak = c;
  server.queue_->after(kHelloDeadline, [this, weak] { closeIfNoHello(weak); });
  readUpgradeRequest(c);
  acceptNext();
}

void KVNBridgeServer::Listener::noteRefusal(const std::string& peer) {
  ++refusedSinceLog;
  const auto now = std::chrono::steady_clock::now();
  if (now - lastRefusalLog < kRefusalLogInterval) return;
  KVNLog("[KVN] WS refused %zu connection(s): too many connections without a hello (peer %s)", refusedSinceLog,
         peer.c_str());
  lastRefusalLog = now;
  refusedSinceLog = 0;
}

void KVNBridgeServer::Listener::closeIfNoHello(const std::weak_ptr<WsConnection>& weak) {
  auto c = weak.lock();
  if (!c || c->finished_) return;
  if (server.wsAuthenticated_.count(c.get()) || KVNBridgeIsPluginAuthorized(c) || !server.inConnections(c.get()))
    return;
  KVNLog("[KVN] WS client sent no hello in time; closing");
  c->cancel();
}

// The upgrade request is read and checked before the WebSocket handshake.
void KVNBridgeServer::Listener::readUpgradeRequest(const std::shared_ptr<WsConnection>& c) {
  c->parser_.emplace();
  c->parser_->header_limit(kUpgradeHeaderLimit);
  http::async_read(c->ws_.next_layer(), c->buffer_, *c->parser_,
                   [this, c](const boost::system::error_code& ec, size_t) { onUpgradeRequest(c, ec); });
}

void KVNBridgeServer::Listener::onUpgradeRequest(const std::shared_ptr<WsConnection>& c,
                                                 const boost::system::error_code& ec) {
  if (ec) {
    server.connectionClosed(c, ec.message());
    return;
  }
  auto req = c->parser_->release();
  c->parser_.reset();
  c->buffer_.consume(c->buffer_.size());
  c->buffer_.shrink_to_fit();  // what the request header needed is not kept
  std::string host, origin;
  for (const auto& field : req) {
    if (beast::iequals(field.name_string(), "Host")) host = std::string(field.value());
    else if (beast::iequals(field.name_string(), "Origin")) origin = std::string(field.value());
  }
  const UpgradeDecision d = checkUpgrade(host, origin, server.port_.load(), server.webHost_, server.siteHost_);
  if (d != UpgradeDecision::reject && !websocket::is_upgrade(req) && handOverHttp(c, req)) return;
  if (d == UpgradeDecision::reject || !websocket::is_upgrade(req)) {
    if (d == UpgradeDecision::reject)
      KVNSysLog("[KVN] WS upgrade rejected origin=%s host=%s", KVNLogEscape(origin).c_str(),
                KVNLogEscape(host).c_str());
    refuseUpgrade(c, d, req.version());
    return;
  }
  // Beast refuses a handshake without Host; a missing Host is allowed here.
  if (host.empty()) req.set(http::field::host, "127.0.0.1:" + std::to_string(server.port_.load()));
  const bool plugin = d == UpgradeDecision::acceptPlugin;
  c->ws_.set_option(websocket::stream_base::decorator([plugin](websocket::response_type& res) {
    if (plugin) res.set("X-Kvn-Socket", "plugin");
  }));
  c->ws_.async_accept(req, [this, c, plugin](const boost::system::error_code& ec) { onHandshake(c, plugin, ec); });
}

// A plain request for one of the HTTP routes leaves the bridge with its socket.
bool KVNBridgeServer::Listener::handOverHttp(const std::shared_ptr<WsConnection>& c,
                                            const http::request<http::empty_body>& req) {
  const auto& ports = server.ports_;
  const std::string_view target(req.target().data(), req.target().size());
  if (!ports.serveHttpRoute ||
      std::none_of(ports.httpRoutePrefixes.begin(), ports.httpRoutePrefixes.end(),
                   [&](const std::string& prefix) { return target.starts_with(prefix); }))
    return false;
  kvn::UniqueFd fd(::fcntl(c->ws_.next_layer().native_handle(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return false;
  BridgeHttpRequest request{std::string(req.method_string()), std::string(target), {}};
  for (const auto& field : req) request.headers.emplace_back(field.name_string(), field.value());
  c->finished_ = true;
  server.leaveAdmission(*c);
  // Closes only this descriptor: a shutdown would end the connection handed over.
  boost::system::error_code ignored;
  c->ws_.next_layer().close(ignored);
  std::erase(server.wsConnections_, c);
  ports.serveHttpRoute(std::move(fd), std::move(request));
  return true;
}

// 403 for a refused origin or host, 400 for a request that is no upgrade.
void KVNBridgeServer::Listener::refuseUpgrade(const std::shared_ptr<WsConnection>& c, UpgradeDecision decision,
                                              unsigned httpVersion) {
  auto res = std::make_shared<http::response<http::string_body>>(
      decision == UpgradeDecision::reject ? http::status::forbidden : http::status::bad_request, httpVersion);
  res->set(http::field::connection, "close");
  res->keep_alive(false);
  res->prepare_payload();
  c->refusal_ = res;
  http::async_write(c->ws_.next_layer(), *res, [this, c](const boost::system::error_code&, size_t) {
    c->closeSocket();
    server.connectionClosed(c, "upgrade refused");
  });
}

void KVNBridgeServer::Listener::onHandshake(const std::shared_ptr<WsConnection>& c, bool plugin,
                                            const boost::system::error_code& ec) {
  if (ec) {
    server.connectionClosed(c, ec.message());
    return;
  }
  onUpgraded(c, plugin);
}

void KVNBridgeServer::Listener::onUpgraded(const std::shared_ptr<WsConnection>& c, bool plugin) {
  if (c->finished_) return;
  KVNLog("[KVN] WS connection state changed to %d (err: %s)", static_cast<int>(ConnectionState::ready), "(null)");
  c->upgraded_ = true;
  // Until the hello passes, the connection keeps the hello's message limit and reads
  // without a read-ahead buffer of its own (helloPassed).
  if (plugin) {
    c->setOutputLimit(server.pluginOutputLimit_);
    KVNBridgeAddPluginSocket(c);
    std::weak_ptr<WsConnection> weak = c;
    server.queue_->after(kCapabilityHelloDeadline, [this, weak] { closeIfNoCapabilityHello(weak); });
  }
  c->startWrites();
  server.receiveNext(c);
}

void KVNBridgeServer::Listener::closeIfNoCapabilityHello(const std::weak_ptr<WsConnection>& weak) {
  auto c = weak.lock();
  if (!c || c->finished_) return;
  if (!KVNBridgeIsPluginSocket(c) || KVNBridgeIsPluginAuthorized(c) || !server.inConnections(c.get())) return;
  KVNLog("[KVN] plugin sent no capability hello in time; closing");
  c->cancel();
}

// ---------------------------------------------------------------------------
bool KVNBridgeServer::start(std::function<void(uint16_t)> onReady) {
  if (queue_) return false;
  if (weak_from_this().expired()) {
    KVNLog("[KVN] WS listener state %d error %s", kListenerFailedState, "bridge server is not shared-owned");
    return false;
  }
  onReady_ = std::move(onReady);
  queue_ = std::make_shared<kvn::SerialQueue>("com.kvn.ws");
  link_ = std::make_shared<Link>();
  link_->queue = queue_;
  link_->server = weak_from_this();
  bool ok = false;
  queue_->sync([&] {
    listener_ = std::make_unique<Listener>(*this, queue_->context());
    if (const auto ec = listener_->open()) {
      KVNLog("[KVN] WS listener state %d error %s", kListenerFailedState, ec.message().c_str());
      return;
    }
    ok = true;
  });
  if (!ok) return false;
  setRunning();
  // The ready state comes from the bridge queue, like any listener state change.
  queue_->async([this] {
    boost::system::error_code ec;
    auto ep = listener_->acceptor.local_endpoint(ec);
    if (ec) {
      KVNLog("[KVN] WS listener state %d error %s", kListenerFailedState, ec.message().c_str());
      return;
    }
    port_ = ep.port();
    if (onReady_) onReady_(ep.port());
    listener_->acceptNext();
  });
  return true;
}

void KVNBridgeServer::closeListener() {
  if (!listener_) return;
  boost::system::error_code ec;
  listener_->acceptor.close(ec);
}

}  // namespace kvn::bridge
