// Decode player against the ffmpeg CLI, on a 1080p H.264 file made here with the
// ffmpeg CLI (kept in <build>/bench-fixtures/decode_player), over a real bridge
// connection to a page client in this process:
//   - export-mode throughput: RGBA frames at full size, as fast as credits allow
//     (8 in flight), vs `ffmpeg -i f -f rawvideo -pix_fmt rgba -` read from a pipe;
//   - seek-to-picture latency in pixel mode (request to the picture's frame) vs
//     `ffmpeg -ss T -i f -frames:v 1 -f rawvideo -pix_fmt rgba -` (process start
//     included, as a page would pay it).
// Prints frames/s, milliseconds per seek and the ratios.

#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "../tests/bridge/ws_client.h"
#include "base/json_util.h"
#include "base/queue.h"
#include "bridge/dispatcher.h"
#include "bridge/server.h"
#include "media/decode_player.h"
#include "media/decode_player_rows.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";
constexpr size_t kFrameBytes = 1920u * 1080 * 4;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

fs::path hdFile() {
  const char* b = std::getenv("KVN_BUILD_DIR");
  fs::path d = fs::path(b && *b ? b : KVN_BUILD_DIR) / "bench-fixtures" / "decode_player";
  fs::create_directories(d);
  fs::path out = d / "hd.mp4";
  if (!fs::exists(out)) {
    std::system(("ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=s=1920x1080:r=30:d=6 -c:v libx264 -preset veryfast "
                 "-bf 3 -g 60 -pix_fmt yuv420p " + out.string() + ".tmp.mp4 && mv " + out.string() + ".tmp.mp4 " +
                 out.string()).c_str());
  }
  return out;
}

// Bytes a command writes to its standard output, read as fast as they come.
size_t pipeBytes(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  static std::vector<char> buf(1 << 22);
  size_t total = 0, n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) total += n;
  pclose(p);
  return total;
}

class Page {
 public:
  explicit Page(uint16_t port) {
    ws_.connect(port, "null");
    ws_.sendText(json{{"type", "hello"}, {"payload", {{"token", kToken}}}}.dump());
    ws_.read();
  }
  void send(const std::string& type, json payload) {
    ws_.sendText(json{{"id", ++id_}, {"type", type}, {"payload", std::move(payload)}}.dump());
  }
  // Next message: a frame (binary tag) sets `frame`; else the JSON.
  json next(bool* frame) {
    auto m = ws_.read(std::chrono::seconds(30));
    *frame = false;
    if (!m) return json{{"closed", true}};
    if (m->size() >= 4 && m->compare(0, 4, "RNVK") == 0) {
      *frame = true;
      return json();
    }
    return kvn::json::parse(*m).value_or(json());
  }
  json reply() {
    bool frame;
    while (true) {
      json j = next(&frame);
      if (j.contains("closed")) return j;
      if (j.value("id", -1) == id_) return j.value("data", json());
    }
  }

 private:
  kvn::test::WsClient ws_;
  int id_ = 0;
};

}  // namespace

int main() {
  std::thread mainLoop([] {
    kvn::MainQueue::init();
    while (true) g_main_context_iteration(nullptr, TRUE);
  });
  // The loop runs until the process ends (std::_Exit below, without unwinding).
  const fs::path file = hdFile();

  auto dispatcher = std::make_shared<BridgeDispatcher>(BridgeDispatcherPort{});
  kvn::media::registerDecodePlayerRows(*dispatcher, nullptr);
  kvn::bridge::BridgeServerPorts ports;
  ports.dispatch = [&](const json& m, const BridgeConnectionPtr& c) {
    if (m.value("type", "") == "createNativePlayer") {
      auto cb = KVNMakeBridgeCallbacks(c, m.contains("id") ? &m["id"] : nullptr);
      kvn::media::KVNCreateDecodePlayer(m.value("payload", json::object()), c, nullptr, cb.resolve, cb.reject);
      return;
    }
    dispatcher->dispatch(m, c);
  };
  auto server = std::make_shared<kvn::bridge::KVNBridgeServer>(kToken, "a", "b", std::move(ports));
  std::promise<uint16_t> ready;
  server->start([&](uint16_t p) { ready.set_value(p); });
  const uint16_t port = ready.get_future().get();

  // Export throughput.
  Page page(port);
  page.send("createNativePlayer", {{"playerID", 1}, {"path", file.string()}, {"mode", "export"}});
  json info = page.reply();
  if (!info.value("success", false)) {
    std::fprintf(stderr, "open failed: %s\n", info.dump().c_str());
    return 1;
  }
  auto start = Clock::now();
  int frames = 0, inFlight = 0;
  bool eos = false;
  while (!eos) {
    if (inFlight < 4) {
      page.send("playerFrameCredits", {{"playerID", 1}, {"credits", 4}, {"seekGen", 0}});
      inFlight += 4;
    }
    bool frame;
    json j = page.next(&frame);
    if (frame) {
      ++frames;
      --inFlight;
    } else if (j.value("type", "") == "player.exportEvent" || j.contains("closed")) {
      eos = true;
    }
  }
  const double ours = frames / seconds(Clock::now() - start);
  start = Clock::now();
  const size_t bytes = pipeBytes("ffmpeg -v error -nostdin -i " + file.string() + " -f rawvideo -pix_fmt rgba -");
  const double theirs = double(bytes / kFrameBytes) / seconds(Clock::now() - start);
  std::printf("export 1080p RGBA: decode player %.1f frames/s (%d frames), ffmpeg CLI %.1f frames/s (%zu frames), "
              "ratio %.2fx\n",
              ours, frames, theirs, bytes / kFrameBytes, ours / theirs);

  // Seek-to-picture latency.
  page.send("createNativePlayer", {{"playerID", 2}, {"path", file.string()}, {"display", "pixels"}});
  page.reply();
  const double times[] = {0.5, 4.3, 1.9, 5.6, 2.7, 3.1, 0.1, 5.0};
  double oursSeek = 0, theirsSeek = 0;
  for (double t : times) {
    start = Clock::now();
    page.send("playerSeek", {{"playerID", 2}, {"timeSec", t}});
    bool frame = false;
    while (!frame) page.next(&frame);
    oursSeek += seconds(Clock::now() - start);
    page.reply();
    start = Clock::now();
    pipeBytes("ffmpeg -v error -nostdin -ss " + std::to_string(t) + " -i " + file.string() +
              " -frames:v 1 -f rawvideo -pix_fmt rgba -");
    theirsSeek += seconds(Clock::now() - start);
  }
  const double n = double(std::size(times));
  std::printf("seek to picture: decode player %.1f ms, ffmpeg CLI %.1f ms, ratio %.2fx faster\n",
              1000 * oursSeek / n, 1000 * theirsSeek / n, theirsSeek / oursSeek);
  kvn::media::KVNDestroyAllDecodePlayers();
  server->stop();
  std::fflush(stdout);
  std::_Exit(0);
}
