// The layer host's state with fake web views: handshakes, rectangle routing and checks,
// geometry, moves, host closes with the lease, the main host's close, window checks and
// the rejection log's throttle.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "platform/video_host.h"

namespace {

using nlohmann::json;
using kvn::platform::PlayerLayer;
using kvn::platform::VideoHostState;

// Their addresses serve only as two distinct window identities; the ints themselves are never
// read.
int gWindowA = 0, gWindowB = 0;

// currentWindow reports no window once alive_ is cleared, buildSurface returns `transparent` so an
// opaque view fails to become ready, and every message posted to the page is parsed and kept for
// the tests to compare.
struct FakeView : kvn::platform::VideoHostView {
  bool alive_ = true;
  const void* window = &gWindowA;
  bool transparent = true;
  bool surface = false;
  int redraws = 0;
  std::vector<json> posted;
  bool alive() const override { return alive_; }
  const void* currentWindow() const override { return alive_ ? window : nullptr; }
  bool canHoldSurface() const override { return window != nullptr; }
  bool buildSurface() override {
    surface = true;
    return transparent;
  }
  bool surfaceInPlace() const override { return surface; }
  void removeSurface() override { surface = false; }
  void redraw() override { ++redraws; }
  void postToPage(const std::string& text) override { posted.push_back(json::parse(text)); }
  const void* webAddress() const override { return this; }
};

// Timers are queued instead of run until runTimers is called, the clock moves only when a test
// changes `clock`, and host ids come out as H1, H2 and so on in the order they are made.
class VideoHostTest : public ::testing::Test {
 protected:
  VideoHostTest() {
    kvn::platform::VideoHostEnvironment env;
    env.after = [this](std::chrono::milliseconds, std::function<void()> fn) { timers.push_back(std::move(fn)); };
    env.now = [this] { return clock; };
    env.newHostId = [this] { return "H" + std::to_string(++ids); };
    env.findMainWebView = [this]() -> const void* { return mainKey; };
    // views.at throws for a key that addView never registered, so each view must be added before
    // the state can make it.
    env.makeView = [this](const void* key) { return views.at(key); };
    env.logLine = [this](const std::string& line) { lines.push_back(line); };
    state = std::make_unique<VideoHostState>(std::move(env));
    kvn::platform::LayerPlayerHooks hooks;
    hooks.pausePlayer = [this](int32_t id) {
      calls.push_back("pause " + std::to_string(id));
      // Odd player ids report that they were playing; the wasPlaying flag in the host-closed
      // notice below depends on this.
      return id % 2 == 1;
    };
    hooks.releasePlayer = [this](int32_t id) { calls.push_back("release " + std::to_string(id)); };
    hooks.releaseAllPlayers = [this] { calls.push_back("release all"); };
    hooks.rectHandler = [this](const json& r) { handled.push_back(r); };
    state->setHooks(hooks);
  }

  std::shared_ptr<FakeView> addView(const void* key) {
    auto v = std::make_shared<FakeView>();
    views[key] = v;
    return v;
  }
  // The main window's view and a pop-out's, both registered and ready.
  void twoHosts() {
    // The main view is added before ensureMainHost, which needs makeView to find it under mainKey.
    mainView = addView(mainKey);
    popView = addView(popKey);
    popView->window = &gWindowB;
    ASSERT_TRUE(state->ensureMainHost());
    popHost = state->registerWebView(popKey, false)["hostId"];
    mainHost = state->mainHostId();
  }
  kvn::platform::LayerPeer peer() {
    return {this, [this](const std::string& text) { notices.push_back(json::parse(text)); }};
  }
  // Counts log lines that contain `needle`, each line at most once however often it holds it.
  size_t count(const std::string& needle) const {
    size_t n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
  // The queue is moved out first, so a callback that queues a new timer leaves it for the next
  // call instead of changing the list being run.
  void runTimers() {
    auto due = std::move(timers);
    timers.clear();
    for (auto& t : due) t();
  }

  // The tags exist only to give the two views distinct, stable keys.
  int mainTag = 0, popTag = 0;
  const void* mainKey = &mainTag;
  const void* popKey = &popTag;
  std::map<const void*, std::shared_ptr<FakeView>> views;
  std::shared_ptr<FakeView> mainView, popView;
  std::string mainHost, popHost;
  std::unique_ptr<VideoHostState> state;
  std::vector<std::function<void()>> timers;
  std::vector<std::string> lines, calls;
  std::vector<json> notices, handled;
  // Advanced by 1 or 2 in the tests to cross the rejection log's throttle window.
  double clock = 100;
  int ids = 0;
};

TEST_F(VideoHostTest, HandshakeRepliesGoToTheViewThatAsked) {
  twoHosts();
  auto opaque = addView(&gWindowB);  // any distinct key
  opaque->transparent = false;
  state->handleMessage(mainKey, json{{"type", "host"}, {"requestId", 7}});
  state->handleMessage(popKey, json{{"type", "host"}});
  // A message from a key that was never registered registers that view first; this one stays
  // opaque, so its reply says not ready and lists no capabilities.
  state->handleMessage(&gWindowB, json{{"type", "host"}, {"requestId", "o"}});
  const json caps = {"player.nativeLayer.v1", "player.nativeLayer.multiWindow.v1"};
  ASSERT_EQ(mainView->posted.size(), 1u);
  EXPECT_EQ(mainView->posted[0],
            (json{{"type", "host"}, {"hostId", mainHost}, {"ready", true}, {"closed", false}, {"capabilities", caps}, {"requestId", 7}}));
  ASSERT_EQ(popView->posted.size(), 1u);
  EXPECT_EQ(popView->posted[0]["hostId"], popHost);
  // A handshake without requestId is answered with an empty one.
  EXPECT_EQ(popView->posted[0]["requestId"], "");
  EXPECT_NE(mainHost, popHost);
  // A view that stays opaque is registered but never ready.
  ASSERT_EQ(opaque->posted.size(), 1u);
  EXPECT_EQ(opaque->posted[0]["ready"], false);
  EXPECT_EQ(opaque->posted[0]["capabilities"], json::array());
  // Registering the main view again without isMain keeps the main host.
  state->registerWebView(mainKey, false);
  EXPECT_EQ(state->mainHostId(), mainHost);
}

// A missing host id binds to the main host and a negative generation is stored as 0; an unknown
// host id is refused and leaves no binding; a given generation is kept as is.
TEST_F(VideoHostTest, BindingRules) {
  twoHosts();
  EXPECT_EQ(state->bindPlayer(1, std::nullopt, -5, peer()), (json{{"success", true}, {"hostId", mainHost}, {"generation", 0}}));
  EXPECT_EQ(state->bindPlayer(2, std::string("nope"), 1, peer()),
            (json{{"layerError", "Target host is not ready"}, {"success", false}}));
  EXPECT_FALSE(state->bindingInfo(2));
  EXPECT_EQ(state->bindPlayer(3, popHost, 4, peer())["generation"], 4);
  EXPECT_TRUE(state->isPlayerHostReady(3));
}

TEST_F(VideoHostTest, RectanglesAreRoutedAndChecked) {
  twoHosts();
  state->bindPlayer(1, std::nullopt, 0, peer());  // main host, generation 0
  state->bindPlayer(2, popHost, 3, peer());
  const json box = {{"x", 10}, {"y", 20}, {"width", 160}, {"height", 90}};
  auto rect = [&](json fields) {
    json r = box;
    r.update(fields);
    return r;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const void* from;
    json rect;
    const char* reason;  // nullptr: accepted
  };
  // Each case breaks one rule: a rectangle must come from the view of the host its player is bound
  // to, name that host if it names one, carry the bound generation when it names a host, belong to
  // a bound player, and hold finite, bounded numbers of the right types.
  const std::vector<Case> cases = {
      {mainKey, rect({{"playerID", 1}}), nullptr},  // legacy form, main host, generation 0
      {mainKey, rect({{"playerID", 1}, {"hostId", mainHost}, {"generation", 0}}), nullptr},
      {popKey, rect({{"playerID", 2}, {"hostId", popHost}, {"generation", 3}}), nullptr},
      {popKey, rect({{"playerID", 2}}), "source-webview-mismatch"},  // legacy form from the pop-out
      {mainKey, rect({{"playerID", 2}, {"hostId", popHost}, {"generation", 3}}), "source-webview-mismatch"},
      {popKey, rect({{"playerID", 2}, {"hostId", popHost}}), "stale-generation"},
      {popKey, rect({{"playerID", 2}, {"hostId", popHost}, {"generation", 2}}), "stale-generation"},
      {mainKey, rect({{"playerID", 2}, {"hostId", mainHost}, {"generation", 3}}), "wrong-host"},
      {mainKey, rect({{"playerID", 9}}), "missing-player"},
      {mainKey, rect({{"playerID", 1}, {"x", nan}}), "invalid-rect"},
      {mainKey, rect({{"playerID", 1}, {"width", inf}}), "invalid-rect"},
      {mainKey, rect({{"playerID", 1}, {"height", 1e300}}), "invalid-rect"},
      {mainKey, rect({{"playerID", 1}, {"y", nullptr}}), "invalid-rect"},
      {mainKey, rect({{"playerID", 1}, {"x", "12"}}), "invalid-rect"},
      {mainKey, json{{"playerID", 1}, {"x", 0}, {"y", 0}, {"width", 5}}, "invalid-rect"},
      {mainKey, rect({{"playerID", 1}, {"clip", {{"x", 0}, {"y", 0}, {"width", -inf}, {"height", 1}}}}), "invalid-rect"},
      {mainKey, rect({{"playerID", 1}, {"rotation", inf}}), "invalid-rect"},
      {mainKey, rect({{"playerID", 1}, {"z", nan}}), "invalid-rect"},
      {mainKey, rect({{"playerID", 1}, {"opacity", 2}}), "invalid-rect"},
  };
  for (const auto& c : cases) {
    // Each case moves the clock by 2 so the throttle never hides the rejection line that the case
    // counts.
    clock += 2;  // past the throttle
    lines.clear();
    handled.clear();
    // The leading 7 is not an object; accepted cases expect no rejection line at all, so such an
    // entry is skipped silently.
    state->handleMessage(c.from, json{{"type", "rects"}, {"rects", json::array({7, c.rect})}});
    if (!c.reason) {
      EXPECT_EQ(handled.size(), 1u) << c.rect;
      EXPECT_EQ(count("rect reject"), 0u) << c.rect;
    } else {
      EXPECT_TRUE(handled.empty()) << c.rect;
      EXPECT_EQ(count(std::string("rect reject reason=") + c.reason), 1u) << c.rect << " " << ::testing::PrintToString(lines);
    }
  }
  // Without a rect handler an accepted rectangle is refused as such.
  state->setHooks({});
  clock += 2;
  state->handleMessage(mainKey, json{{"type", "rects"}, {"rects", json::array({rect({{"playerID", 1}})})}});
  EXPECT_EQ(count("rect reject reason=missing-rect-handler"), 1u);
}

TEST_F(VideoHostTest, GeometryOfAcceptedRectangles) {
  struct Case {
    json rect;
    bool hidden;
    double cx, cy, cw, ch;
  };
  // Clip is the rectangle intersected with its clip: box 0..100 with clip x 50..150 and y -10..30
  // gives x 50, width 50, y 0, height 30. A zero or negative width, a disjoint clip or visible
  // false hides the layer.
  const std::vector<Case> cases = {
      {{{"x", 10}, {"y", 20}, {"width", 160}, {"height", 90}}, false, 10, 20, 160, 90},
      {{{"x", 10}, {"y", 20}, {"width", -10}, {"height", 90}}, true, 10, 20, 0, 90},
      {{{"x", 10}, {"y", 20}, {"width", 160}, {"height", 90}, {"visible", false}}, true, 10, 20, 160, 90},
      {{{"x", 0}, {"y", 0}, {"width", 100}, {"height", 100}, {"clip", {{"x", 50}, {"y", -10}, {"width", 100}, {"height", 40}}}},
       false, 50, 0, 50, 30},
      {{{"x", 0}, {"y", 0}, {"width", 100}, {"height", 100}, {"clip", {{"x", 200}, {"y", 0}, {"width", 10}, {"height", 10}}}},
       true, 200, 0, 0, 10},
      {{{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}, {"clip", {{"x", 0}, {"y", 0}, {"width", -5}, {"height", 10}}}},
       true, 0, 0, 0, 10},
  };
  for (const auto& c : cases) {
    auto g = kvn::platform::KVNVideoHostGeometry(c.rect);
    EXPECT_EQ(g.hidden, c.hidden) << c.rect;
    EXPECT_DOUBLE_EQ(g.clipX, c.cx) << c.rect;
    EXPECT_DOUBLE_EQ(g.clipY, c.cy) << c.rect;
    EXPECT_DOUBLE_EQ(g.clipWidth, c.cw) << c.rect;
    EXPECT_DOUBLE_EQ(g.clipHeight, c.ch) << c.rect;
  }
  // Rotation, z and opacity pass through, and gravity "fill" sets the fill flag.
  auto g = kvn::platform::KVNVideoHostGeometry(
      {{"x", 0}, {"y", 0}, {"width", 160}, {"height", 90}, {"rotation", 90}, {"z", 3}, {"gravity", "fill"}, {"opacity", 0.5}});
  EXPECT_EQ(g.rotation, 90);
  EXPECT_EQ(g.z, 3);
  EXPECT_TRUE(g.fill);
  EXPECT_EQ(g.opacity, 0.5);
}

// Rectangles reach a layer directly through acceptRect; layersOf returns a host's layers in
// ascending z, so b (z -1) comes before a (z 5).
TEST_F(VideoHostTest, LayersArePlacedDrawnInZOrderAndMoved) {
  twoHosts();
  auto a = std::make_shared<PlayerLayer>(), b = std::make_shared<PlayerLayer>();
  state->bindPlayer(1, std::nullopt, 0, peer());
  state->bindPlayer(2, std::nullopt, 0, peer());
  // A rectangle that arrives before the player exists is applied when it attaches.
  state->acceptRect({{"playerID", 1}, {"x", 1}, {"y", 2}, {"width", 30}, {"height", 40}, {"z", 5}});
  state->attachPlayer(1, a);
  state->attachPlayer(2, b);
  EXPECT_FALSE(a->geometry.hidden);
  EXPECT_EQ(a->geometry.clipWidth, 30);
  EXPECT_TRUE(b->geometry.hidden);  // hidden until its first rectangle
  state->acceptRect({{"playerID", 2}, {"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}, {"z", -1}});
  EXPECT_EQ(state->layersOf(mainHost), (std::vector<std::shared_ptr<PlayerLayer>>{b, a}));

  // Moves: same place keeps the last rectangle; lower generation is stale; another host
  // under the same generation is stale; a move without a host id names no host.
  EXPECT_EQ(state->movePlayer(1, mainHost, 0), (json{{"success", true}, {"hostId", mainHost}, {"generation", 0}}));
  EXPECT_FALSE(a->geometry.hidden);
  // The same generation on another host is stale, so a move needs a higher generation to change
  // hosts.
  EXPECT_EQ(state->movePlayer(1, popHost, 0)["stale"], true);
  // Without a host id the move fails but still reports the player's current placement.
  EXPECT_EQ(state->movePlayer(1, std::nullopt, 5), (json{{"success", false}, {"hostId", mainHost}, {"generation", 0}}));
  // An unknown player gets an empty host id and generation 0.
  EXPECT_EQ(state->movePlayer(9, popHost, 5), (json{{"success", false}, {"hostId", ""}, {"generation", 0}}));
  // Generation 2 is higher than 0, so the move succeeds and hides the layer until a rectangle
  // arrives for its new placement.
  EXPECT_EQ(state->movePlayer(1, popHost, 2), (json{{"success", true}, {"hostId", popHost}, {"generation", 2}}));
  EXPECT_EQ(state->movePlayer(1, mainHost, 1)["stale"], true);
  EXPECT_TRUE(a->geometry.hidden);
  EXPECT_EQ(state->layersOf(mainHost), (std::vector<std::shared_ptr<PlayerLayer>>{b}));
  EXPECT_EQ(state->layersOf(popHost), (std::vector<std::shared_ptr<PlayerLayer>>{a}));
  // A late rectangle of the old placement is ignored; the new one shows it again.
  auto post = [&](const void* from, json fields) {
    json r = {{"playerID", 1}, {"x", 3}, {"y", 4}, {"width", 9}, {"height", 9}};
    r.update(fields);
    state->handleMessage(from, json{{"type", "rects"}, {"rects", json::array({r})}});
  };
  handled.clear();
  // Player 1 now lives on the pop-out under generation 2, so a legacy rectangle from the main view
  // and one tagged generation 0 are both refused and never reach the handler.
  post(mainKey, json::object());
  post(popKey, {{"hostId", popHost}, {"generation", 0}});
  EXPECT_TRUE(a->geometry.hidden);
  EXPECT_TRUE(handled.empty());
  post(popKey, {{"hostId", popHost}, {"generation", 2}});
  EXPECT_FALSE(a->geometry.hidden);
  EXPECT_EQ(a->geometry.x, 3);
}

// Players 1, 3 and 5 are bound to the pop-out under generation 1; closing it pauses all three, and
// a lease timer queued per player later releases only those not moved or rebound in the meantime.
TEST_F(VideoHostTest, ClosingAPopOutPausesItsPlayersAndEndsTheirLease) {
  twoHosts();
  auto layer = std::make_shared<PlayerLayer>();
  state->bindPlayer(1, popHost, 1, peer());  // stays: released when the lease ends
  state->bindPlayer(3, popHost, 1, peer());  // moved within the lease: survives
  state->bindPlayer(5, popHost, 1, peer());  // bound anew within the lease: survives
  auto moved = std::make_shared<PlayerLayer>();
  state->attachPlayer(1, layer);
  state->attachPlayer(3, moved);
  std::weak_ptr<const uint8_t> pixels, movedPixels;
  {
    // The pixel buffers are owned only inside this block, so the weak pointers show whether a
    // layer still holds its picture.
    auto bytes = std::shared_ptr<const uint8_t>(new uint8_t[16](), std::default_delete<uint8_t[]>());
    pixels = bytes;
    layer->present({2, 2, 8, bytes});
    auto other = std::shared_ptr<const uint8_t>(new uint8_t[16](), std::default_delete<uint8_t[]>());
    movedPixels = other;
    moved->present({2, 2, 8, other});
  }
  ASSERT_FALSE(pixels.expired());
  state->acceptRect({{"playerID", 3}, {"hostId", popHost}, {"generation", 1}, {"x", 0}, {"y", 0}, {"width", 8}, {"height", 8}});
  ASSERT_EQ(state->layersOf(popHost), (std::vector<std::shared_ptr<PlayerLayer>>{layer, moved}));
  popView->posted.clear();

  // The window close closes the pop-out's host; the explicit closeHost that follows must find it
  // closed and send nothing.
  state->windowWillClose(&gWindowB);
  state->closeHost(popHost);  // a second close sends nothing more
  EXPECT_EQ(calls, (std::vector<std::string>{"pause 1", "pause 3", "pause 5"}));
  ASSERT_EQ(notices.size(), 3u);
  // One notice per player; pause returned true for player 1, so wasPlaying is true.
  EXPECT_EQ(notices[0], (json{{"type", "player.hostClosed"}, {"hostId", popHost}, {"playerIDs", {1}}, {"playerID", 1}, {"wasPlaying", true}}));
  EXPECT_EQ(popView->posted, (std::vector<json>{{{"type", "hostClosed"}, {"hostId", popHost}, {"ready", false}, {"closed", true}}}));
  EXPECT_FALSE(popView->surface);
  // The layers left the closed host, hidden, with their pictures kept for a move.
  EXPECT_TRUE(state->layersOf(popHost).empty());
  EXPECT_TRUE(moved->geometry.hidden);
  EXPECT_FALSE(pixels.expired());
  EXPECT_FALSE(state->infoForHostId(popHost));
  // The closed host is never rebuilt.
  EXPECT_EQ(state->registerWebView(popKey, false)["closed"], true);
  EXPECT_FALSE(popView->surface);

  // The paused player moved within the lease shows its picture at its new place at once,
  // without a new one from the player.
  EXPECT_EQ(state->movePlayer(3, mainHost, 2)["success"], true);
  const int redraws = mainView->redraws;
  state->acceptRect({{"playerID", 3}, {"hostId", mainHost}, {"generation", 2}, {"x", 5}, {"y", 5}, {"width", 8}, {"height", 8}});
  EXPECT_EQ(state->layersOf(mainHost), (std::vector<std::shared_ptr<PlayerLayer>>{moved}));
  EXPECT_FALSE(moved->geometry.hidden);
  // The kept picture is drawn at the new place as soon as the rectangle is accepted, shown by the
  // main view's redraw count.
  EXPECT_GT(mainView->redraws, redraws);
  ASSERT_FALSE(movedPixels.expired());
  EXPECT_EQ(moved->currentPicture(nullptr)->pixels, movedPixels.lock());
  // Rebinding player 5 within the lease also saves it from release when the timers run.
  state->bindPlayer(5, std::nullopt, 1, peer());
  notices.clear();
  calls.clear();
  // One lease timer per player of the closed host.
  ASSERT_EQ(timers.size(), 3u);
  runTimers();
  EXPECT_EQ(calls, (std::vector<std::string>{"release 1"}));
  EXPECT_EQ(notices, (std::vector<json>{{{"type", "player.destroyed"}, {"playerID", 1}, {"reason", "host-closed-timeout"}}}));
  EXPECT_FALSE(state->bindingInfo(1));
  // Releasing player 1 dropped its layer's last reference to the picture.
  EXPECT_TRUE(pixels.expired());  // the released player's picture went at the lease's end
  EXPECT_TRUE(state->bindingInfo(3));
  EXPECT_FALSE(movedPixels.expired());
}

// Closing the main host pauses its own players, releases each bound player on every host, then
// releases all, without waiting for a lease.
TEST_F(VideoHostTest, ClosingTheMainHostReleasesEveryPlayerAtOnce) {
  twoHosts();
  state->bindPlayer(2, std::nullopt, 0, peer());
  state->bindPlayer(4, popHost, 0, peer());
  state->windowWillClose(&gWindowA);
  EXPECT_EQ(calls, (std::vector<std::string>{"pause 2", "release 2", "release 4", "release all"}));
  EXPECT_FALSE(state->bindingInfo(4));
  notices.clear();
  // Bindings were already gone, so the lease timers find nothing to release and send no notice.
  runTimers();  // the lease finds nothing left
  EXPECT_TRUE(notices.empty());
}

// windowCheck closes a host whose view now reports a window other than the one it had, but not one
// registered before it had any window.
TEST_F(VideoHostTest, WindowCheckClosesHostsThatLeftTheirWindow) {
  twoHosts();
  auto never = addView(&gWindowA);
  never->window = nullptr;  // registered before it had a window: never closed by the check
  state->registerWebView(&gWindowA, false);
  state->windowCheck();
  EXPECT_TRUE(state->infoForHostId(popHost));
  // The pop-out's view now reports the main window, so the next check closes its host and logs one
  // close line.
  popView->window = &gWindowA;  // moved to the main window
  state->windowCheck();
  EXPECT_FALSE(state->infoForHostId(popHost));
  EXPECT_TRUE(state->infoForHostId(mainHost));
  EXPECT_EQ(count("close host="), 1u);
  // A destroyed web view's host closes at once and its address may be reused.
  state->webViewDestroyed(mainKey);
  EXPECT_FALSE(state->infoForHostId(mainHost));
  EXPECT_EQ(state->contextOf(mainKey), nullptr);
}

// Rejection lines are keyed by reason, player, host and generation: repeats of one key within a
// second log once, and the key table is reset when it grows past kRejectLogKeys.
TEST_F(VideoHostTest, RejectionLogIsThrottledAndBounded) {
  twoHosts();
  const json rect = {{"playerID", 77}, {"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}};
  for (int i = 0; i < 100; ++i) state->acceptRect(rect);
  // A rectangle without a host id is logged against the legacy main host under generation 0.
  EXPECT_EQ(count("rect reject reason=missing-player player=77 host=legacy-main gen=0"), 1u);
  clock += 1.0;
  state->acceptRect(rect);
  EXPECT_EQ(count("reason=missing-player player=77 "), 2u);
  for (int i = 0; i < 3000; ++i) {
    json r = rect;
    r["playerID"] = 1000 + i;
    state->acceptRect(r);
    // 3000 new keys overflow the table several times; each reset keeps its size within one over
    // the limit.
    EXPECT_LE(state->rejectLogKeys(), VideoHostState::kRejectLogKeys + 1);
  }
  // The reset forgot player 77's key: it is logged again within the second.
  state->acceptRect(rect);
  EXPECT_EQ(count("reason=missing-player player=77 "), 3u);
}

// An envelope is opened only when its "t" matches the token exactly and its "m" is a JSON object;
// an oversized or malformed text is refused whatever its token.
TEST(VideoHostEnvelope, OnlyTheTokenHolderIsHeard) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  const json body = {{"type", "host"}};
  EXPECT_EQ(kvn::platform::KVNVideoHostOpenEnvelope(json{{"t", token}, {"m", body}}.dump(), token), body);
  const std::vector<std::string> refused = {
      json{{"t", "0123456789abcdef0123456789abcdeX"}, {"m", body}}.dump(),
      json{{"m", body}}.dump(),
      body.dump(),
      json{{"t", token}, {"m", "host"}}.dump(),
      json{{"t", token}, {"m", body}, {"pad", std::string(2 << 20, 'x')}}.dump(),
      "{\"t\":",
      std::string(200, '[') + std::string(200, ']'),
  };
  for (const auto& text : refused) EXPECT_FALSE(kvn::platform::KVNVideoHostOpenEnvelope(text, token)) << text.substr(0, 80);
  EXPECT_FALSE(kvn::platform::KVNVideoHostOpenEnvelope(json{{"t", ""}, {"m", body}}.dump(), ""));
}

}  // namespace
