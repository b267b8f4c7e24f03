// Player creation and the player operation rows, with fake players of both kinds behind
// the real dispatcher, and real decode players where the layer host's answers matter.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/queue.h"
#include "bridge/dispatcher.h"
#include "bridge/fake_connection.h"
#include "bridge/registry.h"
#include "media/decode_player.h"
#include "media/decode_player_rows.h"
#include "media/ffmpeg_cli.h"
#include "media/player_requests.h"
#include "media/system_player.h"
#include "media/system_player_rows.h"
#include "support/fake_platform.h"
#include "support/main_loop_thread.h"

namespace player_requests_test {
namespace {

using kvn::media::NativePlayerCreate;
using kvn::media::NativePlayerFactories;
using kvn::media::PlayerResume;
using kvn::media::SystemPlayerCreate;
using kvn::test::FakeConnection;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

json patched(json j, const json& changes) {
  j.update(changes);
  return j;
}

// One fake kind of player. How it answers a creation:
//   "open"    resolves {"by": <kind>, "display": <the payload's display>}
//   "fail:M"  rejects with message M (code "error")
//   "cancel"  rejects "Player destroyed during open" with code "cancelled"
//   "twice"   resolves, then rejects, then resolves again
//   "hold"    keeps its callbacks for the test
// and, as a system player in a layer (otherwise it rejects with M):
//   "layer-fail:M"    reports its failure with M before answering
//   "report-twice:M"  reports M, rejects with M, reports M again
//   "open-then-fail:M"  resolves, then reports M with `where`
struct FakeKind {
  std::string name;
  std::string behaviour = "open";
  BridgeResolveCallback heldResolve;
  BridgeRejectCallback heldReject;
  kvn::media::LayerPlayerFailed heldFailure;
  PlayerResume where;

  static FakeKind named(std::string name) {
    FakeKind k;
    k.name = std::move(name);
    return k;
  }

  NativePlayerCreate factory(std::vector<std::string>* order, std::vector<json>* payloads) {
    return [this, order, payloads](const json& payload, const BridgeConnectionPtr&,
                                   std::shared_ptr<kvn::platform::LayerHost>, BridgeResolveCallback resolve,
                                   BridgeRejectCallback reject) {
      order->push_back(name);
      payloads->push_back(payload);
      const json opened{{"by", name}, {"display", payload.value("display", "")}};
      if (behaviour == "open") {
        resolve(opened);
      } else if (behaviour.rfind("fail:", 0) == 0) {
        reject("error", behaviour.substr(5), nullptr);
      } else if (behaviour == "cancel") {
        reject("cancelled", "Player destroyed during open", nullptr);
      } else if (behaviour == "twice") {
        resolve(opened);
        reject("error", "late failure", nullptr);
        resolve(opened);
      } else {
        heldResolve = resolve;
        heldReject = reject;
      }
    };
  }

  SystemPlayerCreate systemFactory(std::vector<std::string>* order, std::vector<json>* payloads) {
    return [this, order, payloads](const json& payload, const BridgeConnectionPtr& connection,
                                   std::shared_ptr<kvn::platform::LayerHost> host, BridgeResolveCallback resolve,
                                   BridgeRejectCallback reject, kvn::media::LayerPlayerFailed onLayerFailure) {
      heldFailure = onLayerFailure;
      const auto colon = behaviour.find(':');
      const std::string kind = behaviour.substr(0, colon), message = behaviour.substr(colon + 1);
      if (kind != "layer-fail" && kind != "report-twice" && kind != "open-then-fail")
        return factory(order, payloads)(payload, connection, std::move(host), resolve, reject);
      order->push_back(name);
      payloads->push_back(payload);
      if (kind == "open-then-fail") resolve(json{{"by", name}});
      if (!onLayerFailure) return reject("error", message, nullptr);
      onLayerFailure(message, where);
      if (kind == "report-twice") {
        reject("error", message, nullptr);
        onLayerFailure(message, where);
      }
    };
  }
};

class PlayerRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvn::test::MainLoopThread::ensure();
    KVNBridgeAddPageConnection(conn);
    factories.decode = decode.factory(&order, &payloads);
    factories.system = system.systemFactory(&order, &payloads);
    factories.systemRoute = [this](const BridgeRequest& r) {
      routed.push_back(json{{"type", r.type}, {"payload", r.payload}});
      if (!liveSystemPlayer) return false;
      r.resolve(json{{"servedBy", "system"}, {"type", r.type}});
      return true;
    };
    factories.destroyAllSystem = [this] { ++systemDestroyAll; };
    remake(factories);
  }
  // A new dispatcher with the layer host and the player rows of `f`.
  void remake(const NativePlayerFactories& f) {
    BridgeDispatcherPort port;
    port.platform.layerHost = host;
    dispatcher = std::make_unique<BridgeDispatcher>(port);
    kvn::media::registerPlayerRequestRows(*dispatcher, host, f);
  }
  void TearDown() override {
    KVNBridgeRemoveConnection(conn);
    kvn::media::KVNDecodePlayer::destroyAllPlayers();
    kvn::media::KVNDestroyAllSystemPlayers();
  }
  // The "player.time" notices sent to the page from its frame `from` on.
  std::vector<json> timeNotices(size_t from = 0) const {
    std::vector<json> out;
    auto frames = conn->frames();
    for (size_t i = from; i < frames.size(); ++i) {
      const auto& f = frames[i];
      if (f.kind != FakeConnection::Frame::text) continue;
      json j = json::parse(f.data);
      if (j.value("type", "") == "player.time") out.push_back(j);
    }
    return out;
  }

  // Every task posted to the main queue so far has run (and what it posted in turn).
  static void drainMain() {
    for (int i = 0; i < 3; ++i) kvn::mainQueue.sync([] {});
  }
  // Dispatches one request and returns every answer it got, without its id (notices of
  // players, which carry no id, are left out).
  std::vector<json> answers(const std::string& type, const json& payload) {
    const size_t before = conn->frames().size();
    dispatcher->dispatch(json{{"id", 1}, {"type", type}, {"payload", payload}}, conn);
    for (int i = 0; i < 5000 && !answered(before); ++i) std::this_thread::sleep_for(1ms);
    drainMain();
    std::vector<json> out;
    auto frames = conn->frames();
    for (size_t i = before; i < frames.size(); ++i) {
      if (frames[i].kind != FakeConnection::Frame::text) continue;
      json j = json::parse(frames[i].data);
      if (!j.contains("id")) continue;
      j.erase("id");
      out.push_back(j);
    }
    return out;
  }
  bool answered(size_t from) const {
    auto frames = conn->frames();
    for (size_t i = from; i < frames.size(); ++i)
      if (frames[i].kind == FakeConnection::Frame::text && json::parse(frames[i].data).contains("id")) return true;
    return false;
  }
  json one(const std::string& type, const json& payload) {
    auto all = answers(type, payload);
    EXPECT_EQ(all.size(), 1u) << type << " " << payload.dump();
    return all.empty() ? json() : all[0];
  }

  std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>();
  std::shared_ptr<kvn::test::FakeLayerHost> host = std::make_shared<kvn::test::FakeLayerHost>();
  std::unique_ptr<BridgeDispatcher> dispatcher;
  FakeKind decode = FakeKind::named("decode");
  FakeKind system = FakeKind::named("system");
  NativePlayerFactories factories;
  std::vector<std::string> order;  // which kinds were asked, in order
  std::vector<json> payloads;      // what each was given
  std::vector<json> routed;        // requests offered to the system players
  bool liveSystemPlayer = false;
  int systemDestroyAll = 0;
};

// Each creation answers once, with the kind the request calls for, through the fallback
// chains when the first kind cannot open.
TEST_F(PlayerRequestsTest, CreationChoosesTheKindAndFallsBackWithOneAnswer) {
  struct Case {
    const char* name;
    json extra;            // added to {"playerID": 9, "path": "/v/lap.mp4"}
    bool mainHostReady;    // the main layer host can show player 9
    const char* decodeDoes;
    const char* systemDoes;  // "none": no system player in this build
    std::vector<std::string> order;
    json answer;
    const char* log;  // a line the request must log ("" for none)
  };
  const json decodedPixels{{"data", {{"by", "decode"}, {"display", "pixels"}}}};
  const json decodedLayer{{"data", {{"by", "decode"}, {"display", "layer"}, {"hostId", ""}, {"generation", 0}}}};
  const json systemOpened{{"data", {{"by", "system"}, {"display", ""}}}};
  const std::vector<Case> cases = {
      {"system by default", json::object(), false, "open", "open", {"system"}, systemOpened,
       "[KVN] createNativePlayer id=9 path=/v/lap.mp4 fileSize=0"},
      {"id 0", {{"playerID", 0}}, true, "open", "open", {}, {{"error", "Invalid parameters"}}, ""},
      {"no path", {{"path", nullptr}}, true, "open", "open", {}, {{"error", "Invalid parameters"}}, ""},
      {"own decoder", {{"decoder", "kvn"}}, false, "open", "open", {"decode"}, decodedPixels, ""},
      {"own decoder fails", {{"decoder", "kvn"}}, false, "fail:cannot open source", "open", {"decode"},
       {{"error", "cannot open source"}}, ""},
      {"own decoder fails silently", {{"decoder", "kvn"}}, false, "fail:", "open", {"decode"},
       {{"error", "Decoder open failed"}}, ""},
      {"own decoder answers twice", {{"decoder", "kvn"}}, false, "twice", "open", {"decode"}, decodedPixels, ""},
      {"own decoder in a layer", {{"decoder", "kvn"}, {"display", "layer"}}, true, "open", "open", {"decode"},
       decodedLayer, ""},
      {"own decoder without a layer host", {{"decoder", "kvn"}, {"display", "layer"}}, false, "open", "open", {},
       {{"error", "Native layer unavailable"}}, ""},
      {"named host not ready", {{"display", "layer"}, {"hostId", "POP"}}, true, "open", "open", {},
       {{"error", "Target layer host is not ready"}}, ""},
      {"layer without a host runs in pixels", {{"display", "layer"}}, false, "open", "open", {"system"},
       {{"data", {{"by", "system"}, {"display", "layer"}}}}, ""},
      {"export", {{"mode", "export"}}, true, "open", "open", {"decode"}, decodedPixels, ""},
      {"export in a layer is never bound", {{"mode", "export"}, {"display", "layer"}}, true, "open", "open",
       {"decode"}, decodedPixels, ""},
      {"export falls back", {{"mode", "export"}}, true, "fail:mp4 open failed", "open", {"decode", "system"},
       systemOpened, "[KVN] shared decoder export fallback id=9: mp4 open failed"},
      {"export fallback fails too", {{"mode", "export"}}, true, "fail:mp4 open failed", "fail:no video track",
       {"decode", "system"}, {{"error", "no video track"}}, "[KVN] shared decoder export fallback id=9"},
      {"layer falls back", {{"display", "layer"}}, true, "open", "fail:item failed", {"system", "decode"},
       decodedLayer, "[KVN] AVPlayerItem fallback id=9: item failed"},
      {"layer fallback without an error", {{"display", "layer"}}, true, "open", "fail:", {"system", "decode"},
       decodedLayer, "[KVN] AVPlayerItem fallback id=9: unplayable asset"},
      {"layer fallback fails too", {{"display", "layer"}}, true, "fail:cannot open source", "fail:item failed",
       {"system", "decode"}, {{"error", "cannot open source"}}, ""},
      {"layer failure reported", {{"display", "layer"}}, true, "open", "layer-fail:item failed", {"system", "decode"},
       decodedLayer, "[KVN] AVPlayerItem fallback id=9: item failed"},
      {"layer failure reported, decoder fails too", {{"display", "layer"}}, true, "fail:cannot open source",
       "layer-fail:item failed", {"system", "decode"}, {{"error", "cannot open source"}}, ""},
      {"layer failure reported and refused twice", {{"display", "layer"}}, true, "fail:cannot open source",
       "report-twice:item failed", {"system", "decode"}, {{"error", "cannot open source"}}, ""},
      {"pixels: a failure is refused, not reported", {{"display", "layer"}}, false, "open", "layer-fail:item failed",
       {"system"}, {{"error", "item failed"}}, ""},
      {"destroyed while opening", {{"display", "layer"}}, true, "open", "cancel", {"system"},
       {{"error", "Player destroyed during open"}}, ""},
      {"system answers twice", {{"display", "layer"}}, true, "open", "twice", {"system"},
       {{"data", {{"by", "system"}, {"display", "layer"}, {"hostId", ""}, {"generation", 0}}}}, ""},
      {"no system player", json::object(), true, "open", "none", {}, {{"error", "System media player unavailable"}},
       ""},
      {"no system player, layer", {{"display", "layer"}}, true, "open", "none", {"decode"}, decodedLayer,
       "[KVN] AVPlayerItem fallback id=9: System media player unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    order.clear();
    payloads.clear();
    host->bindings.clear();
    host->unbound.clear();
    host->readyHosts.clear();
    if (c.mainHostReady) host->readyHosts.insert("");
    decode.behaviour = c.decodeDoes;
    system.behaviour = c.systemDoes;
    auto f = factories;
    if (std::string(c.systemDoes) == "none") f.system = nullptr;
    remake(f);

    json payload{{"playerID", 9}, {"path", "/v/lap.mp4"}};
    payload.update(c.extra);
    if (payload["path"].is_null()) payload.erase("path");
    testing::internal::CaptureStderr();
    auto got = answers("createNativePlayer", payload);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(got.size(), 1u) << json(got).dump();
    EXPECT_EQ(got[0], c.answer);
    EXPECT_EQ(order, c.order);
    if (*c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
    // The decode player is given the whole payload, with the display the request asked for.
    for (size_t i = 0; i < order.size(); ++i)
      if (order[i] == "decode") {
        EXPECT_EQ(payloads[i]["path"], "/v/lap.mp4");
        const bool layer = payload.value("display", "") == "layer" && payload.value("mode", "") != "export";
        EXPECT_EQ(payloads[i]["display"], layer ? "layer" : "pixels");
      }
    // A request that ends without a player leaves no binding behind; an export binds none.
    if (got[0].contains("error") || payload.value("mode", "") == "export") {
      EXPECT_TRUE(host->bindings.empty());
    }
  }
}

// A player that opens after its page's connection closed is destroyed at once.
// A QARN URL carries the video's media token, all a local process needs to read the
// video from the loopback route: the creation's log line keeps only its prefix.
TEST_F(PlayerRequestsTest, CreationLogNamesAQarnVideoByItsTokenPrefixOnly) {
  const std::string token = "6F1C0B7E-2A4D-4E55-9C1A-0D3F5B7A9E21";
  testing::internal::CaptureStderr();
  auto got = answers("createNativePlayer",
                     {{"playerID", 9}, {"path", "http://127.0.0.1:47123/__qarn_video__/" + token}});
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(log.find("[KVN] createNativePlayer id=9 path=http://127.0.0.1:47123/__qarn_video__/6F1C0B7E fileSize=0"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(token), std::string::npos) << log;
}

TEST_F(PlayerRequestsTest, PlayerOfAClosedConnectionIsDestroyed) {
  host->readyHosts.insert("");
  system.behaviour = "hold";
  dispatcher->dispatch(json{{"id", 1}, {"type", "createNativePlayer"},
                            {"payload", {{"playerID", 4}, {"path", "/v/a.mp4"}, {"display", "layer"}}}},
                       conn);
  drainMain();
  ASSERT_TRUE(system.heldResolve);
  EXPECT_EQ(host->peers[4], conn.get());
  KVNBridgeRemoveConnection(conn);
  kvn::mainQueue.sync([&] { system.heldResolve(json{{"success", true}}); });
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_EQ(routed[0], (json{{"type", "destroyNativePlayer"},
                             {"payload", {{"playerID", 4}, {"reason", "connection closed"}}}}));
  EXPECT_FALSE(host->bindings.count(4));
  // A rejection after the close destroys nothing (no player was made).
  KVNBridgeAddPageConnection(conn);
  routed.clear();
  system.behaviour = "hold";
  system.heldReject = nullptr;
  dispatcher->dispatch(json{{"id", 2}, {"type", "createNativePlayer"},
                            {"payload", {{"playerID", 5}, {"path", "/v/a.mp4"}}}},
                       conn);
  drainMain();
  KVNBridgeRemoveConnection(conn);
  kvn::mainQueue.sync([&] { system.heldReject("error", "unplayable", nullptr); });
  EXPECT_TRUE(routed.empty());
  EXPECT_EQ(conn->frames().size(), 2u);  // the two answers, nothing else
}

// A layer-mode system player that fails after its answer gives way without a second
// answer; when the decoder cannot open either, the page is shown a stopped player at the
// old time.
TEST_F(PlayerRequestsTest, FailureAfterTheAnswerIsNotAnsweredAgain) {
  host->readyHosts.insert("");
  system.behaviour = "open-then-fail:stream error";
  system.where = PlayerResume{2.5, 1.5f, true, json{{"playerID", 9}, {"x", 1}}};
  struct Case {
    const char* decodeDoes;
    std::vector<json> notices;
  };
  const std::vector<Case> cases = {
      {"open", {}},
      {"fail:cannot open source",
       {{{"type", "player.time"}, {"playerID", 9}, {"time", 2.5}, {"rate", 0.0}, {"paused", true}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decodeDoes);
    order.clear();
    decode.behaviour = c.decodeDoes;
    const size_t before = conn->frames().size();
    testing::internal::CaptureStderr();
    auto got = answers("createNativePlayer", {{"playerID", 9}, {"path", "/v/lap.mp4"}, {"display", "layer"}});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, (std::vector<json>{{{"data", {{"by", "system"}}}}}));
    EXPECT_EQ(order, (std::vector<std::string>{"system", "decode"}));
    EXPECT_EQ(timeNotices(before), c.notices);
    EXPECT_NE(log.find("[KVN] AVPlayerItem fallback id=9: stream error"), std::string::npos) << log;
    // The binding stays for the player that serves the id now (or for the page's destroy).
    EXPECT_TRUE(host->bindings.count(9));
  }
}

// A real system player that cannot play in a layer is replaced by exactly one decode
// player attempt; when that fails too, the page gets one rejection.
TEST_F(PlayerRequestsTest, RealSystemPlayerFailingInALayerTriesTheDecoderOnce) {
  char tmpl[] = "/tmp/kvn-notes-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  const std::string text(4096, 'x');
  ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
  ::close(fd);
  host->readyHosts.insert("");
  decode.behaviour = "fail:cannot open source";
  factories.system = kvn::media::KVNCreateSystemPlayer;
  remake(factories);
  testing::internal::CaptureStderr();
  auto got = answers("createNativePlayer", {{"playerID", 31}, {"path", tmpl}, {"display", "layer"}});
  std::this_thread::sleep_for(100ms);
  drainMain();
  const std::string log = testing::internal::GetCapturedStderr();
  ::unlink(tmpl);
  // One fallback, logged once.
  const std::string line = "[KVN] AVPlayerItem fallback id=31:";
  const size_t first = log.find(line);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
  EXPECT_EQ(got, (std::vector<json>{{{"error", "cannot open source"}}}));
  EXPECT_EQ(order, (std::vector<std::string>{"decode"}));
  EXPECT_EQ(kvn::media::KVNSystemPlayerForID(31), nullptr);
  EXPECT_FALSE(host->bindings.count(31));
}

// The operation rows: a live system player takes every request of its id; without one
// each request gets the answer for an id without a player.
TEST_F(PlayerRequestsTest, OperationsWithoutAPlayerAndThroughTheSystemRoute) {
  host->readyHosts = {"", "POP"};
  host->bindings[3] = {"POP", 1};
  const json rect{{"playerID", 3}, {"hostId", "POP"}, {"generation", 1}, {"x", 0}, {"y", 0},
                  {"width", 10}, {"height", 10}};
  struct Case {
    const char* type;
    json payload;
    json answer;
  };
  const std::vector<Case> cases = {
      {"playerPlay", {{"playerID", 8}}, {{"data", {{"success", true}, {"time", 0.0}}}}},
      {"playerPause", {{"playerID", 8}}, {{"data", {{"success", true}, {"time", 0.0}}}}},
      {"playerSetRate", {{"playerID", 8}, {"rate", 2}}, {{"data", {{"success", true}, {"time", 0.0}}}}},
      {"playerSetSize", {{"playerID", 8}, {"width", 5}}, {{"data", {{"success", true}}}}},
      {"playerSetVolume", {{"playerID", 8}, {"volume", 0.5}}, {{"data", {{"success", true}}}}},
      {"playerSeek", {{"playerID", 8}, {"timeSec", 2.5}, {"seekGen", 7}},
       {{"data", {{"success", true}, {"time", 2.5}, {"seekGen", 0}, {"seekEpoch", 0}}}}},
      {"playerStep", {{"playerID", 8}, {"frames", 1}}, {{"error", "player not found"}}},
      {"playerGetTime", {{"playerID", 8}}, {{"error", "player not found"}}},
      {"playerGetTime", {{"playerID", "junk"}}, {{"error", "player not found"}}},
      {"destroyNativePlayer", {{"playerID", 8}, {"reason", 5}}, {{"data", {{"success", true}}}}},
      {"playerSetLayerRect", rect, {{"data", {{"success", true}}}}},
      {"playerSetLayerRect", patched(rect, {{"playerID", 8}}), {{"data", {{"stale", true}, {"success", false}}}}},
      {"playerFrameCredits", {{"playerID", 8}, {"credits", 2}}, {{"error", "Unknown bridge message type: playerFrameCredits"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.payload.dump());
    EXPECT_EQ(one(c.type, c.payload), c.answer);
  }
  testing::internal::CaptureStderr();
  one("destroyNativePlayer", {{"playerID", 8}});
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[KVN] destroyNativePlayer id=8 reason=(no reason)"), std::string::npos) << log;
  EXPECT_NE(log.find("[KVN] destroyNativePlayer id=8 not found (already gone)"), std::string::npos) << log;

  // A player whose host closed does not play.
  host->readyHosts.erase("POP");
  EXPECT_EQ(one("playerPlay", {{"playerID", 3}}), (json{{"data", {{"reason", "host-closed"}, {"success", false}}}}));

  // A live system player takes them all; destroy unbinds it first.
  liveSystemPlayer = true;
  routed.clear();
  for (const char* type : {"playerPlay", "playerStep", "playerGetTime", "playerSetLayerRect", "destroyNativePlayer"})
    EXPECT_EQ(one(type, {{"playerID", 3}}), (json{{"data", {{"servedBy", "system"}, {"type", type}}}}));
  EXPECT_EQ(routed.size(), 5u);
  EXPECT_FALSE(host->bindings.count(3));

  // Moves go to the layer host for either kind, never to a player.
  routed.clear();
  EXPECT_EQ(one("playerMoveLayer", {{"playerID", 3}, {"hostId", "POP"}, {"generation", 4}}),
            (json{{"data", {{"success", true}, {"hostId", "POP"}, {"generation", 4}}}}));
  EXPECT_EQ(host->moves.back(), (json{{"playerID", 3}, {"hostId", "POP"}, {"generation", 4}}));
  EXPECT_TRUE(routed.empty());
}

// The layer host's hooks reach the system player of an id (a decode player of the id
// comes first: see the real decode players below).
TEST_F(PlayerRequestsTest, LayerHostHooksReachSystemPlayers) {
  ASSERT_TRUE(host->hooks.pausePlayer && host->hooks.releasePlayer && host->hooks.releaseAllPlayers &&
              host->hooks.rectHandler);
  double rate = 1.5;
  factories.systemRoute = [&](const BridgeRequest& r) {
    routed.push_back(json{{"type", r.type}, {"payload", r.payload}});
    if (r.payload.value("playerID", 0) != 6) return false;
    if (r.type == "playerGetTime") r.resolve(json{{"success", true}, {"rate", rate}});
    else r.resolve(json{{"success", true}});
    return true;
  };
  std::vector<json> noted;
  factories.systemRectAccepted = [&](const json& rect) { noted.push_back(rect); };
  auto hooks = kvn::media::KVNPlayerLayerHooks(factories);
  // An accepted rectangle is noted on the system player (where a replacement starts).
  hooks.rectHandler(json{{"playerID", 6}, {"x", 2}});
  EXPECT_EQ(noted, (std::vector<json>{{{"playerID", 6}, {"x", 2}}}));
  EXPECT_TRUE(hooks.pausePlayer(6));
  EXPECT_EQ(routed.back()["type"], "playerPause");
  rate = 0;
  EXPECT_FALSE(hooks.pausePlayer(6));
  routed.clear();
  EXPECT_FALSE(hooks.pausePlayer(2));
  EXPECT_EQ(routed.size(), 1u);  // asked, found nothing, paused nothing
  hooks.releasePlayer(6);
  EXPECT_EQ(routed.back(), (json{{"type", "destroyNativePlayer"},
                                 {"payload", {{"playerID", 6}, {"reason", "layer host released"}}}}));
  hooks.releaseAllPlayers();
  EXPECT_EQ(systemDestroyAll, 1);
}

// Real decode players: the layer host's answers for a bound player, and a player that
// opened for a connection that is gone.
class RealDecodePlayers : public PlayerRequestsTest {
 protected:
  void SetUp() override {
    if (!kvn::test::haveFfmpegCli()) GTEST_SKIP() << "ffmpeg CLI not installed";
    PlayerRequestsTest::SetUp();
    char tmpl[] = "/tmp/kvn-players-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    movie = dir / "clip.mp4";
    int status = 0;
    kvn::test::runCommand("ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=s=64x48:r=25:d=2 -c:v libx264 "
                          "-pix_fmt yuv420p '" + movie.string() + "' 2>&1",
                          &status);
    ASSERT_EQ(status, 0);
    factories.decode = kvn::media::KVNCreateDecodePlayer;
    factories.systemRoute = nullptr;
    remake(factories);
  }
  void TearDown() override {
    PlayerRequestsTest::TearDown();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  fs::path dir;
  fs::path movie;
};

TEST_F(RealDecodePlayers, LayerPlayerFollowsItsHost) {
  host->readyHosts.insert("");
  json info = one("createNativePlayer", {{"playerID", 12}, {"path", movie.string()}, {"display", "layer"},
                                         {"decoder", "kvn"}, {"generation", 3}});
  ASSERT_EQ(info["data"]["display"], "layer") << info.dump();
  EXPECT_EQ(info["data"]["hostId"], "");
  EXPECT_EQ(info["data"]["generation"], 3);
  const json rect{{"playerID", 12}, {"hostId", ""}, {"generation", 3}, {"x", 0}, {"y", 0}, {"width", 64},
                  {"height", 48}};
  EXPECT_EQ(one("playerSetLayerRect", rect)["data"]["success"], true);
  EXPECT_EQ(host->acceptedRects.back(), rect);
  EXPECT_EQ(one("playerSetLayerRect", patched(rect, {{"generation", 2}, {"playerID", 13}})),
            (json{{"data", {{"stale", true}, {"success", false}}}}));
  // Anything else naming a live decode player is not its to serve.
  EXPECT_EQ(one("probeVideoMetadata", {{"playerID", 12}}), (json{{"error", "Unsupported decoder operation"}}));
  // The host pauses it through its hook, and it does not play while its host is closed.
  EXPECT_EQ(one("playerPlay", {{"playerID", 12}})["data"]["paused"], false);
  bool wasPlaying = false;
  kvn::mainQueue.sync([&] { wasPlaying = host->hooks.pausePlayer(12); });
  EXPECT_TRUE(wasPlaying);
  host->readyHosts.clear();
  EXPECT_EQ(one("playerPlay", {{"playerID", 12}}), (json{{"data", {{"reason", "host-closed"}, {"success", false}}}}));
  // Destroy unbinds it first; the id is then free.
  EXPECT_EQ(one("destroyNativePlayer", {{"playerID", 12}})["data"]["success"], true);
  EXPECT_FALSE(host->bindings.count(12));
  EXPECT_EQ(kvn::media::KVNDecodePlayer::playerForID(12), nullptr);
}

// A layer-mode system player that fails after its answer is replaced by one decode player
// at its time, rate, play state and rectangle.
TEST_F(RealDecodePlayers, FailureAfterTheAnswerResumesInADecodePlayer) {
  host->readyHosts.insert("");
  int decodes = 0;
  auto realDecode = factories.decode;
  factories.decode = [&decodes, realDecode](const json& p, const BridgeConnectionPtr& c,
                                            std::shared_ptr<kvn::platform::LayerHost> h, BridgeResolveCallback resolve,
                                            BridgeRejectCallback reject) {
    ++decodes;
    realDecode(p, c, std::move(h), std::move(resolve), std::move(reject));
  };
  remake(factories);
  const json rect{{"playerID", 21}, {"hostId", ""}, {"generation", 0}, {"x", 4}, {"y", 4}, {"width", 64},
                  {"height", 48}};
  struct Case {
    int32_t id;
    PlayerResume where;
  };
  const std::vector<Case> cases = {
      {21, PlayerResume{1.2, 0.5f, false, rect}},
      {22, PlayerResume{0.4, 0.25f, true, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    decodes = 0;
    host->acceptedRects.clear();
    system.behaviour = "open-then-fail:stream error";
    system.where = c.where;
    const size_t before = conn->frames().size();
    auto got = answers("createNativePlayer", {{"playerID", c.id}, {"path", movie.string()}, {"display", "layer"}});
    ASSERT_EQ(got, (std::vector<json>{{{"data", {{"by", "system"}}}}}));
    kvn::media::KVNDecodePlayer::Ptr player;
    for (int i = 0; i < 500; ++i) {
      player = kvn::media::KVNDecodePlayer::playerForID(c.id);
      if (player && !player->isOpening() && player->rate() == c.where.rate && player->isPaused() != c.where.playing)
        break;
      std::this_thread::sleep_for(10ms);
    }
    drainMain();
    ASSERT_TRUE(player);
    EXPECT_EQ(decodes, 1);
    EXPECT_EQ(player->rate(), c.where.rate);
    EXPECT_EQ(player->isPaused(), !c.where.playing);
    EXPECT_GE(player->currentTime(), c.where.time - 0.001);
    if (!c.where.playing) EXPECT_NEAR(player->currentTime(), c.where.time, 0.001);
    if (c.where.rect) EXPECT_EQ(host->acceptedRects, (std::vector<json>{*c.where.rect}));
    // No second answer.
    auto frames = conn->frames();
    size_t replies = 0;
    for (size_t i = before; i < frames.size(); ++i)
      replies += frames[i].kind == FakeConnection::Frame::text && json::parse(frames[i].data).contains("id");
    EXPECT_EQ(replies, 1u);
  }
}

TEST_F(RealDecodePlayers, PlayerOpenedForAClosedConnectionIsDestroyed) {
  // The page's connection closes while the player opens.
  auto realDecode = factories.decode;
  factories.decode = [this, realDecode](const json& p, const BridgeConnectionPtr& c,
                                        std::shared_ptr<kvn::platform::LayerHost> h, BridgeResolveCallback resolve,
                                        BridgeRejectCallback reject) {
    KVNBridgeRemoveConnection(conn);
    realDecode(p, c, std::move(h), std::move(resolve), std::move(reject));
  };
  remake(factories);
  auto got = answers("createNativePlayer", {{"playerID", 14}, {"path", movie.string()}, {"decoder", "kvn"}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["data"]["success"], true) << got[0].dump();
  EXPECT_EQ(kvn::media::KVNDecodePlayer::playerForID(14), nullptr);
}

}  // namespace
}  // namespace player_requests_test
