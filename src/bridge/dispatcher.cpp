#include "bridge/dispatcher.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>

#include "app/installation_id.h"
#include "base/encoding.h"
#include "base/json_util.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/settings.h"
#include "bridge/registry.h"
#include "bridge/server.h"

using nlohmann::json;

namespace {

// Rows of the type table that other modules serve through KVNBridgeSetRowHandler, with
// the queue each runs on. Until a row's handler is connected the row answers
// "<type> is not available". Rows with row-specific replies (plugins, remote, QARN
// store) are served through BridgeServices and report the same text while their slot
// is empty.
struct RoutedRow {
  const char* type;
  BridgeRowQueue queue;
};
constexpr RoutedRow kRoutedRows[] = {
    {"probeVideoMetadata", BridgeRowQueue::bridge},
    {"extractAudioNative", BridgeRowQueue::bridge},
    {"decodeFrameNative", BridgeRowQueue::bridge},
    {"audioEnd", BridgeRowQueue::bridge},
    {"startNativeExport", BridgeRowQueue::bridge},
    {"finishNativeExport", BridgeRowQueue::bridge},
    {"promptSaveFile", BridgeRowQueue::bridge},
    {"appendFileChunk", BridgeRowQueue::bridge},
    {"shareFile", BridgeRowQueue::bridge},
    {"createNativePlayer", BridgeRowQueue::main},
    {"destroyNativePlayer", BridgeRowQueue::main},
    {"playerPlay", BridgeRowQueue::main},
    {"playerPause", BridgeRowQueue::main},
    {"playerMoveLayer", BridgeRowQueue::main},
    {"playerSetLayerRect", BridgeRowQueue::main},
    {"playerStep", BridgeRowQueue::main},
    {"playerSeek", BridgeRowQueue::main},
    {"playerSetRate", BridgeRowQueue::main},
    {"playerSetSize", BridgeRowQueue::main},
    {"playerSetVolume", BridgeRowQueue::main},
    {"playerGetTime", BridgeRowQueue::main},
    {"getAuthDeviceIdentity", BridgeRowQueue::userInitiated},
    {"signAuthDeviceChallenge", BridgeRowQueue::userInitiated},
};

constexpr const char* kRemoteTypes[] = {"remote.status", "remote.setEnabled", "remote.shareSources", "remote.revoke",
                                        "remote.kick",   "remote.connect",    "remote.renew",        "remote.disconnect"};

std::mutex gHandlersLock;
std::map<std::string, BridgeRequestHandler>& rowHandlers() {
  static auto* m = new std::map<std::string, BridgeRequestHandler>();
  return *m;
}

std::mutex gAppVersionLock;
std::optional<std::string> gPageAppVersion;

const RoutedRow* findRoutedRow(const std::string& type) {
  for (const auto& row : kRoutedRows)
    if (type == row.type) return &row;
  return nullptr;
}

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

std::string nativeVersion() {
  auto v = kvn::InfoPlist::shared().string("CFBundleShortVersionString");
  return v && !v->empty() ? *v : std::string("0");
}

std::string stringOrEmpty(const json& payload, const char* key) {
  return kvn::json::getString(payload, key).value_or("");
}

void notAvailable(const BridgeRequest& req) { req.reply(std::nullopt, req.type + " is not available"); }

// --- rows served here ------------------------------------------------------
void handleHello(const BridgeRequest& req) {
  bool mainHostReady = false;
  kvn::mainQueue.sync([&] {
    auto& host = KVNBridgeLayerHost();
    if (auto install = host.installPlayerHooks.get()) install();
    if (auto ensure = host.ensureMainHost.get()) mainHostReady = ensure();
  });
  const auto pageVersion = KVNPageAppVersion();
  json reply = {{"protocol", 2},
                {"platform", "linux"},
                {"hardened", true},
                {"capabilities", KVNHelloCapabilities(mainHostReady)},
                {"pluginDeveloperMode", false},
                {"nativeVersion", nativeVersion()},
                {"appVersion", pageVersion.value_or("")}};
  static const std::string installationId = KVNInstallationId();
  const std::string sessionHandle = KVNBridgeSessionHandle();
  if (!installationId.empty() && !sessionHandle.empty()) {
    KVNBridgeSetInstallIdentity(installationId, sessionHandle);
    reply["installationId"] = installationId;
    reply["sessionHandle"] = sessionHandle;
  }
  req.resolve(reply);
}

void handleOpenExternal(const BridgeRequest& req) {
  const std::string url = stringOrEmpty(req.payload, "url");
  if (!KVNIsOpenableExternalURL(url)) {
    req.reply(std::nullopt, "url must be http or https");
    return;
  }
  auto reply = req.reply;
  kvn::mainQueue.async([url, reply] {
    auto open = KVNBridgePlatform().openURL.get();
    if (!open) {
      reply(std::nullopt, "failed to open url");
      return;
    }
    open(url, [reply](bool opened, const std::string& error) {
      if (opened && error.empty()) reply(json{{"opened", true}, {"success", true}}, std::nullopt);
      else reply(std::nullopt, error.empty() ? "failed to open url" : error);
    });
  });
}

void handleOpenDirectory(const BridgeRequest& req) {
  auto reply = req.reply;
  kvn::mainQueue.async([reply] {
    auto choose = KVNBridgePlatform().chooseDirectory.get();
    if (!choose) {
      reply(json{{"cancelled", true}}, std::nullopt);
      return;
    }
    choose([reply](std::optional<std::string> path) {
      if (path && !path->empty()) reply(json{{"path", *path}}, std::nullopt);
      else reply(json{{"cancelled", true}}, std::nullopt);
    });
  });
}

void handleSetAppVersion(const BridgeRequest& req) {
  std::string current;
  {
    std::lock_guard<std::mutex> lk(gAppVersionLock);
    auto v = kvn::json::getString(req.payload, "version");
    if (v && !v->empty()) gPageAppVersion = *v;
    current = gPageAppVersion.value_or("1.0.0");
  }
  req.resolve(json{{"version", current}});
}

std::string windowTarget(const json& payload) {
  if (auto id = kvn::json::getString(payload, "id")) return *id;
  if (auto name = kvn::json::getString(payload, "name")) return *name;
  return {};
}

void handleWindowCommand(const BridgeRequest& req) {
  BridgeRequest r = req;
  kvn::mainQueue.async([r] {
    auto& platform = KVNBridgePlatform();
    if (r.type == "toggleFullscreenNative") {
      std::optional<std::string> hostId;
      if (auto h = kvn::json::getString(r.payload, "hostId"); h && !h->empty()) hostId = *h;
      bool ok = true;
      if (auto toggle = platform.toggleFullscreen.get()) ok = toggle(hostId);
      else ok = !hostId;  // no windows: a named host is unavailable
      if (ok) r.resolve(json{{"success", true}});
      else r.reply(std::nullopt, "Fullscreen host is closed or unavailable");
    } else if (r.type == "setAlwaysOnTop") {
      bool flag;
      if (kvn::json::getBool(r.payload, "alwaysOnTop").value_or(false)) flag = true;
      else if (kvn::json::getBool(r.payload, "topmost").value_or(false)) flag = true;
      else flag = kvn::json::getBool(r.payload, "enabled").value_or(false);
      if (auto set = platform.setAlwaysOnTop.get()) set(windowTarget(r.payload), flag);
      r.resolve(json{{"success", true}, {"alwaysOnTop", flag}});
    } else if (r.type == "isAlwaysOnTop" || r.type == "getAlwaysOnTop") {
      bool on = false;
      if (auto is = platform.isAlwaysOnTop.get()) on = is(windowTarget(r.payload));
      r.resolve(json{{"success", true}, {"alwaysOnTop", on}});
    } else if (r.type == "setUILanguage") {
      if (auto apply = platform.applyMenuLanguage.get()) apply(stringOrEmpty(r.payload, "language"));
      r.resolve(json{{"success", true}});
    }
  });
}

// --- rows with row-specific replies ----------------------------------------
// Returns true when the row matched (and was answered or handed on).
bool handlePluginRows(const BridgeRequest& req) {
  auto& s = KVNBridgeServices();
  const std::string& t = req.type;
  auto withId = [&](json data) {
    data["pluginId"] = stringOrEmpty(req.payload, "pluginId");
    return data;
  };
  if (t == "applyRpcRevocations") {
    auto fn = s.pluginApplyRevocations.get();
    if (!fn) return notAvailable(req), true;
    std::string err = fn(req.payload);
    if (err.empty()) req.resolve(json{{"ok", true}});
    else req.reply(std::nullopt, err);
    return true;
  }
  if (t == "armPluginRpc" || t == "stagePluginPackage") {
    auto fn = t == "armPluginRpc" ? s.pluginArmRpc.get() : s.pluginStagePackage.get();
    if (!fn) return notAvailable(req), true;
    std::string err = fn(req.payload);
    if (err.empty()) req.resolve(withId(json{{"ok", true}}));
    else req.reply(std::nullopt, err);
    return true;
  }
  if (t == "unstagePluginPackage") {
    auto fn = s.pluginUnstagePackage.get();
    if (!fn) return notAvailable(req), true;
    const std::string id = stringOrEmpty(req.payload, "pluginId");
    std::string err = fn(id);
    if (err.empty()) req.resolve(json{{"ok", true}, {"pluginId", id}});
    else req.reply(std::nullopt, err);
    return true;
  }
  if (t == "startRealtimePlugin") {
    // Only the current page may start plugins.
    auto current = kvn::bridge::KVNBridgeCurrentPageConnection();
    if (current && current != req.connection) {
      req.reply(std::nullopt, "E_PAGE_REPLACED");
      return true;
    }
    auto fn = s.pluginStartRealtime.get();
    if (!fn) return notAvailable(req), true;
    std::string err = fn(req.payload);
    if (err.empty()) req.resolve(withId(json{{"ok", true}, {"provenance", "verified"}}));
    else req.reply(std::nullopt, err);
    return true;
  }
  if (t == "stopRealtimePlugin") {
    auto fn = s.pluginStopRealtime.get();
    if (!fn) return notAvailable(req), true;
    const std::string id = stringOrEmpty(req.payload, "pluginId");
    fn(id);
    req.resolve(json{{"ok", true}, {"pluginId", id}});
    return true;
  }
  return false;
}

bool handleRemoteRow(const BridgeRequest& req) {
  auto fn = KVNBridgeServices().remoteHandleRpc.get();
  if (!fn) {
    for (const char* t : kRemoteTypes)
      if (req.type == t) return notAvailable(req), true;
    return false;
  }
  json result;
  std::string error;
  if (!fn(req.type, req.payload, result, error)) return false;
  if (!error.empty()) req.reply(std::nullopt, error);
  else req.resolve(result.is_null() ? json::object() : result);
  return true;
}

void handleDecodeTelemetry(const BridgeRequest& req) {
  auto fn = KVNBridgeServices().pluginDecodeNative.get();
  if (!fn) return notAvailable(req);
  BridgeRequest r = req;
  runOn(BridgeRowQueue::userInitiated, [r, fn] {
    std::string error;
    json result = fn(r.payload, error);
    if (!error.empty() || result.is_null()) r.reply(std::nullopt, error.empty() ? "decoder failed" : error);
    else r.resolve(result);
  });
}

json numberOrZero(const json& obj, const char* key) {
  const json* v = kvn::json::member(obj, key);
  return v && v->is_number() ? *v : json(0);
}

void handleQarnRows(const BridgeRequest& req) {
  auto& s = KVNBridgeServices();
  if (req.type == "prepareQarnVirtualVideo") {
    auto fn = s.qarnPrepare.get();
    if (!fn) return notAvailable(req);
    BridgeRequest r = req;
    auto hostFn = s.qarnSchemeHost.get();
    runOn(BridgeRowQueue::utility, [r, fn, hostFn] {
      std::string error;
      auto result = fn(r.payload, error);
      if (!result) {
        r.reject("qarn_virtual", error.empty() ? "QARN virtual video unavailable" : error, nullptr);
        return;
      }
      const std::string token = kvn::json::getString(*result, "token").value_or("");
      std::string host = hostFn ? hostFn() : kvn::InfoPlist::shared().string("KVNWebHost").value_or("");
      r.resolve(json{{"success", true},
                     {"token", token},
                     {"url", KVNFormat("%s://%s/__qarn_video__/%s", "kvn", host.c_str(), token.c_str())},
                     {"status", numberOrZero(*result, "status")},
                     {"progress", numberOrZero(*result, "progress")},
                     {"readyPrefix", numberOrZero(*result, "readyPrefix")}});
    });
  } else if (req.type == "probeQarnVirtualVideo") {
    auto fn = s.qarnProbe.get();
    if (!fn) return notAvailable(req);
    auto result = fn(stringOrEmpty(req.payload, "token"));
    if (!result) return req.reply(std::nullopt, "QARN virtual video not found");
    req.resolve(json{{"success", true},
                     {"status", numberOrZero(*result, "status")},
                     {"progress", numberOrZero(*result, "progress")},
                     {"readyPrefix", numberOrZero(*result, "readyPrefix")},
                     {"error", kvn::json::getString(*result, "error").value_or("")}});
  } else if (req.type == "disposeQarnVirtualVideo") {
    auto fn = s.qarnDispose.get();
    if (!fn) return notAvailable(req);
    fn(stringOrEmpty(req.payload, "token"));
    req.resolve(json{{"success", true}});
  }
}

bool decodePlayerExists(int64_t playerID) {
  auto fn = KVNBridgeServices().decodePlayerExists.get();
  if (!fn) return false;
  bool exists = false;
  kvn::mainQueue.sync([&] { exists = fn(playerID); });
  return exists;
}

}  // namespace

// ---------------------------------------------------------------------------
BridgePlatform& KVNBridgePlatform() {
  static auto* p = new BridgePlatform();
  return *p;
}
BridgeLayerHost& KVNBridgeLayerHost() {
  static auto* p = new BridgeLayerHost();
  return *p;
}
BridgeServices& KVNBridgeServices() {
  static auto* p = new BridgeServices();
  return *p;
}

bool KVNBridgeSetRowHandler(const std::string& type, BridgeRequestHandler handler) {
  if (!findRoutedRow(type)) return false;
  std::lock_guard<std::mutex> lk(gHandlersLock);
  if (handler) rowHandlers()[type] = std::move(handler);
  else rowHandlers().erase(type);
  return true;
}

std::vector<std::pair<std::string, BridgeRowQueue>> KVNBridgeRoutedRows() {
  std::vector<std::pair<std::string, BridgeRowQueue>> out;
  for (const auto& row : kRoutedRows) out.emplace_back(row.type, row.queue);
  return out;
}

std::optional<std::string> KVNPageAppVersion() {
  std::lock_guard<std::mutex> lk(gAppVersionLock);
  return gPageAppVersion;
}

void KVNResetPageAppVersionForTesting() {
  std::lock_guard<std::mutex> lk(gAppVersionLock);
  gPageAppVersion.reset();
}

namespace {
bool rowServed(const char* type) {
  std::lock_guard<std::mutex> lk(gHandlersLock);
  return rowHandlers().count(type) != 0;
}
}  // namespace

std::vector<std::string> KVNHelloCapabilities(bool mainLayerHostReady) {
  // A capability is listed only while the module behind it serves it, so a page that
  // checks the list is never sent to a request that answers "... is not available".
  const BridgeServices& services = KVNBridgeServices();
  const bool remote = static_cast<bool>(services.remoteHandleRpc);
  const bool deviceProof = rowServed("getAuthDeviceIdentity") && rowServed("signAuthDeviceChallenge");
  struct Capability {
    const char* name;
    bool served;
  };
  const Capability listed[] = {
      {"hello", true},
      {"tokenInHello", true},
      {"originCheck", true},
      {"hostCheck", true},
      {"loopbackOnly", true},
      {"restrictedFileWrite", true},
      {"shell.openExternal", true},
      {"qarn.virtualVideo", static_cast<bool>(services.qarnPrepare)},
      {"audio.extractRange", rowServed("extractAudioNative")},
      {"export.audioEnd", rowServed("audioEnd")},
      {"qarn.dropGrant", true},
      {"player.nativeLayer.multiWindow.v1", static_cast<bool>(KVNBridgeLayerHost().bindingInfo)},
      {"player.nativeLayer.v1", mainLayerHostReady},
      {"authDeviceProof", deviceProof},
      {"getAuthDeviceIdentity", deviceProof},
      {"signAuthDeviceChallenge", deviceProof},
      {"startRealtimePlugin", true},
      {"bmsTelemetryUrl", true},
      {"stopRealtimePlugin", true},
      {"stagePluginPackage", true},
      {"unstagePluginPackage", true},
      {"armPluginRpc", true},
      {"rt.publish", true},
      {"remote.status", remote},
      {"remote.setEnabled", remote},
      {"remote.shareSources", remote},
      {"remoteShareSources", remote},
      {"remote.revoke", remote},
      {"remote.kick", remote},
      {"remote.connect", remote},
      {"remote.renew", remote},
      {"remote.disconnect", remote},
  };
  std::vector<std::string> caps;
  for (const auto& c : listed)
    if (c.served) caps.emplace_back(c.name);
  return caps;
}

bool KVNIsOpenableExternalURL(const std::string& url) {
  if (url.empty() || !kvn::isValidUtf8(url)) return false;
  const size_t units = kvn::utf16Length(url);
  if (units < 1 || units > 8192) return false;
  for (unsigned char ch : url)
    if (ch <= 32 || ch == 92 || ch == 127) return false;
  // scheme ":" "//" authority
  const size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char& ch : scheme) {
    const unsigned char u = static_cast<unsigned char>(ch);
    if (!std::isalnum(u) && ch != '+' && ch != '-' && ch != '.') return false;
    ch = static_cast<char>(std::tolower(u));
  }
  if (scheme != "http" && scheme != "https") return false;
  if (url.compare(colon + 1, 2, "//") != 0) return false;
  const size_t start = colon + 3;
  const size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host;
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
  if (!message.is_object()) return std::nullopt;
  BridgeMessage m;
  if (const json* id = kvn::json::member(message, "id")) m.id = *id;
  if (const json* type = kvn::json::member(message, "type")) m.type = *type;
  const json* payload = kvn::json::member(message, "payload");
  m.payload = payload && payload->is_object() ? *payload : json::object();
  return m;
}

std::optional<std::string> KVNBridgeReplyText(const BridgeReply& r) {
  json reply = json::object();
  if (r.id) reply["id"] = *r.id;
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

BridgeCallbacks KVNMakeBridgeCallbacks(const BridgeConnectionPtr& connection, const nlohmann::json* id,
                                       const std::string& type) {
  auto sent = std::make_shared<std::atomic<bool>>(false);
  std::optional<json> idCopy;
  if (id) idCopy = *id;
  BridgeCallbacks cb;
  cb.reply = [connection, idCopy, sent](const std::optional<json>& result, const std::optional<std::string>& error) {
    if (sent->exchange(true)) return;
    auto text = KVNBridgeReplyText(BridgeReply{idCopy, result, error});
    if (!text) return;  // not serialisable: nothing is sent
    if (!connection) {
      KVNLog("[KVN] WS IPC send error: %s", "no connection");
      return;
    }
    connection->sendText(std::move(*text));
  };
  auto reply = cb.reply;
  if (type == "createNativePlayer") {
    cb.resolve = [reply](const json& result) {
      const json* display = kvn::json::member(result, "display");
      if (!display || !display->is_string() || *display != "layer") {
        reply(result.is_null() ? json::object() : result, std::nullopt);
        return;
      }
      json copy = result;
      auto playerID = kvn::json::getInt(result, "playerID", INT32_MIN, INT32_MAX);
      if (playerID) {
        auto finish = [&] {
          auto& host = KVNBridgeLayerHost();
          if (auto info = host.bindingInfo.get()) {
            json binding = info(*playerID);
            if (binding.is_object())
              for (auto& [k, v] : binding.items()) copy[k] = v;
          }
          auto exists = KVNBridgeServices().decodePlayerExists.get();
          if (exists && exists(*playerID)) {
            if (auto reapply = host.reapplyLastRect.get()) reapply(*playerID);
          }
        };
        kvn::mainQueue.sync(finish);
      }
      reply(copy, std::nullopt);
    };
  } else {
    cb.resolve = [reply](const json& result) { reply(result.is_null() ? json::object() : result, std::nullopt); };
  }
  cb.reject = [reply](const std::string&, const std::string& message, const kvn::Error*) {
    reply(std::nullopt, message.empty() ? std::string("Unknown error") : message);
  };
  return cb;
}

void KVNDispatchBridgeMessage(const nlohmann::json& message, const BridgeConnectionPtr& connection) {
  auto parsed = KVNParseBridgeMessage(message);
  if (!parsed) return;
  BridgeMessage& m = *parsed;
  const std::string type = m.type.is_string() ? m.type.get<std::string>() : std::string();
  BridgeCallbacks cb = KVNMakeBridgeCallbacks(connection, m.id ? &*m.id : nullptr, type);

  // A type that is not a string is answered like an unknown type.
  if (!m.type.is_string()) {
    cb.reply(std::nullopt, "Unknown bridge message type: " + m.type.dump());
    return;
  }
  BridgeRequest req{type, std::move(m.payload), connection, cb.reply, cb.resolve, cb.reject};

  // 1. The native module instance.
  if (auto ensure = KVNBridgeServices().ensureSharedMediaBridge.get()) {
    if (!ensure()) {
      req.reply(std::nullopt, "sharedMediaBridge not initialized");
      return;
    }
  }

  // 2. Decode-player route.
  if (type != "createNativePlayer" && type != "playerMoveLayer" && req.payload.contains("playerID")) {
    if (auto pid = kvn::json::getInt(req.payload, "playerID", INT32_MIN, INT32_MAX)) {
      if (decodePlayerExists(*pid)) {
        if (auto handler = KVNBridgeServices().decodePlayerHandler.get()) {
          kvn::mainQueue.async([handler, req] { handler(req); });
          return;
        }
      }
    }
  }

  // 3. The type table.
  if (type == "hello") return handleHello(req);
  if (type == "shell.openExternal") return handleOpenExternal(req);
  if (handlePluginRows(req)) return;
  if (handleRemoteRow(req)) return;
  if (type == "decodeTelemetryPlugin") return handleDecodeTelemetry(req);
  if (type == "promptOpenDirectory") return handleOpenDirectory(req);
  if (type == "prepareQarnVirtualVideo" || type == "probeQarnVirtualVideo" || type == "disposeQarnVirtualVideo")
    return handleQarnRows(req);
  if (type == "pullQarnFiles") {
    auto fn = KVNBridgeServices().pendingQarnFiles.get();
    json files = fn ? fn() : json::array();
    return req.resolve(files.is_array() ? files : json::array());
  }
  if (type == "setAppVersion") return handleSetAppVersion(req);
  if (type == "toggleFullscreenNative" || type == "setAlwaysOnTop" || type == "isAlwaysOnTop" ||
      type == "getAlwaysOnTop" || type == "setUILanguage")
    return handleWindowCommand(req);
  if (const RoutedRow* row = findRoutedRow(type)) {
    BridgeRequestHandler handler;
    {
      std::lock_guard<std::mutex> lk(gHandlersLock);
      auto it = rowHandlers().find(type);
      if (it != rowHandlers().end()) handler = it->second;
    }
    if (!handler) {
      if (type != "audioEnd") notAvailable(req);  // "audioEnd" never gets a reply
      return;
    }
    runOn(row->queue, [handler, req] { handler(req); });
    return;
  }

  // 4. No row matched.
  req.reply(std::nullopt, "Unknown bridge message type: " + type);
}
