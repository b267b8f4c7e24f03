// System media players driven like a page drives them: over a real bridge connection
// to a started bridge server, on small files made with the ffmpeg CLI at test time
// (H.264 with AAC audio in MP4, VP9 in WebM), pictures checked against ffmpeg's.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "base/json_util.h"
#include "bridge/dispatcher.h"
#include "bridge/server.h"
#include "media/blob_source.h"
#include "media/decode_player.h"
#include "media/decode_player_rows.h"
#include "media/ffmpeg_cli.h"
#include "media/player_page.h"
#include "media/system_player.h"
#include "media/system_player_rows.h"
#include "platform/layer_host.h"

namespace fs = std::filesystem;
using namespace kvn::media;
using namespace std::chrono_literals;
using nlohmann::json;

namespace system_player_test {
namespace {

using namespace player_page;
// Named here so that it wins over file-local classes of the same name in a unity batch.
using player_page::Page;

constexpr int kW = 320, kH = 180;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A made file (once per build folder).
fs::path fixture(const std::string& name) {
  static const std::map<std::string, std::string> recipes = {
      {"h264_aac.mp4",
       "-f lavfi -i testsrc2=s=320x180:r=25:d=2 -f lavfi -i sine=f=440:d=2 -c:v libx264 -bf 2 -g 25 -pix_fmt yuv420p "
       "-c:a aac"},
      {"vp9.webm", "-f lavfi -i testsrc2=s=320x180:r=25:d=2 -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 25"},
      {"notes.txt", ""},
  };
  kvn::test::FixtureFolder folder("system_player");
  const fs::path out = folder.path() / name;
  if (!fs::exists(out)) {
    if (name == "notes.txt") {
      std::ofstream(out) << std::string(4096, 'x');
    } else {
      kvn::test::runCommand("ffmpeg -v error -nostdin -y " + recipes.at(name) + " " + out.string() + ".tmp." +
                            out.extension().string().substr(1) + " && mv " + out.string() + ".tmp." +
                            out.extension().string().substr(1) + " " + out.string());
    }
  }
  return out;
}

// ffmpeg's RGBA picture shown at `seconds`.
std::string ffmpegPicture(const fs::path& file, double seconds) {
  return kvn::test::runCommand("ffmpeg -v error -nostdin -ss " + std::to_string(seconds) + " -i " + file.string() +
                               " -frames:v 1 -f rawvideo -pix_fmt rgba -");
}

double meanDiff(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i])));
  return sum / double(a.size());
}

// A layer host whose every player is bound to a ready host; it keeps the layers attached.
class ReadyLayerHost : public kvn::platform::LayerHost {
 public:
  void installPlayerHooks() override {}
  bool ensureMainHost() override { return true; }
  std::optional<kvn::platform::LayerBinding> bindingInfo(int64_t) override {
    return kvn::platform::LayerBinding{"MAIN", 0};
  }
  bool isPlayerHostReady(int32_t) override { return true; }
  bool setLayerRect(const json& rect) override { return rect.contains("x"); }
  void attachPlayer(int32_t playerID, std::shared_ptr<kvn::platform::PlayerLayer> layer) override {
    std::lock_guard<std::mutex> lk(lock);
    layers[playerID] = std::move(layer);
  }
  std::shared_ptr<kvn::platform::PlayerLayer> layerOf(int32_t id) {
    std::lock_guard<std::mutex> lk(lock);
    return layers.count(id) ? layers[id] : nullptr;
  }
  std::mutex lock;
  std::map<int32_t, std::shared_ptr<kvn::platform::PlayerLayer>> layers;
};

class SystemPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kvn::test::haveFfmpegCli()) GTEST_SKIP() << "ffmpeg CLI not installed";
    MainLoopThread::ensure();
    dispatcher = std::make_shared<BridgeDispatcher>(BridgeDispatcherPort{});
    registerSystemPlayerRows(*dispatcher, layerHost);
    // Creation without the choice's binding and fallbacks: the own decoder or export mode
    // makes a decode player, anything else a system player.
    ASSERT_TRUE(dispatcher->addRow(BridgeRow{"createNativePlayer", BridgeRowQueue::main, [this](const BridgeRequest& req) {
      const auto text = [&](const char* key) { return kvn::json::getString(req.payload, key).value_or(""); };
      if (text("mode") == "export" || text("decoder") == "kvn")
        KVNCreateDecodePlayer(req.payload, req.connection, layerHost, req.resolve, req.reject);
      else
        KVNCreateSystemPlayer(req.payload, req.connection, layerHost, req.resolve, req.reject);
    }}));
    kvn::bridge::BridgeServerPorts ports;
    ports.dispatch = [this](const json& m, const BridgeConnectionPtr& c) { dispatcher->dispatch(m, c); };
    ports.blobChunk = [](uint32_t id, uint32_t req, std::string_view data) {
      const bool decode = KVNDecodePlayer::playerForID(int32_t(id)) != nullptr;
      KVNDecodePlayer::routeBlobChunk(id, req, data);
      KVNRouteSystemPlayerBlobChunk(id, req, data, !decode);
    };
    ports.nativePlayerCount = [] { return KVNSystemPlayerCount(); };
    ports.destroyNativePlayersOf = [](const BridgeConnectionPtr& c) { KVNDestroySystemPlayersForConnection(c.get()); };
    server = std::make_shared<kvn::bridge::KVNBridgeServer>(kToken, "app.test", "site.test", std::move(ports));
    std::promise<uint16_t> ready;
    ASSERT_TRUE(server->start([&](uint16_t p) { ready.set_value(p); }));
    port = ready.get_future().get();
  }
  void TearDown() override {
    KVNDestroyAllSystemPlayers();
    KVNDecodePlayer::destroyAllPlayers();
    if (server) server->stop();
  }

  json create(Page& page, int32_t id, const std::string& path, json extra = json::object()) {
    json payload{{"playerID", id}, {"path", path}, {"width", kW}, {"height", kH}};
    payload.update(extra);
    return page.request("createNativePlayer", payload);
  }
  // The first frame of epoch `epoch` from the page's frame `from` on (waiting for it).
  std::optional<Frame> frameOfEpoch(Page& page, int32_t epoch, size_t from = 0) {
    for (size_t seen = from;; ++seen) {
      if (!page.waitFrames(seen + 1)) return std::nullopt;
      if (page.frames[seen].epoch == epoch) return page.frames[seen];
    }
  }

  std::shared_ptr<ReadyLayerHost> layerHost = std::make_shared<ReadyLayerHost>();
  std::shared_ptr<BridgeDispatcher> dispatcher;
  std::shared_ptr<kvn::bridge::KVNBridgeServer> server;
  uint16_t port = 0;
};

class SystemPlayerFiles : public SystemPlayerTest, public ::testing::WithParamInterface<const char*> {};

// The creation reply describes the file; the paused picture comes at once; a seek
// brings the picture of its time, with its epoch, close to ffmpeg's picture there.
TEST_P(SystemPlayerFiles, PixelFramesMatchFfmpegAtSeekTimes) {
  const fs::path file = fixture(GetParam());
  Page page(port);
  json info = create(page, 5, file.string(), {{"display", "pixels"}});
  ASSERT_EQ(info.value("success", false), true) << info.dump();
  EXPECT_NEAR(info["duration"].get<double>(), 2.0, 0.1);
  EXPECT_EQ(info["videoWidth"], kW);
  EXPECT_EQ(info["videoHeight"], kH);
  EXPECT_EQ(info["display"], "pixels");
  EXPECT_EQ(info["layerError"], "");

  auto first = frameOfEpoch(page, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->playerID, 5);
  EXPECT_NEAR(first->pts, 0.0, 0.001);
  EXPECT_LT(meanDiff(first->pixels, ffmpegPicture(file, 0)), 4.0);

  json seek = page.request("playerSeek", {{"playerID", 5}, {"timeSec", 1.2}, {"seekGen", 5}, {"exact", true}});
  EXPECT_EQ(seek, (json{{"success", true}, {"time", 1.2}, {"seekGen", 5}, {"seekEpoch", 5}}));
  auto at = frameOfEpoch(page, 5);
  ASSERT_TRUE(at);
  EXPECT_NEAR(at->pts, 1.2, 0.001);
  ASSERT_EQ(at->width, kW);
  ASSERT_EQ(at->height, kH);
  EXPECT_LT(meanDiff(at->pixels, ffmpegPicture(file, 1.2)), 4.0);
}

INSTANTIATE_TEST_SUITE_P(Files, SystemPlayerFiles, ::testing::Values("h264_aac.mp4", "vp9.webm"),
                         [](const auto& info) {
                           std::string name(info.param);
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// Play, time answers, rate, pause, epochs without seekGen, a paused re-send at a new
// size, volume, and the end of the stream.
TEST_F(SystemPlayerTest, PlaybackAnswersAndTheEnd) {
  Page page(port);
  ASSERT_EQ(create(page, 6, fixture("h264_aac.mp4").string())["success"], true);
  EXPECT_EQ(page.request("playerGetTime", {{"playerID", 6}}),
            (json{{"success", true}, {"time", 0.0}, {"paused", true}, {"rate", 0.0}}));

  EXPECT_EQ(page.request("playerPlay", {{"playerID", 6}})["success"], true);
  ASSERT_TRUE(page.waitFrames(8));
  for (size_t i = 1; i < page.frames.size(); ++i) EXPECT_GE(page.frames[i].pts, page.frames[i - 1].pts);
  json playing = page.request("playerGetTime", {{"playerID", 6}});
  EXPECT_EQ(playing["paused"], false);
  EXPECT_EQ(playing["rate"], 1.0);
  EXPECT_EQ(page.request("playerSetRate", {{"playerID", 6}, {"rate", 2}})["success"], true);
  EXPECT_EQ(page.request("playerGetTime", {{"playerID", 6}})["rate"], 2.0);
  EXPECT_EQ(page.request("playerSetVolume", {{"playerID", 6}, {"volume", 0.25}}), (json{{"success", true}}));

  json paused = page.request("playerPause", {{"playerID", 6}});
  EXPECT_EQ(paused["success"], true);
  const double at = paused["time"].get<double>();
  EXPECT_GT(at, 0.0);
  std::this_thread::sleep_for(200ms);
  json still = page.request("playerGetTime", {{"playerID", 6}});
  EXPECT_EQ(still["paused"], true);
  EXPECT_NEAR(still["time"].get<double>(), at, 0.05);

  // No seekGen: the next epoch; the paused picture then follows a new size.
  json seek = page.request("playerSeek", {{"playerID", 6}, {"timeSec", 0.4}});
  EXPECT_EQ(seek["seekEpoch"], 1);
  EXPECT_EQ(seek["seekGen"], 1);
  ASSERT_TRUE(frameOfEpoch(page, 1));
  const size_t before = page.frames.size();
  EXPECT_EQ(page.request("playerSetSize", {{"playerID", 6}, {"width", 160}, {"height", 160}}), (json{{"success", true}}));
  auto resized = frameOfEpoch(page, 1, before);
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->width, 160);
  EXPECT_EQ(resized->height, 90);

  // Played to the end it stops there, paused.
  page.request("playerSeek", {{"playerID", 6}, {"timeSec", 1.8}, {"seekGen", 9}});
  page.request("playerPlay", {{"playerID", 6}});
  json end;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(50ms);
    end = page.request("playerGetTime", {{"playerID", 6}});
    if (end["rate"] == 0.0) break;
  }
  EXPECT_EQ(end["paused"], true);
  EXPECT_NEAR(end["time"].get<double>(), 2.0, 0.1);
}

// A file held by the page, served as a page serves it (answers longer than asked,
// which must be cut): a few large requests instead of many small ones, and pictures
// like the file's own.
// A page that goes away ends its own system players, each logged after the count of
// those alive, and leaves the other page's player running.
TEST_F(SystemPlayerTest, AClosedPageEndsItsOwnPlayersOnly) {
  auto first = std::make_unique<Page>(port);
  Page second(port);
  ASSERT_EQ(create(*first, 21, fixture("h264_aac.mp4").string())["success"], true);
  ASSERT_EQ(create(second, 22, fixture("h264_aac.mp4").string())["success"], true);
  testing::internal::CaptureStderr();
  first->close();
  for (int i = 0; i < 500 && KVNSystemPlayerForID(21); ++i) std::this_thread::sleep_for(10ms);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(KVNSystemPlayerForID(21), nullptr);
  EXPECT_NE(KVNSystemPlayerForID(22), nullptr);
  const size_t count = log.find("activePlayers=2");
  const size_t destroyed = log.find("[KVN] Destroying active native player id=21 on disconnect");
  ASSERT_NE(count, std::string::npos) << log;
  ASSERT_NE(destroyed, std::string::npos) << log;
  EXPECT_LT(count, destroyed);
  EXPECT_EQ(log.find("id=22"), std::string::npos);
  EXPECT_EQ(second.request("playerGetTime", {{"playerID", 22}})["success"], true);
}

TEST_F(SystemPlayerTest, PageHeldFileIsReadAheadInLargeRequests) {
  const fs::path file = fixture("h264_aac.mp4");
  const std::string bytes = slurp(file);
  Page page(port);
  int requests = 0;
  page.onBlobRequest = [&](const json& r) {
    ++requests;
    EXPECT_EQ(r["playerID"], 8);
    const uint64_t offset = r["offset"], length = r["length"];
    EXPECT_LE(length, kBlobChunkMax);
    std::string data = offset < bytes.size() ? bytes.substr(offset, length) : std::string();
    data += "surplus bytes that were not asked for";
    page.sendBinary(blobAnswer(8, r["reqId"], data));
  };
  json info = create(page, 8, "kvn-blob://dropped-file", {{"fileSize", bytes.size()}});
  ASSERT_EQ(info["success"], true);
  EXPECT_EQ(info["videoWidth"], kW);
  auto first = frameOfEpoch(page, 0);
  ASSERT_TRUE(first);
  EXPECT_LT(meanDiff(first->pixels, ffmpegPicture(file, 0)), 4.0);
  page.request("playerSeek", {{"playerID", 8}, {"timeSec", 1.2}, {"seekGen", 2}, {"exact", true}});
  auto at = frameOfEpoch(page, 2);
  ASSERT_TRUE(at);
  EXPECT_NEAR(at->pts, 1.2, 0.001);
  EXPECT_LT(meanDiff(at->pixels, ffmpegPicture(file, 1.2)), 4.0);
  // The file is far below one window; the demuxer's own reads are hundreds.
  EXPECT_GE(requests, 1);
  EXPECT_LE(requests, 8) << "file of " << bytes.size() << " bytes";
}

// A destroy while the pipeline waits for a page answer returns at once: the wait is
// cancelled (the page is told), the creation answers "Player destroyed during open".
TEST_F(SystemPlayerTest, DestroyDuringABlobWaitReturnsPromptly) {
  Page page(port);
  std::optional<json> pending;
  int destroy = 0;
  std::chrono::steady_clock::time_point t0;
  // The first request is never answered: the page destroys the player instead.
  page.onBlobRequest = [&](const json& r) {
    if (pending) return;
    pending = r;
    t0 = std::chrono::steady_clock::now();
    destroy = page.send("destroyNativePlayer", {{"playerID", 9}});
  };
  const int create = page.send("createNativePlayer", {{"playerID", 9}, {"path", "kvn-blob://held"}, {"fileSize", 1 << 20}});
  EXPECT_EQ(page.reply(create), (json{{"error", "Player destroyed during open"}}));
  ASSERT_TRUE(pending);
  EXPECT_EQ(page.reply(destroy), (json{{"success", true}}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  std::optional<json> cancel;
  for (auto& n : page.notices)
    if (n.value("type", "") == "cancelBlobChunk") cancel = n;
  while (!cancel) {
    auto m = page.next(3s);
    if (!m) break;
    if (m->value("type", "") == "cancelBlobChunk") cancel = m;
  }
  ASSERT_TRUE(cancel);
  EXPECT_EQ(*cancel, (json{{"type", "cancelBlobChunk"}, {"playerID", 9}, {"reqId", (*pending)["reqId"]}}));
  EXPECT_EQ(KVNSystemPlayerCount(), 0u);
}

// Sources that cannot play: the creation still answers (no size, no duration), no
// picture comes, and the player can be destroyed. Ids without a player.
TEST_F(SystemPlayerTest, ErrorsReachThePage) {
  Page page(port);
  page.onBlobRequest = [&](const json& r) { page.sendBinary(blobAnswer(12, r["reqId"], "")); };
  const json none{{"success", true}, {"duration", 0.0}, {"videoWidth", 0}, {"videoHeight", 0},
                  {"display", "pixels"}, {"layerError", ""}};
  const std::vector<std::pair<int, std::string>> sources = {
      {10, (fs::temp_directory_path() / "kvn-no-such-file.mp4").string()},
      {11, fixture("notes.txt").string()},
      {12, "kvn-blob://empty-answer"},
  };
  for (const auto& [id, path] : sources) {
    SCOPED_TRACE(path);
    EXPECT_EQ(create(page, id, path, {{"fileSize", 4096}}), none);
    EXPECT_EQ(page.request("destroyNativePlayer", {{"playerID", id}, {"reason", "test"}}), (json{{"success", true}}));
  }
  EXPECT_TRUE(page.frames.empty());
  EXPECT_EQ(create(page, 0, "/x.mp4"), (json{{"error", "Invalid parameters"}}));
  EXPECT_EQ(page.request("playerGetTime", {{"playerID", 77}}), (json{{"error", "player not found"}}));
  EXPECT_EQ(page.request("playerStep", {{"playerID", 77}, {"frames", 1}}), (json{{"error", "player not found"}}));
  EXPECT_EQ(page.request("playerSeek", {{"playerID", 77}, {"timeSec", 3}}),
            (json{{"success", true}, {"time", 3.0}, {"seekGen", 0}, {"seekEpoch", 0}}));
  EXPECT_EQ(page.request("destroyNativePlayer", {{"playerID", 77}}), (json{{"success", true}}));
  EXPECT_EQ(KVNSystemPlayerCount(), 0u);
}

// Layer mode: pictures go to the player's layer, "player.time" follows play and pause,
// a step moves the time; a source that cannot play gives way (with no one to take over
// here, its request is refused).
TEST_F(SystemPlayerTest, LayerModeDrawsThroughTheLayerHost) {
  Page page(port);
  json info = create(page, 13, fixture("vp9.webm").string(), {{"display", "layer"}});
  EXPECT_EQ(info["display"], "layer") << info.dump();
  EXPECT_EQ(info["layerError"], "");
  auto layer = layerHost->layerOf(13);
  ASSERT_TRUE(layer);
  for (int i = 0; i < 100 && layer->framesPresented() == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GE(layer->framesPresented(), 1u);

  json step = page.request("playerStep", {{"playerID", 13}, {"frames", 2}});
  EXPECT_EQ(step["success"], true);
  EXPECT_NEAR(step["time"].get<double>(), 0.08, 0.001);
  page.request("playerPlay", {{"playerID", 13}});
  std::this_thread::sleep_for(300ms);
  page.request("playerPause", {{"playerID", 13}});
  std::this_thread::sleep_for(100ms);
  page.request("playerGetTime", {{"playerID", 13}});
  ASSERT_FALSE(page.times.empty());
  EXPECT_EQ(page.times.back()["paused"], true);
  bool sawPlaying = false;
  for (auto& t : page.times) sawPlaying |= t["paused"] == false && t["time"].get<double>() > 0.1;
  EXPECT_TRUE(sawPlaying);
  EXPECT_TRUE(page.frames.empty()) << "no pixel frames in layer mode";

  // Nothing plays a text file: the player gives way and is gone.
  json fallback = create(page, 14, fixture("notes.txt").string(), {{"display", "layer"}});
  EXPECT_TRUE(fallback.contains("error")) << fallback.dump();
  EXPECT_EQ(KVNSystemPlayerForID(14), nullptr);
}

TEST(SystemPlayerSizes, ScaleRuleInSixtyFourBitsAndCapped) {
  struct Case {
    int64_t w, h, tw, th;
    bool ok;
    int32_t ow, oh;
  };
  const Case cases[] = {
      {1920, 1080, 1280, 720, true, 1280, 720}, {1280, 720, 1280, 720, true, 1280, 720},
      {1286, 723, 1280, 720, true, 1286, 723},  {1000, 1000, 1280, 720, true, 720, 720},
      {320, 180, 0, 0, true, 320, 180},         {100, 100, INT32_MAX, INT32_MAX, true, 16384, 16384},
      {16384, 2, 1, 1, true, 1, 1},             {20000, 1080, 1280, 720, false, 0, 0},
      {0, 720, 1280, 720, false, 0, 0},
  };
  for (const auto& c : cases) {
    int32_t ow = 0, oh = 0;
    EXPECT_EQ(KVNSystemFrameSize(c.w, c.h, c.tw, c.th, &ow, &oh), c.ok) << c.w << "x" << c.h;
    if (c.ok) EXPECT_EQ(std::make_pair(ow, oh), std::make_pair(c.ow, c.oh)) << c.w << "x" << c.h;
  }
}

TEST(SystemPlayerSources, PathsBecomeURIs) {
  EXPECT_EQ(KVNSystemPlayerURI("kvn-blob://abc"), "kvn-blob://abc");
  EXPECT_EQ(KVNSystemPlayerURI("https://example.com/a.mp4"), "https://example.com/a.mp4");
  EXPECT_EQ(KVNSystemPlayerURI("file:///tmp/a.mp4"), "file:///tmp/a.mp4");
  EXPECT_EQ(KVNSystemPlayerURI("/tmp/lap one.mp4"), "file:///tmp/lap%20one.mp4");
  EXPECT_EQ(KVNSystemPlayerURI(""), "");
}

// The loader's reader: ids 2, 3, ... wrapping to 1; a flush or a timeout gives the
// request up and tells the page; answers are cut to what was asked.
TEST(BlobLoaderReader, IdsCancelsAndCuts) {
  std::vector<json> sent;
  std::mutex lock;
  BlobReader reader(
      4,
      [&](std::string text) {
        std::lock_guard<std::mutex> lk(lock);
        sent.push_back(json::parse(text));
      },
      200ms, BlobRequestIds::loader);
  KVNSetBlobLoaderCounterForTesting(0xFFFFFFFE);
  std::thread answer([&] {
    while (true) {
      {
        std::lock_guard<std::mutex> lk(lock);
        if (!sent.empty()) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    reader.accept(0xFFFFFFFF, "abcdefgh");
  });
  uint8_t buf[4] = {0};
  EXPECT_EQ(reader.read(10, buf, 4), 4);
  answer.join();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "abcd");
  EXPECT_EQ(sent[0], (json{{"type", "readBlobChunk"}, {"playerID", 4}, {"reqId", 0xFFFFFFFFu}, {"offset", 10}, {"length", 4}}));

  // Timed out: id 1 (0 is skipped), and the page is told.
  EXPECT_EQ(reader.read(0, buf, 4), -1);
  EXPECT_TRUE(reader.timedOut());
  EXPECT_EQ(sent.back(), (json{{"type", "cancelBlobChunk"}, {"playerID", 4}, {"reqId", 1}}));

  // Flushing fails the waiting read at once; cleared, reads go on.
  std::thread flush([&] {
    std::this_thread::sleep_for(20ms);
    reader.setFlushing(true);
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(reader.read(0, buf, 4), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 150ms);
  flush.join();
  EXPECT_EQ(sent.back(), (json{{"type", "cancelBlobChunk"}, {"playerID", 4}, {"reqId", 2}}));
  EXPECT_EQ(reader.read(0, buf, 4), -1);  // still flushing: nothing is asked
  EXPECT_EQ(sent.size(), 5u);
  reader.setFlushing(false);
  reader.accept(2, "late");  // an answer to a request given up is dropped
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    reader.accept(3, "xy");
  });
  EXPECT_EQ(reader.read(0, buf, 4), 2);
  later.join();
  KVNSetBlobLoaderCounterForTesting(1);
}

}  // namespace
}  // namespace system_player_test
