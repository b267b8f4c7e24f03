/*
 * Routes page requests to handlers by their type text. A process-wide BridgeDispatcher holds a
 * table of rows, each a handler plus the queue it runs on; the constructor registers the bridge's
 * own rows and the plugin rows the port supplies, and other modules add theirs through addRow.
 * dispatch parses a message, builds one-shot reply callbacks bound to the connection and the
 * request id, checks the shared media bridge, offers player requests to the player route, then
 * runs the row on its queue, or answers that the type is missing or unknown. The hello reply lists
 * only capabilities that something currently serves.
 */
#include "bridge/dispatcher.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>

#include "base/encoding.h"
#include "base/json_util.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/settings.h"
#include "bridge/registry.h"
#include "bridge/server.h"

using nlohmann::json;

namespace {

// The request types of the page protocol that other modules serve. Until a module has
// registered a type's row, the type answers "<type> is not available", so the page can
// tell a module that is missing from a request it got wrong ("Unknown bridge message type").
constexpr const char* kModuleRowTypes[] = {
    // plugin host
    "applyRpcRevocations", "armPluginRpc", "unstagePluginPackage", "stagePluginPackage", "startRealtimePlugin",
    "stopRealtimePlugin", "decodeTelemetryPlugin",
    // remote access
    "remote.status", "remote.setEnabled", "remote.shareSources", "remote.revoke", "remote.kick", "remote.connect",
    "remote.renew", "remote.disconnect",
    // media probe and export
    "probeVideoMetadata", "extractAudioNative", "decodeFrameNative", "audioEnd", "startNativeExport",
    "finishNativeExport",
    // page file services
    "promptSaveFile", "appendFileChunk", "shareFile",
    // QARN store
    "prepareQarnVirtualVideo", "probeQarnVirtualVideo", "disposeQarnVirtualVideo",
    // players
    "createNativePlayer", "destroyNativePlayer", "playerPlay", "playerPause", "playerMoveLayer", "playerSetLayerRect",
    "playerStep", "playerSeek", "playerSetRate", "playerSetSize", "playerSetVolume", "playerGetTime",
    // account device proof
    "getAuthDeviceIdentity", "signAuthDeviceChallenge"};

// The one type whose request is never answered: the export's audio end.
constexpr const char* kNoReplyType = "audioEnd";
// The request whose layer-display reply carries the player's layer binding.
constexpr const char* kCreatePlayerType = "createNativePlayer";

// What a capability of the hello needs to be listed.
enum class Needs {
  bridge,         // a property of the bridge itself: always listed
  rows,           // every row named in `rows` is registered
  layerHost,      // a layer host is present and players are created
  mainLayerHost,  // the main layer host is ready (asked at each hello) and players are created
};
// One hello capability: the name as listed, the rule that decides it and, for Needs::rows, up to
// two row types that must all be served.
struct Capability {
  const char* name;
  Needs needs;
  // Unused slots stay null and helloCapabilities skips them, so a one-row capability checks only
  // its first entry.
  std::array<const char*, 2> rows{};
};
// The full list in its fixed order.
constexpr Capability kCapabilities[] = {
    {"hello", Needs::rows, {"hello"}},
    {"tokenInHello", Needs::bridge},
    {"originCheck", Needs::bridge},
    {"hostCheck", Needs::bridge},
    {"loopbackOnly", Needs::bridge},
    {"restrictedFileWrite", Needs::bridge},
    {"shell.openExternal", Needs::rows, {"shell.openExternal"}},
    {"qarn.virtualVideo", Needs::rows, {"prepareQarnVirtualVideo"}},
    {"audio.extractRange", Needs::rows, {"extractAudioNative"}},
    {"export.audioEnd", Needs::rows, {"audioEnd"}},
    {"qarn.dropGrant", Needs::bridge},
    {"player.nativeLayer.multiWindow.v1", Needs::layerHost},
    {"player.nativeLayer.v1", Needs::mainLayerHost},
    {"authDeviceProof", Needs::rows, {"getAuthDeviceIdentity", "signAuthDeviceChallenge"}},
    {"getAuthDeviceIdentity", Needs::rows, {"getAuthDeviceIdentity", "signAuthDeviceChallenge"}},
    {"signAuthDeviceChallenge", Needs::rows, {"getAuthDeviceIdentity", "signAuthDeviceChallenge"}},
    {"startRealtimePlugin", Needs::rows, {"startRealtimePlugin"}},
    {"bmsTelemetryUrl", Needs::bridge},
    {"stopRealtimePlugin", Needs::rows, {"stopRealtimePlugin"}},
    {"stagePluginPackage", Needs::rows, {"stagePluginPackage"}},
    {"unstagePluginPackage", Needs::rows, {"unstagePluginPackage"}},
    {"armPluginRpc", Needs::rows, {"armPluginRpc"}},
    {"rt.publish", Needs::bridge},
    {"remote.status", Needs::rows, {"remote.status"}},
    {"remote.setEnabled", Needs::rows, {"remote.setEnabled"}},
    {"remote.shareSources", Needs::rows, {"remote.shareSources"}},
    {"remoteShareSources", Needs::rows, {"remote.shareSources"}},
    {"remote.revoke", Needs::rows, {"remote.revoke"}},
    {"remote.kick", Needs::rows, {"remote.kick"}},
    {"remote.connect", Needs::rows, {"remote.connect"}},
    {"remote.renew", Needs::rows, {"remote.renew"}},
    {"remote.disconnect", Needs::rows, {"remote.disconnect"}},
};

// A linear scan of the fixed list, used only once the row table has no entry, to choose between
// the "not available" and the "unknown type" answers.
bool isModuleRowType(const std::string& type) {
  return std::any_of(std::begin(kModuleRowTypes), std::end(kModuleRowTypes),
                     [&](const char* t) { return type == t; });
}

// The version the page last reported through setAppVersion; empty until then, and shared by all
// connections.
std::mutex gAppVersionLock;
std::optional<std::string> gPageAppVersion;

// The dispatcher made by the first KVNStartBridgeDispatcher call; null before it.
std::mutex gProcessDispatcherLock;
std::shared_ptr<BridgeDispatcher> gProcessDispatcher;

// The bridge case runs the handler inline on the dispatching thread, so dispatch returns only
// after it; main posts to the main queue, and the two global cases post to the thread pools, which
// drop posts once shutdownGlobalQueues has begun, leaving such a request unanswered.
void runOn(BridgeRowQueue queue, std::function<void()> fn) {
  switch (queue) {
    case BridgeRowQueue::bridge:
      fn();
      break;
    case BridgeRowQueue::main:
      kvn::mainQueue.async(std::move(fn));
      break;
    case BridgeRowQueue::userInitiated:
      kvn::globalAsync(kvn::QoS::userInitiated, std::move(fn));
      break;
    case BridgeRowQueue::utility:
      kvn::globalAsync(kvn::QoS::utility, std::move(fn));
      break;
  }
}

// Falls back to "0" when Info.json has no short version string or it is empty.
std::string nativeVersion() {
  auto v = kvn::InfoPlist::shared().string("CFBundleShortVersionString");
  return v && !v->empty() ? *v : std::string("0");
}

std::string stringOrEmpty(const json& payload, const char* key) {
  return kvn::json::getString(payload, key).value_or("");
}

// --- rows served by the bridge itself -----------------------------------------
void handleOpenExternal(const BridgeRequest& req, std::shared_ptr<kvn::platform::Workspace> workspace) {
  // The URL is validated before any hop, so a rejected URL is answered at once and never reaches
  // the main queue.
  const std::string url = stringOrEmpty(req.payload, "url");
  if (!KVNIsOpenableExternalURL(url)) {
    req.reply(std::nullopt, "url must be http or https");
    return;
  }
  // The URL is checked here on the bridge queue; the desktop opens it on the main queue.
  auto reply = req.reply;
  // The request object lives only for this handler call, so the task captures its own copies of
  // the URL, the reply callback and the workspace pointer.
  kvn::mainQueue.async([url, reply, workspace] {
    if (!workspace) {
      reply(std::nullopt, "failed to open url");
      return;
    }
    workspace->openURL(url, [reply](bool opened, const std::string& error) {
      // Success needs both opened and an empty error; a failure without error text gets the
      // generic message.
      if (opened && error.empty()) reply(json{{"opened", true}, {"success", true}}, std::nullopt);
      else reply(std::nullopt, error.empty() ? "failed to open url" : error);
    });
  });
}

void handleOpenDirectory(const BridgeRequest& req, const std::shared_ptr<kvn::platform::FilePanels>& panels) {
  // With no file panels, as in the unwired dispatcher, the request resolves as cancelled rather
  // than failing, the same answer a user who cancels the dialog gets.
  if (!panels) {
    req.reply(json{{"cancelled", true}}, std::nullopt);
    return;
  }
  auto reply = req.reply;
  panels->chooseDirectory([reply](std::optional<std::string> path) {
    // An empty path counts as a cancel.
    if (path && !path->empty()) reply(json{{"path", *path}}, std::nullopt);
    else reply(json{{"cancelled", true}}, std::nullopt);
  });
}

void handleSetAppVersion(const BridgeRequest& req) {
  std::string current;
  {
    std::lock_guard<std::mutex> lk(gAppVersionLock);
    // An absent or empty version keeps the stored one, so the call also works as a query; before
    // any version is stored the reply says 1.0.0, while KVNPageAppVersion still returns none.
    auto v = kvn::json::getString(req.payload, "version");
    if (v && !v->empty()) gPageAppVersion = *v;
    current = gPageAppVersion.value_or("1.0.0");
  }
  req.resolve(json{{"version", current}});
}

std::string windowTarget(const json& payload) {
  // The id key wins over name even when it holds an empty text; with neither present the empty
  // target goes to the window service.
  if (auto id = kvn::json::getString(payload, "id")) return *id;
  if (auto name = kvn::json::getString(payload, "name")) return *name;
  return {};
}

bool alwaysOnTopFlag(const json& payload) {
  // Any one of the three keys being true turns the flag on; missing keys count as false.
  if (kvn::json::getBool(payload, "alwaysOnTop").value_or(false)) return true;
  if (kvn::json::getBool(payload, "topmost").value_or(false)) return true;
  return kvn::json::getBool(payload, "enabled").value_or(false);
}

// A plugin row whose entry point returns an error text ("" = success); `data` builds the success reply.
BridgeRequestHandler pluginRow(std::function<std::string(const BridgeRequest&)> call,
                               std::function<json(const BridgeRequest&)> data) {
  return [call = std::move(call), data = std::move(data)](const BridgeRequest& req) {
    // The entry point runs first and the success data is built only when it returned an empty
    // error, so `data` never runs after a failure.
    const std::string error = call(req);
    if (error.empty()) req.resolve(data(req));
    else req.reply(std::nullopt, error);
  };
}

json okWithPluginId(const BridgeRequest& req) {
  // A missing pluginId is echoed as an empty text.
  return json{{"ok", true}, {"pluginId", stringOrEmpty(req.payload, "pluginId")}};
}

}  // namespace

// ---------------------------------------------------------------------------
BridgeDispatcher::BridgeDispatcher(BridgeDispatcherPort port) : port_(std::move(port)) {
  // Own rows go in first; both sets are added to an empty table, so a duplicate here is only
  // logged by addBuiltInRow.
  registerOwnRows();
  registerPluginRows();
}

bool BridgeDispatcher::addRow(BridgeRow row) {
  // Rejects an empty type or handler and any type already present, so the first registration of a
  // type wins and a later one returns false without replacing it.
  if (row.type.empty() || !row.handler) return false;
  std::lock_guard<std::mutex> lk(lock_);
  if (rows_.count(row.type)) return false;
  // order_ records registration order for rows(); it and rows_ change together under the same
  // lock, which keeps rows_.at in rows() from throwing.
  order_.push_back(row.type);
  rows_.emplace(row.type, Row{row.queue, std::move(row.handler)});
  return true;
}

std::vector<std::pair<std::string, BridgeRowQueue>> BridgeDispatcher::rows() const {
  std::lock_guard<std::mutex> lk(lock_);
  std::vector<std::pair<std::string, BridgeRowQueue>> out;
  for (const auto& type : order_) out.emplace_back(type, rows_.at(type).queue);
  return out;
}

// Returns a copy of the row so the caller runs its handler after the lock is released; a handler
// that adds rows then does not wait on lock_.
std::optional<BridgeDispatcher::Row> BridgeDispatcher::findRow(const std::string& type) const {
  std::lock_guard<std::mutex> lk(lock_);
  auto it = rows_.find(type);
  if (it == rows_.end()) return std::nullopt;
  return it->second;
}

// Takes lock_ on each call; helloCapabilities calls it once per row type it checks.
bool BridgeDispatcher::served(const std::string& type) const {
  std::lock_guard<std::mutex> lk(lock_);
  return rows_.count(type) != 0;
}

void BridgeDispatcher::addBuiltInRow(const char* type, BridgeRowQueue queue, BridgeRequestHandler handler) {
  // The constructor adds each of these types once, to an empty table.
  if (!addRow({type, queue, std::move(handler)})) KVNLog("[KVN] dispatcher: row %s registered twice", type);
}

void BridgeDispatcher::registerOwnRows() {
  addBuiltInRow("hello", BridgeRowQueue::bridge, [this](const BridgeRequest& r) { handleHello(r); });
  // Each handler captures the platform service pointer from the port at construction, so a service
  // that was null stays null for this dispatcher.
  addBuiltInRow("shell.openExternal", BridgeRowQueue::bridge,
      [workspace = port_.platform.workspace](const BridgeRequest& r) { handleOpenExternal(r, workspace); });
  addBuiltInRow("promptOpenDirectory", BridgeRowQueue::main,
      [panels = port_.platform.filePanels](const BridgeRequest& r) { handleOpenDirectory(r, panels); });
  // The files dropped before the page asked are registered with the page file services
  // as they arrive, so nothing is ever left waiting here.
  addBuiltInRow("pullQarnFiles", BridgeRowQueue::bridge, [](const BridgeRequest& r) { r.resolve(json::array()); });
  addBuiltInRow("setAppVersion", BridgeRowQueue::bridge, handleSetAppVersion);
  // Five window types share one handler, which tells them apart by r.type.
  for (const char* type : {"toggleFullscreenNative", "setAlwaysOnTop", "isAlwaysOnTop", "getAlwaysOnTop", "setUILanguage"})
    addBuiltInRow(type, BridgeRowQueue::main, [this](const BridgeRequest& r) { handleWindowCommand(r); });
}

void BridgeDispatcher::registerPluginRows() {
  const BridgeDispatcherPort& p = port_;
  // Each plugin row is registered only when the port supplies its entry point; a missing one
  // leaves the type unregistered, and since every one of these types is in kModuleRowTypes,
  // dispatch answers "<type> is not available".
  if (auto fn = p.pluginApplyRevocations)
    addBuiltInRow("applyRpcRevocations", BridgeRowQueue::bridge,
        pluginRow([fn](const BridgeRequest& r) { return fn(r.payload); }, [](const BridgeRequest&) {
          // Revocations reply with ok only, without a plugin id.
          return json{{"ok", true}};
        }));
  if (auto fn = p.pluginArmRpc)
    addBuiltInRow("armPluginRpc", BridgeRowQueue::bridge,
        pluginRow([fn](const BridgeRequest& r) { return fn(r.payload); }, okWithPluginId));
  if (auto fn = p.pluginUnstagePackage)
    addBuiltInRow("unstagePluginPackage", BridgeRowQueue::bridge,
        pluginRow([fn](const BridgeRequest& r) { return fn(stringOrEmpty(r.payload, "pluginId")); }, okWithPluginId));
  if (auto fn = p.pluginStagePackage)
    addBuiltInRow("stagePluginPackage", BridgeRowQueue::bridge,
        pluginRow([fn](const BridgeRequest& r) { return fn(r.payload); }, okWithPluginId));
  if (auto fn = p.pluginStartRealtime) {
    auto start = pluginRow([fn](const BridgeRequest& r) { return fn(r.payload); },
                           [](const BridgeRequest& r) {
                             json data = okWithPluginId(r);
                             data["provenance"] = "verified";
                             return data;
                           });
    addBuiltInRow("startRealtimePlugin", BridgeRowQueue::bridge, [start](const BridgeRequest& r) {
      // Only the current page may start plugins: a page superseded by a newer page's
      // hello would start them for a user who no longer sees it.
      auto current = kvn::bridge::KVNBridgeCurrentPageConnection();
      // With no current page the start is allowed; only a different current connection refuses it.
      if (current && current != r.connection) return r.reply(std::nullopt, "E_PAGE_REPLACED");
      start(r);
    });
  }
  if (auto fn = p.pluginStopRealtime)
    addBuiltInRow("stopRealtimePlugin", BridgeRowQueue::bridge, [fn](const BridgeRequest& r) {
      const std::string id = stringOrEmpty(r.payload, "pluginId");
      // Stopping has no error path: whatever `fn` does, the reply is ok with the id, which may be
      // empty.
      fn(id);
      r.resolve(json{{"ok", true}, {"pluginId", id}});
    });
  if (auto fn = p.pluginDecodeNative)
    addBuiltInRow("decodeTelemetryPlugin", BridgeRowQueue::userInitiated, [fn](const BridgeRequest& r) {
      std::string error;
      json result = fn(r.payload, error);
      // A null result without error text is still a failure, answered as "decoder failed".
      if (!error.empty() || result.is_null()) r.reply(std::nullopt, error.empty() ? "decoder failed" : error);
      else r.resolve(result);
    });
}

void BridgeDispatcher::handleHello(const BridgeRequest& req) {
  bool mainHostReady = false;
  // Without a layer host mainHostReady stays false and there is no hop to the main thread.
  if (auto host = port_.platform.layerHost) {
    // The layer host lives on the main thread; the hello waits for it so that its
    // answer lists the main host as it is now.
    kvn::mainQueue.sync([&] {
      host->installPlayerHooks();
      mainHostReady = host->ensureMainHost();
    });
  }
  // Before any setAppVersion the appVersion field is an empty text.
  const auto pageVersion = KVNPageAppVersion();
  json reply = {{"protocol", 2},
                {"platform", "linux"},
                {"hardened", true},
                {"capabilities", helloCapabilities(mainHostReady)},
                {"pluginDeveloperMode", false},
                {"nativeVersion", nativeVersion()},
                {"appVersion", pageVersion.value_or("")}};
  // The port is asked for the installation id once per dispatcher; if it has no such function or
  // returns empty, the id stays empty for every later hello.
  std::call_once(installationIdOnce_, [this] {
    if (port_.installationId) installationId_ = port_.installationId();
  });
  const std::string sessionHandle = KVNBridgeSessionHandle();
  // Both identifiers are sent, and recorded with KVNBridgeSetInstallIdentity, only when both are
  // non-empty; otherwise the reply leaves them out.
  if (!installationId_.empty() && !sessionHandle.empty()) {
    KVNBridgeSetInstallIdentity(installationId_, sessionHandle);
    reply["installationId"] = installationId_;
    reply["sessionHandle"] = sessionHandle;
  }
  req.resolve(reply);
}

void BridgeDispatcher::handleWindowCommand(const BridgeRequest& r) const {
  const auto& windows = port_.platform.windows;
  if (r.type == "toggleFullscreenNative") {
    std::optional<std::string> hostId;
    // An empty hostId is treated as none.
    if (auto h = kvn::json::getString(r.payload, "hostId"); h && !h->empty()) hostId = *h;
    // Without windows there is nothing to toggle, and no layer host has a window.
    const bool ok = windows ? windows->toggleFullscreen(hostId) : !hostId;
    if (ok) r.resolve(json{{"success", true}});
    else r.reply(std::nullopt, "Fullscreen host is closed or unavailable");
  } else if (r.type == "setAlwaysOnTop") {
    const bool flag = alwaysOnTopFlag(r.payload);
    // The reply echoes the requested flag and reports success even when there are no windows to
    // apply it to.
    if (windows) windows->setAlwaysOnTop(windowTarget(r.payload), flag);
    r.resolve(json{{"success", true}, {"alwaysOnTop", flag}});
  } else if (r.type == "isAlwaysOnTop" || r.type == "getAlwaysOnTop") {
    // Without windows the answer is false rather than an error.
    const bool on = windows && windows->isAlwaysOnTop(windowTarget(r.payload));
    r.resolve(json{{"success", true}, {"alwaysOnTop", on}});
  } else if (r.type == "setUILanguage") {
    // Success is reported whether or not the port has a function to apply the language.
    if (port_.applyMenuLanguage) port_.applyMenuLanguage(stringOrEmpty(r.payload, "language"));
    r.resolve(json{{"success", true}});
  }
}

std::vector<std::string> BridgeDispatcher::helloCapabilities(bool mainLayerHostReady) const {
  // A capability is listed only while something serves it, so a page that checks the
  // list is never sent to a request that answers "... is not available".
  std::vector<std::string> caps;
  // Walks the fixed list in order, so the reply keeps that order; e.g. authDeviceProof is listed
  // only when both device-proof rows are served, and drops out if either is missing.
  for (const auto& c : kCapabilities) {
    bool listed = false;
    switch (c.needs) {
      case Needs::bridge:
        listed = true;
        break;
      case Needs::rows:
        listed = std::all_of(c.rows.begin(), c.rows.end(), [&](const char* t) { return !t || served(t); });
        break;
      case Needs::layerHost:
        // The multi-window capability needs only a layer host and the player creation row; the
        // main-host one instead needs the readiness handleHello learnt on the main thread.
        listed = port_.platform.layerHost != nullptr && served(kCreatePlayerType);
        break;
      case Needs::mainLayerHost:
        listed = mainLayerHostReady && served(kCreatePlayerType);
        break;
    }
    if (listed) caps.emplace_back(c.name);
  }
  return caps;
}

BridgeResolveCallback BridgeDispatcher::creationReply(BridgeReplyCallback reply, const json& payload) const {
  // A player shown as a layer is told where its layer is bound, so the page can place it.
  const auto playerID = kvn::json::getInt(payload, "playerID", INT32_MIN, INT32_MAX);
  return [reply, playerID, host = port_.platform.layerHost](const json& result) {
    const json* display = kvn::json::member(result, "display");
    // A display other than the text "layer", or no layer host, passes the result through, with
    // null turned into an empty object.
    if (!host || !display || !display->is_string() || *display != "layer") {
      reply(result.is_null() ? json::object() : result, std::nullopt);
      return;
    }
    json copy = result;
    if (playerID) {
      std::optional<kvn::platform::LayerBinding> binding;
      // The binding is read on the main thread, where the layer host lives, and this reply waits
      // for it; if sync returns false the reply goes out without hostId and generation.
      kvn::mainQueue.sync([&] { binding = host->bindingInfo(*playerID); });
      if (binding) {
        copy["hostId"] = binding->hostId;
        copy["generation"] = binding->generation;
      }
    }
    // Sent through the shared reply, so the one-answer rule of KVNMakeBridgeCallbacks still holds.
    reply(copy, std::nullopt);
  };
}

void BridgeDispatcher::dispatch(const nlohmann::json& message, const BridgeConnectionPtr& connection) {
  auto parsed = KVNParseBridgeMessage(message);
  // A message that is not a JSON object gets no answer at all, as no id can be read from it.
  if (!parsed) return;
  BridgeMessage& m = *parsed;
  // The callbacks hold the connection and a copy of the id; they are built before any check so
  // every later failure can answer the request.
  BridgeCallbacks cb = KVNMakeBridgeCallbacks(connection, m.id ? &*m.id : nullptr);

  // A type that is not a string is answered like an unknown type.
  if (!m.type.is_string()) {
    // e.g. a type of 5 is answered "Unknown bridge message type: 5".
    cb.reply(std::nullopt, "Unknown bridge message type: " + m.type.dump());
    return;
  }
  const std::string type = m.type.get<std::string>();
  // Only player creation gets the resolve that adds the layer binding; every other type keeps the
  // plain resolve.
  if (type == kCreatePlayerType) cb.resolve = creationReply(cb.reply, m.payload);
  BridgeRequest req{type, std::move(m.payload), connection, cb.reply, cb.resolve, cb.reject};

  // Every handler may use the native module instance, so none runs without it.
  if (port_.ensureSharedMediaBridge && !port_.ensureSharedMediaBridge()) {
    req.reply(std::nullopt, "sharedMediaBridge not initialized");
    return;
  }

  // Requests that name a player, except creation and layer moves, are first offered to the player
  // route, copied under the lock and called outside it; true means the route took the request,
  // false falls through to the row table.
  if (type != kCreatePlayerType && type != "playerMoveLayer" && req.payload.contains("playerID")) {
    std::function<bool(const BridgeRequest&)> route;
    {
      std::lock_guard<std::mutex> lk(lock_);
      route = playerRoute_;
    }
    if (route && route(req)) return;
  }
  if (auto row = findRow(type)) {
    // The handler and the request are copied into the task, so both stay valid when it runs later
    // on another queue.
    runOn(row->queue, [handler = std::move(row->handler), req] { handler(req); });
    return;
  }
  if (isModuleRowType(type)) {
    // audioEnd gets no answer even when no module serves it, in line with its never-answered rule.
    if (type != kNoReplyType) req.reply(std::nullopt, type + " is not available");
    return;
  }
  req.reply(std::nullopt, "Unknown bridge message type: " + type);
}

void BridgeDispatcher::setPlayerRoute(std::function<bool(const BridgeRequest&)> route) {
  // The new route applies from the next dispatch; a dispatch already holding the old copy finishes
  // with it.
  std::lock_guard<std::mutex> lk(lock_);
  playerRoute_ = std::move(route);
}

std::shared_ptr<BridgeDispatcher> KVNStartBridgeDispatcher(BridgeDispatcherPort port) {
  std::lock_guard<std::mutex> lk(gProcessDispatcherLock);
  // Only the first call creates and returns the dispatcher; later calls return null and leave it
  // in place.
  if (gProcessDispatcher) return nullptr;
  gProcessDispatcher = std::make_shared<BridgeDispatcher>(std::move(port));
  return gProcessDispatcher;
}

void KVNDispatchBridgeMessage(const nlohmann::json& message, const BridgeConnectionPtr& connection) {
  std::shared_ptr<BridgeDispatcher> dispatcher;
  {
    std::lock_guard<std::mutex> lk(gProcessDispatcherLock);
    dispatcher = gProcessDispatcher;
  }
  // The shared pointer is copied under the lock and used outside it.
  if (dispatcher) return dispatcher->dispatch(message, connection);
  // Nothing is wired yet: only the bridge's own rows are served, without platform services.
  static auto* unwired = new BridgeDispatcher(BridgeDispatcherPort{});
  unwired->dispatch(message, connection);
}

std::optional<std::string> KVNPageAppVersion() {
  // Empty until the page's first setAppVersion with a non-empty version.
  std::lock_guard<std::mutex> lk(gAppVersionLock);
  return gPageAppVersion;
}

void KVNResetPageAppVersionForTesting() {
  std::lock_guard<std::mutex> lk(gAppVersionLock);
  gPageAppVersion.reset();
}

bool KVNIsOpenableExternalURL(const std::string& url) {
  // Empty text and text that is not valid UTF-8 fail before counting; the length bound is in
  // UTF-16 units, 1 to 8192.
  if (url.empty() || !kvn::isValidUtf8(url)) return false;
  const size_t units = kvn::utf16Length(url);
  if (units < 1 || units > 8192) return false;
  // Any byte at or below 32, or equal to 92 or 127, rejects the URL; the bytes of non-ASCII UTF-8
  // characters are all above 127 and pass.
  for (unsigned char ch : url)
    if (ch <= 32 || ch == 92 || ch == 127) return false;
  // scheme ":" "//" authority
  const size_t colon = url.find(':');
  // A colon in first place, as in ":x", leaves no scheme.
  if (colon == std::string::npos || colon == 0) return false;
  std::string scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char& ch : scheme) {
    const unsigned char u = static_cast<unsigned char>(ch);
    if (!std::isalnum(u) && ch != '+' && ch != '-' && ch != '.') return false;
    ch = static_cast<char>(std::tolower(u));
  }
  if (scheme != "http" && scheme != "https") return false;
  // The scheme must be followed by //, so http:example.com is refused.
  if (url.compare(colon + 1, 2, "//") != 0) return false;
  const size_t start = colon + 3;
  const size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host;
  // A bracketed host is taken between the brackets (::1 above), and an unclosed bracket is
  // refused; otherwise the host ends at the first colon, so example.com:80 gives example.com.
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return !host.empty();
}

std::optional<BridgeMessage> KVNParseBridgeMessage(const nlohmann::json& message) {
  // Missing id and type are left unset here; an absent type is later answered as an unknown type.
  if (!message.is_object()) return std::nullopt;
  BridgeMessage m;
  if (const json* id = kvn::json::member(message, "id")) m.id = *id;
  if (const json* type = kvn::json::member(message, "type")) m.type = *type;
  const json* payload = kvn::json::member(message, "payload");
  // A payload that is missing or not an object becomes an empty object, so handlers can always
  // look keys up.
  m.payload = payload && payload->is_object() ? *payload : json::object();
  return m;
}

std::optional<std::string> KVNBridgeReplyText(const BridgeReply& r) {
  json reply = json::object();
  // A reply to a message without an id carries no id.
  if (r.id) reply["id"] = *r.id;
  // An error reply carries no data; a success with no data or null data sends an empty object.
  if (r.error) reply["error"] = *r.error;
  else reply["data"] = r.data && !r.data->is_null() ? *r.data : json::object();
  // Texts that are not UTF-8 (from a file or a peer) are written with U+FFFD in their
  // place, so every request gets its answer.
  try {
    return kvn::json::dump(reply);
  } catch (...) {
  }
  // The answer itself cannot be written: the request is still answered, with an error.
  try {
    json failed = json::object();
    if (r.id) failed["id"] = *r.id;
    failed["error"] = kReplyNotSerialisable;
    return kvn::json::dump(failed);
  } catch (...) {
    return std::nullopt;
  }
}

BridgeCallbacks KVNMakeBridgeCallbacks(const BridgeConnectionPtr& connection, const nlohmann::json* id) {
  // One flag shared by reply, resolve and reject: the first call of any of them sends, and every
  // later call does nothing.
  auto sent = std::make_shared<std::atomic<bool>>(false);
  std::optional<json> idCopy;
  if (id) idCopy = *id;
  BridgeCallbacks cb;
  cb.reply = [connection, idCopy, sent](const std::optional<json>& result, const std::optional<std::string>& error) {
    // The flag is set before serialising, so even a reply that cannot be written uses up the
    // request's one answer.
    if (sent->exchange(true)) return;
    auto text = KVNBridgeReplyText(BridgeReply{idCopy, result, error});
    if (!text) return;  // not serialisable: nothing is sent
    // A reply with no connection is logged and dropped.
    if (!connection) {
      KVNLog("[KVN] WS IPC send error: %s", "no connection");
      return;
    }
    connection->sendText(std::move(*text));
  };
  auto reply = cb.reply;
  // A null result resolves as an empty object, matching the data rule of KVNBridgeReplyText.
  cb.resolve = [reply](const json& result) { reply(result.is_null() ? json::object() : result, std::nullopt); };
  // Only the message is used; the first text and the error pointer are ignored, and an empty
  // message becomes "Unknown error".
  cb.reject = [reply](const std::string&, const std::string& message, const kvn::Error*) {
    reply(std::nullopt, message.empty() ? std::string("Unknown error") : message);
  };
  return cb;
}
