// System media player against gst-launch-1.0 doing the same work, on a 1080p H.264 file
// made here with the ffmpeg CLI (kept in <build>/bench-fixtures/system_player), over a
// real bridge connection to a page client in this process:
//   - time to first picture: creation request to the first PixelFrame (1920 x 1080,
//     no scaling) vs `gst-launch-1.0 filesrc ! decodebin ! videoconvert ! fdsink` read
//     until its first picture has come (process start included);
//   - pixel-mode frames/s: the whole file played at rate 2 (60 pictures due per second;
//     late ones are dropped rather than queued, so the figure shows what keeps up) vs the same gst-launch
//     pipeline into a fakesink without clock sync (an appsink nobody pulls from never
//     ends), run to the end;
//   - a page-held file's time to first picture (served from memory by the page
//     client) against the local file's.
// Prints the figures and the ratios.

#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "../tests/bridge/ws_client.h"
#include "base/bytes.h"
#include "base/json_util.h"
#include "base/queue.h"
#include "bridge/dispatcher.h"
#include "bridge/page_frame.h"
#include "bridge/server.h"
#include "media/decode_player.h"
#include "media/decode_player_rows.h"
#include "media/player_requests.h"
#include "media/system_player_rows.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

fs::path hdFile() {
  const char* b = std::getenv("KVN_BUILD_DIR");
  fs::path d = fs::path(b && *b ? b : KVN_BUILD_DIR) / "bench-fixtures" / "system_player";
  fs::create_directories(d);
  fs::path out = d / "hd.mp4";
  if (!fs::exists(out))
    std::system(("ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=s=1920x1080:r=30:d=6 -c:v libx264 -preset veryfast "
                 "-bf 3 -g 60 -pix_fmt yuv420p " + out.string() + ".tmp.mp4 && mv " + out.string() + ".tmp.mp4 " +
                 out.string()).c_str());
  return out;
}

// Wall time of a shell command, in seconds.
double timed(const std::string& cmd) {
  const auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  return seconds(Clock::now() - start);
}

// A page client: requests, pixel frames counted, page-held reads served from `blob`.
struct Client {
  kvn::test::WsClient ws;
  std::string blob;
  int lastId = 0;
  int frames = 0;
  explicit Client(uint16_t port) {
    ws.connect(port, "null");
    ws.sendText(json{{"type", "hello"}, {"payload", {{"token", kToken}}}}.dump());
    ws.read();
  }
  int send(const std::string& type, json payload) {
    ws.sendText(json{{"id", ++lastId}, {"type", type}, {"payload", std::move(payload)}}.dump());
    return lastId;
  }
  // Handles one message; the JSON of a reply, else null.
  json step() {
    auto m = ws.read(std::chrono::seconds(30));
    if (!m) return json{{"closed", true}};
    if (m->size() >= 4 && kvn::readLE32(reinterpret_cast<const uint8_t*>(m->data())) == 0x4B564E52) {
      ++frames;
      return json();
    }
    json j = kvn::json::parse(*m).value_or(json());
    if (j.value("type", "") == "readBlobChunk") {
      const uint64_t offset = j["offset"], length = j["length"];
      std::string answer;
      kvn::appendLE32(answer, kvn::bridge::kBlobChunkTag);
      kvn::appendLE32(answer, j["playerID"].get<uint32_t>());
      kvn::appendLE32(answer, j["reqId"].get<uint32_t>());
      if (offset < blob.size()) answer += blob.substr(offset, length);
      ws.sendBinary(answer);
      return json();
    }
    return j.contains("id") ? j : json();
  }
  json request(const std::string& type, json payload) {
    const int id = send(type, std::move(payload));
    while (true) {
      json j = step();
      if (j.contains("closed") || j.value("id", -1) == id) return j;
    }
  }
  // Seconds from the creation request to the first frame.
  double firstPicture(int32_t id, const std::string& path, int64_t fileSize) {
    const int before = frames;
    const auto start = Clock::now();
    const int request = send("createNativePlayer", {{"playerID", id}, {"path", path}, {"fileSize", fileSize},
                                                    {"width", 1920}, {"height", 1080}, {"display", "pixels"}});
    while (frames == before) {
      const json j = step();
      if (j.contains("closed")) break;
      if (!j.is_object()) continue;  // a frame, or a message that is no reply
      // A refused creation ends the run at once rather than waiting for frames that never come.
      const bool refused = j.contains("error") || !j.value("data", json::object()).value("success", false);
      if (j.value("id", -1) == request && refused) {
        std::fprintf(stderr, "createNativePlayer failed: %s\n", j.dump().c_str());
        std::fflush(stderr);
        std::_Exit(1);
      }
    }
    return seconds(Clock::now() - start);
  }
};

}  // namespace

int main() {
  std::thread mainLoop([] {
    kvn::MainQueue::init();
    while (true) g_main_context_iteration(nullptr, TRUE);
  });
  const fs::path file = hdFile();
  const std::string gst = "gst-launch-1.0 -q filesrc location=" + file.string() +
                          " ! decodebin ! videoconvert ! video/x-raw,format=BGRA ! ";

  // The player requests as the application registers them: "createNativePlayer" chooses
  // the system player for a pixel-display payload without "decoder".
  auto dispatcher = std::make_shared<BridgeDispatcher>(BridgeDispatcherPort{});
  kvn::media::NativePlayerFactories factories;
  factories.decode = kvn::media::KVNCreateDecodePlayer;
  factories.system = kvn::media::KVNCreateSystemPlayer;
  factories.systemRoute = kvn::media::KVNRouteSystemPlayerRequest;
  factories.destroyAllSystem = kvn::media::KVNDestroyAllSystemPlayers;
  factories.systemRectAccepted = kvn::media::KVNSystemPlayerRectAccepted;
  kvn::media::registerPlayerRequestRows(*dispatcher, nullptr, factories);
  kvn::bridge::BridgeServerPorts ports;
  ports.dispatch = [&](const json& m, const BridgeConnectionPtr& c) { dispatcher->dispatch(m, c); };
  ports.blobChunk = [](uint32_t id, uint32_t req, std::string_view data) {
    const bool decode = kvn::media::KVNDecodePlayer::playerForID(static_cast<int32_t>(id)) != nullptr;
    kvn::media::KVNDecodePlayer::routeBlobChunk(id, req, data);
    kvn::media::KVNRouteSystemPlayerBlobChunk(id, req, data, !decode);
  };
  auto server = std::make_shared<kvn::bridge::KVNBridgeServer>(kToken, "a", "b", std::move(ports));
  std::promise<uint16_t> ready;
  server->start([&](uint16_t p) { ready.set_value(p); });
  Client page(ready.get_future().get());
  {
    std::ifstream in(file, std::ios::binary);
    page.blob.assign(std::istreambuf_iterator<char>(in), {});
  }

  // Time to first picture (the first run of each warms caches and is not counted).
  constexpr int kRuns = 5;
  double local = 0, blob = 0, peer = 0;
  for (int i = 0; i <= kRuns; ++i) {
    const double a = page.firstPicture(100 + i, file.string(), 0);
    const double b = page.firstPicture(200 + i, "kvn-blob://hd", int64_t(page.blob.size()));
    const double c = timed(gst + "fdsink fd=1 2>/dev/null | head -c 8294400 > /dev/null");
    page.request("destroyNativePlayer", {{"playerID", 100 + i}});
    page.request("destroyNativePlayer", {{"playerID", 200 + i}});
    if (i == 0) continue;
    local += a;
    blob += b;
    peer += c;
  }
  std::printf("first picture 1080p: system player %.1f ms, gst-launch %.1f ms, ratio %.2fx faster\n",
              1000 * local / kRuns, 1000 * peer / kRuns, peer / local);
  std::printf("first picture 1080p page-held vs local file: %.1f ms vs %.1f ms, ratio %.2fx\n", 1000 * blob / kRuns,
              1000 * local / kRuns, blob / local);

  // Frames per second over the whole file.
  page.firstPicture(300, file.string(), 0);
  const int before = page.frames;
  const auto start = Clock::now();
  page.request("playerSetRate", {{"playerID", 300}, {"rate", 2}});
  json t;
  do {
    for (int i = 0; i < 10; ++i) page.send("playerGetTime", {{"playerID", 300}});
    for (int i = 0; i < 10; ++i) {
      do t = page.step();
      while (!t.contains("id") && !t.contains("closed"));
    }
  } while (!t.contains("closed") && t["data"].value("rate", 0.0) != 0.0);
  const double oursSeconds = seconds(Clock::now() - start);
  const int ours = page.frames - before;
  const double theirsSeconds = timed(gst + "fakesink sync=false > /dev/null");
  std::printf("pixel frames 1080p: system player %.1f frames/s (%d of 180 frames at rate 2, %.2f s), gst-launch "
              "%.1f frames/s (180 frames, %.2f s), ratio %.2fx\n",
              ours / oursSeconds, ours, oursSeconds, 180 / theirsSeconds, theirsSeconds,
              (ours / oursSeconds) / (180 / theirsSeconds));
  kvn::media::KVNDestroyAllNativePlayers(factories);
  server->stop();
  std::fflush(stdout);
  std::_Exit(0);
}
