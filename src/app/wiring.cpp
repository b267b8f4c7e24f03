#include "app/wiring.h"

#include <memory>
#include <mutex>

#include "app/app_delegate.h"
#include "app/device_proof.h"
#include "app/installation_id.h"
#include "app/native_module.h"
#include "app/qarn_wiring.h"
#include "base/log.h"
#include "bridge/dispatcher.h"
#include "bridge/registry.h"
#include "bridge/server.h"
#include "media/probe_rows.h"
#include "media/export_rows.h"
#include "media/decode_player.h"
#include "media/decode_player_rows.h"
#include "media/export_writer.h"
#include "media/player_requests.h"
#include "media/system_player.h"
#include "media/system_player_rows.h"
#include "plugins/launch.h"
#include "plugins/local_libraries.h"
#include "plugins/package_store.h"
#include "plugins/plugin_host.h"
#include "plugins/stdio.h"
#include "plugins/supervisor.h"
#include "qarn/zran_cache.h"
#include "realtime/authority.h"
#include "realtime/hub.h"
#include "realtime/page_sender.h"
#include "realtime/peers.h"
#include "realtime/sessions.h"
#include "remote/remote.h"
#include "remote/remote_rows.h"
#include "webui/file_services.h"
#include "webui/web_ota.h"

namespace {
BridgeSessionReply toBridge(realtime::SessionReply r) {
  return {r.failed, std::move(r.error), std::move(r.reply), std::move(r.pluginId)};
}

// Plugin-socket routing, grant checks, connection ends and declaration replay of the
// bridge registry go to the realtime sessions and hub; identity and port to the
// capability authority.
void wireRealtime() {
  BridgeRealtimePort rt;
  rt.handleHello = [](const std::string& id, const std::string& text) {
    return toBridge(realtime::handleHello(id, text));
  };
  rt.handleSessionMessage = [](const std::string& id, const std::string& text) {
    return toBridge(realtime::handleSessionMessage(id, text));
  };
  rt.revalidateSession = [](const std::string& id) { return toBridge(realtime::revalidateSession(id)); };
  rt.endSession = [](const std::string& id) { realtime::endSession(id); };
  rt.replayDeclares = [] { realtime::replayDeclares(); };
  rt.setInstallIdentity = [](const std::string& installationId, const std::string& sessionHandle) {
    realtime::setInstallIdentity(installationId, sessionHandle);
  };
  rt.setRpcPort = [](int port) { realtime::setRpcPort(port); };
  KVNBridgeSetRealtimePort(std::move(rt));
}

// The plugin rows of the dispatcher go to the plugin host entry points; the supervisor
// answers the realtime code's questions and receives its callbacks through the
// page-sender binding (realtime's port); the plugin code reaches the capability
// authority and the hub through its own port.
void wirePlugins(BridgeDispatcherPort& s) {
  s.pluginApplyRevocations = [](const nlohmann::json& p) { return KVNPluginApplyRevocations(p); };
  s.pluginArmRpc = [](const nlohmann::json& p) { return KVNPluginArmRpc(p); };
  s.pluginUnstagePackage = [](const std::string& id) { return KVNPluginUnstagePackage(id); };
  s.pluginStagePackage = [](const nlohmann::json& p) { return KVNPluginStagePackage(p); };
  s.pluginStartRealtime = [](const nlohmann::json& p) { return KVNPluginStartRealtime(p); };
  s.pluginStopRealtime = [](const std::string& id) { KVNPluginStopRealtime(id); };
  s.pluginDecodeNative = [](const nlohmann::json& p, std::string&) { return KVNPluginDecodeNative(p); };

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

// The two kinds of player behind the page's player requests. The system media player
// plugs in here: its creation, its request route, its release of every player and the
// rectangles the layer host accepts for it.
const kvn::media::NativePlayerFactories& playerFactories() {
  static const kvn::media::NativePlayerFactories factories = [] {
    kvn::media::NativePlayerFactories f;
    f.decode = kvn::media::KVNCreateDecodePlayer;
    f.system = kvn::media::KVNCreateSystemPlayer;
    f.systemRoute = kvn::media::KVNRouteSystemPlayerRequest;
    f.destroyAllSystem = kvn::media::KVNDestroyAllSystemPlayers;
    f.systemRectAccepted = kvn::media::KVNSystemPlayerRectAccepted;
    return f;
  }();
  return factories;
}

// The layer host of the application (none in the headless host), for the release of
// the bindings of a connection that ended.
std::mutex gLayerHostLock;
std::shared_ptr<kvn::platform::LayerHost> gLayerHost;

std::shared_ptr<kvn::platform::LayerHost> layerHost() {
  std::lock_guard<std::mutex> lk(gLayerHostLock);
  return gLayerHost;
}

// The export of the native module instance (none before the instance is made).
std::shared_ptr<kvn::media::KVNExportSession> exportSession() {
  auto module = KVNSharedMediaBridge();
  return module ? module->exportSession() : nullptr;
}

// The export session for a method call of the application script; the call is rejected
// when there is none.
std::shared_ptr<kvn::media::KVNExportSession> exportSessionFor(const NativeReject& reject) {
  auto session = KVNEnsureSharedMediaBridge() ? exportSession() : nullptr;
  if (!session) reject("not_available", "sharedMediaBridge not initialized");
  return session;
}

// The export's page requests, and the same two as methods of the native module for the
// application script.
void wireExport(BridgeDispatcher& dispatcher) {
  kvn::media::registerExportRows(dispatcher, exportSession);
  KVNNativeModuleSetMethod("startNativeExport", [](const nlohmann::json& args, const NativeResolve& resolve,
                                                   const NativeReject& reject) {
    auto session = exportSessionFor(reject);
    if (!session) return;
    const bool given = args.is_array() && !args.empty() && args[0].is_object();
    session->startNativeExport(given ? args[0] : nlohmann::json::object(), resolve, reject);
  });
  KVNNativeModuleSetMethod("finishNativeExport", [](const nlohmann::json&, const NativeResolve& resolve,
                                                    const NativeReject& reject) {
    if (auto session = exportSessionFor(reject)) session->finishNativeExport(resolve, reject);
  });
}
// The page's file services as bridge rows, and the same three as methods of the native
// module for the application script (which sees code and message of a rejection).
void wireFileServices(BridgeDispatcher& dispatcher, const kvn::platform::Services& platform) {
  // The save panel's choices go to the process's page write rule, which the export asks too.
  auto services = std::make_shared<kvn::webui::KVNPageFileServices>(platform.filePanels, platform.workspace,
                                                                    kvn::webui::KVNPageWriteRule::shared());
  kvn::webui::registerFileServiceRows(dispatcher, services);
  using Reply = kvn::webui::FileServiceReply;
  auto options = [](const nlohmann::json& args) {
    return args.is_array() && !args.empty() && args[0].is_object() ? args[0] : nlohmann::json::object();
  };
  auto answer = [](const NativeResolve& resolve, const NativeReject& reject) {
    return [resolve, reject](const Reply& a) {
      if (a.ok) resolve(a.result);
      else reject(a.code, a.message);
    };
  };
  KVNNativeModuleSetMethod("promptSaveFile", [services, options, answer](const nlohmann::json& args,
                                                                         const NativeResolve& resolve,
                                                                         const NativeReject& reject) {
    services->promptSaveFile(options(args), answer(resolve, reject));
  });
  KVNNativeModuleSetMethod("appendFileChunk", [services, options, answer](const nlohmann::json& args,
                                                                          const NativeResolve& resolve,
                                                                          const NativeReject& reject) {
    answer(resolve, reject)(services->appendFileChunk(options(args)));
  });
  KVNNativeModuleSetMethod("shareFile", [services, options, answer](const nlohmann::json& args,
                                                                    const NativeResolve& resolve,
                                                                    const NativeReject& reject) {
    services->shareFile(options(args), answer(resolve, reject));
  });
}

// The web UI update's two methods of the native module (not page requests): both answer
// from the update's own lane.
void wireWebOta() {
  KVNNativeModuleSetMethod("checkAndInstallWebOta", [](const nlohmann::json& args, const NativeResolve& resolve,
                                                       const NativeReject& reject) {
    KVNWebOtaSettings settings;
    settings.installationId = [] { return KVNInstallationId(); };
    KVNCheckAndInstallWebOta(args.is_array() && !args.empty() ? args[0] : nlohmann::json(), std::move(settings),
                             resolve, reject);
  });
  KVNNativeModuleSetMethod("clearWebOta", [](const nlohmann::json&, const NativeResolve& resolve,
                                             const NativeReject&) { KVNClearWebOta(resolve); });
}
}  // namespace

AppDelegatePorts KVNAppDelegatePorts() {
  AppDelegatePorts ports;
  ports.bridge.dispatch = [](const nlohmann::json& message, const BridgeConnectionPtr& connection) {
    KVNDispatchBridgeMessage(message, connection);
  };
  ports.bridge.stopAllPlugins = [] { plugins::stopAllPlugins(); };
  kvn::media::connectExportPorts(ports.bridge, exportSession);
  ports.exportShutdown = [] {
    if (auto session = exportSession()) session->shutdown("application terminating");
  };
  ports.bridge.blobChunk = [](uint32_t playerID, uint32_t reqId, std::string_view data) {
    const bool decode = kvn::media::KVNDecodePlayer::playerForID(static_cast<int32_t>(playerID)) != nullptr;
    kvn::media::KVNDecodePlayer::routeBlobChunk(playerID, reqId, data);
    kvn::media::KVNRouteSystemPlayerBlobChunk(playerID, reqId, data, !decode);
  };
  // Main queue: the connection's decode players and layer bindings go, then (once they
  // are counted) its system players.
  ports.bridge.connectionEnded = [](const BridgeConnectionPtr& connection) {
    kvn::media::KVNDecodePlayer::destroyPlayersForConnection(connection.get());
    if (auto host = layerHost()) host->unbindPlayersOf(connection.get());
  };
  ports.bridge.nativePlayerCount = [] { return kvn::media::KVNSystemPlayerCount(); };
  ports.bridge.destroyNativePlayersOf = [](const BridgeConnectionPtr& connection) {
    kvn::media::KVNDestroySystemPlayersForConnection(connection.get());
  };
  ports.destroyAllPlayers = [] { KVNDestroyAllPlayers(); };
  ports.realtimeBindPageSender = [] { KVNRealtimeBindPageSender(); };
  ports.remoteStart = [] {
    // Remote events go to every page unchanged, as one text frame each.
    remote::setEventSink([](const std::string& text) { KVNRealtimeBroadcastToPages(text); });
    // Every message the hub accepts goes to the relay; a source that goes away ends there.
    realtime::setPublishListener([](const realtime::AcceptedMessage& message) { remote::publish(message); });
    realtime::setSourceEndedListener([](const std::string& pluginId) { remote::sourceEnded(pluginId); });
    remote::startFromSettings();
  };
  ports.remoteShutdown = [] { remote::shutdown(); };
  ports.realtimeShutdown = [] { realtime::shutdownHub(); };
  KVNAddQarnPorts(ports);
  ports.prepareDeviceIdentity = [] { KVNPrepareDeviceIdentity(); };
  return ports;
}

void KVNWireSubsystems(kvn::platform::Services platform, std::function<void(const std::string&)> applyMenuLanguage) {
  BridgeDispatcherPort port;
  // The native module instance every request needs (made on first use).
  port.ensureSharedMediaBridge = [] { return KVNEnsureSharedMediaBridge(); };
  port.installationId = [] { return KVNInstallationId(); };
  port.applyMenuLanguage = std::move(applyMenuLanguage);
  port.platform = std::move(platform);
  wireRealtime();
  wirePlugins(port);
  auto host = port.platform.layerHost;
  const kvn::platform::Services platformServices = port.platform;
  auto dispatcher = KVNStartBridgeDispatcher(std::move(port));
  if (!dispatcher) {
    KVNLog("[KVN] subsystems wired twice; the first wiring stays");
    return;
  }
  // What writes of an earlier process, cut short by its end, left in folders the host
  // owns goes before any new write starts there.
  kvn::media::KVNExportClearAbandoned();
  plugins::removeStoreLeftovers();
  // The index cache's saves cut short (and a folder past its bounds).
  KVNQarnIndexCacheTrim();
  // Modules that serve page requests add their rows here.
  KVNWireQarn(*dispatcher);
  remote::registerRemoteRows(*dispatcher);
  kvn::media::registerProbeRows(*dispatcher);
  KVNConnectMediaMethods();
  wireExport(*dispatcher);
  wireWebOta();
  registerDeviceProofRows(*dispatcher);
  wireFileServices(*dispatcher, platformServices);
  {
    std::lock_guard<std::mutex> lk(gLayerHostLock);
    gLayerHost = host;
  }
  kvn::media::registerPlayerRequestRows(*dispatcher, std::move(host), playerFactories());
}

void KVNDestroyAllPlayers() { kvn::media::KVNDestroyAllNativePlayers(playerFactories()); }
