#include "app/native_module.h"

#include <filesystem>

#include "base/log.h"
#include "base/paths.h"
#include "base/json_util.h"
#include "base/settings.h"
#include "media/probe_rows.h"
#include "webui/file_services.h"
#include "webui/version.h"
#include "webui/web_dist.h"

using nlohmann::json;

namespace {

std::mutex gSharedBridgeLock;  // guards gSharedBridge
std::shared_ptr<KVNMediaNativeBridge>* gSharedBridge = new std::shared_ptr<KVNMediaNativeBridge>();
// Held from the check to the creation in KVNEnsureSharedMediaBridge, so that threads
// asking at the same time make one instance between them.
std::mutex gEnsureLock;

const std::vector<NativeMethodInfo> kMethods = {
    {"getWebDistInfo", 0, true},      {"checkAndInstallWebOta", 1, true}, {"clearWebOta", 0, true},
    {"logFromWebView", 2, false},     {"probeVideoMetadata", 1, true},    {"extractAudioNative", 1, true},
    {"decodeFrameNative", 2, true},   {"startNativeExport", 1, true},     {"finishNativeExport", 0, true},
    {"promptSaveFile", 1, true},      {"appendFileChunk", 1, true},       {"shareFile", 1, true},
};

std::mutex gMethodsLock;
std::map<std::string, NativeMethodHandler>& connected() {
  static auto* m = new std::map<std::string, NativeMethodHandler>();
  return *m;
}

bool isExported(const std::string& name) {
  for (const auto& m : kMethods)
    if (name == m.name) return true;
  return false;
}

// getWebDistInfo answers from the description of the source chosen at launch (or by
// the latest update action): choosing again would reload, and for a version-2 pack
// inflate, the whole pack on the caller's thread, which for the JavaScript application
// is the main thread. Only when nothing has been chosen yet is the choice made, on a
// background queue.
void resolveWebDistInfo(const NativeResolve& resolve) {
  if (auto info = KVNDescribedWebDistInfo()) {
    resolve(*info);
    return;
  }
  kvn::globalAsync(kvn::QoS::userInitiated, [resolve] { resolve(KVNCurrentWebDistInfo()); });
}

std::string argString(const json& args, size_t i) {
  return args.is_array() && i < args.size() && args[i].is_string() ? args[i].get<std::string>() : std::string();
}

// Byte length of the longest prefix of `s` that has at most `units` UTF-16 code units.
size_t utf16PrefixBytes(const std::string& s, size_t units, bool& cut) {
  size_t i = 0, n = 0;
  cut = false;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    const size_t u = len == 4 ? 2 : 1;
    if (n + u > units) {
      cut = true;
      return i;
    }
    n += u;
    i = std::min(s.size(), i + len);
  }
  return i;
}

// The export writes where the page's file services may write: a file the user chose in
// the save panel during this run (the process's page write rule, which the file services
// note the choices in) or a place below the data and cache folders, never the update folder.
kvn::media::KVNExportTarget exportTarget(const std::string& path) {
  using kvn::webui::PageWriteAccess;
  std::string canonical;
  switch (kvn::webui::KVNPageWriteRule::shared()->access(path, &canonical)) {
    case PageWriteAccess::allowed:
      return {true, canonical, {}};
    case PageWriteAccess::updateFolder:
      return {false, {}, kvn::webui::kUpdateFolderNotWritable};
    case PageWriteAccess::notAllowed:
      break;
  }
  return {false, {}, kvn::webui::kPathNotWritable};
}

}  // namespace

// ---------------------------------------------------------------------------
const std::vector<std::string>& KVNMediaNativeBridge::supportedEvents() {
  static const std::vector<std::string> events = {"onEncodingProgress", "onDecodeProgress"};
  return events;
}

KVNMediaNativeBridge::KVNMediaNativeBridge() : exportSession_(kvn::media::KVNExportSession::create({}, exportTarget)) {}

// The export session stops its queue and removes an unfinished export's temporary file
// when its last owner lets go.
KVNMediaNativeBridge::~KVNMediaNativeBridge() = default;

std::shared_ptr<KVNMediaNativeBridge> KVNMediaNativeBridge::create() {
  std::shared_ptr<KVNMediaNativeBridge> instance(new KVNMediaNativeBridge());
  std::shared_ptr<KVNMediaNativeBridge> previous;
  {
    std::lock_guard<std::mutex> lk(gSharedBridgeLock);
    previous.swap(*gSharedBridge);
    *gSharedBridge = instance;
  }
  // A replaced instance stops its queue here, outside the lock.
  return instance;
}

KVNMediaNativeBridge::PlayerMap KVNMediaNativeBridge::nativePlayers() const {
  std::lock_guard<std::mutex> lk(playersLock_);
  return nativePlayers_;
}

void KVNMediaNativeBridge::setNativePlayers(PlayerMap players) {
  PlayerMap old;
  {
    std::lock_guard<std::mutex> lk(playersLock_);
    old.swap(nativePlayers_);
    nativePlayers_ = std::move(players);
  }
  // `old` is released here, outside the lock.
}

json KVNMediaNativeBridge::constantsToExport() {
  // The resource folder as an absolute path: a relative one would be read against
  // whatever the working directory is when the page uses it.
  std::string resources;
  std::error_code ec;
  const auto dir = kvn::paths::resources();
  if (std::filesystem::is_directory(dir, ec)) {
    const auto absolute = std::filesystem::absolute(dir, ec);
    if (!ec) resources = absolute.lexically_normal().string();
  }
  // From the description of the chosen source (never a new choice: see resolveWebDistInfo).
  const json dist = KVNDescribedWebDistInfo().value_or(json::object());
  return {{"bundleResourcePath", resources},
          {"nativeVersion", KVNNativeVersion()},
          {"distSource", kvn::json::getString(dist, "distSource").value_or("bundle")},
          {"webVersion", kvn::json::getString(dist, "webVersion").value_or("")},
          {"otaManifestURL", kvn::InfoPlist::shared().string("KVNUpdateServiceBaseURL").value_or("") + "/v1/manifest"}};
}

std::shared_ptr<KVNMediaNativeBridge> KVNSharedMediaBridge() {
  std::lock_guard<std::mutex> lk(gSharedBridgeLock);
  return *gSharedBridge;
}

bool KVNEnsureSharedMediaBridge() {
  std::lock_guard<std::mutex> once(gEnsureLock);
  if (KVNSharedMediaBridge()) return true;
  try {
    KVNMediaNativeBridge::create();
  } catch (const std::exception& e) {
    KVNLog("[KVN] native module could not be made: %s", e.what());
    return false;
  }
  return true;
}

void KVNResetSharedMediaBridgeForTesting() {
  std::shared_ptr<KVNMediaNativeBridge> previous;
  std::lock_guard<std::mutex> once(gEnsureLock);
  std::lock_guard<std::mutex> lk(gSharedBridgeLock);
  previous.swap(*gSharedBridge);
}

// ---------------------------------------------------------------------------
const std::vector<NativeMethodInfo>& KVNNativeModuleMethods() { return kMethods; }

bool KVNNativeModuleSetMethod(const std::string& name, NativeMethodHandler handler) {
  if (!isExported(name) || name == "logFromWebView" || name == "getWebDistInfo") return false;
  std::lock_guard<std::mutex> lk(gMethodsLock);
  if (handler) connected()[name] = std::move(handler);
  else connected().erase(name);
  return true;
}

void KVNConnectMediaMethods() {
  // The method's arguments become the request's payload.
  auto connect = [](const char* name, std::function<json(const json& args)> payload) {
    KVNNativeModuleSetMethod(name, [name, payload](const json& args, const NativeResolve& resolve,
                                                   const NativeReject& reject) {
      kvn::media::KVNMediaSubmit(name, payload(args), [resolve, reject](const kvn::media::KVNMediaReply& a) {
        if (a.ok) resolve(a.reply);
        else reject(a.code, a.message);
      });
    });
  };
  auto arg = [](const json& args, size_t i) { return i < args.size() ? args[i] : json(); };
  connect("probeVideoMetadata", [arg](const json& args) { return json{{"filePath", arg(args, 0)}}; });
  connect("extractAudioNative", [arg](const json& args) { return arg(args, 0); });
  connect("decodeFrameNative",
          [arg](const json& args) { return json{{"filePath", arg(args, 0)}, {"timestampSec", arg(args, 1)}}; });
}

void KVNNativeModuleCall(const std::string& name, const json& args, const NativeResolve& resolve,
                         const NativeReject& reject) {
  if (name == "logFromWebView") {
    KVNLogFromWebView(argString(args, 0), argString(args, 1));
    resolve(nullptr);
    return;
  }
  if (name == "getWebDistInfo") {
    resolveWebDistInfo(resolve);
    return;
  }
  NativeMethodHandler handler;
  if (isExported(name)) {
    std::lock_guard<std::mutex> lk(gMethodsLock);
    auto it = connected().find(name);
    if (it != connected().end()) handler = it->second;
  }
  if (!handler) {
    reject("not_available", name + " is not available");
    return;
  }
  try {
    handler(args.is_array() ? args : json::array(), resolve, reject);
  } catch (const std::exception& e) {
    reject("internal_error", e.what());
  }
}

std::string KVNWebViewLogLine(const std::string& level, const std::string& message) {
  bool cut = false;
  const size_t bytes = utf16PrefixBytes(message, 4000, cut);
  std::string text = cut ? message.substr(0, bytes) + "\u2026" : message;
  return "[WebView][" + (level.empty() ? std::string("log") : level) + "] " + text;
}

void KVNLogFromWebView(const std::string& level, const std::string& message) {
  KVNLogText(KVNWebViewLogLine(level, message));
}
