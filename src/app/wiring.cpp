#include "app/wiring.h"

#include "app/native_module.h"
#include "bridge/dispatcher.h"
#include "bridge/server.h"

void KVNWireSubsystems() {
  kvn::bridge::KVNBridgeHandlers().dispatch.set(
      [](const nlohmann::json& message, const BridgeConnectionPtr& connection) {
        KVNDispatchBridgeMessage(message, connection);
      });
  // The native module instance every request needs (made on first use).
  KVNBridgeServices().ensureSharedMediaBridge.set([] { return KVNEnsureSharedMediaBridge(); });
  // Realtime, plugins, media, remote access: connected here as they land.
}
