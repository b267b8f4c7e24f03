// Export throughput: 1080p RGBA pictures at 60 frames/s, side by side with the
// ffmpeg CLI encoding the same raw RGBA pictures from a pipe with the same
// encoder and preset, in the same run. Ours is measured twice:
//   session  the page's binary frames handed to the export session directly
//            (header checks, copy, ingress queue, resume per frame, swscale,
//            encoder, muxer);
//   bridge   a page client on a loopback WebSocket sending the frames to a real
//            bridge server, which routes them to the session and pauses its
//            reading while the ingress queue is full; timed from the first send
//            to the "finishNativeExport" reply.
//
//   bench_export_encode [preset] [pictures]     (defaults: veryfast, 240)
//
// Prints frames/s of each and the ratios (ours / CLI) for H.264 and ProRes.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "bridge/dispatcher.h"
#include "bridge/server.h"
#include "media/export_rows.h"
#include "media/export_session.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kvn::media::KVNExportLimits;
using kvn::media::KVNExportSession;

namespace {

constexpr int kW = 1920, kH = 1080, kFps = 60;

// A few distinct pictures (a gradient with a moving bar), reused in turn.
std::vector<std::vector<uint8_t>> makePictures(int count) {
  std::vector<std::vector<uint8_t>> out(size_t(count), std::vector<uint8_t>(size_t(kW) * kH * 4));
  for (int i = 0; i < count; i++) {
    uint8_t* p = out[size_t(i)].data();
    const int bar = (i * 97) % kW;
    for (int y = 0; y < kH; y++)
      for (int x = 0; x < kW; x++, p += 4) {
        const bool on = x >= bar && x < bar + 120;
        p[0] = on ? 250 : uint8_t(x * 255 / kW);
        p[1] = on ? 250 : uint8_t(y * 255 / kH);
        p[2] = uint8_t((x + y + i * 8) & 255);
        p[3] = 255;
      }
  }
  return out;
}

std::vector<uint8_t> videoMessage(const std::vector<uint8_t>& rgba, double micros) {
  std::vector<uint8_t> m(20 + rgba.size());
  const uint32_t head[3] = {0x4B564E46u, uint32_t(kW), uint32_t(kH)};
  std::memcpy(m.data(), head, 12);
  std::memcpy(m.data() + 12, &micros, 8);
  std::memcpy(m.data() + 20, rgba.data(), rgba.size());
  return m;
}

nlohmann::json exportOptions(const std::string& codec, const fs::path& out) {
  return {{"outputPath", out.string()}, {"width", kW}, {"height", kH}, {"bitrate", 8000000}, {"codec", codec}};
}

double ours(const std::string& codec, const std::string& preset, int pictures,
            const std::vector<std::vector<uint8_t>>& material, const fs::path& out) {
  KVNExportLimits limits;
  limits.preset = preset;
  auto session = KVNExportSession::create(limits);
  // Messages are made before the clock starts: the bridge hands them over ready-made.
  std::vector<std::vector<uint8_t>> messages;
  for (size_t i = 0; i < material.size(); i++) messages.push_back(videoMessage(material[i], 0));
  std::promise<bool> started;
  session->startNativeExport(
      exportOptions(codec, out), [&](const nlohmann::json&) { started.set_value(true); },
      [&](const std::string&, const std::string& m) {
        std::fprintf(stderr, "start failed: %s\n", m.c_str());
        started.set_value(false);
      });
  if (!started.get_future().get()) return 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < pictures; i++) {
    std::vector<uint8_t>& m = messages[size_t(i) % messages.size()];
    const double micros = double(i) * 1e6 / kFps;
    std::memcpy(m.data() + 12, &micros, 8);
    std::promise<void> resumed;
    session->enqueueExportMessage(m.data(), m.size(), nullptr, [&] { resumed.set_value(); });
    resumed.get_future().wait();
  }
  std::promise<bool> finished;
  session->finishNativeExport([&](const nlohmann::json&) { finished.set_value(true); },
                              [&](const std::string&, const std::string& m) {
                                std::fprintf(stderr, "finish failed: %s\n", m.c_str());
                                finished.set_value(false);
                              });
  const bool ok = finished.get_future().get();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return ok ? pictures / secs : 0;
}

// The page's side: a WebSocket client that says hello, starts the export, streams the
// pictures as fast as the bridge reads them and asks for the finish.
double overBridge(const std::string& codec, const std::string& preset, int pictures,
                  const std::vector<std::vector<uint8_t>>& material, const fs::path& out) {
  namespace websocket = boost::beast::websocket;
  const std::string token = "0123456789abcdef0123456789abcdef";
  KVNExportLimits limits;
  limits.preset = preset;
  auto session = KVNExportSession::create(limits);
  auto source = [session] { return session; };
  auto dispatcher = std::make_shared<BridgeDispatcher>(BridgeDispatcherPort{});
  kvn::media::registerExportRows(*dispatcher, source);
  kvn::bridge::BridgeServerPorts ports;
  ports.dispatch = [dispatcher](const nlohmann::json& m, const BridgeConnectionPtr& c) {
    if (m.value("type", "") == "hello") c->sendText("{}");
    else dispatcher->dispatch(m, c);
  };
  kvn::media::connectExportPorts(ports, source);
  auto server = std::make_shared<kvn::bridge::KVNBridgeServer>(token, "app", "site", std::move(ports));
  std::promise<uint16_t> ready;
  server->start([&](uint16_t p) { ready.set_value(p); });
  const uint16_t port = ready.get_future().get();

  std::vector<std::vector<uint8_t>> messages;
  for (const auto& m : material) messages.push_back(videoMessage(m, 0));
  boost::asio::io_context io;
  websocket::stream<boost::asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(boost::beast::http::field::origin, "null"); }));
  ws.handshake("127.0.0.1:" + std::to_string(port), "/");
  ws.read_message_max(1u << 20);
  boost::beast::flat_buffer buf;
  auto sendText = [&](const nlohmann::json& j) {
    ws.text(true);
    ws.write(boost::asio::buffer(j.dump()));
  };
  auto readText = [&] {
    buf.consume(buf.size());
    ws.read(buf);
    return nlohmann::json::parse(boost::beast::buffers_to_string(buf.data()), nullptr, false);
  };
  sendText({{"type", "hello"}, {"payload", {{"token", token}}}});
  readText();
  sendText({{"id", 1}, {"type", "startNativeExport"}, {"payload", exportOptions(codec, out)}});
  const bool started = readText().contains("data");
  double rate = 0;
  if (started) {
    const auto t0 = Clock::now();
    ws.binary(true);
    for (int i = 0; i < pictures; i++) {
      std::vector<uint8_t>& m = messages[size_t(i) % messages.size()];
      const double micros = double(i) * 1e6 / kFps;
      std::memcpy(m.data() + 12, &micros, 8);
      ws.write(boost::asio::buffer(m));
    }
    sendText({{"id", 2}, {"type", "finishNativeExport"}});
    const nlohmann::json done = readText();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (done.contains("data") && done["data"].value("frames", 0) == pictures) rate = pictures / secs;
    else std::fprintf(stderr, "bridge export failed: %s\n", done.dump().c_str());
  }
  boost::system::error_code ec;
  ws.next_layer().close(ec);
  server->stop();
  return rate;
}

double cli(const std::string& codec, const std::string& preset, int pictures,
           const std::vector<std::vector<uint8_t>>& material, const fs::path& out) {
  std::string enc = codec == "prores" ? "-c:v prores_ks -profile:v standard -pix_fmt yuv422p10le -f mov"
                                      : "-c:v libx264 -preset " + preset + " -b:v 8M -g 60 -pix_fmt yuv420p -f mp4";
  const std::string cmd = "ffmpeg -v error -nostdin -y -f rawvideo -pix_fmt rgba -s 1920x1080 -r 60 -i - " + enc +
                          " '" + out.string() + "'";
  const auto t0 = Clock::now();
  FILE* p = popen(cmd.c_str(), "w");
  if (!p) return 0;
  for (int i = 0; i < pictures; i++) {
    const auto& f = material[size_t(i) % material.size()];
    if (std::fwrite(f.data(), 1, f.size(), p) != f.size()) break;
  }
  const int rc = pclose(p);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return rc == 0 ? pictures / secs : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string preset = argc > 1 ? argv[1] : "veryfast";
  const int pictures = argc > 2 ? std::max(1, std::atoi(argv[2])) : 240;
  const auto material = makePictures(8);
  const fs::path dir = fs::temp_directory_path() / ("kvn-export-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::printf("%d pictures of %dx%d, preset %s\n", pictures, kW, kH, preset.c_str());
  for (const std::string codec : {"h264", "prores"}) {
    const double a = ours(codec, preset, pictures, material, dir / ("ours-" + codec + ".mp4"));
    const double w = overBridge(codec, preset, pictures, material, dir / ("bridge-" + codec + ".mp4"));
    const double b = cli(codec, preset, pictures, material, dir / ("cli-" + codec + ".mov"));
    std::printf("%-7s session %.1f frames/s (%.2fx)   bridge %.1f frames/s (%.2fx)   ffmpeg CLI %.1f frames/s\n",
                codec.c_str(), a, b > 0 ? a / b : 0.0, w, b > 0 ? w / b : 0.0, b);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
