#pragma once
// The bridge connection registry: the process-wide connection collections under
// `bridgeLock`, text and close sends, routing of plugin-socket messages to the
// realtime session code, grant checks, the session handle, the install identity and
// the port hand-over to the capability authority.
//
// Every function here but KVNBridgeSessionHandle (bridge queue) may be called from any
// thread. `bridgeLock` is held only while a collection is read, copied or changed;
// never while sending and never while calling into the realtime code.

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/connection.h"

// The lock over the three collections below. Code outside the bridge takes it only to
// copy a collection, then sends outside it.
std::mutex& bridgeLock();
// Page connections that completed the page hello, in the order of their hellos.
std::vector<BridgeConnectionPtr>& pageConnections();
// Connections accepted without an Origin header.
std::set<BridgeConnectionPtr>& pluginSockets();
// Plugin sockets whose capability hello succeeded.
std::set<BridgeConnectionPtr>& authorizedPluginSockets();

// Copies taken under bridgeLock.
std::vector<BridgeConnectionPtr> KVNBridgePageConnectionsSnapshot();
std::vector<BridgeConnectionPtr> KVNBridgePluginSocketsSnapshot();

// The result of the realtime session calls used by the registry.
struct BridgeSessionReply {
  bool failed = false;   // the connection is to be closed
  std::string error;     // the close reason when failed
  std::string reply;     // text to send back (may be empty)
  std::string pluginId;  // the session's plugin
};

// What the registry calls in the realtime code, handed to it by the wiring with one
// set-up call. Until then (and for each empty function) a plugin socket's first message
// is refused with "E_TOKEN_SIGNATURE", like a failed hello, grants are not re-checked
// and the other steps are skipped.
struct BridgeRealtimePort {
  std::function<BridgeSessionReply(const std::string& connectionId, const std::string& text)> handleHello;
  std::function<BridgeSessionReply(const std::string& connectionId, const std::string& text)> handleSessionMessage;
  std::function<BridgeSessionReply(const std::string& connectionId)> revalidateSession;
  std::function<void(const std::string& connectionId)> endSession;
  std::function<void()> replayDeclares;
  std::function<void(const std::string& installationId, const std::string& sessionHandle)> setInstallIdentity;
  std::function<void(int port)> setRpcPort;
};
// Hands the registry its realtime port, replacing the one before (any thread; calls
// already running finish with the port they started with). The wiring calls it once at
// start-up; tests hand their own fakes and {} to clear them.
void KVNBridgeSetRealtimePort(BridgeRealtimePort port);

void KVNBridgeAddPageConnection(const BridgeConnectionPtr& connection);
void KVNBridgeRemoveConnection(const BridgeConnectionPtr& connection);
void KVNBridgeAddPluginSocket(const BridgeConnectionPtr& connection);
[[nodiscard]] bool KVNBridgeIsPluginSocket(const BridgeConnectionPtr& connection);
[[nodiscard]] bool KVNBridgeIsPluginAuthorized(const BridgeConnectionPtr& connection);
// Routes one message of a plugin socket. False with `error` set when the session code
// refused it (nothing was sent; the caller closes the socket with that code).
[[nodiscard]] bool KVNBridgeHandlePluginMessage(const BridgeConnectionPtr& connection, std::string_view message,
                                  bool& authorizedNow, std::string& error);
// Re-checks the grant of an authorized plugin socket; true when its session has ended
// (`reason` holds the code and the socket left authorizedPluginSockets).
[[nodiscard]] bool KVNBridgeCheckPluginGrant(const BridgeConnectionPtr& connection, std::string& reason);

// Close code of every close frame the bridge sends.
inline constexpr uint16_t kKVNBridgeCloseCode = 4401;
void KVNBridgeSendText(const BridgeConnectionPtr& connection, const std::string& text);
void KVNBridgeSendClose(const BridgeConnectionPtr& connection, const std::string& reason);

// 32 lower-case hex characters made once per process; empty when the random source failed.
std::string KVNBridgeSessionHandle();
void KVNBridgeSetInstallIdentity(const std::string& installationId, const std::string& sessionHandle);
void KVNBridgeSetRpcPort(int port);

// Tests: empties the three collections.
void KVNBridgeResetRegistryForTesting();
