// Plugin supervisor figures, each beside a named peer in the same run:
//   stage+start     staging a signed package of growing size and starting it, against
//                   spawning the same interpreter and script directly (fork/exec, no store);
//   crash->running  from the crash's "restarting" notice to the new "running" notice
//                   (includes the fixed 500 ms first restart delay), against the same
//                   direct spawn plus 500 ms;
//   publish         frames per second from a plugin into the hub over standard output,
//                   against the same plugin publishing over the loopback bridge (WebSocket).
// Needs node (test signer) and /usr/bin/python3 (test plugin), like the tests.

#include <benchmark/benchmark.h>
#include <glib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/wiring.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/queue.h"
#include "base/settings.h"
#include "bridge/server.h"
#include "plugins/package_store.h"
#include "plugins/stdio.h"
#include "plugins/supervisor.h"
#include "realtime/authority.h"
#include "realtime/hub.h"
#include "realtime/page_sender.h"
#include "realtime/sessions.h"

using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The global environment block; directSpawnSeconds copies every entry from it into the child's
// environment.
extern char** environ;

namespace {

const std::string kInstall = "INSTALL0123456789abcdef";
const std::string kSession = "0123456789abcdef0123456789abcdef";
const char* kIssuer = "https://issuer.test.korvane";
// A temporary directory made by mkdtemp in main. HOME points at it, and it holds the signer input
// file and the plugins' reports directory. It is removed at exit.
fs::path gHome;
// Mean seconds for each benchmark, or frames per second for the publish runs, keyed by name. main
// reads these after all runs to print the ratios. A key is absent when its benchmark did not run.
std::map<std::string, double> gFigures;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a shell command with input fed on standard input and returns all of its standard output.
// The input goes through a file under gHome, and each call overwrites that same file.
std::string run(const std::string& command, const std::string& input) {
  const fs::path in = gHome / "signer-input.json";
  std::ofstream(in) << input;
  // The path is wrapped in single quotes, so a gHome path containing a quote would break the
  // command.
  FILE* p = ::popen((command + " < '" + in.string() + "'").c_str(), "r");
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Runs a script from the test signer under node with the given arguments and JSON input, and
// returns what the script prints.
std::string signer(const std::string& script, const std::string& args, const json& input) {
  return run("node '" + std::string(KVN_SOURCE_DIR) + "/tools/test-signer/" + script + "' " + args, input.dump());
}

std::string keyHex(const std::string& name) {
  // Returns the publicKeyHex field of the named entry in the test key file.
  return json::parse(slurp(fs::path(KVN_SOURCE_DIR) / "tests/keys/test-keys.json"))[name]["publicKeyHex"];
}

// --- a zip with stored entries, written here so the bench needs no test helpers ---
uint32_t crc32(const std::string& data) {
  // Bitwise CRC-32 with no table. The expression 0u - (c & 1u) is all ones when the low bit is set
  // and zero otherwise, so the polynomial is XORed in only on set bits, without a branch.
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}
// Writes v as two little-endian bytes. For example, 0x1234 becomes 0x34 then 0x12.
void put16(std::string& s, uint16_t v) { s.append({char(v & 0xff), char(v >> 8)}); }
// Writes v as four little-endian bytes by writing the low half first.
void put32(std::string& s, uint32_t v) {
  put16(s, uint16_t(v & 0xffff));
  put16(s, uint16_t(v >> 16));
}
// Builds an uncompressed zip in memory. Each entry writes a local header, then its name and data,
// into out. It also appends a central-directory record to central that points back at the header's
// offset. The end record then gives the entry count, the directory size and the directory's
// offset.
std::string storedZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out, central;
  for (const auto& [name, data] : entries) {
    // The offset is taken before the local header is written, so it points at that header.
    // Compressed and uncompressed sizes are equal because entries are stored, not deflated.
    const uint32_t offset = uint32_t(out.size()), crc = crc32(data), size = uint32_t(data.size());
    put32(out, 0x04034b50);
    put16(out, 20); put16(out, 0); put16(out, 0); put16(out, 0); put16(out, 0);
    put32(out, crc); put32(out, size); put32(out, size);
    put16(out, uint16_t(name.size())); put16(out, 0);
    out += name + data;
    put32(central, 0x02014b50);
    put16(central, 20); put16(central, 20); put16(central, 0); put16(central, 0); put16(central, 0); put16(central, 0);
    put32(central, crc); put32(central, size); put32(central, size);
    put16(central, uint16_t(name.size())); put16(central, 0); put16(central, 0); put16(central, 0); put16(central, 0);
    put32(central, 0); put32(central, offset);
    central += name;
  }
  // The directory starts right after the last entry's data.
  const uint32_t cdOffset = uint32_t(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0); put16(out, 0); put16(out, uint16_t(entries.size())); put16(out, uint16_t(entries.size()));
  put32(out, uint32_t(central.size())); put32(out, cdOffset); put16(out, 0);
  return out;
}

// A staged-and-signed plugin. sha is the archive's SHA-256, transport is the launch transport, and
// stage is the JSON that stagePackage takes.
struct Package {
  std::string id, sha, transport;
  json stage;
};

// Makes a plugin package whose archive size grows with filler. The "python" entry is a shell shim
// that execs /usr/bin/python3, which is why the launch names "python" as its interpreter.
Package makePackage(const std::string& id, const std::string& transport, size_t filler, const std::string& version) {
  json exec = json::array({{{"kind", "native.execute"}, {"resources", json::array({"python"})}}});
  json m = {{"id", id}, {"name", "Bench Plugin"}, {"version", version}, {"minAppVersion", "1.0"},
            {"runtime", "native"}, {"entry", "main.py"}, {"sandbox", "process"}, {"extensions", json::array()},
            {"capabilities", json::array({"realtime"})}, {"platforms", json::array({"linux"})},
            {"launch", {{"linux", {{"realtime", {{"interpreter", "python"}, {"script", "main.py"},
                                                 {"transport", transport}}}}}}},
            {"permissions", {{"realtime", exec}}}};
  // Random filler keeps the stored archive at least filler bytes long and incompressible.
  std::string filler_bytes(filler, '\0');
  kvn::randomBytes(filler_bytes.data(), filler_bytes.size());
  const std::string archive =
      storedZip({{"plugin.json", m.dump()},
                 {"python", "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n"},
                 {"main.py", slurp(fs::path(KVN_SOURCE_DIR) / "tests/plugins/test_plugin/main.py")},
                 {"data.bin", filler_bytes}});
  // The hash covers the whole archive, filler included.
  Package p{id, plugins::sha256Hex(archive), transport, {}};
  // plugin.json inside the archive was written before this line, so only the signed manifest
  // carries sha256.
  m["sha256"] = p.sha;
  p.stage = {{"pluginId", id}, {"version", version}, {"packageSha256", p.sha},
             {"zipBase64", kvn::base64Encode(archive)}, {"signedManifest", json::parse(signer("manifest.js", "sign", m))}};
  return p;
}

// Mints a realtime capability token for the package. It is bound to the install and session in
// aud, to the package hash in pkg, and to publishing under the plugin's own id. It is valid from
// ten seconds ago for one hour and has a fresh jti on each call.
std::string mintToken(const Package& p) {
  const int64_t now = std::time(nullptr);
  json claims = {{"iss", kIssuer}, {"aud", "kvn-install:" + kInstall + "/" + kSession},
                 {"sub", "user:u1/plugin:" + p.id}, {"pkg", p.sha}, {"nbf", now - 10}, {"exp", now + 3600},
                 {"jti", kvn::randomHex(16)}, {"cap", "realtime"}, {"scope", json::array({"rt.publish:" + p.id})}};
  return signer("sign.js", "capability", claims);
}

// Mints and arms a token, discarding armPluginToken's result.
void arm(const Package& p) { (void)realtime::armPluginToken(p.id, p.sha, mintToken(p)); }

// Builds the startPlugin request. Every run writes its reports under gHome/reports, whatever
// settings it passes.
json startPayload(const Package& p, json settings) {
  settings["dir"] = (gHome / "reports").string();
  return {{"pluginId", p.id}, {"packageSha256", p.sha}, {"capability", "realtime"},
          {"launch", {{"interpreter", "python"}, {"script", "main.py"}, {"transport", p.transport}}},
          {"pluginSettings", settings}};
}

// Notices and frames as they arrive.
std::mutex gLock;
// Notified by the state sink and page sink set in main, each time gNotices or gFrames changes.
std::condition_variable gCv;
// Each state notice with its arrival time. Guarded by gLock.
std::vector<std::pair<Clock::time_point, json>> gNotices;
// Count of frames that reached the page sink. Guarded by gLock.
int64_t gFrames = 0;

template <class Pred>
bool waitUntil(Pred pred, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  // The predicate runs under gLock, so it can read gNotices and gFrames directly. Returns false if
  // it is still unmet after the timeout, 60 seconds by default.
  std::unique_lock<std::mutex> lk(gLock);
  return gCv.wait_for(lk, timeout, pred);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The peer: fork/exec of the same interpreter and script, until the exec happened.
double directSpawnSeconds(const std::string& script) {
  const auto t0 = Clock::now();
  pid_t pid = 0;
  // The same settings the supervised start uses, passed in the environment variable the test
  // plugin reads.
  std::string settings = R"({"mode":"run-then-exit","seconds":30})";
  std::string envSettings = "KVN_PLUGIN_SETTINGS=" + settings;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(envSettings.data());
  env.push_back(nullptr);
  // -E makes python ignore PYTHON* environment variables, and -B stops it writing bytecode files.
  const char* argv[] = {"/usr/bin/python3", "-E", "-B", script.c_str(), nullptr};
  // Only this call is timed. The child is killed and reaped right after, so the figure covers the
  // spawn, not the script's run.
  posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), env.data());
  const double s = seconds(Clock::now() - t0);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return s;
}

void BM_DirectSpawnPeer(benchmark::State& state) {
  const std::string script = (fs::path(KVN_SOURCE_DIR) / "tests/plugins/test_plugin/main.py").string();
  double total = 0;
  for (auto _ : state) {
    const double s = directSpawnSeconds(script);
    total += s;
    state.SetIterationTime(s);
  }
  // Mean over iterations. main uses it as the baseline for every ratio.
  gFigures["spawn/peer"] = total / double(state.iterations());
}
BENCHMARK(BM_DirectSpawnPeer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_StageAndStart(benchmark::State& state) {
  const size_t filler = static_cast<size_t>(state.range(0));
  int n = 0;
  std::vector<Package> packages;
  // Three versions of the same plugin id are made up front, since signing and filling are not what
  // is timed.
  for (int i = 0; i < 3; ++i) packages.push_back(makePackage("com.bench.start", "ws", filler, "1.0." + std::to_string(i)));
  double total = 0;
  for (auto _ : state) {
    // Rotates through the versions: iterations 0, 1, 2 and 3 use 1.0.0, 1.0.1, 1.0.2 and 1.0.0.
    const Package& p = packages[size_t(n++ % 3)];
    const std::string token = mintToken(p);  // signing is the page's work, not timed
    const auto t0 = Clock::now();
    // The timed span is staging, arming and starting. Each step runs only if the previous one
    // returned no error text.
    std::string failure = plugins::stagePackage(p.stage.dump());
    if (failure.empty()) failure = realtime::armPluginToken(p.id, p.sha, token).error;
    if (failure.empty())
      failure = plugins::startPlugin(startPayload(p, {{"mode", "run-then-exit"}, {"seconds", 30}}).dump());
    const double s = seconds(Clock::now() - t0);
    if (!failure.empty()) state.SkipWithError(failure.c_str());
    state.SetIterationTime(s);
    total += s;
    plugins::stopPlugin(p.id);
  }
  // The key is the filler in KiB. The three Args give 64, 4096 and 32768, the sizes main looks up.
  gFigures["start/" + std::to_string(filler >> 10)] = total / double(state.iterations());
  state.SetLabel(std::to_string(filler >> 10) + " KiB of incompressible files");
}
BENCHMARK(BM_StageAndStart)->Arg(64 << 10)->Arg(4 << 20)->Arg(32 << 20)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CrashToRunning(benchmark::State& state) {
  Package p = makePackage("com.bench.crash", "ws", 1024, "1.0.0");
  plugins::stagePackage(p.stage.dump());
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    arm(p);
    {
      std::lock_guard<std::mutex> lk(gLock);
      // Clearing first keeps notices from the previous iteration out of the scan.
      gNotices.clear();
    }
    // The plugin exits with code 1 after 0.3 s, which makes the supervisor restart it.
    plugins::startPlugin(startPayload(p, {{"mode", "run-then-exit"}, {"seconds", 0.3}, {"code", 1}}).dump());
    // A default time_point marks a notice not yet seen.
    Clock::time_point crashed{}, running{};
    // Each pass rescans every notice, so crashed ends as the last "restarting" notice, and running
    // ends as the last "running" notice with restarts equal to 1.
    waitUntil([&] {
      for (const auto& [at, n] : gNotices) {
        if (n["state"] == "restarting") crashed = at;
        if (n["state"] == "running" && n["restarts"] == 1) running = at;
      }
      return crashed != Clock::time_point{} && running != Clock::time_point{};
    });
    plugins::stopPlugin(p.id);
    state.ResumeTiming();
    // The figure comes from the notices' arrival times, not the benchmark's own timer.
    const double s = seconds(running - crashed);
    total += s;
    state.SetIterationTime(s);
  }
  gFigures["restart/supervisor"] = total / double(state.iterations());
}
BENCHMARK(BM_CrashToRunning)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void publishRun(benchmark::State& state, const std::string& transport, const std::string& key) {
  const int count = 20000;
  Package p = makePackage("com.bench." + transport, transport, 1024, "1.0.0");
  plugins::stagePackage(p.stage.dump());
  double rate = 0;
  for (auto _ : state) {
    state.PauseTiming();
    arm(p);
    {
      std::lock_guard<std::mutex> lk(gLock);
      gFrames = 0;
    }
    state.ResumeTiming();
    const auto t0 = Clock::now();
    // stdio publishes over standard output in "no-stdin" mode. ws floods the loopback bridge. Both
    // send count frames.
    const json settings = transport == "stdio" ? json{{"mode", "no-stdin"}, {"count", count}}
                                               : json{{"mode", "ws-flood"}, {"count", count}};
    std::string failure = plugins::startPlugin(startPayload(p, settings).dump());
    if (!failure.empty()) state.SkipWithError(failure.c_str());
    // Waits until the page sink has counted at least count frames, or 120 seconds.
    const bool all = waitUntil([&] { return gFrames >= count; }, std::chrono::seconds(120));
    const double s = seconds(Clock::now() - t0);
    state.SetIterationTime(s);
    if (!all) state.SkipWithError("not every frame arrived");
    // Only the last iteration's rate is kept. It includes plugin start-up, because t0 is taken
    // before startPlugin.
    rate = count / s;
    state.PauseTiming();
    plugins::stopPlugin(p.id);
    state.ResumeTiming();
  }
  state.counters["frames/s"] = rate;
  gFigures[key] = rate;
}
void BM_PublishStdio(benchmark::State& state) { publishRun(state, "stdio", "publish/stdio"); }
void BM_PublishWebSocketPeer(benchmark::State& state) { publishRun(state, "ws", "publish/ws"); }
BENCHMARK(BM_PublishStdio)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PublishWebSocketPeer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // mkdtemp fills in the XXXXXX and creates the directory.
  char tmpl[] = "/tmp/kvn-bench-plugins-XXXXXX";
  gHome = ::mkdtemp(tmpl);
  ::setenv("HOME", gHome.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  fs::create_directories(gHome / "reports");

  std::promise<void> mainReady;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Runs the GLib default main loop on its own thread, with MainQueue initialised there. The
  // promise makes main wait until that is done before anything posts to it.
  std::thread mainThread([&] {
    g_main_context_acquire(g_main_context_default());
    kvn::MainQueue::init();
    mainReady.set_value();
    g_main_loop_run(loop);
  });
  mainReady.get_future().wait();

  kvn::InfoPlist::shared().reset(json{{"KVNIssuerOrigin", kIssuer},
                                      {"KVNIssuerPublicKey", keyHex("issuer")},
                                      {"KVNPackageSigningKey", keyHex("packageSigning")}});
  KVNWireSubsystems();
  realtime::resetCapabilityAuthority();
  const std::string bridgeToken = kvn::randomHex(16);
  auto server = std::make_shared<kvn::bridge::KVNBridgeServer>(bridgeToken, "app.bench", "site.bench",
                                                                KVNAppDelegatePorts().bridge);
  std::promise<uint16_t> bridgeReady;
  server->start([&](uint16_t port) { bridgeReady.set_value(port); });
  // Blocks until the bridge reports the port it listens on, which realtime then uses.
  const uint16_t port = bridgeReady.get_future().get();
  realtime::setInstallIdentity(kInstall, kSession);
  realtime::setRpcPort(port);
  (void)realtime::applyRevocationList(signer("sign.js", "revocations", json{{"rev", 1}}));
  // Records each state notice with its arrival time and wakes waitUntil.
  plugins::setStateSink([](const std::string& text) {
    std::lock_guard<std::mutex> lk(gLock);
    gNotices.emplace_back(Clock::now(), json::parse(text));
    gCv.notify_all();
  });
  plugins::setGenerationSink(KVNRealtimeGenerationChanged);
  plugins::setSessionCloser(KVNRealtimeCloseSessionsOf);
  plugins::setPublisherStateSink([](const std::string& id, bool running) { realtime::setPublisherVerified(id, running); });
  plugins::setStdioPublishHandler(plugins::stdioPublish);
  // Counts the entries of each page batch that carry a "frame" field and wakes waitUntil.
  realtime::setPageSink([](const std::string& text) {
    auto batch = json::parse(text);
    int64_t frames = 0;
    for (const auto& m : batch["frames"])
      if (m.contains("frame")) ++frames;
    std::lock_guard<std::mutex> lk(gLock);
    gFrames += frames;
    gCv.notify_all();
  });

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  std::printf("\nratios:\n");
  for (const char* size : {"64", "4096", "32768"}) {
    const std::string key = std::string("start/") + size;
    if (gFigures.count(key) && gFigures.count("spawn/peer"))
      std::printf("  stage+start, %s KiB filler: %.1f ms vs direct spawn %.1f ms: %.2fx\n", size,
                  gFigures[key] * 1e3, gFigures["spawn/peer"] * 1e3, gFigures[key] / gFigures["spawn/peer"]);
  }
  // The peer adds the supervisor's fixed 500 ms first restart delay to the direct spawn time.
  if (gFigures.count("restart/supervisor") && gFigures.count("spawn/peer"))
    std::printf("  crash->running %.1f ms vs direct spawn + 500 ms delay %.1f ms: %.2fx\n",
                gFigures["restart/supervisor"] * 1e3, (gFigures["spawn/peer"] + 0.5) * 1e3,
                gFigures["restart/supervisor"] / (gFigures["spawn/peer"] + 0.5));
  if (gFigures.count("publish/stdio") && gFigures.count("publish/ws"))
    std::printf("  publish %.0f frames/s over stdio vs %.0f over the bridge: %.2fx\n", gFigures["publish/stdio"],
                gFigures["publish/ws"], gFigures["publish/stdio"] / gFigures["publish/ws"]);

  plugins::stopAllPlugins();
  server->stop();
  kvn::MainQueue::loopEnded();
  g_main_loop_quit(loop);
  mainThread.join();
  g_main_loop_unref(loop);
  fs::remove_all(gHome);
  std::fflush(stdout);
  // _Exit skips static destructors and atexit handlers, and it does not flush stdio, so stdout is
  // flushed just above.
  std::_Exit(0);
}
