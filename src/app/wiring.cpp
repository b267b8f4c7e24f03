#include "app/wiring.h"

#include "app/app_delegate.h"
#include "app/native_module.h"
#include "bridge/dispatcher.h"
#include "bridge/registry.h"
#include "bridge/server.h"
#include "realtime/authority.h"
#include "realtime/hub.h"
#include "realtime/page_sender.h"
#include "realtime/sessions.h"
#include "webui/web_dist.h"

namespace {
BridgeSessionReply toBridge(realtime::SessionReply r) {
  return {r.failed, std::move(r.error), std::move(r.reply), std::move(r.pluginId)};
}

// Plugin-socket routing, grant checks, connection ends and declaration replay of the
// bridge registry go to the realtime sessions and hub; identity and port to the
// capability authority.
void wireRealtime() {
  auto& rt = KVNBridgeRealtime();
  rt.handleHello.set([](const std::string& id, const std::string& text) {
    return toBridge(realtime::handleHello(id, text));
  });
  rt.handleSessionMessage.set([](const std::string& id, const std::string& text) {
    return toBridge(realtime::handleSessionMessage(id, text));
  });
  rt.revalidateSession.set([](const std::string& id) { return toBridge(realtime::revalidateSession(id)); });
  rt.endSession.set([](const std::string& id) { realtime::endSession(id); });
  rt.replayDeclares.set([] { realtime::replayDeclares(); });
  rt.setInstallIdentity.set([](const std::string& installationId, const std::string& sessionHandle) {
    realtime::setInstallIdentity(installationId, sessionHandle);
  });
  rt.setRpcPort.set([](int port) { realtime::setRpcPort(port); });
  KVNAppSlots().realtimeBindPageSender.set([] { KVNRealtimeBindPageSender(); });
  KVNAppSlots().realtimeShutdown.set([] { realtime::shutdownHub(); });
}
}  // namespace

void KVNWireSubsystems() {
  kvn::bridge::KVNBridgeHandlers().dispatch.set(
      [](const nlohmann::json& message, const BridgeConnectionPtr& connection) {
        KVNDispatchBridgeMessage(message, connection);
      });
  // The native module instance every request needs (made on first use).
  KVNBridgeServices().ensureSharedMediaBridge.set([] { return KVNEnsureSharedMediaBridge(); });
  wireRealtime();
  // The web UI source (packs, folders) behind the initial properties and getWebDistInfo.
  KVNAppSlots().currentWebDistInfo.set([] { return KVNCurrentWebDistInfo(); });
  // Plugins, media, remote access: connected here as they land.
}
