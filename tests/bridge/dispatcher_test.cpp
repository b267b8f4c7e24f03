// The dispatcher's routing and callbacks with fake connections, handlers and platform.

#include <gtest/gtest.h>
#include <glib.h>

#include <thread>

#include "base/queue.h"
#include "bridge/dispatcher.h"
#include "fake_connection.h"
#include "support/temp_home.h"

using kvn::test::FakeConnection;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The hello reply reads and stores the installation id: keep it out of the real HOME.
kvn::test::TempHome gHome;

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvn::MainQueue::init();
    conn = std::make_shared<FakeConnection>();
    for (const auto& [type, queue] : KVNBridgeRoutedRows()) KVNBridgeSetRowHandler(type, nullptr);
  }
  void TearDown() override {
    for (const auto& [type, queue] : KVNBridgeRoutedRows()) KVNBridgeSetRowHandler(type, nullptr);
    KVNBridgePlatform().openURL.reset();
    KVNBridgePlatform().setAlwaysOnTop.reset();
    KVNBridgePlatform().isAlwaysOnTop.reset();
    KVNBridgePlatform().toggleFullscreen.reset();
    auto& s = KVNBridgeServices();
    s.ensureSharedMediaBridge.reset();
    s.decodePlayerExists.reset();
    s.decodePlayerHandler.reset();
    s.pluginArmRpc.reset();
    s.pluginStopRealtime.reset();
    s.remoteHandleRpc.reset();
    KVNBridgeLayerHost().bindingInfo.reset();
    KVNBridgeLayerHost().reapplyLastRect.reset();
    KVNBridgeLayerHost().ensureMainHost.reset();
    KVNResetPageAppVersionForTesting();
    pump();
  }
  void pump() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  // Dispatches and waits (pumping the main queue) until `count` frames were sent.
  std::vector<json> dispatch(const json& msg, size_t count = 1) {
    const size_t before = conn->frames().size();
    KVNDispatchBridgeMessage(msg, conn);
    for (int i = 0; i < 500 && conn->frames().size() < before + count; ++i) {
      pump();
      std::this_thread::sleep_for(2ms);
    }
    pump();
    std::vector<json> out;
    auto frames = conn->frames();
    for (size_t i = before; i < frames.size(); ++i) out.push_back(json::parse(frames[i].data));
    return out;
  }
  json one(const json& msg) {
    auto r = dispatch(msg);
    EXPECT_EQ(r.size(), 1u) << msg.dump();
    return r.empty() ? json() : r[0];
  }
  std::shared_ptr<FakeConnection> conn;
};

TEST_F(DispatcherTest, DecodePlayerRouteIsTakenExceptByCreateAndMoveLayer) {
  std::vector<std::string> decodeRoute, rowRoute;
  KVNBridgeServices().decodePlayerExists.set([](int64_t id) { return id == 7; });
  KVNBridgeServices().decodePlayerHandler.set([&](const BridgeRequest& r) {
    EXPECT_TRUE(kvn::MainQueue::isMainThread());
    decodeRoute.push_back(r.type);
    r.resolve(json{{"success", true}});
  });
  for (const char* t : {"playerPlay", "createNativePlayer", "playerMoveLayer"})
    KVNBridgeSetRowHandler(t, [&](const BridgeRequest& r) {
      rowRoute.push_back(r.type + ":" + std::to_string(r.payload.value("playerID", -1)));
      r.resolve(json{{"success", true}});
    });
  one({{"type", "playerPlay"}, {"payload", {{"playerID", 7}}}});
  one({{"type", "playerPlay"}, {"payload", {{"playerID", 8}}}});
  one({{"type", "createNativePlayer"}, {"payload", {{"playerID", 7}}}});
  one({{"type", "playerMoveLayer"}, {"payload", {{"playerID", 7}}}});
  EXPECT_EQ(decodeRoute, (std::vector<std::string>{"playerPlay"}));
  EXPECT_EQ(rowRoute, (std::vector<std::string>{"playerPlay:8", "createNativePlayer:7", "playerMoveLayer:7"}));
}

TEST_F(DispatcherTest, RejectionSendsOnlyItsMessageAndCallbacksAnswerOnce) {
  KVNBridgeSetRowHandler("probeVideoMetadata", [](const BridgeRequest& r) {
    kvn::Error err{"KVNMediaError", 3, "detail"};
    r.reject("qarn_virtual", "QARN virtual video not found", &err);
    r.resolve(json{{"late", true}});  // ignored: one answer per message
  });
  KVNBridgeSetRowHandler("extractAudioNative", [](const BridgeRequest& r) { r.reject("code", "", nullptr); });
  EXPECT_EQ(one({{"id", 9}, {"type", "probeVideoMetadata"}}), (json{{"id", 9}, {"error", "QARN virtual video not found"}}));
  EXPECT_EQ(one({{"id", "x"}, {"type", "extractAudioNative"}}), (json{{"id", "x"}, {"error", "Unknown error"}}));
}

TEST_F(DispatcherTest, RowsRunOnTheQueuesTheTableNames) {
  const auto testThread = std::this_thread::get_id();
  std::map<std::string, std::string> where;
  for (const char* t : {"shareFile", "playerSeek", "getAuthDeviceIdentity"})
    KVNBridgeSetRowHandler(t, [&, testThread](const BridgeRequest& r) {
      where[r.type] = kvn::MainQueue::isMainThread() ? "main" : std::this_thread::get_id() == testThread ? "inline" : "bg";
      r.resolve(nullptr);
    });
  // The test thread is both the bridge (caller) and the main thread here: a row that
  // runs inline answers before the main queue is pumped.
  KVNDispatchBridgeMessage({{"type", "shareFile"}}, conn);
  EXPECT_EQ(conn->frames().size(), 1u);
  one({{"type", "playerSeek"}});
  one({{"type", "getAuthDeviceIdentity"}});
  EXPECT_EQ(where["shareFile"], "main");  // inline on the calling thread, which is main in this test
  EXPECT_EQ(where["playerSeek"], "main");
  EXPECT_EQ(where["getAuthDeviceIdentity"], "bg");
  EXPECT_EQ(json::parse(conn->frames()[0].data), (json{{"data", json::object()}}));
}

TEST_F(DispatcherTest, UnconnectedRowsSayTheyAreNotAvailableAndAudioEndNeverAnswers) {
  EXPECT_EQ(one({{"id", 1}, {"type", "createNativePlayer"}}), (json{{"id", 1}, {"error", "createNativePlayer is not available"}}));
  EXPECT_EQ(one({{"id", 2}, {"type", "remote.status"}})["error"], "remote.status is not available");
  EXPECT_EQ(one({{"id", 3}, {"type", "armPluginRpc"}})["error"], "armPluginRpc is not available");
  EXPECT_EQ(one({{"id", 4}, {"type", "prepareQarnVirtualVideo"}})["error"], "prepareQarnVirtualVideo is not available");
  EXPECT_TRUE(dispatch({{"id", 5}, {"type", "audioEnd"}}, 0).empty());
  bool ended = false;
  KVNBridgeSetRowHandler("audioEnd", [&](const BridgeRequest&) { ended = true; });
  EXPECT_TRUE(dispatch({{"id", 6}, {"type", "audioEnd"}}, 0).empty());
  EXPECT_TRUE(ended);
  EXPECT_FALSE(KVNBridgeSetRowHandler("hello", [](const BridgeRequest&) {}));
}

TEST_F(DispatcherTest, MalformedMessagesAreRefusedWithoutHarm) {
  EXPECT_EQ(one({{"id", 1}, {"type", 5}}), (json{{"id", 1}, {"error", "Unknown bridge message type: 5"}}));
  EXPECT_EQ(one({{"id", 2}, {"type", nullptr}})["error"], "Unknown bridge message type: null");
  // A payload that is not an object counts as {}.
  EXPECT_EQ(one({{"id", 3}, {"type", "setAppVersion"}, {"payload", "2.0"}}), (json{{"id", 3}, {"data", {{"version", "1.0.0"}}}}));
  EXPECT_EQ(one({{"type", "nope"}}), (json{{"error", "Unknown bridge message type: nope"}}));
  // No native module instance can be made.
  KVNBridgeServices().ensureSharedMediaBridge.set([] { return false; });
  EXPECT_EQ(one({{"id", 4}, {"type", "hello"}})["error"], "sharedMediaBridge not initialized");
}

TEST_F(DispatcherTest, ReplyWithTextThatIsNotUtf8IsStillSent) {
  // A text read from a file or a peer: bytes that are not UTF-8, and a UTF-8 character cut
  // in the middle. Both reach the page as U+FFFD instead of leaving the request unanswered.
  KVNBridgeSetRowHandler("shareFile", [](const BridgeRequest& r) {
    r.resolve(json{{"bad", std::string("a\xff\xfe")}, {"cut", std::string("v\xC3")}});
  });
  EXPECT_EQ(one({{"id", 1}, {"type", "shareFile"}}),
            (json{{"id", 1}, {"data", {{"bad", "a\xEF\xBF\xBD\xEF\xBF\xBD"}, {"cut", "v\xEF\xBF\xBD"}}}}));
  KVNBridgeSetRowHandler("shareFile", [](const BridgeRequest& r) { r.reject("x", std::string("no \xC0 way"), nullptr); });
  EXPECT_EQ(one({{"id", 2}, {"type", "shareFile"}}), (json{{"id", 2}, {"error", "no \xEF\xBF\xBD way"}}));
}

TEST_F(DispatcherTest, CreationReplyAddsTheLayerBinding) {
  std::vector<int64_t> reapplied;
  KVNBridgeLayerHost().bindingInfo.set([](int64_t id) { return json{{"hostId", "H-" + std::to_string(id)}, {"generation", 3}}; });
  KVNBridgeLayerHost().reapplyLastRect.set([&](int64_t id) { reapplied.push_back(id); });
  KVNBridgeServices().decodePlayerExists.set([](int64_t id) { return id == 5; });
  KVNBridgeSetRowHandler("createNativePlayer", [](const BridgeRequest& r) {
    r.resolve(json{{"success", true}, {"display", r.payload.value("display", "")}, {"playerID", r.payload.value("playerID", 0)}});
  });
  auto layer = one({{"id", 1}, {"type", "createNativePlayer"}, {"payload", {{"playerID", 5}, {"display", "layer"}}}});
  EXPECT_EQ(layer["data"], (json{{"success", true}, {"display", "layer"}, {"playerID", 5}, {"hostId", "H-5"}, {"generation", 3}}));
  EXPECT_EQ(reapplied, (std::vector<int64_t>{5}));
  auto plain = one({{"id", 2}, {"type", "createNativePlayer"}, {"payload", {{"playerID", 6}, {"display", "element"}}}});
  EXPECT_FALSE(plain["data"].contains("hostId"));
}

TEST_F(DispatcherTest, HelloReplyAndSetAppVersion) {
  auto hello = one({{"id", 1}, {"type", "hello"}})["data"];
  EXPECT_EQ(hello["protocol"], 2);
  EXPECT_EQ(hello["appVersion"], "");
  EXPECT_EQ(hello["capabilities"], json(KVNHelloCapabilities(false)));
  KVNBridgeLayerHost().ensureMainHost.set([] { return true; });
  // Nothing connected: only what the bridge and the plugin host serve themselves.
  const json base = {"hello", "tokenInHello", "originCheck", "hostCheck", "loopbackOnly", "restrictedFileWrite",
                     "shell.openExternal", "qarn.dropGrant", "player.nativeLayer.v1", "startRealtimePlugin",
                     "bmsTelemetryUrl", "stopRealtimePlugin", "stagePluginPackage", "unstagePluginPackage",
                     "armPluginRpc", "rt.publish"};
  EXPECT_EQ(one({{"type", "hello"}})["data"]["capabilities"], base);
  // Each module's capabilities appear, in their place, once the module serves them.
  const auto ok = [](const BridgeRequest& r) { r.resolve(json::object()); };
  KVNBridgeSetRowHandler("extractAudioNative", ok);
  KVNBridgeSetRowHandler("audioEnd", ok);
  KVNBridgeSetRowHandler("getAuthDeviceIdentity", ok);
  KVNBridgeSetRowHandler("signAuthDeviceChallenge", ok);
  KVNBridgeServices().qarnPrepare.set([](const json&, std::string&) { return std::optional<json>(); });
  KVNBridgeServices().remoteHandleRpc.set([](const std::string&, const json&, json&, std::string&) { return false; });
  KVNBridgeLayerHost().bindingInfo.set([](int64_t) { return json(); });
  auto caps = one({{"type", "hello"}})["data"]["capabilities"];
  ASSERT_EQ(caps.size(), 32u);
  EXPECT_EQ(caps[7], "qarn.virtualVideo");
  EXPECT_EQ(caps[11], "player.nativeLayer.multiWindow.v1");
  EXPECT_EQ(caps[12], "player.nativeLayer.v1");
  EXPECT_EQ(caps[13], "authDeviceProof");
  EXPECT_EQ(caps[31], "remote.disconnect");
  KVNBridgeServices().qarnPrepare.reset();

  EXPECT_EQ(one({{"type", "setAppVersion"}, {"payload", {{"version", ""}}}})["data"]["version"], "1.0.0");
  EXPECT_EQ(one({{"type", "setAppVersion"}, {"payload", {{"version", "4.5.6"}}}})["data"]["version"], "4.5.6");
  EXPECT_EQ(one({{"type", "setAppVersion"}, {"payload", {{"version", ""}}}})["data"]["version"], "4.5.6");
  EXPECT_EQ(one({{"type", "setAppVersion"}, {"payload", {{"version", 7}}}})["data"]["version"], "4.5.6");
  EXPECT_EQ(one({{"type", "hello"}})["data"]["appVersion"], "4.5.6");
  EXPECT_EQ(KVNPageAppVersion().value_or(""), "4.5.6");
}

TEST_F(DispatcherTest, PluginAndRemoteRowsBuildTheirReplies) {
  KVNBridgeServices().pluginArmRpc.set([](const json& p) { return p.value("fail", false) ? std::string("E_TOKEN_EXPIRED") : std::string(); });
  std::string stopped;
  KVNBridgeServices().pluginStopRealtime.set([&](const std::string& id) { stopped = id; });
  EXPECT_EQ(one({{"type", "armPluginRpc"}, {"payload", {{"pluginId", "p1"}}}})["data"], (json{{"ok", true}, {"pluginId", "p1"}}));
  EXPECT_EQ(one({{"type", "armPluginRpc"}, {"payload", {{"pluginId", 3}}}})["data"], (json{{"ok", true}, {"pluginId", ""}}));
  EXPECT_EQ(one({{"type", "armPluginRpc"}, {"payload", {{"fail", true}}}})["error"], "E_TOKEN_EXPIRED");
  EXPECT_EQ(one({{"type", "stopRealtimePlugin"}, {"payload", {{"pluginId", "p2"}}}})["data"], (json{{"ok", true}, {"pluginId", "p2"}}));
  EXPECT_EQ(stopped, "p2");

  KVNBridgeServices().remoteHandleRpc.set([](const std::string& type, const json&, json& result, std::string& error) {
    if (type == "remote.status") result = json{{"enabled", false}};
    else if (type == "remote.kick") error = "E_NOT_FOUND";
    else return false;
    return true;
  });
  EXPECT_EQ(one({{"type", "remote.status"}})["data"], (json{{"enabled", false}}));
  EXPECT_EQ(one({{"type", "remote.kick"}})["error"], "E_NOT_FOUND");
  EXPECT_EQ(one({{"type", "remote.unknown"}})["error"], "Unknown bridge message type: remote.unknown");
}

TEST_F(DispatcherTest, ExternalLinksAndWindowCommandsUseThePlatform) {
  std::vector<std::string> opened;
  KVNBridgePlatform().openURL.set([&](const std::string& url, std::function<void(bool, const std::string&)> done) {
    opened.push_back(url);
    if (url.find("fail") != std::string::npos) done(false, "No application knows how to open the URL");
    else done(true, "");
  });
  EXPECT_EQ(one({{"type", "shell.openExternal"}, {"payload", {{"url", "https://korvane.app/x"}}}})["data"],
            (json{{"opened", true}, {"success", true}}));
  EXPECT_EQ(one({{"type", "shell.openExternal"}, {"payload", {{"url", "http://fail.example"}}}})["error"],
            "No application knows how to open the URL");
  EXPECT_EQ(one({{"type", "shell.openExternal"}, {"payload", {{"url", "file:///etc/passwd"}}}})["error"], "url must be http or https");
  EXPECT_EQ(opened.size(), 2u);

  std::vector<std::pair<std::string, bool>> onTop;
  KVNBridgePlatform().setAlwaysOnTop.set([&](const std::string& t, bool on) { onTop.emplace_back(t, on); });
  KVNBridgePlatform().isAlwaysOnTop.set([](const std::string& t) { return t == "pop"; });
  struct Case {
    json payload;
    std::string target;
    bool flag;
  } cases[] = {
      {{{"id", "pop"}, {"name", "Video"}, {"alwaysOnTop", true}}, "pop", true},
      {{{"name", "Video"}, {"alwaysOnTop", false}, {"topmost", true}}, "Video", true},
      {{{"enabled", true}}, "", true},
      {{{"alwaysOnTop", false}, {"topmost", false}, {"enabled", false}}, "", false},
      {json::object(), "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(one({{"type", "setAlwaysOnTop"}, {"payload", c.payload}})["data"], (json{{"success", true}, {"alwaysOnTop", c.flag}}));
    EXPECT_EQ(onTop.back(), std::make_pair(c.target, c.flag)) << c.payload.dump();
  }
  EXPECT_EQ(one({{"type", "getAlwaysOnTop"}, {"payload", {{"id", "pop"}}}})["data"]["alwaysOnTop"], true);
  EXPECT_EQ(one({{"type", "isAlwaysOnTop"}, {"payload", {{"name", "main"}}}})["data"]["alwaysOnTop"], false);

  KVNBridgePlatform().toggleFullscreen.set([](const std::optional<std::string>& host) { return !host || *host == "H1"; });
  EXPECT_EQ(one({{"type", "toggleFullscreenNative"}, {"payload", {{"hostId", "H1"}}}})["data"], (json{{"success", true}}));
  EXPECT_EQ(one({{"type", "toggleFullscreenNative"}, {"payload", {{"hostId", "H2"}}}})["error"], "Fullscreen host is closed or unavailable");
  EXPECT_EQ(one({{"type", "toggleFullscreenNative"}})["data"], (json{{"success", true}}));
}

TEST(ExternalLinkRule, UrlTable) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://korvane.app/path?q=1#f", true},
      {"http://127.0.0.1:8080/", true},
      {"HTTPS://KORVANE.APP", true},
      {"https://user@host.example/", true},
      {"https://[::1]:443/", true},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"https:///path", false},
      {"https:host.example", false},
      {"https://host.example/a b", false},
      {"https://host.example\\evil", false},
      {"https://host.example/\x7f", false},
      {"https://host.example/\t", false},
      {"ftp://host.example/", false},
      {"", false},
      {"https://h.example/" + std::string(8192 - 18, 'a'), true},
      {"https://h.example/" + std::string(8193 - 18, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(KVNIsOpenableExternalURL(c.url), c.ok) << c.url.substr(0, 60);
}

}  // namespace
