// MP4 reader and decoder core against libavformat/libavcodec and the ffmpeg CLI,
// on files made here with the ffmpeg CLI (kept in <build>/bench-fixtures/mp4):
//   - open + index of a long file (300,000 samples) vs avformat_open_input;
//   - decode throughput, 1080p H.264 with B-frames, to BGRA pictures, vs
//     libavformat + libavcodec + libswscale doing the same work, and vs
//     `ffmpeg -i f -f null -` (decode only, no BGRA conversion);
//   - seek latency (picture shown at a time, as BGRA) vs av_seek_frame +
//     decode forward, and vs `ffmpeg -ss T -i f -frames:v 1 -f null -`
//     (which includes process start-up).
// Each row counts its minor page faults per iteration; the closing table prints
// the ratios against the in-process libav peers (the fair ones) and the CLI.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "media/mp4_decoder.h"
#include "media/mp4_reader.h"

namespace fs = std::filesystem;

namespace {

// Uses KVN_BUILD_DIR from the environment when it is set and non-empty, and otherwise the
// compile-time KVN_BUILD_DIR. The folder is created on every call, so the fixtures can be written
// into it at once.
fs::path fixtureDir() {
  const char* b = std::getenv("KVN_BUILD_DIR");
  fs::path d = fs::path(b && *b ? b : KVN_BUILD_DIR) / "bench-fixtures" / "mp4";
  fs::create_directories(d);
  return d;
}

// std::system returns 0 only when the shell ran and the command exited with status 0. Any other
// result, including a shell that could not start, counts as failure.
bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Wall and CPU (every thread of the process) milliseconds per iteration of each
// row, for the closing table. On a busy machine the wall times of a multi-threaded
// decoder follow the load; the CPU times show the work done.
std::map<std::string, double> gMs, gCpuMs;

// ru_minflt is a running total for the whole process, so only the difference between two readings
// means anything.
long minorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// User plus system time of every thread, from seconds and microseconds to milliseconds: 1 s of
// user time and 250,000 µs of system time give 1000 + 250 = 1250 ms.
double cpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (double(u.ru_utime.tv_sec) + double(u.ru_stime.tv_sec)) * 1e3 +
         (double(u.ru_utime.tv_usec) + double(u.ru_stime.tv_usec)) / 1e3;
}

// Times a row's iterations on the wall clock and counts the page faults they take.
class RowTimer {
 public:
  // Takes the baseline faults, CPU time and wall clock when it is built. Build it just before the
  // benchmark loop so that the set-up done earlier is left out.
  RowTimer(benchmark::State& state, std::string key)
      : state_(state),
        key_(std::move(key)),
        faults_(minorFaults()),
        cpu_(cpuMs()),
        start_(std::chrono::steady_clock::now()) {}
  // Records the figures even when the row returns early. After an explicit done() call, the done_
  // guard keeps the destructor from measuring the row's clean-up as well.
  ~RowTimer() { done(); }
  // Ends the timing (before the row's own clean-up).
  void done() {
    if (done_) return;
    done_ = true;
    // Wall time covers everything since the constructor ran, because PauseTiming has no effect on
    // it.
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    // Guards the divisions below. A row skipped before its first iteration records nothing.
    if (state_.iterations() > 0) {
      gMs[key_] = ms / double(state_.iterations());
      gCpuMs[key_] = (cpuMs() - cpu_) / double(state_.iterations());
      // The fault count is shown as a per-iteration counter in the library's own output and does
      // not appear in the closing table.
      state_.counters["faults"] = double(minorFaults() - faults_) / double(state_.iterations());
    }
  }

 private:
  benchmark::State& state_;
  std::string key_;
  long faults_;
  double cpu_;
  std::chrono::steady_clock::time_point start_;
  bool done_ = false;
};

// Built once per process by the static lambda. The file persists across runs, so ffmpeg runs only
// when long.mp4 is missing.
const fs::path& longFile() {
  static fs::path p = [] {
    fs::path d = fixtureDir(), small = d / "long-part.mp4", out = d / "long.mp4";
    if (!fs::exists(out)) {
      // 10 s at 100 fps gives 1,000 frames, with 2 B-frames and a keyframe every 50 frames.
      sh("ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=s=64x36:r=100:d=10 -c:v libx264 -preset ultrafast "
         "-bf 2 -g 50 " + small.string());
      // 300 copies of 1,000 samples, stream-copied: 300,000 samples.
      sh("ffmpeg -v error -nostdin -y -stream_loop 299 -i " + small.string() + " -c copy " + out.string() + ".tmp.mp4");
      // The output is written under a temporary name and renamed, so an interrupted run never
      // leaves a partial long.mp4 that the exists check would accept.
      fs::rename(out.string() + ".tmp.mp4", out);
    }
    return out;
  }();
  return p;
}

// 6 s at 30 fps gives 180 frames, with a keyframe every 60 frames. The decode CLI row relies on
// that count of 180.
const fs::path& hdFile() {
  static fs::path p = [] {
    fs::path out = fixtureDir() / "hd.mp4";
    if (!fs::exists(out)) {
      sh("ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=s=1920x1080:r=30:d=6 -c:v libx264 -preset veryfast "
         "-g 60 " + out.string() + ".tmp.mp4");
      fs::rename(out.string() + ".tmp.mp4", out);
    }
    return out;
  }();
  return p;
}

// Seek targets: spread over the 6 s file, not on group starts.
const std::vector<double> kSeekTimes = {0.5, 3.7, 1.3, 5.9, 2.2, 4.4, 0.9, 5.1, 2.8, 1.7};

// ---------------------------------------------------------------- open + index

void BM_OpenIndex_Kvn(benchmark::State& state) {
  // Each iteration opens and fully indexes the file. On failure msg holds the error text, which
  // becomes the skip message, and the loop stops.
  std::string path = longFile().string();
  int64_t samples = 0;
  RowTimer timer(state, "open/kvn");
  for (auto _ : state) {
    kvn_file f;
    kvn_track t;
    char msg[256] = {0};
    if (kvn_file_open(path.c_str(), &f, msg, sizeof msg) != 0 ||
        kvn_mp4_open(kvn_file_read, &f, f.size, &t, msg, sizeof msg) != 0) {
      state.SkipWithError(msg);
      break;
    }
    // Only the last iteration's count is reported. Every iteration indexes the same file, so the
    // count is the same each time.
    samples = t.sample_count;
    kvn_track_free(&t);
    kvn_file_close(&f);
  }
  timer.done();
  state.counters["samples"] = double(samples);
}

// Without avformat_find_stream_info, this measures only the container open and the sample-table
// parse that avformat_open_input does.
void BM_OpenIndex_LibAvformat(benchmark::State& state) {
  std::string path = longFile().string();
  int64_t samples = 0;
  RowTimer timer(state, "open/libav");
  for (auto _ : state) {
    AVFormatContext* fc = nullptr;
    if (avformat_open_input(&fc, path.c_str(), nullptr, nullptr) < 0) {
      state.SkipWithError("avformat_open_input failed");
      break;
    }
    // If there are several video streams, the last one's nb_frames wins. That value comes from the
    // container header and is not counted by decoding.
    for (unsigned i = 0; i < fc->nb_streams; i++)
      if (fc->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) samples = fc->streams[i]->nb_frames;
    avformat_close_input(&fc);
  }
  timer.done();
  state.counters["samples"] = double(samples);
}

// ---------------------------------------------------------------- decode

void BM_Decode1080p_Kvn(benchmark::State& state) {
  // The file is opened and indexed once, outside the loop, so the timed part is decoding alone.
  std::string path = hdFile().string();
  kvn_file f;
  kvn_track t;
  char msg[256] = {0};
  if (kvn_file_open(path.c_str(), &f, msg, sizeof msg) != 0 ||
      kvn_mp4_open(kvn_file_read, &f, f.size, &t, msg, sizeof msg) != 0) {
    state.SkipWithError(msg);
    return;
  }
  kvn_vt* vt = kvn_vt_create(&t, msg, sizeof msg);
  std::vector<uint8_t> bytes;
  std::vector<kvn_picture> pics;
  int64_t pictures = 0;
  RowTimer timer(state, "decode/kvn");
  for (auto _ : state) {
    // Resets the decoder state so that each pass starts again from sample 0.
    kvn_vt_reset(vt);
    for (int32_t i = 0; i < t.sample_count; i++) {
      // A sample that fails to read is skipped and not counted.
      if (kvn_read_sample(&t, i, kvn_file_read, &f, &bytes) != 0) continue;
      const kvn_sample& s = t.samples[size_t(i)];
      // Passes the sync flag, presentation time, duration and sample index with the bytes. Any
      // pictures that come out are appended to pics.
      kvn_vt_decode(vt, bytes.data(), uint32_t(bytes.size()), s.sync_kind != 0, s.pts, s.duration, i, nullptr, &pics);
      // pictures adds up over all iterations, so SetItemsProcessed reports the total across the
      // run and the library divides it by the time.
      pictures += int64_t(pics.size());
      pics.clear();
    }
    // The pictures held back at the end, one at a time, as the decode player takes them.
    while (kvn_vt_drain(vt, nullptr, &pics, 1) > 0) {
      pictures += int64_t(pics.size());
      pics.clear();
    }
  }
  timer.done();
  state.SetItemsProcessed(pictures);
  kvn_vt_free(vt);
  kvn_track_free(&t);
  kvn_file_close(&f);
}

// Holds the libav state for one open video stream. The packet and frame are allocated when the
// object is built, and the destructor frees everything, even after a partly failed open().
struct AvDecoder {
  AVFormatContext* fc = nullptr;
  AVCodecContext* cc = nullptr;
  SwsContext* sws = nullptr;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<uint8_t> bgra;
  int stream = -1;
  bool open(const std::string& path) {
    if (avformat_open_input(&fc, path.c_str(), nullptr, nullptr) < 0) return false;
    if (avformat_find_stream_info(fc, nullptr) < 0) return false;
    const AVCodec* codec = nullptr;
    stream = av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream < 0) return false;
    cc = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(cc, fc->streams[stream]->codecpar);
    // thread_count 0 lets libavcodec choose the number of threads. Frame and slice threading are
    // both allowed.
    cc->thread_count = 0;
    cc->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    return avcodec_open2(cc, codec, nullptr) == 0;
  }
  // sws_getCachedContext reuses the scaler while the size and format stay the same. The output is
  // one packed plane with a stride of width × 4: 1920×1080 needs 8,294,400 bytes.
  void convert() {
    sws = sws_getCachedContext(sws, frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
                               frame->height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    bgra.resize(size_t(frame->width) * frame->height * 4);
    uint8_t* dst[4] = {bgra.data(), nullptr, nullptr, nullptr};
    int stride[4] = {frame->width * 4, 0, 0, 0};
    sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
  }
  // Receives frames; converts those at or after `from` (in stream ticks).
  // Returns true when one at or after `stopAt` was converted.
  int64_t received = 0;
  // Frames whose timestamp is before `from` are still decoded, because later frames may depend on
  // them, but they are not converted or counted. This is the pre-roll after a backward seek.
  bool drainFrames(int64_t from, int64_t stopAt) {
    while (avcodec_receive_frame(cc, frame) == 0) {
      int64_t pts = frame->best_effort_timestamp;
      bool hit = false;
      if (pts >= from) {
        convert();
        received++;
        hit = pts >= stopAt;
      }
      av_frame_unref(frame);
      if (hit) return true;
    }
    return false;
  }
  ~AvDecoder() {
    sws_freeContext(sws);
    avcodec_free_context(&cc);
    avformat_close_input(&fc);
    av_packet_free(&pkt);
    av_frame_free(&frame);
  }
};

// received is never reset, so it grows over all iterations, just as the Kvn row's count does.
void BM_Decode1080p_LibAv(benchmark::State& state) {
  AvDecoder d;
  if (!d.open(hdFile().string())) {
    state.SkipWithError("open failed");
    return;
  }
  RowTimer timer(state, "decode/libav");
  for (auto _ : state) {
    // Seeks back to the start and flushes the decoder, so no frames from the previous pass leak
    // into this one.
    av_seek_frame(d.fc, d.stream, 0, AVSEEK_FLAG_BACKWARD);
    avcodec_flush_buffers(d.cc);
    while (av_read_frame(d.fc, d.pkt) >= 0) {
      if (d.pkt->stream_index == d.stream) {
        avcodec_send_packet(d.cc, d.pkt);
        // INT64_MIN and INT64_MAX mean every frame is converted and the loop never stops early.
        d.drainFrames(INT64_MIN, INT64_MAX);
      }
      av_packet_unref(d.pkt);
    }
    // A null packet puts the decoder into draining mode. The second drain then collects the frames
    // it held back for reordering.
    avcodec_send_packet(d.cc, nullptr);
    d.drainFrames(INT64_MIN, INT64_MAX);
  }
  timer.done();
  state.SetItemsProcessed(d.received);
}

void BM_Decode1080p_FfmpegCli(benchmark::State& state) {
  // `-f null -` decodes and throws the frames away, with no BGRA conversion.
  std::string cmd = "ffmpeg -v error -nostdin -i " + hdFile().string() + " -f null - 2>/dev/null";
  RowTimer timer(state, "decode/cli");
  for (auto _ : state) {
    if (!sh(cmd)) state.SkipWithError("ffmpeg failed");
  }
  timer.done();
  // 180 is the fixture's frame count (6 s × 30 fps), assumed per run and not measured.
  state.SetItemsProcessed(state.iterations() * 180);
}

// ---------------------------------------------------------------- seek

void BM_Seek1080p_Kvn(benchmark::State& state) {
  std::string path = hdFile().string();
  kvn_file f;
  kvn_track t;
  char msg[256] = {0};
  if (kvn_file_open(path.c_str(), &f, msg, sizeof msg) != 0 ||
      kvn_mp4_open(kvn_file_read, &f, f.size, &t, msg, sizeof msg) != 0) {
    state.SkipWithError(msg);
    return;
  }
  kvn_vt* vt = kvn_vt_create(&t, msg, sizeof msg);
  // k cycles through kSeekTimes, so the 20 iterations visit each of the 10 targets twice.
  size_t k = 0;
  RowTimer timer(state, "seek/kvn");
  for (auto _ : state) {
    kvn_picture pic;
    if (kvn_vt_picture_at(vt, &t, kvn_file_read, &f, kSeekTimes[k++ % kSeekTimes.size()], &pic, nullptr, nullptr, msg,
                          sizeof msg) != 0) {
      state.SkipWithError(msg);
      break;
    }
    // Touches the picture's pixel pointer so that the compiler cannot drop the work.
    benchmark::DoNotOptimize(pic.image->data);
  }
  timer.done();
  kvn_vt_free(vt);
  kvn_track_free(&t);
  kvn_file_close(&f);
}

void BM_Seek1080p_LibAv(benchmark::State& state) {
  AvDecoder d;
  if (!d.open(hdFile().string())) {
    state.SkipWithError("open failed");
    return;
  }
  AVRational tb = d.fc->streams[d.stream]->time_base;
  size_t k = 0;
  RowTimer timer(state, "seek/libav");
  for (auto _ : state) {
    // Converts seconds to microseconds and then to stream ticks. For example, 3.7 s is 3,700,000
    // µs, which in a time base of 1/1000 would be 3,700 ticks.
    int64_t target = av_rescale_q(int64_t(kSeekTimes[k++ % kSeekTimes.size()] * 1e6), AVRational{1, 1000000}, tb);
    // AVSEEK_FLAG_BACKWARD lands on the keyframe at or before the target. Frames from there up to
    // the target are decoded but skipped by drainFrames.
    av_seek_frame(d.fc, d.stream, target, AVSEEK_FLAG_BACKWARD);
    avcodec_flush_buffers(d.cc);
    bool got = false;
    while (!got && av_read_frame(d.fc, d.pkt) >= 0) {
      if (d.pkt->stream_index == d.stream) {
        avcodec_send_packet(d.cc, d.pkt);
        // from = stopAt = target: the first frame at or after the target is converted and ends the
        // iteration.
        got = d.drainFrames(target, target);
      }
      av_packet_unref(d.pkt);
    }
    // If the packets ran out before the target was reached, flushing releases the delayed frames.
    // The last of them may be the one wanted.
    if (!got) {
      avcodec_send_packet(d.cc, nullptr);
      d.drainFrames(target, target);
    }
  }
  timer.done();
}

void BM_Seek1080p_FfmpegCli(benchmark::State& state) {
  size_t k = 0;
  RowTimer timer(state, "seek/cli");
  for (auto _ : state) {
    char t[32];
    // Three decimals cover every entry of kSeekTimes exactly.
    std::snprintf(t, sizeof t, "%.3f", kSeekTimes[k++ % kSeekTimes.size()]);
    if (!sh(std::string("ffmpeg -v error -nostdin -ss ") + t + " -i " + hdFile().string() +
            " -frames:v 1 -f null - 2>/dev/null"))
      state.SkipWithError("ffmpeg failed");
  }
  timer.done();
}

}  // namespace

// Open rows let the library choose the iteration count. The decode and seek rows fix their counts
// and use wall time, because the decoders are multi-threaded.
BENCHMARK(BM_OpenIndex_Kvn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenIndex_LibAvformat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode1080p_Kvn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Decode1080p_LibAv)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Decode1080p_FfmpegCli)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Seek1080p_Kvn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_Seek1080p_LibAv)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_Seek1080p_FfmpegCli)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_ERROR);
  benchmark::Initialize(&argc, argv);
  // Any argument the benchmark library did not consume ends the run with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Ratios of speed (peer's time / ours): above 1 is faster than the peer.
  std::printf("\n                        kvn (ms)  libav (ms)  libav/kvn    CLI (ms)    CLI/kvn"
              "   kvn CPU  libav CPU  libav/kvn CPU\n");
  // A stage whose Kvn row did not run, for example because of a filter, gets no line.
  for (const char* what : {"open", "decode", "seek"}) {
    const std::string w = what;
    if (!gMs.count(w + "/kvn")) continue;
    // operator[] on a missing libav key inserts 0, which prints as a 0 ratio.
    const double ours = gMs[w + "/kvn"], libav = gMs[w + "/libav"];
    const char* label = w == "open" ? "open + index" : w == "decode" ? "decode 1080p to BGRA" : "seek 1080p to BGRA";
    std::printf("%-22s %9.2f %11.2f %9.2fx", label, ours, libav, ours > 0 && libav > 0 ? libav / ours : 0);
    // Only decode and seek have CLI rows. The open line prints dashes in those two columns.
    if (gMs.count(w + "/cli"))
      std::printf(" %11.2f %9.2fx", gMs[w + "/cli"], ours > 0 ? gMs[w + "/cli"] / ours : 0);
    else
      std::printf(" %11s %10s", "-", "-");
    const double oursCpu = gCpuMs[w + "/kvn"], libavCpu = gCpuMs[w + "/libav"];
    // The CPU ratio is computed like the wall ratio. It is steadier when the machine is busy.
    std::printf(" %9.2f %10.2f %13.2fx\n", oursCpu, libavCpu, oursCpu > 0 ? libavCpu / oursCpu : 0);
  }
  std::printf("(the decode CLI row decodes without converting to BGRA; the seek CLI row includes process start)\n");
  return 0;
}
