#include "app/wiring.h"

#include "bridge/dispatcher.h"
#include "bridge/server.h"

void KVNWireSubsystems() {
  kvn::bridge::KVNBridgeHandlers().dispatch.set(
      [](const nlohmann::json& message, const BridgeConnectionPtr& connection) {
        KVNDispatchBridgeMessage(message, connection);
      });
  // Realtime, plugins, media, remote access: connected here as they land.
}
