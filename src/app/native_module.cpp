#include "app/native_module.h"

#include <filesystem>

#include "app/app_delegate.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/json_util.h"
#include "base/settings.h"

using nlohmann::json;

namespace {

std::mutex gSharedLock;
std::shared_ptr<KVNMediaNativeBridge>* gShared = new std::shared_ptr<KVNMediaNativeBridge>();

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

json currentWebDistInfo() {
  json info;
  if (auto fn = KVNAppSlots().currentWebDistInfo.get()) info = fn();
  if (!info.is_object()) info = KVNDefaultWebDistInfo();
  return info;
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

}  // namespace

// ---------------------------------------------------------------------------
const std::vector<std::string>& KVNMediaNativeBridge::supportedEvents() {
  static const std::vector<std::string> events = {"onEncodingProgress", "onDecodeProgress"};
  return events;
}

KVNMediaNativeBridge::KVNMediaNativeBridge() : encodeQueue_(std::make_unique<kvn::SerialQueue>("com.kvn.nativeEncode")) {}

KVNMediaNativeBridge::~KVNMediaNativeBridge() {
  if (encodeQueue_) encodeQueue_->stop();
}

std::shared_ptr<KVNMediaNativeBridge> KVNMediaNativeBridge::create() {
  std::shared_ptr<KVNMediaNativeBridge> instance(new KVNMediaNativeBridge());
  std::lock_guard<std::mutex> lk(gSharedLock);
  *gShared = instance;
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
  auto& info = kvn::InfoPlist::shared();
  std::string resources;
  std::error_code ec;
  const auto dir = kvn::paths::resources();
  if (std::filesystem::is_directory(dir, ec)) resources = dir.string();
  auto version = info.string("CFBundleShortVersionString");
  const json dist = currentWebDistInfo();
  const json* source = kvn::json::member(dist, "distSource");
  const json* web = kvn::json::member(dist, "webVersion");
  return {{"bundleResourcePath", resources},
          {"nativeVersion", version && !version->empty() ? *version : std::string("0")},
          {"distSource", source && source->is_string() ? source->get<std::string>() : std::string("bundle")},
          {"webVersion", web && web->is_string() ? web->get<std::string>() : std::string()},
          {"otaManifestURL", info.string("KVNUpdateServiceBaseURL").value_or("") + "/v1/manifest"}};
}

std::shared_ptr<KVNMediaNativeBridge> KVNSharedMediaBridge() {
  std::lock_guard<std::mutex> lk(gSharedLock);
  return *gShared;
}

bool KVNEnsureSharedMediaBridge() {
  {
    std::lock_guard<std::mutex> lk(gSharedLock);
    if (*gShared) return true;
  }
  try {
    KVNMediaNativeBridge::create();
  } catch (const std::exception& e) {
    KVNLog("[KVN] native module could not be made: %s", e.what());
    return false;
  }
  return true;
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

void KVNNativeModuleCall(const std::string& name, const json& args, const NativeResolve& resolve,
                         const NativeReject& reject) {
  if (name == "logFromWebView") {
    KVNLogFromWebView(argString(args, 0), argString(args, 1));
    resolve(nullptr);
    return;
  }
  if (name == "getWebDistInfo") {
    resolve(currentWebDistInfo());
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
