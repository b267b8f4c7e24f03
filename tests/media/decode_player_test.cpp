// Decode players driven like a page drives them: over a real bridge connection to a
// started bridge server, on tiny files made with the ffmpeg CLI at test time, with
// every frame checked against ffmpeg's picture of the same presentation time.

#include <gtest/gtest.h>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/json_util.h"
#include "base/queue.h"
#include "bridge/dispatcher.h"
#include "bridge/server.h"
#include "bridge/ws_client.h"
#include "media/blob_source.h"
#include "media/decode_player.h"
#include "media/decode_player_rows.h"
#include "media/ffmpeg_cli.h"
#include "media/player_page.h"
#include "support/fake_platform.h"
#include "support/main_loop_thread.h"

namespace fs = std::filesystem;
using namespace kvn::media;
using namespace std::chrono_literals;
using kvn::test::WsClient;
using nlohmann::json;

// A namespace of its own: test files are compiled together in unity batches.
namespace decode_player_test {
namespace {

using namespace player_page;

// One made video: the file, ffmpeg's RGBA pictures and their presentation times.
struct Video {
  fs::path mp4;
  int width = 0, height = 0;
  std::vector<double> pts;  // presentation order
  std::string rgba;         // all pictures, presentation order
  const uint8_t* picture(size_t i) const {
    return reinterpret_cast<const uint8_t*>(rgba.data()) + i * size_t(width) * height * 4;
  }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Made once per build folder (shared by parallel test processes).
const Video& video(const std::string& name) {
  static std::map<std::string, Video> made;
  static std::mutex lock;
  std::lock_guard<std::mutex> lk(lock);
  if (auto it = made.find(name); it != made.end()) return it->second;
  static const std::map<std::string, std::string> recipes = {
      // B-frames (so decode order differs from presentation order) and an edit list.
      {"h264", "-f lavfi -i testsrc2=s=64x48:r=25:d=1.2 -c:v libx264 -bf 3 -g 12 -pix_fmt yuv420p"},
      {"hevc",
       "-f lavfi -i testsrc2=s=64x48:r=25:d=1.2 -c:v libx265 -tag:v hvc1 -x265-params keyint=12:bframes=3:log-level=error "
       "-pix_fmt yuv420p"},
      // Periodic intra refresh: after the first picture, decoding starts at SEI recovery points.
      {"h264_recovery",
       "-f lavfi -i testsrc2=s=64x48:r=25:d=1.2 -c:v libx264 -bf 0 -x264-params intra-refresh=1:keyint=10 -pix_fmt yuv420p"},
  };
  kvn::test::FixtureFolder folder("decode_player");
  Video v;
  v.width = 64;
  v.height = 48;
  v.mp4 = folder.path() / (name + ".mp4");
  const fs::path raw = folder.path() / (name + ".rgba"), times = folder.path() / (name + ".pts");
  if (!fs::exists(times)) {
    const std::string q = " -v error -nostdin -y ";
    kvn::test::runCommand("ffmpeg" + q + recipes.at(name) + " " + v.mp4.string() + ".tmp.mp4 && mv " +
                          v.mp4.string() + ".tmp.mp4 " + v.mp4.string());
    kvn::test::runCommand("ffmpeg" + q + "-i " + v.mp4.string() + " -f rawvideo -pix_fmt rgba " + raw.string());
    kvn::test::runCommand("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 " +
                          v.mp4.string() + " > " + times.string() + ".tmp && mv " + times.string() + ".tmp " +
                          times.string());
  }
  std::istringstream in(slurp(times));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) v.pts.push_back(std::stod(line));
  v.rgba = slurp(raw);
  return made.emplace(name, std::move(v)).first->second;
}

// Index of the picture of ffmpeg's at `pts`; -1 when there is none.
int pictureAt(const Video& v, double pts) {
  for (size_t i = 0; i < v.pts.size(); ++i)
    if (std::abs(v.pts[i] - pts) < 1e-4) return int(i);
  return -1;
}

double meanDiff(const std::string& a, const uint8_t* b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(uint8_t(a[i])) - int(b[i]));
  return a.empty() ? 1e9 : sum / double(a.size());
}

// Checks a frame against ffmpeg's picture at its time; returns that picture's index.
int checkFrame(const Video& v, const Frame& f) {
  const int i = pictureAt(v, f.pts);
  EXPECT_GE(i, 0) << "no picture at " << f.pts;
  if (i < 0) return -1;
  EXPECT_EQ(f.width, v.width);
  EXPECT_EQ(f.height, v.height);
  EXPECT_EQ(f.pixels.size(), size_t(v.width) * v.height * 4);
  EXPECT_LT(meanDiff(f.pixels, v.picture(size_t(i))), 1.0) << "frame at " << f.pts << " differs from ffmpeg's";
  return i;
}

class DecodePlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kvn::test::haveFfmpegCli()) GTEST_SKIP() << "ffmpeg CLI not installed";
    MainLoopThread::ensure();
    dispatcher = std::make_shared<BridgeDispatcher>(BridgeDispatcherPort{});
    registerDecodePlayerRows(*dispatcher, layerHost);
    kvn::bridge::BridgeServerPorts ports;
    ports.dispatch = [this](const json& m, const BridgeConnectionPtr& c) {
      // Creation is not a row of the dispatcher yet: the page's request goes to the
      // decode player's creation directly.
      if (m.value("type", "") == "createNativePlayer") {
        auto cb = KVNMakeBridgeCallbacks(c, m.contains("id") ? &m["id"] : nullptr);
        KVNCreateDecodePlayer(m.value("payload", json::object()), c, layerHost, cb.resolve, cb.reject);
        return;
      }
      dispatcher->dispatch(m, c);
    };
    ports.blobChunk = [](uint32_t id, uint32_t req, std::string_view data) {
      KVNDecodePlayer::routeBlobChunk(id, req, data);
    };
    ports.connectionEnded = [](const BridgeConnectionPtr& c) {
      KVNDecodePlayer::destroyPlayersForConnection(c.get());
    };
    server = std::make_shared<kvn::bridge::KVNBridgeServer>(kToken, "app.test", "site.test", std::move(ports));
    std::promise<uint16_t> ready;
    ASSERT_TRUE(server->start([&](uint16_t p) { ready.set_value(p); }));
    port = ready.get_future().get();
  }
  void TearDown() override {
    KVNDecodePlayer::destroyAllPlayers();
    if (server) server->stop();
  }

  // Creates a player and returns the creation reply.
  json create(Page& page, int32_t id, const Video& v, json extra) {
    json payload{{"playerID", id}, {"path", v.mp4.string()}};
    if (extra.is_object()) payload.update(extra);
    return page.request("createNativePlayer", payload);
  }

  std::shared_ptr<kvn::test::FakeLayerHost> layerHost = std::make_shared<kvn::test::FakeLayerHost>();
  std::shared_ptr<BridgeDispatcher> dispatcher;
  std::shared_ptr<kvn::bridge::KVNBridgeServer> server;
  uint16_t port = 0;
};

class DecodePlayerVideos : public DecodePlayerTest, public ::testing::WithParamInterface<const char*> {};

// Seek, step forwards and backwards, then playback to the end at a raised rate: every
// frame is ffmpeg's picture of its time, in presentation order, none skipped or repeated.
TEST_P(DecodePlayerVideos, PixelFramesFollowPresentationOrder) {
  const Video& v = video(GetParam());
  ASSERT_GE(v.pts.size(), 25u);
  Page page(port);
  json info = create(page, 7, v, {{"display", "pixels"}});
  ASSERT_EQ(info.value("display", ""), "pixels") << info.dump();
  EXPECT_EQ(info["videoWidth"], v.width);
  EXPECT_EQ(info["decoder"], "kvn_decode");

  // A seek lands on the picture of the time asked for (up to 0.5 ms before it).
  const size_t target = 13;
  json seek = page.request("playerSeek", {{"playerID", 7}, {"timeSec", v.pts[target] - 0.0004}, {"seekGen", 3}});
  EXPECT_EQ(seek["success"], true);
  EXPECT_EQ(seek["seekEpoch"], 3);
  EXPECT_NEAR(seek["time"].get<double>(), v.pts[target], 1e-6);
  ASSERT_TRUE(page.waitFrames(1));
  EXPECT_EQ(checkFrame(v, page.frames[0]), int(target));
  EXPECT_EQ(page.frames[0].epoch, 3);

  // Forwards by 3 pictures, back by 2: presentation order both ways.
  json step = page.request("playerStep", {{"playerID", 7}, {"frames", 3}});
  ASSERT_TRUE(page.waitFrames(4));
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(checkFrame(v, page.frames[k]), int(target) + k);
  EXPECT_NEAR(step["time"].get<double>(), v.pts[target + 3], 1e-6);
  step = page.request("playerStep", {{"playerID", 7}, {"frames", -2}});
  ASSERT_TRUE(page.waitFrames(5));
  EXPECT_EQ(checkFrame(v, page.frames[4]), int(target) + 1);
  EXPECT_NEAR(step["time"].get<double>(), v.pts[target + 1], 1e-6);

  // Play to the end at rate 8: the rest, each once, then a paused time notice.
  json rate = page.request("playerSetRate", {{"playerID", 7}, {"rate", 8}});
  EXPECT_EQ(rate["rate"], 8.0);
  page.request("playerPlay", {{"playerID", 7}});
  const size_t rest = v.pts.size() - (target + 2);
  ASSERT_TRUE(page.waitFrames(5 + rest));
  for (size_t k = 0; k < rest; ++k) EXPECT_EQ(checkFrame(v, page.frames[5 + k]), int(target + 2 + k));
  json end = page.request("playerGetTime", {{"playerID", 7}});
  for (int i = 0; i < 100 && !end.value("paused", false); ++i) {
    std::this_thread::sleep_for(10ms);
    end = page.request("playerGetTime", {{"playerID", 7}});
  }
  EXPECT_EQ(end["paused"], true);
  EXPECT_NEAR(end["time"].get<double>(), v.pts.back(), 1e-6);
  EXPECT_EQ(page.frames.size(), 5 + rest);
}

INSTANTIATE_TEST_SUITE_P(Codecs, DecodePlayerVideos, ::testing::Values("h264", "hevc", "h264_recovery"));

// Pause stops the pacing: frames stop, and a step afterwards shows the picture right
// after the last one the page got.
TEST_F(DecodePlayerTest, PauseStopsPlaybackWhereItWas) {
  const Video& v = video("h264");
  Page page(port);
  ASSERT_EQ(create(page, 9, v, {{"display", "pixels"}}).value("success", false), true);
  page.request("playerPlay", {{"playerID", 9}});
  ASSERT_TRUE(page.waitFrames(3));
  json paused = page.request("playerPause", {{"playerID", 9}});
  EXPECT_EQ(paused["paused"], true);
  // Whatever was sent before the pause took effect arrives before the step's frame.
  const size_t before = page.frames.size();
  page.request("playerStep", {{"playerID", 9}, {"frames", 1}});
  ASSERT_TRUE(page.waitFrames(before + 1));
  ASSERT_LT(page.frames.size(), v.pts.size());
  for (size_t k = 0; k < page.frames.size(); ++k) EXPECT_EQ(checkFrame(v, page.frames[k]), int(k));
  json time = page.request("playerGetTime", {{"playerID", 9}});
  EXPECT_EQ(time["paused"], true);
  EXPECT_NEAR(time["time"].get<double>(), page.frames.back().pts, 1e-6);
}

// Export mode: frames come only for credits, one per credit, every picture once, and
// the end is told with "eos"; credits of an old epoch are refused as stale.
TEST_F(DecodePlayerTest, ExportFramesOnlyForCredits) {
  const Video& v = video("h264");
  Page page(port);
  json info = create(page, 11, v, {{"mode", "export"}, {"maxWidth", 32}, {"maxHeight", 32}, {"maxInFlight", 20}});
  ASSERT_EQ(info.value("mode", ""), "export") << info.dump();
  EXPECT_EQ(info["width"], 32);
  EXPECT_EQ(info["height"], 24);
  EXPECT_EQ(info["maxInFlight"], 8);
  EXPECT_EQ(info["pixelFormat"], "rgba");

  // Play does nothing in export mode.
  page.request("playerPlay", {{"playerID", 11}});
  size_t granted = 0;
  while (page.events.empty()) {
    json r = page.request("playerFrameCredits", {{"playerID", 11}, {"credits", 4}, {"seekGen", 0}});
    const int accepted = r.value("accepted", -1);
    ASSERT_GE(accepted, 0) << r.dump();
    granted += size_t(accepted);
    if (accepted == 0) {
      ASSERT_TRUE(page.waitEvent());
      break;
    }
    ASSERT_TRUE(page.waitFrames(granted));
    EXPECT_LE(page.frames.size(), granted);
  }
  EXPECT_EQ(page.events.front()["event"], "eos");
  ASSERT_EQ(page.frames.size(), v.pts.size());
  EXPECT_EQ(granted, v.pts.size());
  for (size_t k = 0; k < page.frames.size(); ++k) {
    EXPECT_NEAR(page.frames[k].pts, v.pts[k], 1e-6);
    EXPECT_EQ(page.frames[k].width, 32);
    EXPECT_EQ(page.frames[k].pixels.size(), 32u * 24 * 4);
  }

  // A seek with a new epoch: old credits are stale, new ones start at the seek's picture.
  json seek = page.request("playerSeek", {{"playerID", 11}, {"timeSec", v.pts[20]}, {"seekGen", 1}});
  EXPECT_EQ(seek["seekGen"], 1);
  EXPECT_EQ(page.request("playerFrameCredits", {{"playerID", 11}, {"credits", 2}, {"seekEpoch", 0}}),
            (json{{"accepted", 0}, {"seekEpoch", 1}, {"stale", true}}));
  EXPECT_EQ(page.request("playerFrameCredits", {{"playerID", 11}, {"credits", 0}, {"seekGen", 1}}),
            (json{{"accepted", 0}, {"seekEpoch", 1}, {"ignored", true}}));
  EXPECT_EQ(page.request("playerFrameCredits", {{"playerID", 11}, {"credits", 2}, {"seekGen", 1}}),
            (json{{"accepted", 2}, {"seekEpoch", 1}}));
  ASSERT_TRUE(page.waitFrames(v.pts.size() + 2));
  EXPECT_NEAR(page.frames[v.pts.size()].pts, v.pts[20], 1e-6);
  EXPECT_NEAR(page.frames[v.pts.size() + 1].pts, v.pts[21], 1e-6);
  EXPECT_EQ(page.frames.back().epoch, 1);
}

// A file held by the page, served the way a page serves it: every request answered
// from the file (some answers longer than asked for, which must be cut), then
// exported whole and compared with ffmpeg's pictures.
TEST_F(DecodePlayerTest, PageHeldFileIsReadThroughTheConnection) {
  const Video& v = video("hevc");
  const std::string file = slurp(v.mp4);
  Page page(port);
  int requests = 0;
  page.onBlobRequest = [&](const json& r) {
    const uint64_t offset = r["offset"];
    const uint64_t length = r["length"];
    EXPECT_EQ(r["playerID"], 12);
    EXPECT_LE(length, kBlobChunkMax);
    EXPECT_GE(r["reqId"].get<uint32_t>(), kBlobFirstRequestId);
    // Every other answer carries 100 bytes more than asked for.
    const uint64_t extra = (++requests % 2) ? 100 : 0;
    page.sendBinary(blobAnswer(12, r["reqId"], std::string_view(file).substr(offset, length + extra)));
  };
  json info = create(page, 12, v,
                     {{"path", "kvn-blob://clip"}, {"fileSize", file.size()}, {"mode", "export"}, {"display", "pixels"}});
  ASSERT_EQ(info.value("success", false), true) << info.dump();
  EXPECT_GT(requests, 1);
  EXPECT_EQ(page.request("playerFrameCredits", {{"playerID", 12}, {"credits", 1000}, {"seekGen", 0}})["accepted"],
            v.pts.size());
  ASSERT_TRUE(page.waitFrames(v.pts.size()));
  for (size_t k = 0; k < v.pts.size(); ++k) EXPECT_EQ(checkFrame(v, page.frames[k]), int(k));
  ASSERT_TRUE(page.waitEvent());
  EXPECT_EQ(page.events[0]["event"], "eos");
}

// A page-held read that fails ends the open at once: an empty answer, or a destroy
// while the read waits (the creation then answers "cancelled").
TEST_F(DecodePlayerTest, FailedBlobReadsEndTheOpenAtOnce) {
  struct Case {
    const char* name;
    bool destroy;  // destroy instead of answering
    const char* error;
  };
  const Case cases[] = {{"empty answer", false, nullptr}, {"destroy while waiting", true, "cancelled"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page page(port);
    int id = 0;
    page.onBlobRequest = [&](const json& r) {
      if (c.destroy) id = page.send("destroyNativePlayer", {{"playerID", 21}});
      else page.sendBinary(blobAnswer(21, r["reqId"], ""));
    };
    const auto start = std::chrono::steady_clock::now();
    json reply = page.request("createNativePlayer", {{"playerID", 21}, {"path", "kvn-blob://x"}, {"fileSize", 4096}});
    ASSERT_TRUE(reply.contains("error")) << reply.dump();
    if (c.error) {
      EXPECT_EQ(reply["error"], c.error);
    }
    EXPECT_NE(reply["error"], "blob read timed out");
    // Well inside the 10 s a page gets to answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    if (id) {
      EXPECT_EQ(page.reply(id).value("success", false), true);
    }
    EXPECT_EQ(KVNDecodePlayer::playerForID(21), nullptr);
  }
}

// Two pages: the second page's hello leaves the first page's player alone; closing
// the first page's connection destroys its players only.
TEST_F(DecodePlayerTest, ClosedConnectionDestroysItsPlayersOnly) {
  const Video& v = video("h264");
  auto first = std::make_unique<Page>(port);
  ASSERT_EQ(create(*first, 31, v, {{"display", "pixels"}}).value("success", false), true);
  Page second(port);
  ASSERT_EQ(create(second, 32, v, {{"display", "pixels"}}).value("success", false), true);
  EXPECT_EQ(first->request("playerGetTime", {{"playerID", 31}}).value("success", false), true);
  first->close();
  for (int i = 0; i < 500 && KVNDecodePlayer::playerForID(31); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(KVNDecodePlayer::playerForID(31), nullptr);
  ASSERT_NE(KVNDecodePlayer::playerForID(32), nullptr);
  json seek = second.request("playerSeek", {{"playerID", 32}, {"timeSec", v.pts[2]}});
  EXPECT_EQ(seek["success"], true);
  ASSERT_TRUE(second.waitFrames(1));
  EXPECT_EQ(checkFrame(v, second.frames[0]), 2);
}

// The page's errors and their texts.
TEST_F(DecodePlayerTest, ErrorsAndTheirTexts) {
  const Video& v = video("h264");
  const fs::path dir = v.mp4.parent_path();
  const fs::path tiny = dir / "tiny.bin", junk = dir / "junk.bin";
  std::ofstream(tiny) << "0123456789";
  std::ofstream(junk) << std::string(4096, 'j');
  Page page(port);
  const struct {
    json payload;
    const char* error;
  } cases[] = {
      {{{"playerID", 0}, {"path", v.mp4.string()}}, "Invalid parameters"},
      {{{"playerID", 41}}, "Invalid parameters"},
      {{{"playerID", 41}, {"path", ""}}, "missing source"},
      {{{"playerID", 41}, {"path", "kvn-blob://a"}, {"fileSize", 15}}, "kvn-blob requires fileSize"},
      {{{"playerID", 41}, {"path", "kvn-blob://a"}}, "kvn-blob requires fileSize"},
      {{{"playerID", 41}, {"path", (dir / "missing.mp4").string()}}, "cannot open source"},
      {{{"playerID", 41}, {"path", tiny.string()}}, "cannot open source"},
      {{{"playerID", 41}, {"path", dir.string()}}, "cannot open source"},
      {{{"playerID", 41}, {"path", v.mp4.string()}, {"mode", "export"}, {"maxWidth", 9000}, {"maxHeight", 100}},
       "export size must be at most 8192x8192"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    EXPECT_EQ(page.request("createNativePlayer", c.payload), (json{{"error", c.error}}));
    EXPECT_EQ(KVNDecodePlayer::playerForID(41), nullptr);
  }
  // A file that is no MP4: the reader's own message.
  json junkReply = page.request("createNativePlayer", {{"playerID", 41}, {"path", "file://" + junk.string()}});
  ASSERT_TRUE(junkReply.contains("error"));
  EXPECT_EQ(junkReply["error"].get<std::string>().rfind("mp4:", 0), 0u) << junkReply.dump();

  ASSERT_EQ(create(page, 42, v, {{"display", "pixels"}}).value("success", false), true);
  EXPECT_EQ(page.request("probeVideoMetadata", {{"playerID", 42}}), (json{{"error", "Unsupported decoder operation"}}));
  EXPECT_EQ(page.request("playerFrameCredits", {{"playerID", 42}, {"credits", 3}}), (json{{"ignored", true}}));
  EXPECT_EQ(page.request("playerSetRate", {{"playerID", 42}, {"rate", -1}})["rate"], 0.0);
  EXPECT_EQ(page.request("destroyNativePlayer", {{"playerID", 42}})["success"], true);
  // Without a decode player the id is no longer routed to one.
  EXPECT_EQ(page.request("playerFrameCredits", {{"playerID", 42}, {"credits", 3}}),
            (json{{"error", "Unknown bridge message type: playerFrameCredits"}}));
}

// Layer mode draws through the layer host: the seek's picture, then playback to the
// end, in presentation order; destroy removes the layer.
TEST_F(DecodePlayerTest, LayerModeShowsPicturesThroughTheLayerHost) {
  const Video& v = video("h264");
  Page page(port);
  ASSERT_EQ(create(page, 51, v, {}).value("display", ""), "layer");
  page.request("playerSeek", {{"playerID", 51}, {"timeSec", v.pts[5]}});
  page.request("playerSetRate", {{"playerID", 51}, {"rate", 10}});
  page.request("playerPlay", {{"playerID", 51}});
  auto shown = [&] {
    std::lock_guard<std::mutex> lk(layerHost->layerLock);
    return layerHost->shownPictures;
  };
  auto removed = [&] {
    std::lock_guard<std::mutex> lk(layerHost->layerLock);
    return layerHost->removedLayers;
  };
  for (int i = 0; i < 1000 && shown().size() < v.pts.size() - 5; ++i) std::this_thread::sleep_for(5ms);
  page.request("destroyNativePlayer", {{"playerID", 51}});
  for (int i = 0; i < 1000 && removed().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(removed(), std::vector<int64_t>{51});
  const auto pictures = shown();
  ASSERT_EQ(pictures.size(), v.pts.size() - 5);
  for (size_t k = 0; k < pictures.size(); ++k) {
    EXPECT_EQ(pictures[k].first, 51);
    EXPECT_NEAR(pictures[k].second, v.pts[5 + k], 1e-6);
  }
}

// A failed open or a destroy removes only its own player, never a newer one that
// took the same id meanwhile.
TEST_F(DecodePlayerTest, RemovalIsByIdentity) {
  std::promise<std::string> firstDone;
  // Without a connection the page never answers: the open waits in its first read.
  KVNDecodePlayer::create("kvn-blob://a", 61, nullptr, {{"fileSize", 4096}}, nullptr,
                          [&](KVNDecodePlayer::Ptr, json, std::string error) { firstDone.set_value(error); });
  auto first = KVNDecodePlayer::playerForID(61);
  ASSERT_NE(first, nullptr);
  std::promise<KVNDecodePlayer::Ptr> secondDone;
  KVNDecodePlayer::create(video("h264").mp4.string(), 61, nullptr, {{"display", "pixels"}}, nullptr,
                          [&](KVNDecodePlayer::Ptr p, json, std::string) { secondDone.set_value(p); });
  auto second = secondDone.get_future().get();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(KVNDecodePlayer::playerForID(61), second);
  first->destroy();
  EXPECT_EQ(firstDone.get_future().get(), "cancelled");
  EXPECT_EQ(KVNDecodePlayer::playerForID(61), second);
  second->destroy();
  EXPECT_EQ(KVNDecodePlayer::playerForID(61), nullptr);
}

}  // namespace

// --- pieces without a bridge ------------------------------------------------------------

TEST(DecodePlayerSizes, OutputSizeKeepsAspectAndBounds) {
  const struct {
    int64_t vw, vh, ww, wh;
    bool exportMode;
    int32_t w, h;
    const char* error;
  } cases[] = {
      {1920, 1080, 640, 640, false, 640, 360, nullptr},
      {1920, 1080, 3840, 2160, true, 3840, 2160, nullptr},
      {1920, 1080, 3840, 2160, false, 1920, 1080, nullptr},
      {1920, 1080, 0, 0, false, 1920, 1080, nullptr},
      {1920, 1080, 0, 0, true, 1920, 1080, nullptr},
      {1920, 1080, 8192, 8192, true, 8192, 8192, nullptr},
      {1920, 1080, 8193, 2000, true, 0, 0, "export size must be at most 8192x8192"},
      {1920, 1080, 9000, 100, true, 178, 100, nullptr},  // scaled down below the bound
      {64, 48, 33, 1000, false, 33, 25, nullptr},  // 24.75 rounds to 25
      {1, 1, 0, 0, false, 1, 1, nullptr},
      {0, 48, 0, 0, false, 0, 0, "video has no size"},
      {600000, 600000, 0, 0, false, 0, 0, "frame size too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.vw) + "x" + std::to_string(c.vh) + " asked " + std::to_string(c.ww) + "x" +
                 std::to_string(c.wh));
    int32_t w = 0, h = 0;
    std::string error;
    EXPECT_EQ(KVNDecodeOutputSize(c.vw, c.vh, c.ww, c.wh, c.exportMode, &w, &h, &error), c.error == nullptr);
    EXPECT_EQ(error, c.error ? c.error : "");
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
  }
}

TEST(DecodePlayerFrames, NearestNeighbourRgbaWithHeader) {
  // A 4x2 BGRA picture with a row stride of 20 bytes; each pixel's blue byte is its number.
  kvn_image img;
  img.width = 4;
  img.height = 2;
  img.stride = 20;
  img.bytes = 40;
  std::vector<uint8_t> bytes(40, 0xEE);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) {
      uint8_t* px = bytes.data() + y * 20 + x * 4;
      px[0] = uint8_t(y * 4 + x);
      px[1] = 100;
      px[2] = 200;
      px[3] = 255;
    }
  img.data = bytes.data();
  const std::string f = KVNPixelFrame(img, 2, 1, -5, 1.25, 9);
  img.data = nullptr;  // not the image's to free
  ASSERT_EQ(f.size(), kPixelFrameHeaderSize + 2 * 1 * 4);
  auto frame = readFrame(f);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->playerID, -5);
  EXPECT_EQ(frame->width, 2);
  EXPECT_EQ(frame->height, 1);
  EXPECT_EQ(frame->pts, 1.25);
  EXPECT_EQ(frame->epoch, 9);
  // Columns 0 and 2 of row 0, as R, G, B, A.
  EXPECT_EQ(frame->pixels, std::string({char(200), char(100), char(0), char(255), char(200), char(100), char(2), char(255)}));
  // At its own size every pixel is kept, with red and blue swapped (row padding dropped).
  img.data = bytes.data();
  auto same = readFrame(KVNPixelFrame(img, 4, 2, 1, 0, 0));
  img.data = nullptr;
  ASSERT_TRUE(same);
  ASSERT_EQ(same->pixels.size(), 4u * 2 * 4);
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(uint8_t(same->pixels[k * 4 + 0]), 200);
    EXPECT_EQ(uint8_t(same->pixels[k * 4 + 1]), 100);
    EXPECT_EQ(uint8_t(same->pixels[k * 4 + 2]), k);
    EXPECT_EQ(uint8_t(same->pixels[k * 4 + 3]), 255);
  }
}

TEST(BlobReader, AnswersAreMatchedCutAndFailed) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> answers;  // (reqId offset from the request's, data)
    int64_t result;
    std::string bytes;
  };
  const Case cases[] = {
      {"exact", {{0, "abcd"}}, 4, "abcd"},
      {"longer is cut", {{0, "abcdefgh"}}, 4, "abcd"},
      {"shorter is a short read", {{0, "ab"}}, 2, "ab"},
      {"empty fails", {{0, ""}}, -1, ""},
      {"another request's answer is dropped", {{-1, "zzzz"}, {1, "yyyy"}, {0, "abcd"}}, 4, "abcd"},
      {"a second answer is dropped", {{0, "abcd"}, {0, "wxyz"}}, 4, "abcd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<int, std::string>> pending = c.answers;
    BlobReader* self = nullptr;
    BlobReader reader(3, [&](std::string text) {
      json r = json::parse(text);
      EXPECT_EQ(r["type"], "readBlobChunk");
      EXPECT_EQ(r["playerID"], 3);
      EXPECT_EQ(r["offset"], 100);
      EXPECT_EQ(r["length"], 4);
      const uint32_t req = r["reqId"];
      for (auto& [delta, data] : pending) self->accept(uint32_t(int64_t(req) + delta), data);
    });
    self = &reader;
    uint8_t out[8] = {0};
    EXPECT_EQ(reader.read(100, out, 4), c.result);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), c.bytes.size()), c.bytes);
  }
}

TEST(BlobReader, RequestIdsWrapAndLowIdsAreIgnored) {
  KVNSetBlobRequestCounterForTesting(0xFFFFFFFF);
  EXPECT_EQ(KVNNextBlobRequestId(), 0xFFFFFFFFu);
  EXPECT_EQ(KVNNextBlobRequestId(), kBlobFirstRequestId);
  EXPECT_EQ(KVNNextBlobRequestId(), kBlobFirstRequestId + 1);
  KVNSetBlobRequestCounterForTesting(5);
  EXPECT_EQ(KVNNextBlobRequestId(), kBlobFirstRequestId);

  // An id of the system player's loader never satisfies a read; the wait then ends.
  BlobReader* self = nullptr;
  BlobReader reader(
      1, [&](std::string) { self->accept(0x3FFFFFFF, "data"); }, std::chrono::milliseconds(50));
  self = &reader;
  uint8_t out[4];
  EXPECT_EQ(reader.read(0, out, 4), -1);
  EXPECT_TRUE(reader.timedOut());
}

TEST(BlobReader, CancelWakesAWaitingRead) {
  BlobReader reader(1, [](std::string) {});
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    reader.cancel();
  });
  uint8_t out[4];
  EXPECT_EQ(reader.read(0, out, 4), -1);
  canceller.join();
  EXPECT_FALSE(reader.timedOut());
  EXPECT_EQ(reader.read(0, out, 4), -1);  // and every later read
}

}  // namespace decode_player_test
