// The bridge server's life: construction, stop, and the process-wide view of the
// running server (its queue and its current page).

#include "bridge/server.h"

#include <mutex>

#include "bridge/listener.h"
#include "bridge/registry.h"

namespace kvn::bridge {

namespace {
// The running server: set by start(), cleared by stop(). The free accessors below read
// its state through it, so the queue and the current page are kept once, in the server.
struct Running {
  std::mutex lock;
  std::weak_ptr<KVNBridgeServer> server;
  const KVNBridgeServer* raw = nullptr;  // which server it is, also while it is destroyed
};
Running& running() {
  static Running* r = new Running();  // lives until the process ends
  return *r;
}
std::shared_ptr<KVNBridgeServer> runningServer() {
  auto& r = running();
  std::lock_guard<std::mutex> lk(r.lock);
  return r.server.lock();
}
}  // namespace

kvn::SerialQueue* KVNBridgeQueue() {
  auto server = runningServer();
  return server ? &server->queue() : nullptr;
}

BridgeConnectionPtr KVNBridgeCurrentPageConnection() {
  auto server = runningServer();
  return server ? server->currentPageConnection() : nullptr;
}

KVNBridgeServer::KVNBridgeServer(std::string token, std::string webHost, std::string siteHost,
                                 BridgeServerPorts ports)
    : token_(std::move(token)),
      webHost_(std::move(webHost)),
      siteHost_(std::move(siteHost)),
      ports_(std::move(ports)) {}

KVNBridgeServer::~KVNBridgeServer() { stop(); }

void KVNBridgeServer::setRunning() {
  auto& r = running();
  std::lock_guard<std::mutex> lk(r.lock);
  r.server = weak_from_this();
  r.raw = this;
}

void KVNBridgeServer::stop() {
  if (!queue_) return;
  queue_->sync([this] {
    stopping_ = true;
    closeListener();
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
    admission_.clear();
    currentPage_.reset();
    auto& r = running();
    std::lock_guard<std::mutex> lk(r.lock);
    if (r.raw == this) {
      r.server.reset();
      r.raw = nullptr;
    }
  });
  const bool onBridgeQueue = queue_->isCurrent();
  queue_->stop();
  // The operations of the sockets closed above have ended, but their completions are
  // still queued, each holding its connection, which holds the queue. Running them here
  // (the queue's thread has ended; every post is refused now) lets the connections, and
  // with the last of them the queue, go.
  if (!onBridgeQueue) {
    auto& io = queue_->context();
    io.restart();
    io.poll();
  }
}

size_t KVNBridgeServer::connectionCount() {
  size_t n = 0;
  if (queue_) queue_->sync([&] { n = wsConnections_.size(); });
  return n;
}

size_t KVNBridgeServer::unauthenticatedCount() {
  size_t n = 0;
  if (queue_) queue_->sync([&] { n = admission_.count(); });
  return n;
}

bool KVNBridgeServer::inConnections(const BridgeConnection* c) const {
  for (auto& x : wsConnections_)
    if (x.get() == c) return true;
  return false;
}

}  // namespace kvn::bridge
