#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/native_module.h"
#include "base/settings.h"

using nlohmann::json;

namespace {
struct Outcome {
  std::optional<json> resolved;
  std::optional<std::pair<std::string, std::string>> rejected;
  int calls = 0;
};
Outcome call(const std::string& name, const json& args = json::array()) {
  Outcome o;
  KVNNativeModuleCall(
      name, args,
      [&](const json& r) {
        ++o.calls;
        o.resolved = r;
      },
      [&](const std::string& code, const std::string& message) {
        ++o.calls;
        o.rejected = std::make_pair(code, message);
      });
  return o;
}
}  // namespace

TEST(NativeModule, WebViewLogLineLevelsAndLimit) {
  EXPECT_EQ(KVNWebViewLogLine("", "hi"), "[WebView][log] hi");
  EXPECT_EQ(KVNWebViewLogLine("warn", ""), "[WebView][warn] ");
  const std::string exact(4000, 'a');
  EXPECT_EQ(KVNWebViewLogLine("log", exact), "[WebView][log] " + exact);
  EXPECT_EQ(KVNWebViewLogLine("log", exact + "b"), "[WebView][log] " + exact + "\u2026");
  // Characters outside the BMP count as two UTF-16 units; one that would straddle the
  // limit is left out whole.
  const std::string emoji = "\U0001F3CE";
  std::string near(3999, 'a');
  EXPECT_EQ(KVNWebViewLogLine("log", near + emoji), "[WebView][log] " + near + "\u2026");
  std::string fits(3998, 'a');
  EXPECT_EQ(KVNWebViewLogLine("log", fits + emoji), "[WebView][log] " + fits + emoji);
  // Multi-byte characters of the BMP count once.
  const std::string e4000 = [] {
    std::string s;
    for (int i = 0; i < 4000; ++i) s += "é";
    return s;
  }();
  EXPECT_EQ(KVNWebViewLogLine("log", e4000), "[WebView][log] " + e4000);
}

TEST(NativeModule, MethodTableAndUnconnectedMethodsReject) {
  std::vector<std::string> names;
  for (const auto& m : KVNNativeModuleMethods()) names.push_back(m.name);
  const std::vector<std::string> expected = {"getWebDistInfo",     "checkAndInstallWebOta", "clearWebOta",
                                             "logFromWebView",     "probeVideoMetadata",    "extractAudioNative",
                                             "decodeFrameNative",  "startNativeExport",     "finishNativeExport",
                                             "promptSaveFile",     "appendFileChunk",       "shareFile"};
  EXPECT_EQ(names, expected);

  for (const auto& name : {"probeVideoMetadata", "promptSaveFile", "checkAndInstallWebOta", "noSuchMethod"}) {
    SCOPED_TRACE(name);
    Outcome o = call(name, json::array({"/tmp/x.mp4"}));
    EXPECT_EQ(o.calls, 1);
    ASSERT_TRUE(o.rejected);
    EXPECT_EQ(o.rejected->first, "not_available");
    EXPECT_EQ(o.rejected->second, std::string(name) + " is not available");
  }
}

TEST(NativeModule, ConnectedMethodsServeAndDisconnect) {
  EXPECT_FALSE(KVNNativeModuleSetMethod("noSuchMethod", [](const json&, const NativeResolve&, const NativeReject&) {}));
  EXPECT_FALSE(KVNNativeModuleSetMethod("logFromWebView", [](const json&, const NativeResolve&, const NativeReject&) {}));
  ASSERT_TRUE(KVNNativeModuleSetMethod("shareFile", [](const json& args, const NativeResolve& resolve,
                                                       const NativeReject& reject) {
    if (args.size() == 1 && args[0].is_object()) resolve({{"path", args[0].value("path", "")}});
    else reject("invalid_args", "path is required");
  }));
  Outcome ok = call("shareFile", json::array({{{"path", "/tmp/a"}}}));
  ASSERT_TRUE(ok.resolved);
  EXPECT_EQ((*ok.resolved)["path"], "/tmp/a");
  Outcome bad = call("shareFile", json::array());
  ASSERT_TRUE(bad.rejected);
  EXPECT_EQ(bad.rejected->first, "invalid_args");

  // A handler that throws still settles the call once.
  KVNNativeModuleSetMethod("clearWebOta", [](const json&, const NativeResolve&, const NativeReject&) {
    throw std::runtime_error("boom");
  });
  Outcome thrown = call("clearWebOta");
  EXPECT_EQ(thrown.calls, 1);
  ASSERT_TRUE(thrown.rejected);
  EXPECT_EQ(thrown.rejected->second, "boom");

  KVNNativeModuleSetMethod("shareFile", nullptr);
  KVNNativeModuleSetMethod("clearWebOta", nullptr);
  EXPECT_EQ(call("shareFile").rejected->first, "not_available");
}

TEST(NativeModule, WebDistInfoAndConstants) {
  kvn::InfoPlist::shared().reset({{"CFBundleShortVersionString", "2.1.0"},
                                  {"KVNUpdateServiceBaseURL", "https://updates.example.test"}});
  Outcome info = call("getWebDistInfo");
  ASSERT_TRUE(info.resolved);
  for (const char* key : {"distUrl", "distDirUrl", "distSource", "webVersion", "otaVersion", "useAssetPack"})
    EXPECT_TRUE(info.resolved->contains(key)) << key;

  json c = KVNMediaNativeBridge::constantsToExport();
  EXPECT_EQ(c.size(), 5u);
  EXPECT_EQ(c["nativeVersion"], "2.1.0");
  EXPECT_EQ(c["otaManifestURL"], "https://updates.example.test/v1/manifest");
  EXPECT_EQ(c["distSource"], (*info.resolved)["distSource"]);
  kvn::InfoPlist::shared().reset(json::object());
  EXPECT_EQ(KVNMediaNativeBridge::constantsToExport()["nativeVersion"], "0");
  EXPECT_EQ(KVNMediaNativeBridge::supportedEvents(), (std::vector<std::string>{"onEncodingProgress", "onDecodeProgress"}));
}

TEST(NativeModule, SharedInstanceMadeOnceOnDemand) {
  ASSERT_TRUE(KVNEnsureSharedMediaBridge());
  auto first = KVNSharedMediaBridge();
  ASSERT_TRUE(first);
  ASSERT_TRUE(KVNEnsureSharedMediaBridge());
  EXPECT_EQ(KVNSharedMediaBridge(), first);
  EXPECT_TRUE(first->nativePlayers().empty());
  EXPECT_EQ(first->lastVideoPtsSec, -1.0);
  EXPECT_FALSE(first->exportActive.load());
  EXPECT_EQ(first->encodeQueue().label(), "com.kvn.nativeEncode");
  bool ran = false;
  first->encodeQueue().sync([&] { ran = true; });
  EXPECT_TRUE(ran);
}
