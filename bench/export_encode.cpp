// Export throughput: 1080p RGBA pictures at 60 frames/s, side by side with the
// ffmpeg CLI encoding the same raw RGBA pictures from a pipe with the same
// encoder and preset, in the same run. Ours is measured three times:
//   session      the page's binary frames handed to the export session directly
//                (header checks, copy, ingress queue, resume per frame, swscale,
//                encoder, muxer);
//   bridge       a page client on a loopback WebSocket sending the frames to a real
//                bridge server, which routes them to the session and pauses its
//                reading while the ingress queue is full; timed from the first send
//                to the "finishNativeExport" reply. The client writes each frame the
//                way WebKit's WebSocket does (libsoup's connection builds the whole
//                masked frame and writes what remains of it each time the socket is
//                writable: large non-blocking writes);
//   bridge/4k    the same with a client that writes every frame in 4 KiB pieces.
// The bridge rows also print what the bridge queue's thread did per picture: page
// faults and CPU time (from /proc), so a change to the receive path shows there.
//
//   bench_export_encode [preset] [pictures] [--bridge-only]   (defaults: veryfast, 240)
//
// Prints frames/s of each and the ratios (ours / CLI) for H.264 and ProRes;
// --bridge-only runs only the bridge rows (for profiling the bridge thread).

#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <sstream>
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

// What one thread of this process has done so far: minor page faults and CPU seconds.
struct ThreadUse {
  long faults = 0;
  double cpu = 0;
};
ThreadUse threadUse(const std::string& name) {
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(t.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream stat(t.path() / "stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(rest), {}};
    if (f.size() < 13) return {};
    const double tick = double(::sysconf(_SC_CLK_TCK));
    return {std::stol(f[7]), (std::stod(f[11]) + std::stod(f[12])) / tick};  // minflt, utime + stime
  }
  return {};
}

struct BridgeRun {
  double rate = 0;           // pictures per second
  double faultsPerPicture = 0;
  double cpuMsPerPicture = 0;  // the bridge queue's thread
};

// A client frame (masked, as every client frame is) holding `payload`, with the mask
// applied; the mask key is fixed so the timestamp can be rewritten in place.
constexpr uint8_t kMask[4] = {0x37, 0xfa, 0x21, 0x3d};
std::vector<uint8_t> maskedBinaryFrame(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f;
  f.push_back(0x82);
  f.push_back(0x80 | 127);
  for (int shift = 56; shift >= 0; shift -= 8) f.push_back(uint8_t((uint64_t(payload.size()) >> shift) & 0xff));
  f.insert(f.end(), kMask, kMask + 4);
  const size_t at = f.size();
  f.resize(at + payload.size());
  for (size_t i = 0; i < payload.size(); i++) f[at + i] = payload[i] ^ kMask[i & 3];
  return f;
}
constexpr size_t kFrameHeader = 14;
void setMaskedTimestamp(std::vector<uint8_t>& frame, double micros) {
  uint8_t raw[8];
  std::memcpy(raw, &micros, 8);
  for (size_t i = 0; i < 8; i++) frame[kFrameHeader + 12 + i] = raw[i] ^ kMask[(12 + i) & 3];
}

// Writes all of `frame` on a non-blocking socket: `piece` bytes per write, or (0) what
// remains each time the socket is writable, as libsoup's WebSocket connection does.
bool writeFrame(int fd, const std::vector<uint8_t>& frame, size_t piece) {
  size_t sent = 0;
  while (sent < frame.size()) {
    const size_t want = piece ? std::min(piece, frame.size() - sent) : frame.size() - sent;
    const ssize_t n = ::send(fd, frame.data() + sent, want, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// The page's side: a WebSocket client that says hello, starts the export, streams the
// pictures as fast as the bridge reads them and asks for the finish.
BridgeRun overBridge(const std::string& codec, const std::string& preset, int pictures,
                     const std::vector<std::vector<uint8_t>>& material, const fs::path& out, size_t piece,
                     bool ingestOnly = false) {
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
  // Ingest only: every export frame is let go at once, so what is measured is the bridge
  // receiving pictures, not the encoder.
  std::atomic<int> ingested{0};
  if (ingestOnly) {
    ports.exportFrame = [&ingested](auto&& message, const BridgeConnectionPtr&, std::function<void()> resume) {
      (void)message;
      ingested++;
      resume();
    };
  }
  auto server = std::make_shared<kvn::bridge::KVNBridgeServer>(token, "app", "site", std::move(ports));
  std::promise<uint16_t> ready;
  server->start([&](uint16_t p) { ready.set_value(p); });
  const uint16_t port = ready.get_future().get();

  // Frames are made (and masked) before the clock starts: the page hands over ready-made
  // pictures, and masking is the browser's work, not the host's.
  std::vector<std::vector<uint8_t>> frames;
  for (const auto& m : material) frames.push_back(maskedBinaryFrame(videoMessage(m, 0)));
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
  BridgeRun run;
  if (started) {
    const int fd = ws.next_layer().native_handle();
    const ThreadUse before = threadUse("com.kvn.ws");
    const auto t0 = Clock::now();
    bool ok = true;
    for (int i = 0; i < pictures && ok; i++) {
      std::vector<uint8_t>& f = frames[size_t(i) % frames.size()];
      setMaskedTimestamp(f, double(i) * 1e6 / kFps);
      ok = writeFrame(fd, f, piece);
    }
    double secs = 0;
    ThreadUse after;
    if (ingestOnly) {  // a reply after the last picture: every picture has been read by then
      sendText({{"id", 3}, {"type", "ping"}});
      (void)readText();
      secs = std::chrono::duration<double>(Clock::now() - t0).count();
      after = threadUse("com.kvn.ws");
    }
    sendText({{"id", 2}, {"type", "finishNativeExport"}});
    const nlohmann::json done = ingestOnly ? nlohmann::json() : readText();
    if (!ingestOnly) {
      secs = std::chrono::duration<double>(Clock::now() - t0).count();
      after = threadUse("com.kvn.ws");
    }
    if (ok && (ingestOnly ? ingested.load() == pictures
                          : done.contains("data") && done["data"].value("frames", 0) == pictures)) {
      run.rate = pictures / secs;
      run.faultsPerPicture = double(after.faults - before.faults) / pictures;
      run.cpuMsPerPicture = (after.cpu - before.cpu) * 1000.0 / pictures;
    } else {
      std::fprintf(stderr, "bridge export failed: %s\n", done.dump().c_str());
    }
  }
  boost::system::error_code ec;
  ws.next_layer().close(ec);
  server->stop();
  return run;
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
  std::vector<std::string> args;
  bool bridgeOnly = false;
  for (int i = 1; i < argc; i++) {
    if (std::string(argv[i]) == "--bridge-only") bridgeOnly = true;
    else args.push_back(argv[i]);
  }
  const std::string preset = args.size() > 0 ? args[0] : "veryfast";
  const int pictures = args.size() > 1 ? std::max(1, std::atoi(args[1].c_str())) : 240;
  const auto material = makePictures(8);
  const fs::path dir = fs::temp_directory_path() / ("kvn-export-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::printf("%d pictures of %dx%d, preset %s\n", pictures, kW, kH, preset.c_str());
  for (const std::string codec : {"h264", "prores"}) {
    const double a = bridgeOnly ? 0 : ours(codec, preset, pictures, material, dir / ("ours-" + codec + ".mp4"));
    const BridgeRun w = overBridge(codec, preset, pictures, material, dir / ("bridge-" + codec + ".mp4"), 0);
    const BridgeRun w4 = overBridge(codec, preset, pictures, material, dir / ("bridge4k-" + codec + ".mp4"), 4096);
    const double b = bridgeOnly ? 0 : cli(codec, preset, pictures, material, dir / ("cli-" + codec + ".mov"));
    auto ratio = [b](double x) { return b > 0 ? x / b : 0.0; };
    std::printf("%-7s session %.1f frames/s (%.2fx)   bridge %.1f frames/s (%.2fx)   bridge/4k %.1f frames/s (%.2fx)   "
                "ffmpeg CLI %.1f frames/s\n",
                codec.c_str(), a, ratio(a), w.rate, ratio(w.rate), w4.rate, ratio(w4.rate), b);
    std::printf("%-7s bridge thread per picture: %.0f page faults, %.2f ms CPU (large writes); "
                "%.0f page faults, %.2f ms CPU (4 KiB writes)\n",
                codec.c_str(), w.faultsPerPicture, w.cpuMsPerPicture, w4.faultsPerPicture, w4.cpuMsPerPicture);
  }
  // The bridge alone: pictures received and let go at once, no encoder behind them.
  for (size_t piece : {size_t(0), size_t(4096)}) {
    const BridgeRun r = overBridge("h264", preset, pictures, material, dir / "ingest.mp4", piece, true);
    std::printf("ingest  bridge receiving only (%s): %.1f pictures/s, %.0f page faults and %.2f ms CPU per picture\n",
                piece ? "4 KiB writes" : "large writes", r.rate, r.faultsPerPicture, r.cpuMsPerPicture);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
