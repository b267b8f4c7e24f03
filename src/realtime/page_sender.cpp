#include "realtime/page_sender.h"

#include "base/encoding.h"
#include "bridge/registry.h"
#include "realtime/authority.h"
#include "realtime/hub.h"
#include "realtime/peers.h"
#include "realtime/sessions.h"

void KVNRealtimeBroadcastToPages(const std::string& text) {
  if (!kvn::isValidUtf8(text)) return;
  std::vector<BridgeConnectionPtr> pages;
  {
    std::lock_guard<std::mutex> lk(bridgeLock());
    pages = pageConnections();
  }
  for (const auto& page : pages) KVNBridgeSendText(page, text);
}

void KVNRealtimeCloseSessionsOf(const std::string& pluginId) {
  std::vector<BridgeConnectionPtr> sockets;
  {
    std::lock_guard<std::mutex> lk(bridgeLock());
    sockets.assign(pluginSockets().begin(), pluginSockets().end());
  }
  for (const auto& socket : sockets) {
    const std::string id = KVNBridgeConnectionId(socket);
    // Sockets without a session (no hello yet) have an empty pluginId and stay open.
    if (id.empty() || pluginId.empty() || realtime::sessionPluginId(id) != pluginId) continue;
    realtime::endSession(id);
    KVNBridgeSendClose(socket, "stale");
  }
}

void KVNRealtimeGenerationChanged(const std::string& pluginId, uint64_t generation) {
  realtime::resetSource(pluginId, generation);
  realtime::rearmPluginToken(pluginId);
}

void KVNRealtimeBindPageSender() {
  auto& p = realtime::peers();
  // 1. pageConnections exists from its first use on (the registry makes it).
  {
    std::lock_guard<std::mutex> lk(bridgeLock());
    (void)pageConnections();
  }
  // 2. The page sink; the hub and its flush thread come into being here.
  realtime::setPageSink([](const std::string& text) { KVNRealtimeBroadcastToPages(text); });
  // 3. The supervisor's sinks.
  if (auto set = p.setStateSink.get()) set([](const std::string& text) { KVNRealtimeBroadcastToPages(text); });
  if (auto set = p.setPublisherStateSink.get())
    set([](const std::string& pluginId, bool running) { realtime::setPublisherVerified(pluginId, running); });
  if (auto set = p.setGenerationSink.get()) set(KVNRealtimeGenerationChanged);
  if (auto set = p.setSessionCloser.get()) set(KVNRealtimeCloseSessionsOf);
  // 4. Remote access's events.
  if (auto set = p.setEventSink.get()) set([](const std::string& text) { KVNRealtimeBroadcastToPages(text); });
  // 5. Every accepted message goes to the remote-access relay.
  if (auto relay = p.remotePublish.get()) realtime::setPublishListener(std::move(relay));
  // 6. Remote access may begin listening here.
  if (auto start = p.startRemoteFromSettings.get()) start();
  // 7. The stdio publish handler.
  if (auto install = p.installStdioPublishHandler.get()) install();
}
