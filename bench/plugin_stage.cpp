// Package staging figures beside a named peer in the same run:
//   stage    plugins::stagePackage of a signed package (request JSON text, base64 archive,
//            manifest check, listing, extraction, hashing, store files) into a fresh version,
//            against the archive decoded by `base64 -d`, unpacked by `unzip` and hashed by
//            `sha256sum` (archive plus every unpacked file);
//   verify   plugins::verifyInstalledFiles of the stored version (read, hash, list, walk and
//            hash the files), against `sha256sum` of the archive and the unpacked files.
// Needs node (test signer), unzip and sha256sum.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/settings.h"
#include "plugins/package_store.h"

using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A per-run temporary folder. main points HOME at it.
fs::path gHome;
// Mean seconds per iteration, keyed as "kind/size in KiB".
std::map<std::string, double> gFigures;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Collects only the command's standard output. The exit status is discarded, so callers treat an
// empty output as failure.
std::string run(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The manifest goes through a file in gHome to the node signer's standard input. Whatever the
// signer prints is returned as the signed manifest text.
std::string signManifest(const json& m) {
  const fs::path in = gHome / "signer-input.json";
  std::ofstream(in) << m.dump();
  return run("node '" + std::string(KVN_SOURCE_DIR) + "/tools/test-signer/manifest.js' sign < '" + in.string() + "'");
}

std::string keyHex(const std::string& name) {
  return json::parse(slurp(fs::path(KVN_SOURCE_DIR) / "tests/keys/test-keys.json"))[name]["publicKeyHex"];
}

// A table-driven CRC-32 of the kind zip stores. The table is built once, on first call.
uint32_t crc32(const std::string& data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // `0u - (c & 1u)` is all ones when the low bit is set and zero otherwise, so the polynomial
      // is XORed in only on odd values, without a branch.
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return ~c;
}
// Little-endian, as zip requires: 0x1234 is written as the bytes 0x34 then 0x12.
void put16(std::string& s, uint16_t v) { s.append({char(v & 0xff), char(v >> 8)}); }
void put32(std::string& s, uint32_t v) {
  put16(s, uint16_t(v & 0xffff));
  put16(s, uint16_t(v >> 16));
}
// A zip with stored entries.
std::string storedZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  // `out` gathers each local header followed by its data. `central` gathers the matching directory
  // records, which are appended after all the data.
  std::string out, central;
  for (const auto& [name, data] : entries) {
    // Entries are stored uncompressed, so the compressed size equals the uncompressed size.
    // Offsets and sizes are 32-bit, so the archive must stay under 4 GiB.
    const uint32_t offset = uint32_t(out.size()), crc = crc32(data), size = uint32_t(data.size());
    put32(out, 0x04034b50);
    // Version 20, then zero flags, method 0 (stored), and zero time and date.
    put16(out, 20); put16(out, 0); put16(out, 0); put16(out, 0); put16(out, 0);
    put32(out, crc); put32(out, size); put32(out, size);
    put16(out, uint16_t(name.size())); put16(out, 0);
    out += name + data;
    put32(central, 0x02014b50);
    put16(central, 20); put16(central, 20); put16(central, 0); put16(central, 0); put16(central, 0); put16(central, 0);
    put32(central, crc); put32(central, size); put32(central, size);
    put16(central, uint16_t(name.size())); put16(central, 0); put16(central, 0); put16(central, 0); put16(central, 0);
    // The external attributes are zero, followed by the offset of this entry's local header, which
    // was taken before the header was written.
    put32(central, 0); put32(central, offset);
    central += name;
  }
  const uint32_t cdOffset = uint32_t(out.size());
  out += central;
  put32(out, 0x06054b50);
  // Disk numbers are zero, and the entry count is written twice as 16-bit values, which limits the
  // archive to 65,535 entries.
  put16(out, 0); put16(out, 0); put16(out, uint16_t(entries.size())); put16(out, uint16_t(entries.size()));
  // The central directory's size and its start offset, which is where the data ended, then a
  // zero-length comment.
  put32(out, uint32_t(central.size())); put32(out, cdOffset); put16(out, 0);
  return out;
}

struct Package {
  std::string id, version, sha, archive, request;
};

// Four small files plus `filler` incompressible bytes split over 16 files.
Package makePackage(size_t filler, const std::string& version) {
  const std::string id = "com.bench.stage";
  json m = {{"id", id}, {"name", "Bench Plugin"}, {"version", version}, {"minAppVersion", "1.0"},
            {"runtime", "native"}, {"entry", "main.py"}, {"sandbox", "process"}, {"extensions", json::array()},
            {"capabilities", json::array({"realtime"})}, {"platforms", json::array({"linux"})}};
  std::vector<std::pair<std::string, std::string>> entries = {
      {"plugin.json", m.dump()}, {"main.py", "print('hello')\n"}, {"lib/util.py", "X = 1\n"}};
  // Each of the 16 parts gets filler / 16 random bytes: 64 KiB gives 4,096 bytes per part. A
  // remainder would be dropped, which none of the sizes used produce.
  for (int i = 0; i < 16; ++i) {
    std::string bytes(filler / 16, '\0');
    kvn::randomBytes(bytes.data(), bytes.size());
    entries.emplace_back("data/part" + std::to_string(i) + ".bin", std::move(bytes));
  }
  // The archive's hash is put into the manifest before signing, so the signature covers it. The
  // request repeats the same hash as packageSha256.
  Package p{id, version, "", storedZip(entries), ""};
  p.sha = plugins::sha256Hex(p.archive);
  m["sha256"] = p.sha;
  json request = {{"pluginId", id}, {"version", version}, {"packageSha256", p.sha},
                  {"zipBase64", kvn::base64Encode(p.archive)}, {"signedManifest", json::parse(signManifest(m))}};
  p.request = request.dump();
  return p;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One package per filler size. Each is built on first use, which is before the timed loops.
// References into a std::map stay valid when other sizes are added.
std::map<size_t, Package> gPackages;
const Package& package(size_t filler) {
  auto it = gPackages.find(filler);
  if (it == gPackages.end()) it = gPackages.emplace(filler, makePackage(filler, "1.0.0")).first;
  return it->second;
}

// Each iteration first removes the package while timing is paused, so every stage writes a fresh
// version. Only the stagePackage call is reported, through SetIterationTime.
void BM_Stage(benchmark::State& state) {
  const Package& p = package(size_t(state.range(0)));
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    plugins::removePackage(p.id);  // a fresh store every time
    state.ResumeTiming();
    const auto t0 = Clock::now();
    const std::string failure = plugins::stagePackage(p.request);
    const double s = seconds(Clock::now() - t0);
    if (!failure.empty()) state.SkipWithError(failure.c_str());
    state.SetIterationTime(s);
    total += s;
  }
  // range >> 10 turns the size into KiB: 64 << 10 gives 64, 4 << 20 gives 4096 and 32 << 20 gives
  // 32768, the keys main looks up.
  gFigures["stage/" + std::to_string(state.range(0) >> 10)] = total / double(state.iterations());
}

// Staged once before the loop. Every timed call then stages the same request onto the version
// already stored.
void BM_RestageIntact(benchmark::State& state) {
  const Package& p = package(size_t(state.range(0)));
  plugins::removePackage(p.id);
  plugins::stagePackage(p.request);
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::string failure = plugins::stagePackage(p.request);
    const double s = seconds(Clock::now() - t0);
    if (!failure.empty()) state.SkipWithError(failure.c_str());
    state.SetIterationTime(s);
    total += s;
  }
  gFigures["restage/" + std::to_string(state.range(0) >> 10)] = total / double(state.iterations());
}

// The version is stored directly from the archive, without the request or its signature. Only
// verifyInstalledFiles is timed.
void BM_Verify(benchmark::State& state) {
  const Package& p = package(size_t(state.range(0)));
  plugins::removePackage(p.id);
  plugins::InstalledPackage installed;
  plugins::storePackage(p.id, p.version, p.sha, p.archive, &installed);
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::string failure = plugins::verifyInstalledFiles(installed);
    const double s = seconds(Clock::now() - t0);
    if (!failure.empty()) state.SkipWithError(failure.c_str());
    state.SetIterationTime(s);
    total += s;
  }
  gFigures["verify/" + std::to_string(state.range(0) >> 10)] = total / double(state.iterations());
}

// The peer: base64 -d, unzip and sha256sum of the same archive, as shell tools.
void BM_UnzipPeer(benchmark::State& state) {
  // The Base64 text is written once. Each iteration clears the unpack folder while paused, then
  // runs the chain, where `&&` stops at the first tool that fails.
  const Package& p = package(size_t(state.range(0)));
  const fs::path b64 = gHome / "peer.b64", zip = gHome / "peer.zip", out = gHome / "peer";
  std::ofstream(b64, std::ios::binary) << json::parse(p.request)["zipBase64"].get<std::string>();
  const std::string command = "base64 -d '" + b64.string() + "' > '" + zip.string() + "' && unzip -q -o '" +
                              zip.string() + "' -d '" + out.string() + "' && sha256sum '" + zip.string() +
                              "' && cd '" + out.string() + "' && find . -type f -exec sha256sum {} +";
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    const std::string listing = run(command);
    const double s = seconds(Clock::now() - t0);
    if (listing.empty()) state.SkipWithError("peer failed");
    state.SetIterationTime(s);
    total += s;
  }
  gFigures["peer-stage/" + std::to_string(state.range(0) >> 10)] = total / double(state.iterations());
}

void BM_Sha256sumPeer(benchmark::State& state) {
  const Package& p = package(size_t(state.range(0)));
  // The archive is written and unpacked once, before the loop, so the iterations time only the
  // hashing.
  const fs::path zip = gHome / "peer.zip", out = gHome / "peer";
  std::ofstream(zip, std::ios::binary) << p.archive;
  fs::remove_all(out);
  run("unzip -q -o '" + zip.string() + "' -d '" + out.string() + "'");
  const std::string command =
      "sha256sum '" + zip.string() + "' && cd '" + out.string() + "' && find . -type f -exec sha256sum {} +";
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::string listing = run(command);
    const double s = seconds(Clock::now() - t0);
    if (listing.empty()) state.SkipWithError("peer failed");
    state.SetIterationTime(s);
    total += s;
  }
  gFigures["peer-verify/" + std::to_string(state.range(0) >> 10)] = total / double(state.iterations());
}

// Three filler sizes: 64 KiB, 4 MiB and 32 MiB. UseManualTime makes the reported times the
// SetIterationTime values, which leave out the paused work.
#define SIZES ->Arg(64 << 10)->Arg(4 << 20)->Arg(32 << 20)->UseManualTime()->Unit(benchmark::kMillisecond)
BENCHMARK(BM_UnzipPeer) SIZES->Iterations(5);
BENCHMARK(BM_Stage) SIZES->Iterations(5);
BENCHMARK(BM_RestageIntact) SIZES->Iterations(5);
BENCHMARK(BM_Sha256sumPeer) SIZES->Iterations(5);
BENCHMARK(BM_Verify) SIZES->Iterations(5);

}  // namespace

// mkdtemp replaces the XXXXXX with a unique name and creates the folder. HOME is pointed there and
// XDG_DATA_HOME is cleared before any package call, so code that finds its folders through those
// variables uses this run's temporary folder.
int main(int argc, char** argv) {
  char tmpl[] = "/tmp/kvn-bench-stage-XXXXXX";
  gHome = ::mkdtemp(tmpl);
  ::setenv("HOME", gHome.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  // Installs the test package-signing public key, read from the test key file, into the shared
  // settings before any staging.
  kvn::InfoPlist::shared().reset(json{{"KVNPackageSigningKey", keyHex("packageSigning")}});

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  // Unlike the media benches, these ratios are ours divided by the peer's, so below 1 means
  // faster: 2 ms against 8 ms prints 0.25x.
  std::printf("\nratios:\n");
  for (const char* size : {"64", "4096", "32768"}) {
    const std::string s = size;
    if (gFigures.count("stage/" + s) && gFigures.count("peer-stage/" + s))
      std::printf("  stage, %s KiB: %.1f ms vs base64+unzip+sha256sum %.1f ms: %.2fx\n", size,
                   gFigures["stage/" + s] * 1e3, gFigures["peer-stage/" + s] * 1e3,
                   gFigures["stage/" + s] / gFigures["peer-stage/" + s]);
    // The intact restage is compared with the hashing-only peer, since that is the work left when
    // nothing needs unpacking.
    if (gFigures.count("restage/" + s) && gFigures.count("peer-verify/" + s))
      std::printf("  restage intact, %s KiB: %.1f ms vs sha256sum %.1f ms: %.2fx\n", size,
                   gFigures["restage/" + s] * 1e3, gFigures["peer-verify/" + s] * 1e3,
                   gFigures["restage/" + s] / gFigures["peer-verify/" + s]);
    if (gFigures.count("verify/" + s) && gFigures.count("peer-verify/" + s))
      std::printf("  verify installed, %s KiB: %.1f ms vs sha256sum %.1f ms: %.2fx\n", size,
                   gFigures["verify/" + s] * 1e3, gFigures["peer-verify/" + s] * 1e3,
                   gFigures["verify/" + s] / gFigures["peer-verify/" + s]);
  }
  // Removes the temporary HOME along with every version stored during the run.
  fs::remove_all(gHome);
  std::fflush(stdout);
  // _Exit skips static destructors and atexit handlers, and does not flush stdio buffers, which is
  // why stdout is flushed first.
  std::_Exit(0);
}
