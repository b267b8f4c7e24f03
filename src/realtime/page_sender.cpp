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
  if (pages.size() == 1) return KVNBridgeSendText(pages.front(), text);
  auto shared = std::make_shared<const std::string>(text);  // one copy for every page
  for (const auto& page : pages)
    if (page && !shared->empty()) page->sendSharedText(shared);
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
  const auto p = realtime::peers();
  // Senders may look the page list up from the first callback on.
  {
    std::lock_guard<std::mutex> lk(bridgeLock());
    (void)pageConnections();
  }
  // The hub and its flush thread come into being with the page sink.
  realtime::setPageSink([](const std::string& text) { KVNRealtimeBroadcastToPages(text); });
  if (p->setStateSink) p->setStateSink([](const std::string& text) { KVNRealtimeBroadcastToPages(text); });
  if (p->setPublisherStateSink)
    p->setPublisherStateSink([](const std::string& pluginId, bool running) {
      realtime::setPublisherVerified(pluginId, running);
    });
  if (p->setGenerationSink) p->setGenerationSink(KVNRealtimeGenerationChanged);
  if (p->setSessionCloser) p->setSessionCloser(KVNRealtimeCloseSessionsOf);
  // Last, so no stdio plugin publishes before everything above is in place.
  if (p->installStdioPublishHandler) p->installStdioPublishHandler();
}
