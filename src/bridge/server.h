#pragma once
// The loopback bridge server: a WebSocket listener on 127.0.0.1 (port chosen by the
// system) on the bridge queue "com.kvn.ws". It checks every upgrade request (Host and
// Origin), tells page connections from plugin sockets, admits a page only after a
// hello carrying the bridge token, reads one whole message at a time per connection
// and routes it: plugin messages to the realtime session code, binary frames of the
// page to export ingress and blob reading, JSON messages to the dispatcher.
//
// Handlers of other modules are reached through the slots of BridgeHandlers; unset
// slots behave as "nothing there" (export frames are dropped and reading goes on).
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
#include <vector>

#include <nlohmann/json.hpp>

#include "base/queue.h"
#include "base/slot.h"
#include "bridge/connection.h"

namespace kvn::bridge {

// Largest incoming message: page connections carry package uploads and 4K export
// frames; plugin sockets carry realtime JSON; a page that has not said hello yet may
// only send its hello.
inline constexpr size_t kPageMessageLimit = 256u << 20;
inline constexpr size_t kPluginMessageLimit = 4u << 20;
inline constexpr size_t kHelloMessageLimit = 1u << 20;
// Bound of queued, unsent output per connection.
inline constexpr size_t kPageOutputLimit = 256u << 20;
inline constexpr size_t kPluginOutputLimit = 16u << 20;

inline constexpr auto kHelloDeadline = std::chrono::milliseconds(3000);
inline constexpr auto kCapabilityHelloDeadline = std::chrono::milliseconds(1000);
inline constexpr auto kGrantWatchInterval = std::chrono::milliseconds(5000);
inline constexpr auto kListenerWait = std::chrono::milliseconds(2000);
inline constexpr auto kCloseLinger = std::chrono::milliseconds(1000);

// Binary frame tags (little-endian u32 at offset 0).
inline constexpr uint32_t kExportAudioTag = 0x4B564E41;  // "KVNA"
inline constexpr uint32_t kExportVideoTag = 0x4B564E46;  // "KVNF"
inline constexpr uint32_t kBlobChunkTag = 0x4B564E42;    // "KVNB"

// How the receive loop classifies one message of an authenticated page.
enum class PageFrameKind { ignored, exportAudio, exportVideo, blobChunk, blobChunkOld, json };
struct PageFrame {
  PageFrameKind kind = PageFrameKind::ignored;
  uint32_t a = 0, b = 0, c = 0;  // audio: sampleRate, channels, byteLength; video: width, height; blob: playerID, reqId
  double timestampMicros = 0;    // video
  size_t payloadOffset = 0;
};
PageFrame classifyPageFrame(const std::string& message);

// True for a page hello that carries exactly `token` (compared in constant time).
bool isValidPageHello(const std::string& message, const std::string& token);

// Result of the upgrade check.
enum class UpgradeDecision { reject, acceptPage, acceptPlugin };
// `host` and `origin` are the values of the last Host and Origin headers ("" when absent).
UpgradeDecision checkUpgrade(const std::string& host, const std::string& origin, uint16_t port,
                             const std::string& webHost, const std::string& siteHost);

using ResumeCallback = std::function<void()>;

// Slots through which the bridge reaches other modules. Each is connected when its
// module is built.
struct BridgeHandlers {
  // The page request dispatcher (bridge queue, inline: the next message of the
  // connection is read after it returns).
  kvn::Slot<void(const nlohmann::json& message, const BridgeConnectionPtr& connection)> dispatch;
  // Stops every plugin with its grant revoked and clears all grants.
  kvn::Slot<void()> stopAllPlugins;
  // Export ingress: set the export socket and queue the chunk; call `resume` when the
  // page may send on. Unset: the frame is dropped and reading resumes at once.
  kvn::Slot<void(const BridgeConnectionPtr&, std::string payload, uint32_t sampleRate, uint32_t channels,
                 ResumeCallback resume)>
      exportAudio;
  kvn::Slot<void(const BridgeConnectionPtr&, std::string payload, double timestampMicros, const std::string& format,
                 uint32_t width, uint32_t height, ResumeCallback resume)>
      exportVideo;
  // Blob chunks: a decode player with that playerID takes it (true when one exists).
  kvn::Slot<bool(uint32_t playerID, uint32_t reqId, const std::string& data)> blobToDecodePlayer;
  // The blob loader of the system media player stored under playerID (true when found).
  kvn::Slot<bool(uint32_t playerID, uint32_t reqId, const std::string& data)> blobToPlayerLoader;
  // The first system media player whose loader has a pending request `reqId`.
  kvn::Slot<void(uint32_t reqId, const std::string& data)> blobToPendingRequest;
  // Disconnect steps (main queue): decode players of the connection, layer bindings
  // made through it, the count of system media players and their destruction.
  kvn::Slot<void(const BridgeConnectionPtr&)> destroyDecodePlayersForConnection;
  kvn::Slot<void(const BridgeConnectionPtr&)> unbindLayerPlayersForConnection;
  kvn::Slot<size_t()> nativePlayerCount;
  kvn::Slot<void(const BridgeConnectionPtr&)> destroyNativePlayersForConnection;
};
BridgeHandlers& KVNBridgeHandlers();

class WsConnection;

class KVNBridgeServer : public std::enable_shared_from_this<KVNBridgeServer> {
 public:
  // `token` may be empty (random source failed): then no page hello succeeds.
  KVNBridgeServer(std::string token, std::string webHost, std::string siteHost);
  ~KVNBridgeServer();

  // Creates the bridge queue and starts listening on 127.0.0.1:0. `onReady` runs on the
  // bridge queue once the listener is ready, with its port. Returns false when the
  // listener could not be created (logged).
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
  kvn::SerialQueue& queue() { return *queue_; }

  struct Link;  // what a connection shares with the server

  // Bridge queue only.
  BridgeConnectionPtr currentPageConnection() const { return currentPage_; }
  // Any thread (asks the bridge queue).
  size_t connectionCount();

 private:
  friend class WsConnection;
  void acceptNext();
  void onUpgraded(const std::shared_ptr<WsConnection>& c, bool plugin);
  void receiveNext(const std::shared_ptr<WsConnection>& c);
  void onMessage(const std::shared_ptr<WsConnection>& c, std::string message);
  void onPageHello(const std::shared_ptr<WsConnection>& c, const std::string& message);
  void onPageMessage(const std::shared_ptr<WsConnection>& c, std::string message);
  void onPluginMessage(const std::shared_ptr<WsConnection>& c, const std::string& message);
  void watchPluginGrant(const std::shared_ptr<WsConnection>& c);
  // `error` is the text of what ended the connection ("" when it was cancelled).
  void connectionClosed(const std::shared_ptr<WsConnection>& c, const std::string& error);
  ResumeCallback makeResume(const std::shared_ptr<WsConnection>& c);
  bool inConnections(const BridgeConnection* c) const;

  std::string token_;
  std::string webHost_, siteHost_;
  std::shared_ptr<kvn::SerialQueue> queue_;
  std::shared_ptr<Link> link_;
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
};

// The bridge queue of the running server (nullptr before set-up), kept for the timers
// and the resume callbacks.
kvn::SerialQueue* KVNBridgeQueue();

// The connection that last completed the page hello (bridge queue only).
BridgeConnectionPtr KVNBridgeCurrentPageConnection();

}  // namespace kvn::bridge
