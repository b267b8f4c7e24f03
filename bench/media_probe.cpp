// Probe and 30 s audio extraction, side by side in the same run with libav in
// this process doing the same work (the fair peers) and with the ffmpeg
// command-line tools on the same file:
//  - probe: probeVideoMetadata against avformat_open_input +
//    avformat_find_stream_info reading the same values, and against
//    `ffprobe -show_entries` of them;
//  - extraction: extractAudioNative of [10 s, 40 s) (PCM and Base64 included)
//    against libavformat + libavcodec + libswresample seeking half a second
//    before the range and decoding it to the same 16-bit PCM (no Base64), and
//    against `ffmpeg -ss 10 -t 30 -f s16le` written to a pipe;
//  - extraction of the same range from the same file held as a deflated entry of
//    a QARN container, read through the store's waiting range reads, against the
//    plain file: with the video's decoded chunks cached by an earlier run (warm)
//    and from a video prepared afresh for each run (cold: every chunk inflated).
// The CLI times include starting the process, which is what a page would pay
// if the host ran the tools instead; the in-process peers show what the work
// itself costs. The fixture (60 s, 640x360 H.264, 48 kHz stereo AAC) is made
// once under <build>/bench-data and reused.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/media_probe.h"
#include "media/probe_rows.h"
#include "qarn/qarn_store.h"
#include "qarn/zip_directory.h"
#include "base/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string gFile;
std::map<std::string, double> gMs;  // mean milliseconds per run

int runQuiet(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[65536];
  while (fread(buf, 1, sizeof buf, p) > 0) {
  }
  return pclose(p);
}

template <typename Fn>
void timed(benchmark::State& state, const char* key, Fn&& fn) {
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!fn()) state.SkipWithError("run failed");
    total += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  if (state.iterations() > 0) gMs[key] = total / double(state.iterations());
}

void BM_ProbeOurs(benchmark::State& state) {
  timed(state, "probe/kvn", [] { return kvn::media::probeVideoMetadata(nlohmann::json{{"filePath", gFile}}).ok; });
}
void BM_ProbeFfprobe(benchmark::State& state) {
  timed(state, "probe/ffprobe", [] {
    return runQuiet("ffprobe -v error -show_entries format=duration:stream=codec_type,width,height,avg_frame_rate "
                    "-of json '" + gFile + "'") == 0;
  });
}
// The in-process probe peer: the same values from libavformat opening the file itself.
bool libavProbe() {
  AVFormatContext* fc = nullptr;
  if (avformat_open_input(&fc, gFile.c_str(), nullptr, nullptr) < 0) return false;
  bool ok = avformat_find_stream_info(fc, nullptr) >= 0;
  double duration = fc->duration > 0 ? double(fc->duration) / AV_TIME_BASE : 0;
  int width = 0, height = 0;
  double fps = 0;
  bool audio = false;
  for (unsigned i = 0; ok && i < fc->nb_streams; i++) {
    const AVStream* st = fc->streams[i];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && width == 0) {
      width = st->codecpar->width;
      height = st->codecpar->height;
      fps = av_q2d(st->avg_frame_rate);
    }
    audio = audio || st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
  }
  avformat_close_input(&fc);
  benchmark::DoNotOptimize(duration + width + height + fps + audio);
  return ok && width > 0 && audio;
}

// The in-process extraction peer: [10 s, 40 s) of the audio track decoded and converted
// to 16-bit PCM at the track's rate and channel count, from half a second before.
bool libavExtract() {
  AVFormatContext* fc = nullptr;
  if (avformat_open_input(&fc, gFile.c_str(), nullptr, nullptr) < 0) return false;
  const AVCodec* codec = nullptr;
  AVCodecContext* cc = nullptr;
  SwrContext* swr = nullptr;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::string pcm;
  std::vector<uint8_t> out;
  bool ok = false;
  const int ai = avformat_find_stream_info(fc, nullptr) >= 0
                     ? av_find_best_stream(fc, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0)
                     : -1;
  if (ai >= 0 && (cc = avcodec_alloc_context3(codec)) &&
      avcodec_parameters_to_context(cc, fc->streams[ai]->codecpar) >= 0 && avcodec_open2(cc, codec, nullptr) >= 0) {
    const AVRational tb = fc->streams[ai]->time_base;
    const int rate = cc->sample_rate;
    const int channels = cc->ch_layout.nb_channels == 1 ? 1 : 2;
    AVChannelLayout outLayout;
    av_channel_layout_default(&outLayout, channels);
    if (swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_S16, rate, &cc->ch_layout, cc->sample_fmt, rate, 0,
                            nullptr) >= 0 &&
        swr_init(swr) >= 0) {
      const int64_t seekTs = av_rescale_q(9500, AVRational{1, 1000}, tb);
      avformat_seek_file(fc, ai, INT64_MIN, seekTs, seekTs, 0);
      const int64_t first = int64_t(10) * rate, last = int64_t(40) * rate;
      const size_t frameBytes = size_t(channels) * 2;
      bool done = false;
      while (!done && av_read_frame(fc, pkt) >= 0) {
        if (pkt->stream_index == ai && avcodec_send_packet(cc, pkt) >= 0) {
          while (!done && avcodec_receive_frame(cc, frame) >= 0) {
            const int64_t pos = av_rescale_q(frame->best_effort_timestamp, tb, AVRational{1, rate});
            const int capacity = swr_get_out_samples(swr, frame->nb_samples);
            out.resize(size_t(capacity) * frameBytes);
            uint8_t* dst[1] = {out.data()};
            const int n = swr_convert(swr, dst, capacity, const_cast<const uint8_t**>(frame->extended_data),
                                      frame->nb_samples);
            const int64_t from = std::max(pos, first), to = std::min<int64_t>(pos + n, last);
            if (from < to)
              pcm.append(reinterpret_cast<const char*>(out.data()) + size_t(from - pos) * frameBytes,
                         size_t(to - from) * frameBytes);
            done = pos + n >= last;
            av_frame_unref(frame);
          }
        }
        av_packet_unref(pkt);
      }
      ok = pcm.size() == size_t(last - first) * frameBytes;
    }
    av_channel_layout_uninit(&outLayout);
  }
  swr_free(&swr);
  avcodec_free_context(&cc);
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avformat_close_input(&fc);
  return ok;
}

void BM_ProbeLibav(benchmark::State& state) { timed(state, "probe/libav", libavProbe); }
void BM_ExtractLibav(benchmark::State& state) { timed(state, "extract/libav", libavExtract); }

void BM_ExtractOurs(benchmark::State& state) {
  timed(state, "extract/kvn", [] {
    return kvn::media::extractAudioNative(nlohmann::json{{"path", gFile}, {"startSec", 10}, {"endSec", 40}}).ok;
  });
}
void BM_ExtractFfmpeg(benchmark::State& state) {
  timed(state, "extract/ffmpeg", [] {
    return runQuiet("ffmpeg -v error -nostdin -ss 10 -i '" + gFile + "' -t 30 -map 0:a -f s16le -") == 0;
  });
}

// The container, its store and the payload of its video entry.
std::unique_ptr<KVNQarnVirtualMediaStore> gStore;
nlohmann::json gPayload;

// A freshly prepared video of the container (its index comes from the index cache
// after the first build); empty on failure.
std::string prepareVideo() {
  std::string error;
  KVNQarnVirtualVideoPtr v = gStore->prepareWithPayload(gPayload, error);
  if (!v || !v->waitReadable(v->videoSize, std::chrono::seconds(120), &error)) {
    std::fprintf(stderr, "prepare failed: %s\n", error.c_str());
    return {};
  }
  return v->token;
}

bool extractFromVideo(const std::string& token) {
  static const kvn::media::KVNMediaSourceOpener opener = kvn::media::KVNMediaStoreOpener(*gStore);
  const nlohmann::json request{{"url", gStore->videoURL(token)}, {"startSec", 10}, {"endSec", 40}};
  return !token.empty() && kvn::media::extractAudioNative(request, opener).ok;
}

void BM_ExtractQarnWarm(benchmark::State& state) {
  const std::string token = prepareVideo();
  extractFromVideo(token);  // fills the chunk cache
  timed(state, "qarn/warm", [&] { return extractFromVideo(token); });
  gStore->disposeToken(token);
}
void BM_ExtractQarnCold(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string token = prepareVideo();
    state.ResumeTiming();
    const auto t0 = Clock::now();
    if (!extractFromVideo(token)) state.SkipWithError("run failed");
    total += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    state.PauseTiming();
    gStore->disposeToken(token);
    state.ResumeTiming();
  }
  if (state.iterations() > 0) gMs["qarn/cold"] = total / double(state.iterations());
}

// Puts the fixture into a QARN container as a deflated entry and registers it.
bool makeContainer(const fs::path& dir) {
  const fs::path container = dir / "media-probe-60s.qarn";
  if (!fs::exists(container)) {
    const fs::path tmp = dir / "media-probe-60s.tmp.qarn";
    const std::string cmd = "/usr/bin/python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1], 'w', "
                            "zipfile.ZIP_DEFLATED); z.write(sys.argv[2], 'video.mp4'); z.close()\" '" +
                            tmp.string() + "' '" + gFile + "'";
    if (runQuiet(cmd) != 0) return false;
    fs::rename(tmp, container);
  }
  kvn::UniqueFd fd(::open(container.c_str(), O_RDONLY | O_CLOEXEC));
  KVNQarnZipEntry entry;
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !KVNQarnZipFindEntry(fd.get(), "video.mp4", &entry) ||
      entry.method != 8)
    return false;
  KVNQarnVirtualMediaStore::Options options;
  options.cacheFolder = dir / "qarn-index-cache";
  options.bridgePort = 1;
  gStore = std::make_unique<KVNQarnVirtualMediaStore>(options);
  gStore->registerSelectedURLs({container});
  gPayload = {{"sourceName", container.filename().string()},
              {"sourceSize", int64_t(st.st_size)},
              {"sourceModifiedMs", int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000},
              {"videoName", "video.mp4"},
              {"mime", "video/mp4"},
              {"videoSize", entry.uncompressedSize},
              {"compressedSize", entry.compressedSize},
              {"dataOffset", entry.dataOffset},
              {"compressionMethod", entry.method}};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_ERROR);
  benchmark::Initialize(&argc, argv);
  const fs::path dir = fs::path(KVN_BUILD_DIR) / "bench-data";
  fs::create_directories(dir);
  const fs::path file = dir / "media-probe-60s.mp4";
  if (!fs::exists(file)) {
    const fs::path tmp = dir / "media-probe-60s.tmp.mp4";
    const std::string cmd = "ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=s=640x360:r=30:d=60 -f lavfi -i "
                            "'aevalsrc=sin(440*2*PI*t)|sin(550*2*PI*t):s=48000:d=60' -c:v libx264 -preset veryfast "
                            "-pix_fmt yuv420p -c:a aac '" + tmp.string() + "'";
    if (runQuiet(cmd) != 0) {
      std::fprintf(stderr, "could not make the fixture (ffmpeg missing?)\n");
      return 1;
    }
    fs::rename(tmp, file);
  }
  gFile = file.string();
  if (!makeContainer(dir)) {
    std::fprintf(stderr, "could not make the QARN container\n");
    return 1;
  }
  benchmark::RegisterBenchmark("Probe/kvn", BM_ProbeOurs)->Iterations(20)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Probe/libav", BM_ProbeLibav)->Iterations(20)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Probe/ffprobe", BM_ProbeFfprobe)->Iterations(20)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Extract30s/kvn", BM_ExtractOurs)->Iterations(5)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Extract30s/libav", BM_ExtractLibav)->Iterations(5)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Extract30s/ffmpeg", BM_ExtractFfmpeg)->Iterations(5)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Extract30s/qarn-warm", BM_ExtractQarnWarm)->Iterations(5)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Extract30s/qarn-cold", BM_ExtractQarnCold)->Iterations(5)->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Ratios of speed (peer's time / ours): above 1 is faster than the peer. The libav
  // column is the fair one; the CLI's includes its process start.
  std::printf("\n                     kvn (ms) libav (ms) libav / kvn   CLI (ms)   CLI / kvn\n");
  for (const char* what : {"probe", "extract"}) {
    const std::string w = what;
    const double ours = gMs[w + "/kvn"], libav = gMs[w + "/libav"],
                 peer = gMs[w + (w == "probe" ? "/ffprobe" : "/ffmpeg")];
    std::printf("%-18s %10.2f %10.2f %10.2fx %10.2f %10.2fx\n", w == "probe" ? "probe" : "extract 30 s", ours, libav,
                ours > 0 ? libav / ours : 0, peer, ours > 0 ? peer / ours : 0);
  }
  std::printf("\n                     plain (ms) QARN (ms)  QARN / plain\n");
  for (const char* what : {"warm", "cold"}) {
    const double plain = gMs["extract/kvn"], qarn = gMs[std::string("qarn/") + what];
    std::printf("extract 30 s, %-4s %10.2f %10.2f %10.2fx\n", what, plain, qarn, plain > 0 ? qarn / plain : 0);
  }
  gStore.reset();
  return 0;
}
