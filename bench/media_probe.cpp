// Probe and 30 s audio extraction, side by side with the ffmpeg command-line
// tools on the same file in the same run:
//  - probe: probeVideoMetadata against `ffprobe -show_entries` of the same values;
//  - extraction: extractAudioNative of [10 s, 40 s) (PCM and Base64 included)
//    against `ffmpeg -ss 10 -t 30 -f s16le` written to a pipe.
// The CLI times include starting the process, which is what a page would pay
// if the host ran the tools instead. The fixture (60 s, 640x360 H.264, 48 kHz
// stereo AAC) is made once under <build>/bench-data and reused.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "media/media_probe.h"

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

}  // namespace

int main(int argc, char** argv) {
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
  benchmark::RegisterBenchmark("Probe/kvn", BM_ProbeOurs)->Iterations(20)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Probe/ffprobe", BM_ProbeFfprobe)->Iterations(20)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Extract30s/kvn", BM_ExtractOurs)->Iterations(5)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Extract30s/ffmpeg", BM_ExtractFfmpeg)->Iterations(5)->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n                     kvn (ms)   CLI (ms)   CLI / kvn\n");
  for (const char* what : {"probe", "extract"}) {
    const std::string w = what;
    const double ours = gMs[w + "/kvn"], peer = gMs[w + (w == "probe" ? "/ffprobe" : "/ffmpeg")];
    std::printf("%-18s %10.2f %10.2f %10.2fx\n", w == "probe" ? "probe" : "extract 30 s", ours, peer,
                ours > 0 ? peer / ours : 0);
  }
  return 0;
}
