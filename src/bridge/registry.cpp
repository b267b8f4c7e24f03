/*
 * Holds three process-wide connection collections behind one mutex: page connections, plugin
 * sockets and authorized plugin sockets. The collections live in a heap object that is never
 * freed. The realtime port sits in a separately locked shared pointer. Each call copies the
 * current port under that pointer's lock and then calls into it with no lock held. Collection
 * changes are done first, in short locked blocks. A plugin socket enters the authorized set when
 * its hello succeeds and leaves it when revalidation fails or the connection is removed.
 */
#include "bridge/registry.h"

#include <algorithm>
#include <memory>

#include "base/crypto.h"
#include "base/log.h"

namespace {
// Starts at 1, so the first connection is named ws-1 and the next ws-2. fetch_add keeps ids unique
// across threads.
std::atomic<uint64_t> gNextConnectionSerial{1};

struct Collections {
  std::mutex lock;
  std::vector<BridgeConnectionPtr> pages;
  std::set<BridgeConnectionPtr> plugins;
  std::set<BridgeConnectionPtr> authorized;
};
Collections& collections() {
  // Never deleted, so no static destructor runs for it at process exit.
  static Collections* c = new Collections();  // lives until the process ends
  return *c;
}
}  // namespace

BridgeConnection::BridgeConnection()
    : id_(KVNFormat("ws-%llu", static_cast<unsigned long long>(gNextConnectionSerial.fetch_add(1)))) {}

std::string KVNBridgeConnectionId(const BridgeConnectionPtr& connection) {
  return connection ? connection->connectionId() : std::string();
}

std::mutex& bridgeLock() { return collections().lock; }
std::vector<BridgeConnectionPtr>& pageConnections() { return collections().pages; }
std::set<BridgeConnectionPtr>& pluginSockets() { return collections().plugins; }
std::set<BridgeConnectionPtr>& authorizedPluginSockets() { return collections().authorized; }

std::vector<BridgeConnectionPtr> KVNBridgePageConnectionsSnapshot() {
  std::lock_guard<std::mutex> lk(bridgeLock());
  // Returns a copy made under the lock; the caller walks it after the lock is released.
  return pageConnections();
}

std::vector<BridgeConnectionPtr> KVNBridgePluginSocketsSnapshot() {
  std::lock_guard<std::mutex> lk(bridgeLock());
  return {pluginSockets().begin(), pluginSockets().end()};
}

namespace {
struct RealtimePortHolder {
  std::mutex lock;  // guards the pointer only; the port itself is never changed
  // Starts as a port whose functions are all empty, so callers never meet a null pointer and test
  // each function instead.
  std::shared_ptr<const BridgeRealtimePort> port = std::make_shared<const BridgeRealtimePort>();
};
RealtimePortHolder& realtimePortHolder() {
  static RealtimePortHolder* h = new RealtimePortHolder();  // lives until the process ends
  return *h;
}
// The current port, called outside every lock.
std::shared_ptr<const BridgeRealtimePort> realtimePort() {
  auto& h = realtimePortHolder();
  std::lock_guard<std::mutex> lk(h.lock);
  return h.port;
}
// What a plugin socket gets when no session code is there to judge it.
BridgeSessionReply refusedWithoutSessionCode() { return {true, "E_TOKEN_SIGNATURE", {}, {}}; }
}  // namespace

void KVNBridgeSetRealtimePort(BridgeRealtimePort port) {
  auto next = std::make_shared<const BridgeRealtimePort>(std::move(port));
  auto& h = realtimePortHolder();
  std::lock_guard<std::mutex> lk(h.lock);
  // After the swap, `next` holds the old port. Because `next` was declared before the lock_guard,
  // it is destroyed after the lock is released.
  h.port.swap(next);  // the old port is released after the lock
}

void KVNBridgeAddPageConnection(const BridgeConnectionPtr& connection) {
  if (!connection) return;
  {
    std::lock_guard<std::mutex> lk(bridgeLock());
    auto& pages = pageConnections();
    // Adding the same connection twice keeps one entry. replayDeclares still runs on every call,
    // outside bridgeLock.
    if (std::find(pages.begin(), pages.end(), connection) == pages.end()) pages.push_back(connection);
  }
  if (auto rt = realtimePort(); rt->replayDeclares) rt->replayDeclares();
}

void KVNBridgeRemoveConnection(const BridgeConnectionPtr& connection) {
  if (!connection) return;
  {
    std::lock_guard<std::mutex> lk(bridgeLock());
    auto& pages = pageConnections();
    // Erase-remove drops every copy. A connection in none of the collections passes through
    // harmlessly, and endSession is still called for it.
    pages.erase(std::remove(pages.begin(), pages.end(), connection), pages.end());
    pluginSockets().erase(connection);
    authorizedPluginSockets().erase(connection);
  }
  if (auto rt = realtimePort(); rt->endSession) rt->endSession(connection->connectionId());
}

void KVNBridgeAddPluginSocket(const BridgeConnectionPtr& connection) {
  if (!connection) return;
  std::lock_guard<std::mutex> lk(bridgeLock());
  pluginSockets().insert(connection);
}

bool KVNBridgeIsPluginSocket(const BridgeConnectionPtr& connection) {
  if (!connection) return false;
  std::lock_guard<std::mutex> lk(bridgeLock());
  return pluginSockets().count(connection) != 0;
}

bool KVNBridgeIsPluginAuthorized(const BridgeConnectionPtr& connection) {
  if (!connection) return false;
  std::lock_guard<std::mutex> lk(bridgeLock());
  return authorizedPluginSockets().count(connection) != 0;
}

bool KVNBridgeHandlePluginMessage(const BridgeConnectionPtr& connection, std::string_view message,
                                  bool& authorizedNow, std::string& error) {
  authorizedNow = false;
  if (!connection) {
    error = "E_TOKEN_SIGNATURE";
    return false;
  }
  // Copied because the port's functions take const std::string&.
  std::string text(message);
  const std::string id = connection->connectionId();
  const auto rt = realtimePort();
  BridgeSessionReply reply;
  if (KVNBridgeIsPluginAuthorized(connection)) {
    reply = rt->handleSessionMessage ? rt->handleSessionMessage(id, text) : refusedWithoutSessionCode();
  } else {
    reply = rt->handleHello ? rt->handleHello(id, text) : refusedWithoutSessionCode();
    // Only a successful hello moves the connection into the authorized set. The hello's reply text
    // is then sent like any other reply.
    if (!reply.failed) {
      std::lock_guard<std::mutex> lk(bridgeLock());
      authorizedPluginSockets().insert(connection);
      authorizedNow = true;
    }
  }
  if (reply.failed) {
    error = reply.error;
    return false;
  }
  // Empty reply text is not sent.
  if (!reply.reply.empty()) KVNBridgeSendText(connection, reply.reply);
  return true;
}

bool KVNBridgeCheckPluginGrant(const BridgeConnectionPtr& connection, std::string& reason) {
  if (!connection) return false;
  const auto rt = realtimePort();
  // With no revalidate function, the grant counts as still valid.
  if (!rt->revalidateSession) return false;
  BridgeSessionReply reply = rt->revalidateSession(connection->connectionId());
  // False means the session is still valid. Only a failed revalidation sets `reason`, removes the
  // socket from the authorized set and returns true.
  if (!reply.failed) return false;
  reason = reply.error;
  std::lock_guard<std::mutex> lk(bridgeLock());
  authorizedPluginSockets().erase(connection);
  return true;
}

void KVNBridgeSendText(const BridgeConnectionPtr& connection, const std::string& text) {
  if (!connection || text.empty()) return;
  connection->sendText(text);
}

void KVNBridgeSendClose(const BridgeConnectionPtr& connection, const std::string& reason) {
  if (!connection) return;
  connection->sendClose(kKVNBridgeCloseCode, reason);
}

std::string KVNBridgeSessionHandle() {
  // A function-local static: made on the first call only, with thread-safe initialisation, then
  // returned as a copy each time.
  static const std::string handle = kvn::randomHex(16);
  return handle;
}

void KVNBridgeSetInstallIdentity(const std::string& installationId, const std::string& sessionHandle) {
  // An empty id or an empty handle is ignored, so the port never receives either.
  if (installationId.empty() || sessionHandle.empty()) return;
  if (auto rt = realtimePort(); rt->setInstallIdentity) rt->setInstallIdentity(installationId, sessionHandle);
}

void KVNBridgeSetRpcPort(int port) {
  if (auto rt = realtimePort(); rt->setRpcPort) rt->setRpcPort(port);
}

void KVNBridgeResetRegistryForTesting() {
  // Leaves the realtime port untouched; tests clear it themselves with
  // KVNBridgeSetRealtimePort({}).
  std::lock_guard<std::mutex> lk(bridgeLock());
  pageConnections().clear();
  pluginSockets().clear();
  authorizedPluginSockets().clear();
}
