#pragma once
// The page request dispatcher: turns every JSON message of an authenticated page
// connection (a BridgeMessage {"id","type","payload"}) into exactly one BridgeReply
// {"id","data"} / {"id","error"} on the same connection ("audioEnd" gets none).
//
// Order: the native module instance, the decode-player route, then the type table.
// Rows served here: "hello", "shell.openExternal", "setAppVersion", "pullQarnFiles",
// "promptOpenDirectory", the window commands and "setUILanguage". Every other row is
// handed to a handler slot on the queue its row names; a row whose handler is not
// connected yet answers "<type> is not available" (the list lives in dispatcher.cpp,
// kRoutedRows).
//
// Runs on the bridge queue; replies may be sent from any queue.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/slot.h"
#include "bridge/connection.h"

// The page's JSON text frame {"id", "type", "payload"}.
struct BridgeMessage {
  std::optional<nlohmann::json> id;  // any JSON value, returned unchanged
  nlohmann::json type;               // a string for every valid message
  nlohmann::json payload;            // an object; absent or not an object reads as {}
};
// Reads a message object; nullopt for a value that is not an object.
std::optional<BridgeMessage> KVNParseBridgeMessage(const nlohmann::json& message);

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
std::optional<std::string> KVNBridgeReplyText(const BridgeReply& reply);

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

// Where a row's handler runs.
enum class BridgeRowQueue { bridge, main, userInitiated, utility };

// Window, workspace, panel and menu services of the application shell. Unset slots
// behave as a shell without windows.
struct BridgePlatform {
  // Opens an http(s) URL with the default application; completion(opened, errorText).
  kvn::Slot<void(const std::string& url, std::function<void(bool opened, const std::string& error)>)> openURL;
  // Toggles full screen: with a hostId on that host's window (false when it has no
  // usable window), else on the key or main window. Main thread.
  kvn::Slot<bool(const std::optional<std::string>& hostId)> toggleFullscreen;
  // Always-on-top of the window named by `target` (identifier or title part; "" or
  // "main" = the key window, falling back to the main window). Main thread.
  kvn::Slot<void(const std::string& target, bool on)> setAlwaysOnTop;
  kvn::Slot<bool(const std::string& target)> isAlwaysOnTop;
  // Non-modal panel choosing one directory; completion(path or nullopt). Main thread.
  kvn::Slot<void(std::function<void(std::optional<std::string> path)>)> chooseDirectory;
  // Menus in the page's language. Main thread.
  kvn::Slot<void(const std::string& language)> applyMenuLanguage;
};
BridgePlatform& KVNBridgePlatform();

// The video layer host's part of the hello (main thread). Unset: the main host is not ready.
struct BridgeLayerHost {
  // Installs the player hooks and the rect handler (KVNVideoHostSetPlayerHooks, ...SetRectHandler).
  kvn::Slot<void()> installPlayerHooks;
  // KVNVideoHostEnsureMainHost: true when the main layer host is ready.
  kvn::Slot<bool()> ensureMainHost;
  // Creation reply of "createNativePlayer" in layer display: {"hostId","generation"}
  // of the player's binding (null when unbound) and the re-application of its last rect.
  kvn::Slot<nlohmann::json(int64_t playerID)> bindingInfo;
  kvn::Slot<void(int64_t playerID)> reapplyLastRect;
};
BridgeLayerHost& KVNBridgeLayerHost();

// Services of other modules the dispatcher calls with row-specific replies.
struct BridgeServices {
  // The native module instance: makes sharedMediaBridge when missing; false when it
  // cannot be made. Unset: the instance is taken as present.
  kvn::Slot<bool()> ensureSharedMediaBridge;
  // Decode-player route: whether decode player `playerID` exists (main thread), and the
  // decode-player handler (main queue).
  kvn::Slot<bool(int64_t playerID)> decodePlayerExists;
  kvn::Slot<void(const BridgeRequest&)> decodePlayerHandler;
  // Plugin host entry points: the error text, "" on success.
  kvn::Slot<std::string(const nlohmann::json& payload)> pluginApplyRevocations;
  kvn::Slot<std::string(const nlohmann::json& payload)> pluginArmRpc;
  kvn::Slot<std::string(const std::string& pluginId)> pluginUnstagePackage;
  kvn::Slot<std::string(const nlohmann::json& payload)> pluginStagePackage;
  kvn::Slot<std::string(const nlohmann::json& payload)> pluginStartRealtime;
  kvn::Slot<void(const std::string& pluginId)> pluginStopRealtime;
  // Decode through a plugin: the result, or an error text.
  kvn::Slot<nlohmann::json(const nlohmann::json& payload, std::string& error)> pluginDecodeNative;
  // KVNRemoteHandleRpc: false when it does not claim the type.
  kvn::Slot<bool(const std::string& type, const nlohmann::json& payload, nlohmann::json& result, std::string& error)>
      remoteHandleRpc;
  // QARN store: prepare (result or nullopt with error text), probe (nullopt when the
  // token is unknown), dispose, and the custom-scheme host of QARN URLs.
  kvn::Slot<std::optional<nlohmann::json>(const nlohmann::json& payload, std::string& error)> qarnPrepare;
  kvn::Slot<std::optional<nlohmann::json>(const std::string& token)> qarnProbe;
  kvn::Slot<void(const std::string& token)> qarnDispose;
  kvn::Slot<std::string()> qarnSchemeHost;
  // The queued-output copy of "pullQarnFiles" (unset: []).
  kvn::Slot<nlohmann::json()> pendingQarnFiles;
};
BridgeServices& KVNBridgeServices();

// Connects (or, with nullptr, disconnects) the handler of a routed row: module
// methods, export, player and device-proof requests. Returns false for a type that is
// not a routed row.
bool KVNBridgeSetRowHandler(const std::string& type, BridgeRequestHandler handler);
// The routed rows and their queues, in table order (tests, documentation).
std::vector<std::pair<std::string, BridgeRowQueue>> KVNBridgeRoutedRows();

// The version text the page reported with "setAppVersion" (nullopt until then). Any thread.
std::optional<std::string> KVNPageAppVersion();
void KVNResetPageAppVersionForTesting();

// The capability list of the hello reply: the fixed order of the full list, keeping only
// the capabilities whose module is connected and serves them.
std::vector<std::string> KVNHelloCapabilities(bool mainLayerHostReady);

// True when `url` may be opened by "shell.openExternal".
bool KVNIsOpenableExternalURL(const std::string& url);

// Makes the reply callbacks of one message on `connection` (`id` null = no id).
struct BridgeCallbacks {
  BridgeReplyCallback reply;
  BridgeResolveCallback resolve;
  BridgeRejectCallback reject;
};
BridgeCallbacks KVNMakeBridgeCallbacks(const BridgeConnectionPtr& connection, const nlohmann::json* id,
                                       const std::string& type);

// handleWebSocketIPCMessage: dispatches one message of `connection` (bridge queue).
void KVNDispatchBridgeMessage(const nlohmann::json& message, const BridgeConnectionPtr& connection);
