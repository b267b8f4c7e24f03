// Assets served through the "kvn" scheme handler against pread of the same
// files. The handler answers from the pack's mapping (version 1) or decoded
// payload (version 2) without copying; "+copy" rows also copy the body once,
// as a consumer reading the answer's stream does, which is the fair peer of
// pread into a buffer.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/paths.h"
#include "webui/asset_store.h"
#include "webui/pack_builder.h"
#include "webui/scheme_handler.h"

namespace fs = std::filesystem;

namespace {

struct Fixture {
  fs::path dir;
  KVNWebAssetStore v1, v2;
  size_t sizes[2] = {2048, 4 << 20};
  const char* names[2] = {"small.js", "large.bin"};
  int fds[2] = {-1, -1};

  Fixture() {
    char tmpl[] = "/tmp/kvn-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::vector<KVNPackBuildEntry> entries;
    for (int i = 0; i < 2; ++i) {
      std::string data(sizes[i], '\0');
      for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>((k * 2654435761u) >> 13);
      kvn::writeFileAtomic(dir / names[i], data);
      entries.push_back({names[i], "", data});
      fds[i] = ::open((dir / names[i]).c_str(), O_RDONLY | O_CLOEXEC);
    }
    kvn::writeFileAtomic(dir / "v1.pack", *KVNBuildWebPack(entries, 1));
    kvn::writeFileAtomic(dir / "v2.pack", *KVNBuildWebPack(entries, 2));
    v1.loadPackAtPath((dir / "v1.pack").string());
    v2.loadPackAtPath((dir / "v2.pack").string());
  }
  ~Fixture() {
    for (int fd : fds) ::close(fd);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// range(0): 0 small, 1 large; range(1): pack version; range(2): copy the body.
void BM_SchemeServe(benchmark::State& state) {
  Fixture& f = fixture();
  const int which = static_cast<int>(state.range(0));
  const KVNWebAssetStore& store = state.range(1) == 1 ? f.v1 : f.v2;
  const bool copy = state.range(2) != 0;
  const KVNSchemeRequest req{std::string("kvn://app.korvane.local/") + f.names[which], "GET", {}};
  std::vector<char> sink(f.sizes[which]);
  for (auto _ : state) {
    KVNSchemeAnswer a = KVNWebSchemeHandler::shared().answer(req, &store);
    if (a.status != 200 || a.body.size != f.sizes[which]) state.SkipWithError("bad answer");
    if (copy) std::memcpy(sink.data(), a.body.data, a.body.size);
    benchmark::DoNotOptimize(a.body.data);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.sizes[which]));
}

void BM_Pread(benchmark::State& state) {
  Fixture& f = fixture();
  const int which = static_cast<int>(state.range(0));
  std::vector<char> buf(f.sizes[which]);
  for (auto _ : state) {
    size_t got = 0;
    while (got < buf.size()) {
      ssize_t n = ::pread(f.fds[which], buf.data() + got, buf.size() - got, static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got != buf.size()) state.SkipWithError("short read");
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.sizes[which]));
}

}  // namespace

BENCHMARK(BM_SchemeServe)
    ->ArgNames({"large", "pack", "copy"})
    ->ArgsProduct({{0, 1}, {1, 2}, {0, 1}});
BENCHMARK(BM_Pread)->ArgNames({"large"})->Arg(0)->Arg(1);

BENCHMARK_MAIN();
