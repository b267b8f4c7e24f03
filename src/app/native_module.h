#pragma once
// KVNMediaNativeBridge: the native module the JavaScript application reaches through
// the application host, and the one object that carries native state shared by the
// bridge and the media code (the system media players by playerID, the export queue).
//
// The module's exported methods live in a table. Each method either is served here
// (getWebDistInfo, from the description of the web UI source chosen at launch, and
// logFromWebView) or is connected by the module that implements it
// (KVNNativeModuleSetMethod); until then a call rejects with the code "not_available"
// and the message "<method> is not available".

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/queue.h"
#include "media/export_session.h"

class KVNNativeVideoPlayer;  // the system media player

class KVNMediaNativeBridge {
 public:
  static constexpr const char* kModuleName = "KVNMediaNativeBridge";
  // Declared for the event emitter; native code emits neither.
  static const std::vector<std::string>& supportedEvents();

  // Makes the instance and registers it as sharedMediaBridge.
  static std::shared_ptr<KVNMediaNativeBridge> create();
  ~KVNMediaNativeBridge();

  // The export of this instance (one at a time): its state, ingress and requests.
  const std::shared_ptr<kvn::media::KVNExportSession>& exportSession() const { return exportSession_; }
  // The export's work queue "com.kvn.nativeEncode".
  kvn::SerialQueue& encodeQueue() { return exportSession_->encodeQueue(); }

  using PlayerMap = std::map<int64_t, std::shared_ptr<KVNNativeVideoPlayer>>;
  // nativePlayers: changed on the main thread; the getter returns a copy so the bridge
  // queue may read it while the main thread changes it.
  PlayerMap nativePlayers() const;
  void setNativePlayers(PlayerMap players);

  // Export state (initial values; the export module works on them on encodeQueue).
  std::atomic<int64_t> videoFramesAppended{0};
  std::atomic<int64_t> audioChunksAppended{0};
  std::atomic<bool> exportActive{false};
  double lastVideoPtsSec = -1.0;  // encodeQueue only

  // constantsToExport: "bundleResourcePath" (absolute), "nativeVersion", "distSource",
  // "webVersion", "otaManifestURL". The web UI values come from the description of the
  // source chosen at launch ("bundle" and "" before any choice); no pack is read here.
  static nlohmann::json constantsToExport();

 private:
  KVNMediaNativeBridge();
  std::shared_ptr<kvn::media::KVNExportSession> exportSession_;
  mutable std::mutex playersLock_;
  PlayerMap nativePlayers_;
};

// The most recently initialised instance (nullptr until one exists). Any thread.
std::shared_ptr<KVNMediaNativeBridge> KVNSharedMediaBridge();
// Makes the instance when none exists (one instance also when threads ask at the same
// time); false when it cannot be made.
bool KVNEnsureSharedMediaBridge();
// Forgets the instance, so that a test can watch it being made.
void KVNResetSharedMediaBridgeForTesting();

// --- exported methods ---------------------------------------------------------
using NativeResolve = std::function<void(const nlohmann::json& result)>;
using NativeReject = std::function<void(const std::string& code, const std::string& message)>;
// `args` is the JSON array of the call's arguments (without resolve and reject).
using NativeMethodHandler =
    std::function<void(const nlohmann::json& args, const NativeResolve& resolve, const NativeReject& reject)>;

struct NativeMethodInfo {
  const char* name;  // the exported name (first part of the method name)
  int arity;         // arguments before resolve/reject
  bool async;        // false only for the logger
};
// The exported methods, in declaration order.
const std::vector<NativeMethodInfo>& KVNNativeModuleMethods();

// Connects (or with nullptr disconnects) the implementation of an exported method.
// False for a name that is not exported or is served here.
bool KVNNativeModuleSetMethod(const std::string& name, NativeMethodHandler handler);
// Connects "probeVideoMetadata" (path), "extractAudioNative" (payload) and
// "decodeFrameNative" (path, time in seconds) to the media requests; each answers
// later from a background queue.
void KVNConnectMediaMethods();
// Calls an exported method; exactly one of resolve/reject is called (possibly later,
// on any thread). Unknown names reject with "not_available" too.
void KVNNativeModuleCall(const std::string& name, const nlohmann::json& args, const NativeResolve& resolve,
                         const NativeReject& reject);

// The page-console logger: "[WebView][<level>] <message>", the level "log" when empty,
// the message cut to 4000 UTF-16 units followed by "…" when longer.
std::string KVNWebViewLogLine(const std::string& level, const std::string& message);
void KVNLogFromWebView(const std::string& level, const std::string& message);
