#include "app/app_delegate.h"

#include <chrono>
#include <stdexcept>

#include "app/installation_id.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/queue.h"
#include "base/settings.h"
#include "bridge/dispatcher.h"
#include "bridge/registry.h"
#include "bridge/server.h"
#include "webui/web_dist.h"
#include "webui/web_ota.h"

namespace {
std::atomic<AppDelegate*> gShared{nullptr};
}  // namespace

void KVNApplyRemoteWebMode(nlohmann::json& props) {
  auto& info = kvn::InfoPlist::shared();
  auto mode = info.string("KVNWebMode");
  if (!mode || *mode != "remote") return;
  std::string url;
  auto configured = info.string("KVNRemoteWebURL");
  if (configured && !configured->empty()) {
    url = *configured;
  } else {
    auto site = info.string("KVNSiteHost");
    if (site && !site->empty()) url = "https://" + *site + "/index.html";
  }
  if (url.rfind("https://", 0) == 0) {
    props["distUrl"] = url;
    props["distSource"] = "remote";
    props["webVersion"] = "remote";
    KVNLog("[KVN] remote web UI enabled: %s", url.c_str());
  } else {
    KVNLog("[KVN] KVNWebMode=remote ignored: KVNRemoteWebURL must be https");
  }
}

AppDelegate::AppDelegate(AppShellInterface& shell) : shell_(shell) { gShared = this; }

AppDelegate::~AppDelegate() {
  if (wsListener) wsListener->stop();
  AppDelegate* self = this;
  gShared.compare_exchange_strong(self, nullptr);
}

AppDelegate* AppDelegate::shared() { return gShared.load(); }

std::filesystem::path AppDelegate::bundleURL() const {
  const auto path = kvn::paths::resources() / kScriptBundle;
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) {
    KVNLog("[KVN] JS bundle (Release file): %s", path.c_str());
    return path;
  }
  const std::string reason = KVNFormat(
      "Release build is missing main.jsbundle at %s. Build the JavaScript application bundle into the resources "
      "folder before starting the application.",
      path.c_str());
  KVNLog("[KVN] FATAL: %s", reason.c_str());
  throw std::logic_error(reason);
}

void AppDelegate::applicationDidFinishLaunching() {
  shell_.setModuleName(kModuleName);
  shell_.setInitialProperties(nlohmann::json::object());
  shell_.disableAutomaticWindowTabbing();
  // Made (and stored) now, so the initial properties and every hello carry the same id.
  KVNInstallationId();
  // Before the web UI source is chosen: an update a crash interrupted is finished or
  // undone, and what it left is removed.
  KVNRecoverWebOta();
  // The device key may have to be made now (first launch); the launch goes on meanwhile.
  if (ports.prepareDeviceIdentity) kvn::globalAsync(kvn::QoS::userInitiated, ports.prepareDeviceIdentity);
  // The page connects to the bridge at once: it listens before the page exists.
  setupWebSocketServer();
  if (!shell_.runsJavaScriptApplication()) return;
  const auto bundle = bundleURL();
  if (shell_.launchJavaScriptApplication(bundle)) shell_.configureMainWindow(kMainWindowTitle);
  shell_.buildMenus();
}

void AppDelegate::setupWebSocketServer() {
  wsToken = kvn::randomHex(16);
  auto& info = kvn::InfoPlist::shared();
  wsListener = std::make_shared<kvn::bridge::KVNBridgeServer>(wsToken, info.string("KVNWebHost").value_or(""),
                                                              info.string("KVNSiteHost").value_or(""), ports.bridge);
  if (ports.realtimeBindPageSender) ports.realtimeBindPageSender();
  if (ports.remoteStart) ports.remoteStart();

  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
  };
  auto wait = std::make_shared<Wait>();
  wsListener->start([this, wait](uint16_t port) {
    // Bridge queue: record the port, patch it into the initial properties on the
    // main queue (after the assembly when that is still running), hand it on.
    localWSPort = port;
    kvn::mainQueue.async([this] {
      nlohmann::json copy;
      {
        std::lock_guard<std::mutex> lk(lock_);
        if (!propsAssembled_ || props_.value("localWSPort", 0) == localWSPort.load()) return;
        props_["localWSPort"] = localWSPort.load();
        copy = props_;
      }
      shell_.setInitialProperties(copy);
    });
    KVNBridgeSetRpcPort(port);
    if (ports.bridgeListening) ports.bridgeListening(port);
    std::lock_guard<std::mutex> lk(wait->m);
    wait->ready = true;
    wait->cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lk(wait->m);
    wait->cv.wait_for(lk, kvn::bridge::kListenerWait, [&] { return wait->ready; });
  }
  assembleStartupProps();
}

void AppDelegate::assembleStartupProps() {
  const uint16_t port = localWSPort.load();
  KVNLog("[KVN] local bridge port %u", static_cast<unsigned>(port));
  // The web UI source is chosen here, once; the native module answers later questions
  // from this choice's description.
  nlohmann::json props = KVNCurrentWebDistInfo();
  props["localWSPort"] = port;
  props["localWSToken"] = wsToken;
  props["installationId"] = KVNInstallationId();
  KVNApplyRemoteWebMode(props);
  {
    std::lock_guard<std::mutex> lk(lock_);
    props_ = props;
    propsAssembled_ = true;
  }
  shell_.setInitialProperties(props);
}

nlohmann::json AppDelegate::startupProps() const {
  std::lock_guard<std::mutex> lk(lock_);
  return props_;
}

void AppDelegate::teardown(bool terminating) {
  if (ports.bridge.stopAllPlugins) ports.bridge.stopAllPlugins();
  if (ports.destroyAllPlayers) ports.destroyAllPlayers();
  if (!terminating) return;
  // Remote viewers are closed once no plugin publishes any more; the hub outlives both.
  if (ports.remoteShutdown) ports.remoteShutdown();
  if (ports.realtimeShutdown) ports.realtimeShutdown();
  if (ports.exportShutdown) ports.exportShutdown();
}

void AppDelegate::windowWillClose(bool isMainWindow) {
  if (isMainWindow) teardown(false);
}

void AppDelegate::applicationWillTerminate() { teardown(true); }

void AppDelegate::shutdownBridge() {
  if (wsListener) wsListener->stop();
  // No connection is handed over any more: the routes' own connections end now.
  if (ports.httpRoutesShutdown) ports.httpRoutesShutdown();
  // Jobs of the global queues (decode jobs, the device identity) end before the
  // process-wide objects they use are destroyed; a reply they still send is dropped
  // by the stopped bridge.
  kvn::shutdownGlobalQueues();
}

void AppDelegate::handleWebSocketIPCMessage(const nlohmann::json& message, const BridgeConnectionPtr& connection) {
  KVNDispatchBridgeMessage(message, connection);
}
