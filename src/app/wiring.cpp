#include "app/wiring.h"

#include "app/app_delegate.h"
#include "app/native_module.h"
#include "bridge/dispatcher.h"
#include "bridge/registry.h"
#include "bridge/server.h"
#include "plugins/launch.h"
#include "plugins/local_libraries.h"
#include "plugins/plugin_host.h"
#include "plugins/stdio.h"
#include "plugins/supervisor.h"
#include "realtime/authority.h"
#include "realtime/hub.h"
#include "realtime/page_sender.h"
#include "realtime/peers.h"
#include "realtime/sessions.h"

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

// The plugin rows of the dispatcher go to the plugin host entry points; the supervisor
// answers the realtime code's questions and receives its callbacks through the
// page-sender binding (realtime's port); the plugin code reaches the capability
// authority and the hub through its own port.
void wirePlugins() {
  auto& s = KVNBridgeServices();
  s.pluginApplyRevocations.set([](const nlohmann::json& p) { return KVNPluginApplyRevocations(p); });
  s.pluginArmRpc.set([](const nlohmann::json& p) { return KVNPluginArmRpc(p); });
  s.pluginUnstagePackage.set([](const std::string& id) { return KVNPluginUnstagePackage(id); });
  s.pluginStagePackage.set([](const nlohmann::json& p) { return KVNPluginStagePackage(p); });
  s.pluginStartRealtime.set([](const nlohmann::json& p) { return KVNPluginStartRealtime(p); });
  s.pluginStopRealtime.set([](const std::string& id) { KVNPluginStopRealtime(id); });
  s.pluginDecodeNative.set([](const nlohmann::json& p, std::string&) { return KVNPluginDecodeNative(p); });
  kvn::bridge::KVNBridgeHandlers().stopAllPlugins.set([] { plugins::stopAllPlugins(); });

  realtime::Peers peers;
  peers.pluginGeneration = [](const std::string& id) { return plugins::pluginGeneration(id); };
  peers.noteNeedsOnline = [](const std::string& id) { return plugins::noteNeedsOnline(id); };
  peers.emitStoppedNeedsOnline = [](const std::string& id) { plugins::emitStoppedNeedsOnline(id); };
  peers.setStateSink = [](realtime::TextSink sink) { plugins::setStateSink(std::move(sink)); };
  peers.setPublisherStateSink = [](realtime::PublisherStateSink sink) {
    plugins::setPublisherStateSink(std::move(sink));
  };
  peers.setGenerationSink = [](realtime::GenerationSink sink) { plugins::setGenerationSink(std::move(sink)); };
  peers.setSessionCloser = [](realtime::SessionCloser closer) { plugins::setSessionCloser(std::move(closer)); };
  peers.installStdioPublishHandler = [] { plugins::setStdioPublishHandler(plugins::stdioPublish); };
  realtime::setPeers(std::move(peers));

  plugins::HubPort port;
  port.authorizeLaunch = [](const std::string& id, const std::string& sha, const std::string& capability,
                            const std::string& platform, uint64_t now) {
    return realtime::authorizeLaunch(id, sha, capability, platform, static_cast<int64_t>(now));
  };
  port.pluginEnvironment = [](const std::string& id) {
    auto env = realtime::pluginEnvironment(id);
    return std::make_pair(env.port, env.token);
  };
  port.tokenClockSeconds = [] {
    const int64_t now = realtime::tokenNowSeconds();
    return now > 0 ? static_cast<uint64_t>(now) : uint64_t{0};
  };
  port.authorizePublish = [](const std::string& token, const realtime::Principal& principal) {
    return realtime::authorizePublish(token, principal);
  };
  port.grantIsOffline = [](const std::string& token) { return realtime::grantIsOffline(token); };
  port.revokeGrant = [](const std::string& id, const std::string& expected) {
    realtime::revokePluginGrant(id, expected);
  };
  port.clearGrants = [] { realtime::clearGrants(); };
  port.publish = [](const realtime::Claims& claims, bool verified, const nlohmann::json& message,
                    uint64_t generation) { return realtime::publish(claims, verified, message, generation); };
  port.removeSource = [](const std::string& id) { realtime::removeSource(id); };
  plugins::setHubPort(std::move(port));
  plugins::setLocalLibrarySelector(
      [](const std::string& root, std::string& libraryRoot, std::string& kind, std::string& version) {
        plugins::LocalLibrary lib;
        if (!plugins::selectRealtimeLibrary(root, lib)) return false;
        libraryRoot = lib.root;
        kind = lib.kind;
        version = lib.version;
        return true;
      });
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
  wirePlugins();
  // Media, remote access: connected here as they land.
}
