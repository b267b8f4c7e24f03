#pragma once
// The loopback bridge server: a WebSocket listener on 127.0.0.1 (port chosen by the
// system) on the bridge queue "com.kvn.ws". It checks every upgrade request (Host and
// Origin), tells page connections from plugin sockets, admits a page only after a
// hello carrying the bridge token, reads one whole message at a time per connection
// and routes it: plugin messages to the realtime session code (through the registry),
// JSON messages of a page to the dispatcher, its export frames to the export ingress
// (which decides when the connection is read again), its blob chunks to the players.
//
// Its pieces: page_frame.h (the binary header table), upgrade_policy.h (who may
// connect), ws_connection.h (one connection and its output), listener.cpp (accept and
// upgrade), routing.cpp (what happens with each message and at each end).
//
// What the server calls in other modules it is handed once, at construction, as
// BridgeServerPorts by the wiring; an empty port behaves as "nothing there".
//
// Output of a connection is queued without blocking. The queue is bounded
// (kPageOutputLimit / kPluginOutputLimit bytes, each message counted with a small
// overhead); a peer that stops reading until the bound is passed is disconnected.
// A text that will never leave (closed connection, output bound, failed write) is
// logged "[KVN] WS IPC send error: <error>".
//
// Ownership: the server must be owned by a std::shared_ptr. Connections reach it only
// through a weak link and share the bridge queue with it (the queue's io_context owns
// their sockets), so a connection held by a late job outlives the server safely; once
// stop() has run, whatever is sent on it is dropped and logged.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/queue.h"
#include "base/unique_fd.h"
#include "bridge/admission.h"
#include "bridge/connection.h"
#include "bridge/message_buffer.h"
#include "bridge/page_frame.h"
#include "bridge/upgrade_policy.h"

namespace kvn::bridge {

// Largest incoming message: page connections carry package uploads and 4K export
// frames; plugin sockets carry realtime JSON. Until its hello passes, a connection (page
// or plugin socket) may only send a message the size of a hello: the largest is a
// plugin's, whose capability token has at most 4096 characters; a page's is under 100
// bytes. A larger message announced before the hello ends the connection at once.
inline constexpr size_t kPageMessageLimit = 256u << 20;
inline constexpr size_t kPluginMessageLimit = 4u << 20;
inline constexpr size_t kHelloMessageLimit = 8u << 10;
// Connections that have not said a valid hello yet, in all and per peer (admission.h);
// one beyond either bound is closed as soon as it is accepted. A real page or plugin is
// without its hello only for the round trip of that hello (milliseconds), so even every
// window of a page and every plugin reconnecting at once stays far below the per-peer
// bound, while the total bounds what strangers can make the host hold: each such
// connection holds at most a hello's worth of buffers (some tens of KiB).
inline constexpr size_t kUnauthenticatedLimit = 64;
inline constexpr size_t kUnauthenticatedPerPeerLimit = 16;
// Bound of queued, unsent output per connection.
inline constexpr size_t kPageOutputLimit = 256u << 20;
inline constexpr size_t kPluginOutputLimit = 16u << 20;

inline constexpr auto kHelloDeadline = std::chrono::milliseconds(3000);
inline constexpr auto kCapabilityHelloDeadline = std::chrono::milliseconds(1000);
inline constexpr auto kGrantWatchInterval = std::chrono::milliseconds(5000);
inline constexpr auto kListenerWait = std::chrono::milliseconds(2000);
inline constexpr auto kCloseLinger = std::chrono::milliseconds(1000);

// A plain HTTP request read on the bridge's port (its header only).
struct BridgeHttpRequest {
  std::string method;
  std::string target;  // as sent, e.g. "/path?query"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
};

// What the server calls in other modules, handed to it by the wiring at construction
// and never changed afterwards (so any thread may read it). An empty function is
// "nothing there": the message or the step is skipped.
struct BridgeServerPorts {
  // The page request dispatcher (bridge queue, inline: the next message of the
  // connection is read after it returns). It also receives the page hello.
  std::function<void(const nlohmann::json& message, const BridgeConnectionPtr& connection)> dispatch;
  // Stops every plugin with its grant revoked and clears all grants (bridge queue,
  // when the current page changes or goes).
  std::function<void()> stopAllPlugins;
  // Plain HTTP routes on the bridge's port: a request that is no upgrade, passed the
  // Host and Origin check and whose target begins with one of `httpRoutePrefixes` is
  // handed over with its socket (bridge queue; the callee owns the socket from then
  // on and must not block). Every other plain request keeps its 400.
  std::vector<std::string> httpRoutePrefixes;
  std::function<void(kvn::UniqueFd socket, BridgeHttpRequest request)> serveHttpRoute;
  // The export ingress: every ExportVideoFrame and ExportAudioFrame of an authenticated
  // page (bridge queue), the whole message, handed over with the memory it was read
  // into (the callee may keep it as long as it likes; a handler that takes a
  // std::string_view sees the bytes for the call only). Reading of that connection
  // pauses until `resume` is called: exactly once, at once or later, from any thread (a
  // later call is ignored, and so is one after the connection closed). A peer that goes
  // away meanwhile is noticed when reading resumes (nothing is read while paused).
  // Empty: the frame is dropped and reading goes on.
  std::function<void(MessageBytes message, const BridgeConnectionPtr& connection, std::function<void()> resume)>
      exportFrame;
  // A connection ended (bridge queue), after it left every collection of the bridge.
  std::function<void(const BridgeConnectionPtr& connection)> connectionClosed;
  // The players: a BlobChunkFrame of a page (bridge queue; `data` lives for the call
  // only), and a page connection that has ended (main queue, once its clean-up runs).
  std::function<void(uint32_t playerID, uint32_t reqId, std::string_view data)> blobChunk;
  std::function<void(const BridgeConnectionPtr& connection)> connectionEnded;
  // After `connectionEnded` (main queue): how many system media players live, and the
  // end of those of the connection (called only when there are some).
  std::function<size_t()> nativePlayerCount;
  std::function<void(const BridgeConnectionPtr& connection)> destroyNativePlayersOf;
};

class WsConnection;

class KVNBridgeServer : public std::enable_shared_from_this<KVNBridgeServer> {
 public:
  // `token` may be empty (random source failed): then no page hello succeeds.
  KVNBridgeServer(std::string token, std::string webHost, std::string siteHost, BridgeServerPorts ports);
  ~KVNBridgeServer();

  // Creates the bridge queue and starts listening on 127.0.0.1:0. `onReady` runs on the
  // bridge queue once the listener is ready, with its port. Returns false when the
  // listener could not be created (logged) or the server was started before; callers
  // that wait for `onReady` with a deadline may ignore it.
  bool start(std::function<void(uint16_t port)> onReady);
  // Closes the listener, every connection and its output queue, then stops the bridge
  // queue. Call it before the last reference to the server goes.
  void stop();

  // Bounds of queued output per connection (defaults kPageOutputLimit / kPluginOutputLimit).
  // Call before start().
  void setOutputLimits(size_t page, size_t plugin) {
    pageOutputLimit_ = page;
    pluginOutputLimit_ = plugin;
  }

  uint16_t port() const { return port_.load(); }
  const std::string& token() const { return token_; }
  // The bridge queue (after start()).
  kvn::SerialQueue& queue() { return *queue_; }

  struct Link;  // what a connection shares with the server (ws_connection.h)

  // Bridge queue only.
  BridgeConnectionPtr currentPageConnection() const { return currentPage_; }
  // Any thread (asks the bridge queue).
  size_t connectionCount();
  // Connections that have not said a valid hello yet (any thread, asks the bridge queue).
  size_t unauthenticatedCount();

 private:
  friend class WsConnection;

  // Routing (routing.cpp), bridge queue.
  void receiveNext(const std::shared_ptr<WsConnection>& c);
  // Hands the message just read to the export ingress when it is an export frame of a
  // page; false when it is not one (or there is no ingress).
  bool routeExportFrame(const std::shared_ptr<WsConnection>& c);
  void onMessage(const std::shared_ptr<WsConnection>& c, std::string_view message);
  void onPageHello(const std::shared_ptr<WsConnection>& c, std::string_view message);
  void onPageMessage(const std::shared_ptr<WsConnection>& c, std::string_view message);
  void onPluginMessage(const std::shared_ptr<WsConnection>& c, std::string_view message);
  // Stops reading `c` until the returned callback runs (the export's back-pressure).
  std::function<void()> pauseReading(const std::shared_ptr<WsConnection>& c);
  void resumeReading(const std::shared_ptr<WsConnection>& c, uint64_t pause);
  void watchPluginGrant(const std::shared_ptr<WsConnection>& c);
  void setCurrentPage(const std::shared_ptr<WsConnection>& c);
  // The connection's hello passed (page hello or capability hello): it leaves the count
  // of connections without a hello and reads with its kind's own limits.
  void helloPassed(const std::shared_ptr<WsConnection>& c);
  // The connection leaves the count of connections without a hello (hello or end).
  void leaveAdmission(WsConnection& c);
  // `error` is the text of what ended the connection ("" when it was cancelled).
  void connectionClosed(const std::shared_ptr<WsConnection>& c, const std::string& error);
  [[nodiscard]] bool inConnections(const BridgeConnection* c) const;

  // Lifecycle (server.cpp, listener.cpp).
  void setRunning();
  void closeListener();

  const std::string token_;
  const std::string webHost_, siteHost_;
  const BridgeServerPorts ports_;
  std::shared_ptr<kvn::SerialQueue> queue_;
  std::shared_ptr<Link> link_;
  // The acceptor and the upgrade of new connections (listener.cpp), bridge queue.
  struct Listener;
  std::unique_ptr<Listener> listener_;
  std::atomic<uint16_t> port_{0};
  std::function<void(uint16_t)> onReady_;
  size_t pageOutputLimit_ = kPageOutputLimit;
  size_t pluginOutputLimit_ = kPluginOutputLimit;
  // Bridge queue only.
  std::vector<std::shared_ptr<WsConnection>> wsConnections_;
  std::set<const BridgeConnection*> wsAuthenticated_;
  BridgeConnectionPtr currentPage_;
  bool stopping_ = false;
  HelloAdmission admission_{kUnauthenticatedLimit, kUnauthenticatedPerPeerLimit};
};

// The bridge queue of the running server (nullptr before start() and after stop()).
kvn::SerialQueue* KVNBridgeQueue();

// The connection that last completed the page hello on the running server (bridge
// queue only; null when there is none).
BridgeConnectionPtr KVNBridgeCurrentPageConnection();

}  // namespace kvn::bridge
