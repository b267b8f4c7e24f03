// Decode player against the ffmpeg CLI and libav in this process, on a 1080p H.264
// file made here with the ffmpeg CLI (kept in <build>/bench-fixtures/decode_player),
// over a real bridge connection to a page client in this process:
//   - export-mode throughput: RGBA frames at full size, as fast as credits allow
//     (8 in flight), vs `ffmpeg -i f -f rawvideo -pix_fmt rgba -` read from a pipe
//     (enlarged to 1 MiB, drained with large read calls, so the reader never holds
//     ffmpeg back);
//   - seek-to-picture latency in pixel mode (request to the picture's frame at the
//     page) vs libavformat + libavcodec + libswscale in this process seeking to the
//     nearest earlier keyframe and decoding to the same picture, converted to RGBA
//     (the fair peer), and vs `ffmpeg -ss T -i f -frames:v 1 -f rawvideo -pix_fmt
//     rgba -` (process start included, as a page would pay it).
// Prints frames/s, milliseconds per seek and the ratios.

#include <fcntl.h>
#include <glib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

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

extern "C" char** environ;

// Bytes a command (argv[0] looked up on PATH, no shell) writes to its standard output,
// read as fast as they come: the pipe is enlarged to 1 MiB and drained with read calls
// of up to 4 MiB, so each wake-up of this reader takes what ffmpeg has written.
size_t pipeBytes(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 0;
  fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  size_t total = 0;
  if (rc == 0) {
    static std::vector<char> buf(4u << 20);
    ssize_t n;
    while ((n = read(fds[0], buf.data(), buf.size())) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) total += size_t(n);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  close(fds[0]);
  return total;
}

// The fair seek peer: libav in this process, opened once, seeking to the keyframe at or
// before the time and decoding forward to the picture shown at the time (the first whose
// presentation time is at or after it), converted to RGBA.
class LibavSeeker {
 public:
  explicit LibavSeeker(const std::string& path) {
    if (avformat_open_input(&fc_, path.c_str(), nullptr, nullptr) < 0 || avformat_find_stream_info(fc_, nullptr) < 0)
      return;
    const AVCodec* codec = nullptr;
    stream_ = av_find_best_stream(fc_, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream_ < 0) return;
    cc_ = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(cc_, fc_->streams[stream_]->codecpar);
    cc_->thread_count = 0;
    cc_->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    ok_ = avcodec_open2(cc_, codec, nullptr) == 0;
  }
  ~LibavSeeker() {
    sws_freeContext(sws_);
    avcodec_free_context(&cc_);
    avformat_close_input(&fc_);
    av_packet_free(&pkt_);
    av_frame_free(&frame_);
  }
  bool ok() const { return ok_; }
  // The presentation time of the picture made, in seconds; negative when none came.
  double seek(double time) {
    const AVStream* st = fc_->streams[stream_];
    const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    // Half a tick below the time, as the player finds the picture of a time.
    const int64_t target = start + av_rescale_q(int64_t(time * 1e6), AVRational{1, 1000000}, st->time_base) - 1;
    if (av_seek_frame(fc_, stream_, target, AVSEEK_FLAG_BACKWARD) < 0) return -1;
    avcodec_flush_buffers(cc_);
    bool eof = false;
    while (true) {
      const int r = avcodec_receive_frame(cc_, frame_);
      if (r == 0) {
        const int64_t pts = frame_->best_effort_timestamp;
        if (pts != AV_NOPTS_VALUE && pts >= target) {
          convert();
          av_frame_unref(frame_);
          return double(pts - start) * av_q2d(st->time_base);
        }
        av_frame_unref(frame_);
        continue;
      }
      if (r != AVERROR(EAGAIN) || eof) return -1;
      if (av_read_frame(fc_, pkt_) < 0) {
        eof = true;
        avcodec_send_packet(cc_, nullptr);
        continue;
      }
      if (pkt_->stream_index == stream_) avcodec_send_packet(cc_, pkt_);
      av_packet_unref(pkt_);
    }
  }

 private:
  void convert() {
    sws_ = sws_getCachedContext(sws_, frame_->width, frame_->height, AVPixelFormat(frame_->format), frame_->width,
                                frame_->height, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    rgba_.resize(size_t(frame_->width) * size_t(frame_->height) * 4);
    uint8_t* dst[4] = {rgba_.data(), nullptr, nullptr, nullptr};
    int stride[4] = {frame_->width * 4, 0, 0, 0};
    sws_scale(sws_, frame_->data, frame_->linesize, 0, frame_->height, dst, stride);
  }

  AVFormatContext* fc_ = nullptr;
  AVCodecContext* cc_ = nullptr;
  SwsContext* sws_ = nullptr;
  AVPacket* pkt_ = av_packet_alloc();
  AVFrame* frame_ = av_frame_alloc();
  std::vector<uint8_t> rgba_;
  int stream_ = -1;
  bool ok_ = false;
};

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
  av_log_set_level(AV_LOG_ERROR);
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
  const size_t bytes =
      pipeBytes({"ffmpeg", "-v", "error", "-nostdin", "-i", file.string(), "-f", "rawvideo", "-pix_fmt", "rgba", "-"});
  const double theirs = double(bytes / kFrameBytes) / seconds(Clock::now() - start);
  std::printf("export 1080p RGBA: decode player %.1f frames/s (%d frames), ffmpeg CLI %.1f frames/s (%zu frames), "
              "ratio %.2fx\n",
              ours, frames, theirs, bytes / kFrameBytes, ours / theirs);

  // Seek-to-picture latency.
  page.send("createNativePlayer", {{"playerID", 2}, {"path", file.string()}, {"display", "pixels"}});
  page.reply();
  const double times[] = {0.5, 4.3, 1.9, 5.6, 2.7, 3.1, 0.1, 5.0};
  LibavSeeker libav(file.string());
  if (!libav.ok()) {
    std::fprintf(stderr, "libav could not open %s\n", file.string().c_str());
    return 1;
  }
  constexpr int kRounds = 3;
  double oursSeek = 0, libavSeek = 0, cliSeek = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (double t : times) {
      start = Clock::now();
      page.send("playerSeek", {{"playerID", 2}, {"timeSec", t}});
      bool frame = false;
      while (!frame) page.next(&frame);
      oursSeek += seconds(Clock::now() - start);
      page.reply();
      start = Clock::now();
      if (libav.seek(t) < 0) std::fprintf(stderr, "libav found no picture at %.3f s\n", t);
      libavSeek += seconds(Clock::now() - start);
      if (round > 0) continue;  // the CLI's process start dominates: one round is enough
      start = Clock::now();
      pipeBytes({"ffmpeg", "-v", "error", "-nostdin", "-ss", std::to_string(t), "-i", file.string(), "-frames:v",
                 "1", "-f", "rawvideo", "-pix_fmt", "rgba", "-"});
      cliSeek += seconds(Clock::now() - start);
    }
  }
  const double n = double(std::size(times));
  oursSeek /= n * kRounds;
  libavSeek /= n * kRounds;
  cliSeek /= n;
  std::printf("seek to picture: decode player %.1f ms, libav in-process %.1f ms, ratio %.2fx of libav's time "
              "(fair; target at most 1.2x); ffmpeg CLI %.1f ms, ratio %.2fx faster\n",
              1000 * oursSeek, 1000 * libavSeek, oursSeek / libavSeek, 1000 * cliSeek, cliSeek / oursSeek);
  kvn::media::KVNDestroyAllDecodePlayers();
  server->stop();
  std::fflush(stdout);
  std::_Exit(0);
}
