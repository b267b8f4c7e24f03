// Deflate checkpoint index: build speed and random 64 KiB read latency on a
// compressible and a barely compressible 128 MiB entry, side by side with
//  - inflating from the start (plain zlib, no index), and
//  - zlib's zran method as shipped in Debian's python3-indexed-gzip (run through
//    /usr/bin/python3 on a gzip file that wraps the very same deflate stream).
// Both indexes use an 8 MiB span; reads start from the nearest checkpoint.
// Fixture files are made once under <build>/bench-data and reused.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qarn/zran.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The uncompressed size of each fixture entry, 128 MiB.
constexpr uint64_t kSize = 128ull << 20;
constexpr size_t kReadSize = 64 << 10;
// One random offset per indexed read. Every contender reads from this same list.
constexpr int kIndexedReads = 200;
// Reads that inflate from the start use only the first 12 offsets, since each one inflates
// everything up to its offset.
constexpr int kFromStartReads = 12;

struct Fixture {
  std::string kind;
  fs::path raw;  // raw deflate stream only
  fs::path gz;   // the same stream with a gzip header and trailer
  uint64_t compressedSize = 0;
  std::vector<uint64_t> offsets;  // random read offsets, the same for every contender
};

std::map<std::string, Fixture> gFixtures;
std::map<std::string, double> gResults;  // "<kind>/<metric>" -> value

// Fills out with exactly kSize bytes. A fixed seed for each kind makes the content the same on
// every run.
void generate(const std::string& kind, std::string& out) {
  out.resize(kSize);
  std::mt19937_64 rng(kind == "compressible" ? 1 : 2);
  if (kind == "compressible") {
    // Telemetry-like text: channel names and numbers.
    static const char* names[] = {"speed", "rpm", "throttle", "brake", "steer", "gear", "lat", "lon"};
    size_t pos = 0;
    char line[96];
    uint64_t t = 0;
    while (pos < kSize) {
      uint64_t r = rng();
      // Each record is a counter, a channel name picked by the low 3 bits, a number and a 12-bit
      // value.
      int n = std::snprintf(line, sizeof line, "%llu,%s,%.3f,%u\n", static_cast<unsigned long long>(t++),
                            names[r & 7], static_cast<double>((r >> 8) % 100000) / 7.0,
                            static_cast<unsigned>((r >> 40) & 0xFFF));
      // The last record is cut short so the buffer ends at exactly kSize.
      size_t take = std::min<size_t>(static_cast<size_t>(n), kSize - pos);
      std::copy(line, line + take, out.begin() + static_cast<std::ptrdiff_t>(pos));
      pos += take;
    }
  } else {
    // Barely compressible (like encoded video): high entropy, a little skew.
    for (uint64_t i = 0; i < kSize; i += 8) {
      uint64_t a = rng(), b = rng();
      // Each byte's high bit survives only when it is set in both a and b, so it is set one time
      // in four. The other bits stay uniform.
      uint64_t v = a & (b | 0x7F7F7F7F7F7F7F7Full);
      std::memcpy(&out[i], &v, 8);
    }
  }
}

// Writes the raw deflate stream and its gzip copy unless both files exist already. It then records
// the compressed size and draws the read offsets.
void makeFixture(const fs::path& dir, const std::string& kind) {
  Fixture f;
  f.kind = kind;
  f.raw = dir / (kind + ".deflate");
  f.gz = dir / (kind + ".gz");
  std::error_code ec;
  if (!fs::exists(f.raw, ec) || !fs::exists(f.gz, ec)) {
    std::string plain;
    generate(kind, plain);
    z_stream s{};
    // Window bits of -15 give raw deflate with no zlib wrapper, the form the index and
    // inflateFromStart read.
    deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string compressed;
    // deflateBound is the largest output possible for kSize, so one Z_FINISH call finishes the
    // stream.
    compressed.resize(deflateBound(&s, kSize));
    s.next_in = reinterpret_cast<Bytef*>(plain.data());
    s.avail_in = static_cast<uInt>(kSize);
    s.next_out = reinterpret_cast<Bytef*>(compressed.data());
    s.avail_out = static_cast<uInt>(compressed.size());
    deflate(&s, Z_FINISH);
    compressed.resize(s.total_out);
    deflateEnd(&s);
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(plain.data()), static_cast<uInt>(kSize)));
    {
      std::ofstream o(f.raw, std::ios::binary | std::ios::trunc);
      o.write(compressed.data(), static_cast<std::streamsize>(compressed.size()));
    }
    std::ofstream o(f.gz, std::ios::binary | std::ios::trunc);
    // A minimal gzip header with no name or timestamp.
    const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
    o.write(reinterpret_cast<const char*>(header), 10);
    o.write(compressed.data(), static_cast<std::streamsize>(compressed.size()));
    unsigned char trailer[8];
    for (int i = 0; i < 4; ++i) trailer[i] = static_cast<unsigned char>(crc >> (8 * i));
    // The trailer holds CRC-32, then the size modulo 2^32, both little-endian. 128 MiB fits, so
    // the size is exact.
    for (int i = 0; i < 4; ++i) trailer[4 + i] = static_cast<unsigned char>(kSize >> (8 * i));
    o.write(reinterpret_cast<const char*>(trailer), 8);
  }
  f.compressedSize = fs::file_size(f.raw);
  std::mt19937_64 rng(99);
  // The modulus keeps every read inside the entry: offset + 64 KiB ≤ kSize.
  for (int i = 0; i < kIndexedReads; ++i) f.offsets.push_back(rng() % (kSize - kReadSize));
  gFixtures[kind] = f;
}

// Nearest-rank percentile with rounding. For 200 values, p95 picks sorted index 189 (0.95 × 199 +
// 0.5 = 189.55) and p50 picks index 100. For 12 values, p95 picks index 10.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// An extract sink that drops the bytes. Returning 1 is what each read passes back to
// KVNQarnIndexExtract.
int discardSink(const uint8_t*, size_t, void*) { return 1; }

// Builds an index over the whole raw stream with the default span. Failure ends the process, since
// later benchmarks need the index.
KVNQarnIndex* buildIndex(int fd, const Fixture& f) {
  KVNQarnIndex* idx = nullptr;
  char err[256] = {0};
  if (KVNQarnIndexBuild(fd, 0, f.compressedSize, kSize, kKVNQarnDefaultSpan, nullptr, nullptr, nullptr, nullptr,
                        nullptr, &idx, err, sizeof err) != 0) {
    std::fprintf(stderr, "build failed: %s\n", err);
    std::exit(1);
  }
  return idx;
}

void BM_KvnIndexBuild(benchmark::State& state, std::string kind) {
  const Fixture& f = gFixtures[kind];
  int fd = ::open(f.raw.c_str(), O_RDONLY | O_CLOEXEC);
  uint64_t points = 0;
  auto began = Clock::now();
  for (auto _ : state) {
    KVNQarnIndex* idx = buildIndex(fd, f);
    points = idx->count;
    KVNQarnIndexFree(idx);
  }
  ::close(fd);
  // Output megabytes per wall-clock second across all iterations, read by the summary table.
  gResults[kind + "/kvn_build_mbps"] = static_cast<double>(kSize) / 1e6 * static_cast<double>(state.iterations()) /
                                       std::chrono::duration<double>(Clock::now() - began).count();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  state.counters["points"] = static_cast<double>(points);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(kSize) / 1e6 * static_cast<double>(state.iterations()),
                                              benchmark::Counter::kIsRate);
}

// Inflates [0, end) from the start of the stream and discards it.
void inflateFromStart(int fd, const Fixture& f, uint64_t end) {
  z_stream s{};
  inflateInit2(&s, -15);
  std::vector<uint8_t> in(4 << 20), out(1 << 20);
  uint64_t pos = 0, produced = 0;
  int ret = Z_OK;
  while (produced < end && ret != Z_STREAM_END) {
    if (s.avail_in == 0) {
      // Reads at most the compressed bytes left. A short or failed read ends the loop.
      ssize_t n = KVNQarnReadFull(fd, in.data(), std::min<uint64_t>(in.size(), f.compressedSize - pos), pos);
      if (n <= 0) break;
      pos += static_cast<uint64_t>(n);
      s.next_in = in.data();
      s.avail_in = static_cast<uInt>(n);
    }
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(std::min<uint64_t>(out.size(), end - produced));
    uInt before = s.avail_out;
    ret = inflate(&s, Z_NO_FLUSH);
    produced += before - s.avail_out;
    // Z_BUF_ERROR only means no progress this call, so the loop feeds more input. Any other error
    // stops it.
    if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) break;
  }
  inflateEnd(&s);
}

void BM_InflateFromStartWhole(benchmark::State& state, std::string kind) {
  const Fixture& f = gFixtures[kind];
  int fd = ::open(f.raw.c_str(), O_RDONLY | O_CLOEXEC);
  auto began = Clock::now();
  // Inflating the whole entry gives the baseline build rate for the "inflate only" column.
  for (auto _ : state) inflateFromStart(fd, f, kSize);
  gResults[kind + "/fromstart_build_mbps"] = static_cast<double>(kSize) / 1e6 *
                                             static_cast<double>(state.iterations()) /
                                             std::chrono::duration<double>(Clock::now() - began).count();
  ::close(fd);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(kSize) / 1e6 * static_cast<double>(state.iterations()),
                                              benchmark::Counter::kIsRate);
}

// Publishes p50 and p95 as counters and under key in gResults for the summary table.
void reportLatencies(benchmark::State& state, const std::string& key, const std::vector<double>& ms) {
  double p50 = percentile(ms, 0.50), p95 = percentile(ms, 0.95);
  state.counters["p50_ms"] = p50;
  state.counters["p95_ms"] = p95;
  state.counters["reads"] = static_cast<double>(ms.size());
  gResults[key + "/p50"] = p50;
  gResults[key + "/p95"] = p95;
}

void BM_KvnRandomRead64K(benchmark::State& state, std::string kind) {
  const Fixture& f = gFixtures[kind];
  int fd = ::open(f.raw.c_str(), O_RDONLY | O_CLOEXEC);
  KVNQarnIndex* idx = buildIndex(fd, f);
  std::vector<double> ms;
  for (auto _ : state) {
    auto began = Clock::now();
    ms.clear();
    // Times each of the 200 reads, starting from the nearest checkpoint. Error text is ignored.
    for (uint64_t off : f.offsets) {
      auto t0 = Clock::now();
      char err[256];
      (void)KVNQarnIndexExtract(fd, 0, f.compressedSize, idx, off, off + kReadSize, nullptr, discardSink, nullptr,
                                err, sizeof err);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
  }
  reportLatencies(state, kind + "/kvn", ms);
  KVNQarnIndexFree(idx);
  ::close(fd);
}

void BM_FromStartRandomRead64K(benchmark::State& state, std::string kind) {
  const Fixture& f = gFixtures[kind];
  int fd = ::open(f.raw.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<double> ms;
  for (auto _ : state) {
    auto began = Clock::now();
    ms.clear();
    for (int i = 0; i < kFromStartReads; ++i) {
      auto t0 = Clock::now();
      // Each read inflates from the stream's start up to offset + 64 KiB, so its cost grows with
      // the offset.
      inflateFromStart(fd, f, f.offsets[static_cast<size_t>(i)] + kReadSize);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
  }
  reportLatencies(state, kind + "/fromstart", ms);
  ::close(fd);
}

// Builds a full indexed_gzip index with an 8 MiB spacing over the gzip copy, times a 64 KiB pread
// at each offset, and prints the results as one JSON line.
const char* kPeerScript = R"PY(
import json, sys, time, indexed_gzip
path, offsets_path = sys.argv[1], sys.argv[2]
offsets = [int(x) for x in open(offsets_path).read().split()]
t0 = time.perf_counter()
f = indexed_gzip.IndexedGzipFile(path, spacing=8 << 20, readbuf_size=4 << 20, skip_crc_check=True,
                                 drop_handles=False, buffer_size=64 << 10)
f.build_full_index()
build_s = time.perf_counter() - t0
points = len(list(f.seek_points())) if hasattr(f, "seek_points") else -1
reads = []
for off in offsets:
    t = time.perf_counter()
    data = f.pread(65536, off)
    reads.append((time.perf_counter() - t) * 1000.0)
    assert len(data) == 65536
print(json.dumps({"build_s": build_s, "reads_ms": reads, "points": points}))
)PY";


// Writes the script and the offsets beside the fixtures, then runs the script. Returns null if the
// pipe fails or the script exits non-zero. Output that is not valid JSON parses to a discarded
// value rather than throwing.
nlohmann::json runPeer(const Fixture& f) {
  fs::path dir = f.raw.parent_path();
  fs::path script = dir / "indexed_gzip_peer.py";
  fs::path offs = dir / (f.kind + ".offsets");
  {
    std::ofstream o(script, std::ios::trunc);
    o << kPeerScript;
    std::ofstream p(offs, std::ios::trunc);
    for (uint64_t off : f.offsets) p << off << "\n";
  }
  std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + f.gz.string() + "' '" + offs.string() + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return nullptr;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  if (::pclose(pipe) != 0) return nullptr;
  return nlohmann::json::parse(out, nullptr, false);
}

void BM_IndexedGzipBuild(benchmark::State& state, std::string kind) {
  const Fixture& f = gFixtures[kind];
  nlohmann::json last;
  for (auto _ : state) {
    last = runPeer(f);
    // Both null and discarded values fail is_object, so any failure skips the benchmark.
    if (!last.is_object()) {
      state.SkipWithError("python3-indexed-gzip is not available");
      return;
    }
    // The iteration time is the peer's own build time, without python start-up.
    state.SetIterationTime(last["build_s"].get<double>());
  }
  state.counters["MB/s"] = static_cast<double>(kSize) / 1e6 / last["build_s"].get<double>();
  state.counters["points"] = last["points"].get<double>();
  gResults[kind + "/igzip_build_mbps"] = static_cast<double>(kSize) / 1e6 / last["build_s"].get<double>();
  // The read latencies come from the last run's JSON.
  std::vector<double> ms = last["reads_ms"].get<std::vector<double>>();
  gResults[kind + "/igzip/p50"] = percentile(ms, 0.5);
  gResults[kind + "/igzip/p95"] = percentile(ms, 0.95);
  state.counters["read_p50_ms"] = gResults[kind + "/igzip/p50"];
  state.counters["read_p95_ms"] = gResults[kind + "/igzip/p95"];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Fixtures live in the build tree and are reused across runs.
  fs::path dir = fs::path(KVN_BUILD_DIR) / "bench-data";
  fs::create_directories(dir);
  for (const char* kind : {"compressible", "noisy"}) {
    // Must finish before registration, since each benchmark looks up gFixtures by kind.
    makeFixture(dir, kind);
    std::string k = kind;
    benchmark::RegisterBenchmark(("KvnIndexBuild/" + k).c_str(), BM_KvnIndexBuild, k)
        ->Iterations(3)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("InflateFromStart/" + k).c_str(), BM_InflateFromStartWhole, k)
        ->Iterations(3)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("IndexedGzipBuildAndReads/" + k).c_str(), BM_IndexedGzipBuild, k)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("KvnRandomRead64K/" + k).c_str(), BM_KvnRandomRead64K, k)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("FromStartRandomRead64K/" + k).c_str(), BM_FromStartRandomRead64K, k)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\nindex build, MB/s of output    kvn   indexed_gzip  inflate only | kvn / indexed_gzip\n");
  for (const char* kind : {"compressible", "noisy"}) {
    std::string k = kind;
    // operator[] yields 0 for any metric that did not run. The ratio checks guard against dividing
    // by it.
    double kvn = gResults[k + "/kvn_build_mbps"], ig = gResults[k + "/igzip_build_mbps"];
    std::printf("%-13s               %8.1f %12.1f %12.1f   %.2fx\n", kind, kvn, ig,
                gResults[k + "/fromstart_build_mbps"], ig > 0 ? kvn / ig : 0);
  }
  std::printf("\nrandom 64 KiB reads (ms)        p50      p95   | ratio p50 vs kvn\n");
  for (const char* kind : {"compressible", "noisy"}) {
    std::string k = kind;
    double kp50 = gResults[k + "/kvn/p50"], kp95 = gResults[k + "/kvn/p95"];
    std::printf("%-13s kvn             %8.2f %8.2f\n", kind, kp50, kp95);
    for (const char* peer : {"igzip", "fromstart"}) {
      double p50 = gResults[k + "/" + peer + "/p50"], p95 = gResults[k + "/" + peer + "/p95"];
      std::printf("%-13s %-15s %8.2f %8.2f   %.2fx\n", kind,
                  std::string(peer) == "igzip" ? "indexed_gzip" : "from start", p50, p95, kp50 > 0 ? p50 / kp50 : 0);
    }
  }
  return 0;
}
