// The dispatcher's table, routing and callbacks with fake connections, handlers and platform.

#include <gtest/gtest.h>
#include <glib.h>

#include <thread>

#include "base/queue.h"
#include "bridge/dispatcher.h"
#include "fake_connection.h"
#include "support/fake_platform.h"
#include "support/temp_home.h"

using kvn::test::FakeConnection;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The hello reply reads the session handle and the defaults: keep them out of the real HOME.
kvn::test::TempHome gHome;

// Answers any request with an empty object, so its frame is {"data":{}} plus the id when the
// message had one; used where a test only needs a row to exist.
const BridgeRequestHandler kResolveEmpty = [](const BridgeRequest& r) { r.resolve(json::object()); };

class DispatcherTest : public ::testing::Test {
 protected:
  // Sets up the main queue that main-queue rows run on; their answers appear only after pump().
  void SetUp() override {
    kvn::MainQueue::init();
    conn = std::make_shared<FakeConnection>();
    // The fourth slot is the layer host, left null so no layer binding or layer capability appears
    // until a test sets one and remakes.
    port.platform = {windows, panels, workspace, nullptr};
    remake();
  }
  // KVNPageAppVersion is process-wide state written by setAppVersion; resetting it keeps one
  // test's version out of the next test's hello. The final pump runs main-queue work that is still
  // pending.
  void TearDown() override {
    KVNResetPageAppVersionForTesting();
    pump();
  }
  // A new dispatcher with the current port (tests change the port first).
  void remake() { d = std::make_unique<BridgeDispatcher>(port); }
  // ASSERT inside this void helper ends only the helper, not the test; the failure message names
  // the refused type.
  void add(const std::string& type, BridgeRowQueue queue, BridgeRequestHandler handler) {
    ASSERT_TRUE(d->addRow({type, queue, std::move(handler)})) << type;
  }
  // Runs every ready source of the default GLib context without blocking, until none is left; this
  // is how main-queue work runs on the test thread.
  void pump() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  // Dispatches and waits (pumping the main queue) until `count` frames were sent.
  std::vector<json> dispatch(const json& msg, size_t count = 1) {
    // Frames already on the connection are skipped, so the result holds only what this message
    // caused.
    const size_t before = conn->frames().size();
    d->dispatch(msg, conn);
    // At most 500 rounds of about 2 ms wait for background rows; with count 0 the condition
    // already holds and the loop never runs, which lets a test assert that nothing was sent.
    for (int i = 0; i < 500 && conn->frames().size() < before + count; ++i) {
      pump();
      std::this_thread::sleep_for(2ms);
    }
    // One more pump after the wait, so a second reply queued behind the expected one is returned
    // too and one() sees the double answer.
    pump();
    std::vector<json> out;
    auto frames = conn->frames();
    for (size_t i = before; i < frames.size(); ++i) out.push_back(json::parse(frames[i].data));
    return out;
  }
  // Expects exactly one frame; with none it returns a null json so the caller's comparison fails
  // as an ordinary mismatch instead of indexing an empty vector.
  json one(const json& msg) {
    auto r = dispatch(msg);
    EXPECT_EQ(r.size(), 1u) << msg.dump();
    return r.empty() ? json() : r[0];
  }
  // The fakes are shared with port.platform, so a test can set their callbacks after the
  // dispatcher is built and still have them used, as the external-link test does.
  std::shared_ptr<kvn::test::FakeWindowCommands> windows = std::make_shared<kvn::test::FakeWindowCommands>();
  std::shared_ptr<kvn::test::FakeFilePanels> panels = std::make_shared<kvn::test::FakeFilePanels>();
  std::shared_ptr<kvn::test::FakeWorkspace> workspace = std::make_shared<kvn::test::FakeWorkspace>();
  BridgeDispatcherPort port;
  std::unique_ptr<BridgeDispatcher> d;
  std::shared_ptr<FakeConnection> conn;
};

// A type takes one row: a second row for it, an empty type, a null handler and each of the
// bridge's ten own types are refused, and a refused row is never served.
TEST_F(DispatcherTest, EachTypeHasOneRowAndASecondRowIsRefused) {
  std::vector<std::string> served;
  EXPECT_TRUE(d->addRow({"playerPlay", BridgeRowQueue::bridge, [&](const BridgeRequest& r) {
                           served.push_back("first");
                           r.resolve(nullptr);
                         }}));
  EXPECT_FALSE(d->addRow({"playerPlay", BridgeRowQueue::bridge, [&](const BridgeRequest& r) {
                            served.push_back("second");
                            r.resolve(nullptr);
                          }}));
  // The bridge's own rows are rows like any other.
  for (const char* own : {"hello", "shell.openExternal", "setAppVersion", "pullQarnFiles", "promptOpenDirectory",
                          "toggleFullscreenNative", "setAlwaysOnTop", "isAlwaysOnTop", "getAlwaysOnTop", "setUILanguage"})
    EXPECT_FALSE(d->addRow({own, BridgeRowQueue::bridge, kResolveEmpty})) << own;
  EXPECT_FALSE(d->addRow({"", BridgeRowQueue::bridge, kResolveEmpty}));
  EXPECT_FALSE(d->addRow({"shareFile", BridgeRowQueue::bridge, nullptr}));
  // A type outside the page protocol can be served too (a module's own request).
  EXPECT_TRUE(d->addRow({"playerFrameCredits", BridgeRowQueue::bridge, kResolveEmpty}));

  // The message has no id, yet it still gets one reply frame, and only the first handler ran.
  one({{"type", "playerPlay"}, {"payload", {{"playerID", 7}}}});
  EXPECT_EQ(served, (std::vector<std::string>{"first"}));
  EXPECT_EQ(one({{"id", 1}, {"type", "playerFrameCredits"}}), (json{{"id", 1}, {"data", json::object()}}));
  auto rows = d->rows();
  // Twelve rows: the ten own rows tried in the loop above plus playerPlay and playerFrameCredits;
  // the refused rows add none.
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(rows.front(), std::make_pair(std::string("hello"), BridgeRowQueue::bridge));
  // Rows come with their queue and in the dispatcher's order, not the loop's: promptOpenDirectory
  // is third and runs on the main queue.
  EXPECT_EQ(rows[2], std::make_pair(std::string("promptOpenDirectory"), BridgeRowQueue::main));
  EXPECT_EQ(rows.back().first, "playerFrameCredits");
}

// A rejection puts only its message in the frame: the code and the kvn::Error stay out, and the
// resolve after it sends nothing more.
TEST_F(DispatcherTest, RejectionSendsOnlyItsMessageAndCallbacksAnswerOnce) {
  add("probeVideoMetadata", BridgeRowQueue::bridge, [](const BridgeRequest& r) {
    kvn::Error err{"KVNMediaError", 3, "detail"};
    r.reject("qarn_virtual", "QARN virtual video not found", &err);
    r.resolve(json{{"late", true}});  // ignored: one answer per message
  });
  add("extractAudioNative", BridgeRowQueue::bridge, [](const BridgeRequest& r) { r.reject("code", "", nullptr); });
  EXPECT_EQ(one({{"id", 9}, {"type", "probeVideoMetadata"}}), (json{{"id", 9}, {"error", "QARN virtual video not found"}}));
  // An empty rejection message becomes "Unknown error"; a string id comes back unchanged.
  EXPECT_EQ(one({{"id", "x"}, {"type", "extractAudioNative"}}), (json{{"id", "x"}, {"error", "Unknown error"}}));
}

TEST_F(DispatcherTest, RowsRunOnTheQueuesTheyAreRegisteredWith) {
  const auto testThread = std::this_thread::get_id();
  std::map<std::string, std::string> where;
  // The main-thread check comes first, so a row that ran inline on this test thread records
  // "main", not "inline".
  const auto record = [&, testThread](const BridgeRequest& r) {
    where[r.type] = kvn::MainQueue::isMainThread() ? "main" : std::this_thread::get_id() == testThread ? "inline" : "bg";
    r.resolve(nullptr);
  };
  add("shareFile", BridgeRowQueue::bridge, record);
  add("playerSeek", BridgeRowQueue::main, record);
  add("getAuthDeviceIdentity", BridgeRowQueue::userInitiated, record);
  add("signAuthDeviceChallenge", BridgeRowQueue::utility, record);
  // The test thread is both the bridge (caller) and the main thread here: a row that
  // runs inline answers before the main queue is pumped.
  d->dispatch({{"type", "shareFile"}}, conn);
  // Counted before any pump: the bridge-queue row answered inside dispatch() itself.
  EXPECT_EQ(conn->frames().size(), 1u);
  // The main-queue row answers only once one() pumps.
  one({{"type", "playerSeek"}});
  one({{"type", "getAuthDeviceIdentity"}});
  one({{"type", "signAuthDeviceChallenge"}});
  EXPECT_EQ(where["shareFile"], "main");  // inline on the calling thread, which is main in this test
  EXPECT_EQ(where["playerSeek"], "main");
  // userInitiated and utility rows ran on a thread other than the test thread, which is also the
  // main thread here.
  EXPECT_EQ(where["getAuthDeviceIdentity"], "bg");
  EXPECT_EQ(where["signAuthDeviceChallenge"], "bg");
  EXPECT_EQ(json::parse(conn->frames()[0].data), (json{{"data", json::object()}}));
}

// These types are known but no module added their rows, so each answers "<type> is not available"
// with the id echoed; other tests add rows for several of them, so this state does not block a
// later addRow.
TEST_F(DispatcherTest, UnconnectedRowsSayTheyAreNotAvailableAndAudioEndNeverAnswers) {
  for (const char* type : {"createNativePlayer", "remote.status", "armPluginRpc", "startRealtimePlugin",
                           "decodeTelemetryPlugin", "prepareQarnVirtualVideo", "probeQarnVirtualVideo",
                           "disposeQarnVirtualVideo", "getAuthDeviceIdentity", "shareFile"})
    EXPECT_EQ(one({{"id", 1}, {"type", type}}), (json{{"id", 1}, {"error", std::string(type) + " is not available"}}));
  // Unconnected audioEnd sends no frame, not even the not-available error.
  EXPECT_TRUE(dispatch({{"id", 5}, {"type", "audioEnd"}}, 0).empty());
  bool ended = false;
  // The count stays zero with a handler too: this handler never answers and the dispatcher sends
  // nothing in its place.
  add("audioEnd", BridgeRowQueue::bridge, [&](const BridgeRequest&) { ended = true; });
  EXPECT_TRUE(dispatch({{"id", 6}, {"type", "audioEnd"}}, 0).empty());
  EXPECT_TRUE(ended);
  // Files dropped on the page are registered as they arrive: none wait to be pulled.
  EXPECT_EQ(one({{"id", 7}, {"type", "pullQarnFiles"}}), (json{{"id", 7}, {"data", json::array()}}));
}

// A non-string type is named in the error by its JSON text (5, null); a message without id gets a
// reply without id; a non-object payload reads as {}, so setAppVersion sees no version and answers
// the 1.0.0 default, since none is stored yet.
TEST_F(DispatcherTest, MalformedMessagesAreRefusedWithoutHarm) {
  EXPECT_EQ(one({{"id", 1}, {"type", 5}}), (json{{"id", 1}, {"error", "Unknown bridge message type: 5"}}));
  EXPECT_EQ(one({{"id", 2}, {"type", nullptr}})["error"], "Unknown bridge message type: null");
  // A payload that is not an object counts as {}.
  EXPECT_EQ(one({{"id", 3}, {"type", "setAppVersion"}, {"payload", "2.0"}}), (json{{"id", 3}, {"data", {{"version", "1.0.0"}}}}));
  EXPECT_EQ(one({{"type", "nope"}}), (json{{"error", "Unknown bridge message type: nope"}}));
  // No native module instance can be made.
  port.ensureSharedMediaBridge = [] { return false; };
  // Once the media bridge check fails, even hello answers with an error instead of its data.
  remake();
  EXPECT_EQ(one({{"id", 4}, {"type", "hello"}})["error"], "sharedMediaBridge not initialized");
}

TEST_F(DispatcherTest, ReplyWithTextThatIsNotUtf8IsStillSent) {
  // A text read from a file or a peer: bytes that are not UTF-8, and a UTF-8 character cut
  // in the middle. Both reach the page as U+FFFD instead of leaving the request unanswered.
  add("shareFile", BridgeRowQueue::bridge, [](const BridgeRequest& r) {
    // The payload's reject flag picks the branch; the rejection text carries a byte that is not
    // UTF-8, so error strings are shown to be repaired like data.
    if (r.payload.value("reject", false)) r.reject("x", std::string("no \xC0 way"), nullptr);
    else r.resolve(json{{"bad", std::string("a\xff\xfe")}, {"cut", std::string("v\xC3")}});
  });
  // Each invalid byte becomes one replacement character: the two bytes after "a" give two, and the
  // cut sequence after "v" gives one.
  EXPECT_EQ(one({{"id", 1}, {"type", "shareFile"}}),
            (json{{"id", 1}, {"data", {{"bad", "a\xEF\xBF\xBD\xEF\xBF\xBD"}, {"cut", "v\xEF\xBF\xBD"}}}}));
  EXPECT_EQ(one({{"id", 2}, {"type", "shareFile"}, {"payload", {{"reject", true}}}}),
            (json{{"id", 2}, {"error", "no \xEF\xBF\xBD way"}}));
}

// For createNativePlayer the dispatcher adds the layer host's hostId and generation to the
// handler's reply, only when display is "layer" and the host has a binding for that playerID.
TEST_F(DispatcherTest, CreationReplyAddsTheLayerBinding) {
  auto host = std::make_shared<kvn::test::FakeLayerHost>();
  // Only player 5 has a binding, host H-5 at generation 3; any other id has none.
  host->onBindingInfo = [](int64_t id) -> std::optional<kvn::platform::LayerBinding> {
    if (id == 5) return kvn::platform::LayerBinding{"H-5", 3};
    return std::nullopt;
  };
  port.platform.layerHost = host;
  remake();
  add("createNativePlayer", BridgeRowQueue::main, [](const BridgeRequest& r) {
    r.resolve(json{{"success", true}, {"display", r.payload.value("display", "")}, {"playerID", r.payload.value("playerID", 0)}});
  });
  auto layer = one({{"id", 1}, {"type", "createNativePlayer"}, {"payload", {{"playerID", 5}, {"display", "layer"}}}});
  EXPECT_EQ(layer["data"], (json{{"success", true}, {"display", "layer"}, {"playerID", 5}, {"hostId", "H-5"}, {"generation", 3}}));
  auto unbound = one({{"id", 2}, {"type", "createNativePlayer"}, {"payload", {{"playerID", 6}, {"display", "layer"}}}});
  // Player 6 has no binding, so the handler's reply passes through unchanged.
  EXPECT_EQ(unbound["data"], (json{{"success", true}, {"display", "layer"}, {"playerID", 6}}));
  auto plain = one({{"id", 3}, {"type", "createNativePlayer"}, {"payload", {{"playerID", 5}, {"display", "element"}}}});
  EXPECT_FALSE(plain["data"].contains("hostId"));
}

// hello reports protocol 2, an empty appVersion until one is stored, and the list
// helloCapabilities(false) builds.
TEST_F(DispatcherTest, HelloReplyAndSetAppVersion) {
  auto hello = one({{"id", 1}, {"type", "hello"}})["data"];
  EXPECT_EQ(hello["protocol"], 2);
  EXPECT_EQ(hello["appVersion"], "");
  EXPECT_EQ(hello["capabilities"], json(d->helloCapabilities(false)));

  // Empty version with nothing stored: the reply shows the 1.0.0 default.
  EXPECT_EQ(one({{"type", "setAppVersion"}, {"payload", {{"version", ""}}}})["data"]["version"], "1.0.0");
  EXPECT_EQ(one({{"type", "setAppVersion"}, {"payload", {{"version", "4.5.6"}}}})["data"]["version"], "4.5.6");
  // Once 4.5.6 is stored, an empty or non-string version leaves it in place and the reply repeats
  // it.
  EXPECT_EQ(one({{"type", "setAppVersion"}, {"payload", {{"version", ""}}}})["data"]["version"], "4.5.6");
  EXPECT_EQ(one({{"type", "setAppVersion"}, {"payload", {{"version", 7}}}})["data"]["version"], "4.5.6");
  EXPECT_EQ(one({{"type", "hello"}})["data"]["appVersion"], "4.5.6");
  EXPECT_EQ(KVNPageAppVersion().value_or(""), "4.5.6");
}

// The capability list follows what is connected (rows, plugin functions in the port, the layer
// host) and keeps a fixed order that does not follow registration order.
TEST_F(DispatcherTest, CapabilitiesFollowTheRegisteredRows) {
  auto host = std::make_shared<kvn::test::FakeLayerHost>();
  host->mainHostReady = true;
  // Nothing but the bridge: its own rows and properties. A ready main layer host is not
  // listed while no player can be created for it.
  port.platform.layerHost = host;
  remake();
  const json bridgeOnly = {"hello", "tokenInHello", "originCheck", "hostCheck", "loopbackOnly", "restrictedFileWrite",
                           "shell.openExternal", "qarn.dropGrant", "bmsTelemetryUrl", "rt.publish"};
  EXPECT_EQ(one({{"type", "hello"}})["data"]["capabilities"], bridgeOnly);
  // Building the dispatcher with a layer host installed the host's hooks once.
  EXPECT_EQ(host->hooksInstalled, 1);

  // Every module connected: the full list in its fixed order.
  const auto plugin = [](const json&) { return std::string(); };
  // Plugin support comes from port functions, not rows; each one set here reports no error.
  port.pluginApplyRevocations = plugin;
  port.pluginArmRpc = plugin;
  port.pluginStagePackage = plugin;
  port.pluginStartRealtime = plugin;
  port.pluginUnstagePackage = [](const std::string&) { return std::string(); };
  port.pluginStopRealtime = [](const std::string&) {};
  remake();
  for (const char* type : {"createNativePlayer", "prepareQarnVirtualVideo", "extractAudioNative", "audioEnd",
                           "getAuthDeviceIdentity", "signAuthDeviceChallenge", "remote.status", "remote.setEnabled", "remote.shareSources",
                           "remote.revoke", "remote.kick", "remote.connect", "remote.renew", "remote.disconnect"})
    add(type, BridgeRowQueue::bridge, kResolveEmpty);
  // Thirty-two entries in this order; both remote.shareSources and remoteShareSources appear, and
  // the player.nativeLayer entries appear because the layer host is still in the port and
  // createNativePlayer has a row.
  const json full = {"hello", "tokenInHello", "originCheck", "hostCheck", "loopbackOnly", "restrictedFileWrite",
                     "shell.openExternal", "qarn.virtualVideo", "audio.extractRange", "export.audioEnd",
                     "qarn.dropGrant", "player.nativeLayer.multiWindow.v1", "player.nativeLayer.v1",
                     "authDeviceProof", "getAuthDeviceIdentity", "signAuthDeviceChallenge", "startRealtimePlugin",
                     "bmsTelemetryUrl", "stopRealtimePlugin", "stagePluginPackage", "unstagePluginPackage",
                     "armPluginRpc", "rt.publish", "remote.status", "remote.setEnabled", "remote.shareSources",
                     "remoteShareSources", "remote.revoke", "remote.kick", "remote.connect", "remote.renew",
                     "remote.disconnect"};
  EXPECT_EQ(one({{"type", "hello"}})["data"]["capabilities"], full);
  EXPECT_EQ(json(d->helloCapabilities(true)), full);

  // Device proof needs both of its rows; without a layer host neither layer capability is listed.
  port.platform.layerHost = nullptr;
  remake();
  add("getAuthDeviceIdentity", BridgeRowQueue::bridge, kResolveEmpty);
  add("createNativePlayer", BridgeRowQueue::bridge, kResolveEmpty);
  const auto caps = d->helloCapabilities(false);
  for (const char* absent : {"authDeviceProof", "getAuthDeviceIdentity", "player.nativeLayer.multiWindow.v1",
                             "player.nativeLayer.v1", "remote.status", "qarn.virtualVideo"})
    EXPECT_EQ(std::count(caps.begin(), caps.end(), absent), 0) << absent;
  // armPluginRpc is still listed once because the port keeps the plugin functions set above;
  // remote.status and qarn.virtualVideo are absent because no rows for them were added.
  EXPECT_EQ(std::count(caps.begin(), caps.end(), "armPluginRpc"), 1);
}

// The plugin rows build replies from port functions: an empty error code from pluginArmRpc means
// success, and pluginDecodeNative returns data or fills its error out-parameter.
TEST_F(DispatcherTest, PluginAndRemoteRowsBuildTheirReplies) {
  port.pluginArmRpc = [](const json& p) { return p.value("fail", false) ? std::string("E_TOKEN_EXPIRED") : std::string(); };
  std::string stopped;
  port.pluginStopRealtime = [&](const std::string& id) { stopped = id; };
  port.pluginDecodeNative = [](const json& p, std::string& error) {
    if (p.contains("bad")) error = "E_DECODE";
    return p.contains("ok") ? json{{"frames", 1}} : json();
  };
  remake();
  EXPECT_EQ(one({{"type", "armPluginRpc"}, {"payload", {{"pluginId", "p1"}}}})["data"], (json{{"ok", true}, {"pluginId", "p1"}}));
  // A pluginId that is not a string is echoed as an empty string.
  EXPECT_EQ(one({{"type", "armPluginRpc"}, {"payload", {{"pluginId", 3}}}})["data"], (json{{"ok", true}, {"pluginId", ""}}));
  EXPECT_EQ(one({{"type", "armPluginRpc"}, {"payload", {{"fail", true}}}})["error"], "E_TOKEN_EXPIRED");
  EXPECT_EQ(one({{"type", "stopRealtimePlugin"}, {"payload", {{"pluginId", "p2"}}}})["data"], (json{{"ok", true}, {"pluginId", "p2"}}));
  EXPECT_EQ(stopped, "p2");
  EXPECT_EQ(one({{"type", "decodeTelemetryPlugin"}, {"payload", {{"ok", true}}}})["data"], (json{{"frames", 1}}));
  EXPECT_EQ(one({{"type", "decodeTelemetryPlugin"}, {"payload", {{"bad", true}}}})["error"], "E_DECODE");
  // No payload: the decoder sets no error and returns null json, so the row falls back to "decoder
  // failed".
  EXPECT_EQ(one({{"type", "decodeTelemetryPlugin"}})["error"], "decoder failed");
  // This port has no pluginStagePackage, so that row answers as unconnected.
  EXPECT_EQ(one({{"type", "stagePluginPackage"}})["error"], "stagePluginPackage is not available");

  // The remote-access module registers its rows; other "remote." types stay unknown.
  add("remote.status", BridgeRowQueue::bridge, [](const BridgeRequest& r) { r.resolve(json{{"enabled", false}}); });
  // reply with no data and a code sends the code as the error, the same frame shape as a
  // rejection.
  add("remote.kick", BridgeRowQueue::bridge, [](const BridgeRequest& r) { r.reply(std::nullopt, "E_NOT_FOUND"); });
  EXPECT_EQ(one({{"type", "remote.status"}})["data"], (json{{"enabled", false}}));
  EXPECT_EQ(one({{"type", "remote.kick"}})["error"], "E_NOT_FOUND");
  EXPECT_EQ(one({{"type", "remote.unknown"}})["error"], "Unknown bridge message type: remote.unknown");
}

// shell.openExternal checks the URL before calling the workspace: the file: URL gets its own error
// and never reaches workspace->opened, so three requests leave two recorded opens.
TEST_F(DispatcherTest, ExternalLinksAndWindowCommandsUseThePlatform) {
  workspace->onOpen = [](const std::string& url) {
    if (url.find("fail") != std::string::npos) return std::make_pair(false, std::string("No application knows how to open the URL"));
    return std::make_pair(true, std::string());
  };
  EXPECT_EQ(one({{"type", "shell.openExternal"}, {"payload", {{"url", "https://korvane.app/x"}}}})["data"],
            (json{{"opened", true}, {"success", true}}));
  EXPECT_EQ(one({{"type", "shell.openExternal"}, {"payload", {{"url", "http://fail.example"}}}})["error"],
            "No application knows how to open the URL");
  EXPECT_EQ(one({{"type", "shell.openExternal"}, {"payload", {{"url", "file:///etc/passwd"}}}})["error"], "url must be http or https");
  EXPECT_EQ(workspace->opened.size(), 2u);

  windows->onIsAlwaysOnTop = [](const std::string& t) { return t == "pop"; };
  // Each case gives the payload, the target the window fake should receive and the flag. The
  // target is id, else name, else empty; here the flag is true when any of alwaysOnTop, topmost or
  // enabled is true.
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
    // The test reads the last entry of alwaysOnTopCalls as the call this case made.
    EXPECT_EQ(windows->alwaysOnTopCalls.back(), std::make_pair(c.target, c.flag)) << c.payload.dump();
  }
  EXPECT_EQ(one({{"type", "getAlwaysOnTop"}, {"payload", {{"id", "pop"}}}})["data"]["alwaysOnTop"], true);
  EXPECT_EQ(one({{"type", "isAlwaysOnTop"}, {"payload", {{"name", "main"}}}})["data"]["alwaysOnTop"], false);

  // The fake accepts no host or host H1; a missing hostId reaches it as nullopt and succeeds.
  windows->onToggleFullscreen = [](const std::optional<std::string>& host) { return !host || *host == "H1"; };
  EXPECT_EQ(one({{"type", "toggleFullscreenNative"}, {"payload", {{"hostId", "H1"}}}})["data"], (json{{"success", true}}));
  EXPECT_EQ(one({{"type", "toggleFullscreenNative"}, {"payload", {{"hostId", "H2"}}}})["error"], "Fullscreen host is closed or unavailable");
  EXPECT_EQ(one({{"type", "toggleFullscreenNative"}})["data"], (json{{"success", true}}));

  panels->chosen = "/home/u/laps";
  EXPECT_EQ(one({{"type", "promptOpenDirectory"}})["data"], (json{{"path", "/home/u/laps"}}));
  // An empty chosen path is reported as cancelled, not as an empty path.
  panels->chosen = std::string();
  EXPECT_EQ(one({{"type", "promptOpenDirectory"}})["data"], (json{{"cancelled", true}}));
  std::string language = "unset";
  port.applyMenuLanguage = [&](const std::string& l) { language = l; };
  remake();
  EXPECT_EQ(one({{"type", "setUILanguage"}, {"payload", {{"language", "de"}}}})["data"], (json{{"success", true}}));
  EXPECT_EQ(language, "de");
}

// With an empty platform every command still answers: opening fails with a generic error, the
// folder prompt counts as cancelled, only host-less fullscreen succeeds, and always-on-top echoes
// the flag but reads back false.
TEST_F(DispatcherTest, WithoutPlatformServicesTheCommandsAnswerAsADesktopWithoutWindows) {
  port.platform = {};
  remake();
  EXPECT_EQ(one({{"type", "shell.openExternal"}, {"payload", {{"url", "https://korvane.app/"}}}})["error"], "failed to open url");
  EXPECT_EQ(one({{"type", "promptOpenDirectory"}})["data"], (json{{"cancelled", true}}));
  EXPECT_EQ(one({{"type", "toggleFullscreenNative"}, {"payload", {{"hostId", "H1"}}}})["error"], "Fullscreen host is closed or unavailable");
  EXPECT_EQ(one({{"type", "toggleFullscreenNative"}})["data"], (json{{"success", true}}));
  EXPECT_EQ(one({{"type", "setAlwaysOnTop"}, {"payload", {{"enabled", true}}}})["data"], (json{{"success", true}, {"alwaysOnTop", true}}));
  EXPECT_EQ(one({{"type", "isAlwaysOnTop"}})["data"]["alwaysOnTop"], false);
  EXPECT_EQ(one({{"type", "setUILanguage"}})["data"], (json{{"success", true}}));
}

// Uses the process-wide dispatcher, which this test never resets, so it needs no earlier start in
// the process. All replies are read without pumping: bridge-queue rows answer inside
// KVNDispatchBridgeMessage.
TEST(ProcessDispatcher, StartsOnceAndServesTheBridge) {
  kvn::MainQueue::init();
  auto conn = std::make_shared<FakeConnection>();
  // Before the start only the bridge's own rows answer.
  KVNDispatchBridgeMessage({{"id", 1}, {"type", "armPluginRpc"}}, conn);
  // The second start below is refused and its empty port is not used: armPluginRpc keeps
  // succeeding with this port's function.
  BridgeDispatcherPort port;
  port.pluginArmRpc = [](const json&) { return std::string(); };
  auto started = KVNStartBridgeDispatcher(port);
  ASSERT_TRUE(started);
  EXPECT_FALSE(KVNStartBridgeDispatcher(BridgeDispatcherPort{}));
  // The returned dispatcher serves later KVNDispatchBridgeMessage calls, so a row added to it
  // answers message 3.
  EXPECT_TRUE(started->addRow({"shareFile", BridgeRowQueue::bridge, kResolveEmpty}));
  KVNDispatchBridgeMessage({{"id", 2}, {"type", "armPluginRpc"}}, conn);
  KVNDispatchBridgeMessage({{"id", 3}, {"type", "shareFile"}}, conn);
  const auto frames = conn->frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(json::parse(frames[0].data), (json{{"id", 1}, {"error", "armPluginRpc is not available"}}));
  EXPECT_EQ(json::parse(frames[1].data), (json{{"id", 2}, {"data", {{"ok", true}, {"pluginId", ""}}}}));
  EXPECT_EQ(json::parse(frames[2].data), (json{{"id", 3}, {"data", json::object()}}));
}

// Only http and https with a non-empty host after "//" are openable, the scheme in any case;
// spaces, backslashes, control characters and other schemes are refused.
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
