#pragma once
// The page request dispatcher: turns every JSON message of an authenticated page
// connection (a BridgeMessage {"id","type","payload"}) into exactly one BridgeReply
// {"id","data"} / {"id","error"} on the same connection ("audioEnd" gets none).
//
// Order: the native module instance, then the type table (BridgeDispatcher): one row
// per type, each with the queue its handler runs on.
//
// Runs on the bridge queue; replies may be sent from any queue.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "bridge/connection.h"
#include "platform/services.h"

// The page's JSON text frame {"id", "type", "payload"}.
struct BridgeMessage {
  std::optional<nlohmann::json> id;  // any JSON value, returned unchanged
  nlohmann::json type;               // a string for every valid message
  nlohmann::json payload;            // an object; absent or not an object reads as {}
};
// Reads a message object; nullopt for a value that is not an object.
[[nodiscard]] std::optional<BridgeMessage> KVNParseBridgeMessage(const nlohmann::json& message);

// The answer on the same connection: {"id"?, "data"} or {"id"?, "error"}.
struct BridgeReply {
  std::optional<nlohmann::json> id;
  std::optional<nlohmann::json> data;  // {} when the handler gave none
  std::optional<std::string> error;    // wins over data
};
// The error text of a request whose answer cannot be written as JSON.
inline constexpr const char* kReplyNotSerialisable = "reply could not be serialised";
// The reply as compact JSON text. Texts that are not UTF-8 are written with U+FFFD in
// their place; an answer that still cannot be written becomes the error reply
// kReplyNotSerialisable (nullopt only when not even that can be made).
[[nodiscard]] std::optional<std::string> KVNBridgeReplyText(const BridgeReply& reply);

// Builds and sends the BridgeReply; the error wins when both are given. Any thread;
// only the first call of the callbacks of one message sends anything.
using BridgeReplyCallback =
    std::function<void(const std::optional<nlohmann::json>& result, const std::optional<std::string>& error)>;
// Resolves with a result (null = {}).
using BridgeResolveCallback = std::function<void(const nlohmann::json& result)>;
// Rejects: only the message reaches the page ("Unknown error" when empty); the code and
// the error object never do.
using BridgeRejectCallback =
    std::function<void(const std::string& code, const std::string& message, const kvn::Error* error)>;

// One request as handed to a handler.
struct BridgeRequest {
  std::string type;
  nlohmann::json payload;  // always an object
  BridgeConnectionPtr connection;
  BridgeReplyCallback reply;
  BridgeResolveCallback resolve;
  BridgeRejectCallback reject;
};
using BridgeRequestHandler = std::function<void(const BridgeRequest&)>;

// Where a row's handler runs: inline on the bridge queue, or posted to the main queue
// or a global queue of user-initiated or utility quality of service.
enum class BridgeRowQueue { bridge, main, userInitiated, utility };

// One row of the type table.
struct BridgeRow {
  std::string type;
  BridgeRowQueue queue = BridgeRowQueue::bridge;
  BridgeRequestHandler handler;
};

// What the dispatcher calls outside the bridge, handed in once by the wiring at start-up.
// Empty entries behave as a process without that module.
struct BridgeDispatcherPort {
  // The native module instance every request needs: makes it when missing; false when
  // it cannot be made. Empty: the instance is taken as present.
  std::function<bool()> ensureSharedMediaBridge;
  // The installation id for the hello (read once, at the first hello). Empty or "":
  // the hello carries no identity.
  std::function<std::string()> installationId;
  // Menus in the page's language ("setUILanguage"). Main thread.
  std::function<void(const std::string& language)> applyMenuLanguage;
  // Plugin host entry points: the error text, "" on success. Each one given serves its
  // row ("applyRpcRevocations", "armPluginRpc", "unstagePluginPackage",
  // "stagePluginPackage", "startRealtimePlugin", "stopRealtimePlugin").
  std::function<std::string(const nlohmann::json& payload)> pluginApplyRevocations;
  std::function<std::string(const nlohmann::json& payload)> pluginArmRpc;
  std::function<std::string(const std::string& pluginId)> pluginUnstagePackage;
  std::function<std::string(const nlohmann::json& payload)> pluginStagePackage;
  std::function<std::string(const nlohmann::json& payload)> pluginStartRealtime;
  std::function<void(const std::string& pluginId)> pluginStopRealtime;
  // "decodeTelemetryPlugin": the result, or an error text.
  std::function<nlohmann::json(const nlohmann::json& payload, std::string& error)> pluginDecodeNative;
  // Windows, panels, workspace and the layer host.
  kvn::platform::Services platform;
};

// handleWebSocketIPCMessage's table: one row per request type, registered once. The
// rows served by the bridge itself ("hello", "shell.openExternal", "setAppVersion",
// "pullQarnFiles", "promptOpenDirectory", the window commands, "setUILanguage") and
// the plugin rows of the port are registered at construction; other modules add theirs
// with addRow. A known type without a row answers "<type> is not available" ("audioEnd"
// none); any other type "Unknown bridge message type: <type>".
class BridgeDispatcher {
 public:
  explicit BridgeDispatcher(BridgeDispatcherPort port);
  BridgeDispatcher(const BridgeDispatcher&) = delete;
  BridgeDispatcher& operator=(const BridgeDispatcher&) = delete;

  // Adds a row. False (and nothing changes) for an empty type, a missing handler or a
  // type that already has a row. Any thread.
  [[nodiscard]] bool addRow(BridgeRow row);
  // The decode-player route: asked first for every request whose payload has a
  // "playerID" (except "createNativePlayer" and "playerMoveLayer"); it returns true when
  // it took the request (a player of that id exists). Any thread; a later call replaces it.
  void setPlayerRoute(std::function<bool(const BridgeRequest&)> route);
  // The registered rows and their queues, in registration order.
  std::vector<std::pair<std::string, BridgeRowQueue>> rows() const;

  // The capability list of the hello reply: the fixed order of the full list, keeping
  // the capabilities of the bridge itself and those whose rows (or layer host) are served.
  std::vector<std::string> helloCapabilities(bool mainLayerHostReady) const;

  // Dispatches one message of `connection` (bridge queue); replies may come later from other queues.
  void dispatch(const nlohmann::json& message, const BridgeConnectionPtr& connection);

 private:
  struct Row {
    BridgeRowQueue queue;
    BridgeRequestHandler handler;
  };
  std::optional<Row> findRow(const std::string& type) const;
  bool served(const std::string& type) const;
  void addBuiltInRow(const char* type, BridgeRowQueue queue, BridgeRequestHandler handler);
  void registerOwnRows();
  void registerPluginRows();
  void handleHello(const BridgeRequest& req);
  void handleWindowCommand(const BridgeRequest& req) const;
  // The resolve of "createNativePlayer": a layer-display reply gets the binding of the
  // payload's "playerID".
  BridgeResolveCallback creationReply(BridgeReplyCallback reply, const nlohmann::json& payload) const;

  const BridgeDispatcherPort port_;
  mutable std::mutex lock_;
  std::vector<std::string> order_;   // registration order
  std::map<std::string, Row> rows_;  // by type
  std::function<bool(const BridgeRequest&)> playerRoute_;
  std::once_flag installationIdOnce_;
  std::string installationId_;
};

// The process's dispatcher: made once by the wiring at start-up with the port it is
// handed. A second start is refused (nullptr); the first dispatcher stays.
[[nodiscard]] std::shared_ptr<BridgeDispatcher> KVNStartBridgeDispatcher(BridgeDispatcherPort port);

// The version text the page reported with "setAppVersion" (nullopt until then). Any thread.
std::optional<std::string> KVNPageAppVersion();
void KVNResetPageAppVersionForTesting();

// True when `url` may be opened by "shell.openExternal".
[[nodiscard]] bool KVNIsOpenableExternalURL(const std::string& url);

// Makes the reply callbacks of one message on `connection` (`id` null = no id).
struct BridgeCallbacks {
  BridgeReplyCallback reply;
  BridgeResolveCallback resolve;
  BridgeRejectCallback reject;
};
BridgeCallbacks KVNMakeBridgeCallbacks(const BridgeConnectionPtr& connection, const nlohmann::json* id);

// handleWebSocketIPCMessage: dispatches one message of `connection` with the process's
// dispatcher (bridge queue). Before the start, only the bridge's own rows are served.
void KVNDispatchBridgeMessage(const nlohmann::json& message, const BridgeConnectionPtr& connection);
