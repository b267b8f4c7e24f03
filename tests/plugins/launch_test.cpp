/*
 * Drives the launch path from a start payload to a running child process. parseStartRequest fills
 * a LaunchRequest, and planLaunch checks it against the staged package and signed manifest before
 * asking the HubPort's authorizeLaunch, yielding a PluginPlan and command. pluginEnvironment
 * builds the child's environment, and spawnPlugin followed by resumePlugin starts the child
 * stopped and then lets it exec. A failed exec only surfaces at resume. AuthorityStub installs a
 * recording HubPort for one test's scope, and the Spawn tests have real children report their
 * descriptors, environment, signals and process group back through /proc.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <thread>

#include "fixtures.h"
#include "plugins/launch.h"

using namespace kvn::test;
using nlohmann::json;
namespace fs = std::filesystem;

// Declared so hostEnvironment can copy the test process's current environment.
extern char** environ;

namespace {

const std::string kSpawnPluginId = "com.example.spawn";

// A snapshot at call time, so the Spawn test takes it after its setenv calls to include those
// values.
std::vector<std::string> hostEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

// The state letter sits two bytes after the last ')' of /proc/<pid>/stat, since the command name
// may itself contain parentheses. For "123 (python) T ..." this returns 'T'; '?' is returned if
// the layout is short.
char processState(int pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

// Blocks until the child ends and returns its exit status, or -1 when it was ended by a signal.
int waitExit(int pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Authority stub: authorises every launch unless `refuse` is set.
struct AuthorityStub {
  // Returned as authorizeLaunch's result; empty means the launch is authorised, anything else is
  // the refusal text.
  std::string refuse;
  std::vector<std::string> calls;
  AuthorityStub() {
    plugins::HubPort a;
    a.authorizeLaunch = [this](const std::string& id, const std::string& sha, const std::string& cap,
                               const std::string& platform, uint64_t now) {
      // Records id, the first eight characters of the sha, capability, platform and clock so tests
      // can check exactly one authorisation with those values.
      calls.push_back(id + " " + sha.substr(0, 8) + " " + cap + " " + platform + " " + std::to_string(now));
      return refuse;
    };
    // Every plugin gets port "4242" and token "tok.en.sig", which show up in the plan and the
    // child's environment.
    a.pluginEnvironment = [](const std::string&) { return std::pair<std::string, std::string>{"4242", "tok.en.sig"}; };
    // A fixed clock, so plan.grantTime and the recorded call are predictable.
    a.tokenClockSeconds = [] { return uint64_t{1700000000}; };
    plugins::setHubPort(a);
  }
  // Clearing the port on destruction leaves later tests with no authority, which planLaunch
  // refuses with E_TOKEN_AUDIENCE.
  ~AuthorityStub() { plugins::setHubPort({}); }
};

// Stages com.example.spawn with a given linux realtime launch and one permitted program, and
// builds realtime requests against it by sha.
class Launch : public StoreTest {
 protected:
  // Stages a package with `files`, signed for `launch` (realtime) and granting `program`.
  Package stage(std::vector<Entry> files, const json& launch, const std::string& program) {
    json pj = basePluginJson(kSpawnPluginId, "1.0");
    pj["launch"]["linux"]["realtime"] = launch;
    pj["permissions"]["realtime"][0]["resources"] = {program};
    Package p = makePackage(kSpawnPluginId, "1.0", std::move(files), pj);
    EXPECT_EQ(plugins::stagePackage(p.stageRequest().dump()), "");
    return p;
  }
  plugins::LaunchRequest request(const Package& p, const std::string& launchJson) {
    plugins::LaunchRequest r;
    r.pluginId = kSpawnPluginId;
    r.packageSha256 = p.sha;
    r.capability = "realtime";
    r.spec = plugins::parseLaunchSpec(R"({"launch":)" + launchJson + "}");
    return r;
  }
};

}  // namespace

// The selector only answers for "/opt/vendor", turning it into "/opt/vendor/bin" with kind "pi"
// and version "2.1". pluginSettings is re-serialised with sorted keys, so {"b":1,"a":"x"} becomes
// {"a":"x","b":1}.
TEST(StartRequest, ParsesTheStartPayload) {
  plugins::setLocalLibrarySelector([](const std::string& root, std::string& lib, std::string& kind, std::string& ver) {
    if (root != "/opt/vendor") return false;
    lib = root + "/bin";
    kind = "pi";
    ver = "2.1";
    return true;
  });
  plugins::LaunchRequest r;
  ASSERT_EQ(plugins::parseStartRequest(
                R"({"pluginId":"p","packageSha256":"s","capability":"realtime","pluginSettings":{"b":1,"a":"x"},
                    "localLibraryRoot":"/opt/vendor","gt7Host":"192.168.1.2","bmsTelemetryUrl":null,
                    "launch":{"executable":"bin/run","args":["-v"]}})",
                r),
            "");
  EXPECT_EQ(r.pluginId, "p");
  EXPECT_EQ(r.capability, "realtime");
  EXPECT_EQ(r.pluginSettings, R"({"a":"x","b":1})");
  EXPECT_EQ(r.localLibraryRoot, "/opt/vendor/bin");
  EXPECT_EQ(r.localLibraryKind, "pi");
  EXPECT_EQ(r.localLibraryVersion, "2.1");
  EXPECT_EQ(r.gt7Host, "192.168.1.2");
  EXPECT_EQ(r.spec.args, std::vector<std::string>{"-v"});

  // An array, string or null in pluginSettings becomes "{}" rather than a failure.
  for (const char* settings : {R"([1])", R"("text")", "null"}) {
    plugins::LaunchRequest s;
    ASSERT_EQ(plugins::parseStartRequest(std::string(R"({"launch":{},"pluginSettings":)") + settings + "}", s), "");
    EXPECT_EQ(s.pluginSettings, "{}");
  }
  plugins::LaunchRequest rel;
  // A relative library root is accepted but leaves localLibraryRoot empty.
  ASSERT_EQ(plugins::parseStartRequest(R"({"launch":{},"localLibraryRoot":"opt/vendor"})", rel), "");
  EXPECT_EQ(rel.localLibraryRoot, "");
  // Reset so later tests do not see this selector.
  plugins::setLocalLibrarySelector({});

  // Only the missing launch object is printed; bad JSON, a top-level executable and wrongly typed
  // host or URL fields fail silently.
  struct Case {
    const char* payload;
    const char* failure;
    bool logged;
  } cases[] = {
      {"{", "launch spec invalid: start payload is not valid JSON", false},
      {R"({"executable":"x","launch":{"executable":"x"}})", "path rejected", false},
      {R"({"launch":{},"bmsTelemetryUrl":5})", "E_BMS_TELEMETRY_URL", false},
      {R"({"launch":{},"gt7Host":["1.2.3.4"]})", "E_GT7_CONSOLE_IP", false},
      {R"({"pluginId":"p"})", "launch missing: decode/start payload has no launch object", true},
  };
  for (const auto& c : cases) {
    plugins::LaunchRequest s;
    testing::internal::CaptureStdout();
    EXPECT_EQ(plugins::parseStartRequest(c.payload, s), c.failure) << c.payload;
    EXPECT_EQ(testing::internal::GetCapturedStdout().empty(), !c.logged) << c.payload;
  }
}

// The plan carries argv and settings through, defaults transport to "ws", takes grantTime from the
// hub clock and the token from pluginEnvironment. The authority is asked exactly once, for
// platform linux.
TEST_F(Launch, PlansAnAuthorisedSignedLaunch) {
  AuthorityStub authority;
  Package p = stage({{"bin/run", "#!/bin/sh\n"}}, {{"executable", "bin/run"}, {"args", {"--fast"}}}, "bin/run");
  plugins::LaunchRequest r = request(p, R"({"executable":"bin/run","args":["--fast"]})");
  r.gt7Host = "192.168.1.20";
  r.pluginSettings = R"({"a":1})";
  plugins::PluginPlan plan;
  plugins::LaunchCommand cmd;
  ASSERT_EQ(plugins::planLaunch(r, plan, cmd), "");
  const std::string dir = (pluginDir(kSpawnPluginId) / "1.0").string();
  EXPECT_EQ(cmd.argv, (std::vector<std::string>{dir + "/bin/run", "--fast"}));
  EXPECT_EQ(plan.argv, cmd.argv);
  EXPECT_EQ(plan.transport, "ws");
  EXPECT_EQ(plan.gt7Host, "192.168.1.20");
  EXPECT_EQ(plan.pluginSettings, R"({"a":1})");
  EXPECT_EQ(plan.grantTime, 1700000000u);
  EXPECT_EQ(plan.token, "tok.en.sig");
  ASSERT_EQ(authority.calls.size(), 1u);
  EXPECT_EQ(authority.calls[0], kSpawnPluginId + " " + p.sha.substr(0, 8) + " realtime linux 1700000000");
}

// Every case fails before authorisation, as the empty call log afterwards shows. The console host
// refusal is the one not printed, and the telemetry URL fails because only another plugin id may
// use it.
TEST_F(Launch, PlanRefusals) {
  AuthorityStub authority;
  Package p = stage({{"bin/run", "#!/bin/sh\n"}}, {{"executable", "bin/run"}}, "bin/run");
  struct Case {
    const char* what;
    std::function<void(plugins::LaunchRequest&)> change;
    const char* failure;
    bool logged = true;
  } cases[] = {
      {"no plugin id", [](auto& r) { r.pluginId.clear(); }, "launch spec invalid: pluginId or capability is missing"},
      {"no capability", [](auto& r) { r.capability.clear(); }, "launch spec invalid: pluginId or capability is missing"},
      {"console host name", [](auto& r) { r.gt7Host = "console.local"; }, "E_GT7_CONSOLE_IP", false},
      {"telemetry for another plugin", [](auto& r) { r.bmsTelemetryUrl = "\\\\.\\Telemetry\\pc\\live"; },
       "E_BMS_TELEMETRY_URL"},
      {"unknown package", [](auto& r) { r.packageSha256 = std::string(64, '0'); }, "package missing"},
      {"requested launch differs", [](auto& r) { r.spec.args = {"-x"}; }, "signed launch mismatch"},
  };
  for (const auto& c : cases) {
    plugins::LaunchRequest r = request(p, R"({"executable":"bin/run"})");
    c.change(r);
    plugins::PluginPlan plan;
    plugins::LaunchCommand cmd;
    testing::internal::CaptureStdout();
    EXPECT_EQ(plugins::planLaunch(r, plan, cmd), c.failure) << c.what;
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find(std::string("[plugin] launch rejected: ") + c.failure) != std::string::npos, c.logged)
        << c.what;
  }
  EXPECT_TRUE(authority.calls.empty());

  plugins::PluginPlan plan;
  plugins::LaunchCommand cmd;
  // An authority refusal comes back verbatim as planLaunch's result.
  authority.refuse = "E_TOKEN_REVOKED";
  EXPECT_EQ(plugins::planLaunch(request(p, R"({"executable":"bin/run"})"), plan, cmd), "E_TOKEN_REVOKED");
  authority.refuse.clear();
  // A tampered folder is repaired and refused once.
  spit(pluginDir(kSpawnPluginId) / "1.0" / "bin/extra", "x");
  EXPECT_EQ(plugins::planLaunch(request(p, R"({"executable":"bin/run"})"), plan, cmd), "package tampered");
  // The same request now succeeds, so the tampered call restored the folder before refusing.
  EXPECT_EQ(plugins::planLaunch(request(p, R"({"executable":"bin/run"})"), plan, cmd), "");
  // Without an authority nothing is authorised.
  plugins::setHubPort({});
  // With no HubPort installed nothing is authorised and the result is E_TOKEN_AUDIENCE.
  EXPECT_EQ(plugins::planLaunch(request(p, R"({"executable":"bin/run"})"), plan, cmd), "E_TOKEN_AUDIENCE");
}

// The launch is signed and python is permitted, but the package ships no python file, so planning
// stops with "executable missing".
TEST_F(Launch, PackagePythonMissingIsExecutableMissing) {
  AuthorityStub authority;
  json launch{{"interpreter", "python"}, {"script", "main.py"}};
  Package p = stage({{"main.py", "print(1)\n"}}, launch, "python");
  plugins::PluginPlan plan;
  plugins::LaunchCommand cmd;
  EXPECT_EQ(plugins::planLaunch(request(p, launch.dump()), plan, cmd), "executable missing");
}

// Host entries whose name exactly equals a variable set for the plugin are dropped, duplicates
// included, so both KVN_PLUGIN_MODE lines go while KVN_RPC_PORTX stays. Port and token are always
// appended, token even when empty. Mode and settings follow, then library root and version only
// when non-empty, with kind and console host left to the host's values here.
TEST(PluginEnvironment, ReplacesOnlyTheVariablesSetForThePlugin) {
  plugins::PluginPlan r;
  r.capability = "realtime";
  r.pluginSettings = R"({"a":1})";
  r.localLibraryRoot = "/opt/v";
  r.localLibraryVersion = "3";
  std::vector<std::string> host = {"PATH=/bin",         "KVN_PLUGIN_MODE=host", "KVN_PLUGIN_MODE=twice",
                                   "KVN_GT7_HOST=1.2.3.4", "KVN_LOCAL_LIBRARY_KIND=hostkind", "KVN_RPC_PORTX=keep"};
  std::vector<std::string> env = plugins::pluginEnvironment(r, "4242", "", host);
  std::vector<std::string> expected = {"PATH=/bin",
                                       "KVN_GT7_HOST=1.2.3.4",
                                       "KVN_LOCAL_LIBRARY_KIND=hostkind",
                                       "KVN_RPC_PORTX=keep",
                                       "KVN_RPC_PORT=4242",
                                       "KVN_RPC_CAP_TOKEN=",
                                       "KVN_PLUGIN_MODE=realtime",
                                       R"(KVN_PLUGIN_SETTINGS={"a":1})",
                                       "KVN_LOCAL_LIBRARY_ROOT=/opt/v",
                                       "KVN_LOCAL_LIBRARY_VERSION=3"};
  EXPECT_EQ(env, expected);
  r.localLibraryRoot.clear();
  r.gt7Host = "10.0.0.1";
  r.bmsTelemetryUrl = "u";
  // With the root cleared, no root or version entry is added, while console host and telemetry URL
  // now appear at the end.
  env = plugins::pluginEnvironment(r, "1", "t", {});
  EXPECT_EQ(env, (std::vector<std::string>{"KVN_RPC_PORT=1", "KVN_RPC_CAP_TOKEN=t", "KVN_PLUGIN_MODE=realtime",
                                           R"(KVN_PLUGIN_SETTINGS={"a":1})", "KVN_GT7_HOST=10.0.0.1",
                                           "KVN_BMS_TELEMETRY_URL=u"}));
}

// ---- real children ----

namespace {

class Spawn : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = home_.path() / "pkg"; fs::create_directories(dir_); }
  void TearDown() override { plugins::setHubPort({}); }
  // Files default to mode 0644, so any executable bit a child runs with must come from
  // spawnPlugin.
  std::string file(const std::string& name, const std::string& text, fs::perms mode = fs::perms(0644)) {
    fs::path p = dir_ / name;
    spit(p, text);
    fs::permissions(p, mode);
    return p.string();
  }
  TempHome home_;
  fs::path dir_;
};

// The probe keeps only descriptors that still fstat, which drops the one listdir opened and
// closed. It writes its descriptors, sorted environment, pgid and pid to the path named by "out"
// in KVN_PLUGIN_SETTINGS.
const char* kProbe = R"(import json, os, sys
fds = []
for name in os.listdir('/proc/self/fd'):
    try:
        os.fstat(int(name))
        fds.append(int(name))
    except OSError:
        pass
env = sorted(e.decode() for e in open('/proc/self/environ', 'rb').read().split(b'\0') if e)
out = json.loads(os.environ['KVN_PLUGIN_SETTINGS'])['out']
json.dump({'fds': sorted(fds), 'env': env, 'pgid': os.getpgid(0), 'pid': os.getpid()}, open(out, 'w'))
)";

}  // namespace

TEST_F(Spawn, ChildStartsStoppedInItsOwnGroupWithOnlyItsEnvironmentAndStandardDescriptors) {
  fs::create_symlink("/usr/bin/python3", dir_ / "python");
  const std::string probe = file("probe.py", kProbe);
  const std::string out = (home_.path() / "report.json").string();
  AuthorityStub authority;

  // Host values for one variable the plugin sets and one it does not, to show which survive into
  // the child.
  setenv("KVN_PLUGIN_MODE", "host-mode", 1);
  setenv("KVN_GT7_HOST", "host-gt7", 1);
  // Descriptors the host opened without close-on-exec must still not reach the child.
  int leakedFile = ::open("/dev/null", O_RDONLY);
  int leakedSocket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leakedFile, 0);
  ASSERT_GE(leakedSocket, 0);

  plugins::PluginPlan r;
  plugins::PluginProcess proc;
  r.pluginId = kSpawnPluginId;
  r.capability = "realtime";
  r.transport = "ws";
  r.argv = {(dir_ / "python").string(), "-E", "-B", probe};
  r.pluginSettings = json{{"out", out}}.dump();
  r.localLibraryRoot = "/opt/vendor";
  r.localLibraryKind = "pi";
  // Computed after setenv so it includes the host values the child should inherit.
  std::vector<std::string> expected = plugins::pluginEnvironment(r, "4242", "tok.en.sig", hostEnvironment());
  std::sort(expected.begin(), expected.end());

  std::string failure;
  ASSERT_TRUE(plugins::spawnPlugin(r, proc, &failure)) << failure;
  ::close(leakedFile);
  ::close(leakedSocket);
  unsetenv("KVN_PLUGIN_MODE");
  unsetenv("KVN_GT7_HOST");
  EXPECT_GT(proc.pid, 0);
  // A ws plugin gets no stdio pipes, and before resume the child is stopped ('T') as leader of its
  // own process group and has written nothing.
  EXPECT_EQ(proc.stdinFd.get(), -1);
  EXPECT_EQ(proc.stdoutFd.get(), -1);
  EXPECT_EQ(processState(proc.pid), 'T');
  EXPECT_EQ(::getpgid(proc.pid), proc.pid);
  EXPECT_FALSE(fs::exists(out));

  ASSERT_TRUE(plugins::resumePlugin(proc, &failure)) << failure;
  // Resume consumes the exec status descriptor, and the child then sees only descriptors 0, 1 and
  // 2 and exactly the planned environment.
  EXPECT_EQ(proc.execStatusFd.get(), -1);
  EXPECT_EQ(waitExit(proc.pid), 0);
  json report = json::parse(slurp(out));
  EXPECT_EQ(report["fds"], json::array({0, 1, 2}));
  EXPECT_EQ(report["pgid"], proc.pid);
  EXPECT_EQ(report["env"].get<std::vector<std::string>>(), expected);
  std::set<std::string> env(expected.begin(), expected.end());
  EXPECT_TRUE(env.count("KVN_PLUGIN_MODE=realtime"));
  EXPECT_TRUE(env.count("KVN_GT7_HOST=host-gt7"));  // not set for the plugin: the host's value passes
  EXPECT_TRUE(env.count("KVN_RPC_CAP_TOKEN=tok.en.sig"));
}

// SIGPIPE is ignored and SIGUSR1 blocked in the parent around the spawn, so zero SigBlk and SigIgn
// in the child's status show the spawn reset both. cat is copied in as a 0644 file.
TEST_F(Spawn, ChildHasDefaultSignalsAndAnEmptyMaskAndAnExecutableProgram) {
  // cat touches no signal state, so what it reads of itself is what the spawn left.
  const std::string cat = file("cat", slurp("/bin/cat"));
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  sigset_t usr1, oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);

  plugins::PluginPlan r;
  plugins::PluginProcess proc;
  r.capability = "decode";
  r.transport = "stdio";
  r.argv = {cat, "/proc/self/status"};
  std::string failure;
  bool spawned = plugins::spawnPlugin(r, proc, &failure);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ASSERT_TRUE(spawned) << failure;
  // spawnPlugin made the 0644 copy 0755 so it could exec.
  EXPECT_EQ(fs::status(cat).permissions() & fs::perms::all, fs::perms(0755));  // the file came without mode bits
  ASSERT_TRUE(plugins::resumePlugin(proc, &failure)) << failure;
  // Closing our stdin end first lets the child see EOF on stdin; stdout is then read until the
  // child closes it.
  proc.stdinFd.reset();
  std::string status;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(proc.stdoutFd.get(), buf, sizeof buf)) > 0) status.append(buf, static_cast<size_t>(n));
  proc.stdoutFd.reset();
  EXPECT_EQ(waitExit(proc.pid), 0);
  EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_NE(status.find("SigIgn:\t0000000000000000\n"), std::string::npos) << status;
}

// With stdio transport, planLaunch hands back pipe ends at descriptor 3 or above, marked
// close-on-exec in the parent. The echo script uppercases one line and leaves stderr with the
// host.
TEST_F(Spawn, StdioPluginTalksThroughPipesAndKeepsTheHostsStandardError) {
  fs::create_symlink("/usr/bin/python3", dir_ / "python");
  const std::string echo = file("echo.py",
                                "import sys\n"
                                "line = sys.stdin.readline()\n"
                                "sys.stdout.write(line.upper())\n"
                                "sys.stdout.flush()\n");
  plugins::PluginPlan r;
  plugins::PluginProcess proc;
  r.capability = "decode";
  r.transport = "stdio";
  r.argv = {(dir_ / "python").string(), "-E", "-B", echo};
  std::string failure;
  ASSERT_TRUE(plugins::spawnPlugin(r, proc, &failure)) << failure;
  ASSERT_GE(proc.stdinFd.get(), 3);
  ASSERT_GE(proc.stdoutFd.get(), 3);
  EXPECT_EQ(::fcntl(proc.stdinFd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_TRUE(plugins::resumePlugin(proc, &failure)) << failure;
  ASSERT_EQ(::write(proc.stdinFd.get(), "hello\n", 6), 6);
  // Closing stdin sends EOF; reading to end of stream then collects everything the child wrote.
  proc.stdinFd.reset();
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = ::read(proc.stdoutFd.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  proc.stdoutFd.reset();
  EXPECT_EQ(got, "HELLO\n");
  EXPECT_EQ(waitExit(proc.pid), 0);
}

// Spawning and resuming happen on a thread that ends at once, yet the child must keep running, and
// its parent-death signal must read as SIGKILL. The probe writes to a .tmp file and renames it, so
// the poll never parses a partial file.
TEST_F(Spawn, ChildOutlivesTheThreadThatSpawnedItAndCarriesSigkillAsParentDeathSignal) {
  fs::create_symlink("/usr/bin/python3", dir_ / "python");
  const std::string out = (home_.path() / "pdeath.json").string();
  const std::string probe = file("pdeath.py",
                                 "import ctypes, json, sys, time\n"
                                 "sig = ctypes.c_int(-1)\n"
                                 "ctypes.CDLL(None).prctl(2, ctypes.byref(sig))  # PR_GET_PDEATHSIG\n"
                                 "json.dump({'signal': sig.value}, open(sys.argv[1] + '.tmp', 'w'))\n"
                                 "import os; os.replace(sys.argv[1] + '.tmp', sys.argv[1])\n"
                                 "time.sleep(60)\n");
  plugins::PluginPlan r;
  plugins::PluginProcess proc;
  r.capability = "realtime";
  r.transport = "ws";
  r.argv = {(dir_ / "python").string(), "-E", "-B", probe, out};
  // Asked for by a thread that ends at once, as a queue or monitor thread may.
  std::string failure;
  bool started = false;
  std::thread([&] { started = plugins::spawnPlugin(r, proc, &failure) && plugins::resumePlugin(proc, &failure); }).join();
  ASSERT_TRUE(started) << failure;
  // Polls for up to 1000 × 10 ms, about ten seconds.
  for (int i = 0; i < 1000 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(out)) << "the plugin did not outlive the thread that spawned it";
  EXPECT_EQ(json::parse(slurp(out))["signal"], SIGKILL);
  // Not a zombie means the child survived the thread's exit; it is then killed and reaped so
  // nothing outlives the test.
  EXPECT_NE(processState(proc.pid), 'Z');
  ::kill(proc.pid, SIGKILL);
  waitExit(proc.pid);
}

// The script names a missing interpreter, so spawning succeeds and the exec failure appears only
// at resume. resumePlugin then reports "CreateProcess failed", clears pid and every descriptor,
// and reaps the child, so kill(pid, 0) fails.
TEST_F(Spawn, FailedExecIsReportedOnResume) {
  const std::string script = file("run", "#!/nonexistent/interpreter\n");
  plugins::PluginPlan r;
  plugins::PluginProcess proc;
  r.capability = "decode";
  r.transport = "stdio";
  r.argv = {script};
  std::string failure;
  ASSERT_TRUE(plugins::spawnPlugin(r, proc, &failure)) << failure;
  const int pid = proc.pid;
  EXPECT_FALSE(plugins::resumePlugin(proc, &failure));
  EXPECT_EQ(failure, "CreateProcess failed");
  EXPECT_EQ(proc.pid, 0);
  EXPECT_EQ(proc.stdinFd.get(), -1);
  EXPECT_EQ(proc.stdoutFd.get(), -1);
  EXPECT_EQ(proc.execStatusFd.get(), -1);
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped, nothing left behind

  plugins::PluginPlan empty;
  // An empty argv is refused at spawn time with "executable missing".
  EXPECT_FALSE(plugins::spawnPlugin(empty, proc, &failure));
  EXPECT_EQ(failure, "executable missing");
}

// End to end: the signed script writes its mode and port to the file given as its argument. The
// check that follows shows that making the unpacked file executable does not make
// verifyInstalledFiles see the package as changed.
TEST_F(Launch, StagedPackageRunsWithThePlansCommand) {
  AuthorityStub authority;
  const std::string out = (home_.path() / "ran.txt").string();
  json launch{{"executable", "bin/run"}, {"args", {out}}};
  Package p = stage({{"bin/run", "#!/bin/sh\nprintf '%s %s' \"$KVN_PLUGIN_MODE\" \"$KVN_RPC_PORT\" > \"$1\"\n"}}, launch,
                    "bin/run");
  plugins::PluginPlan plan;
  plugins::LaunchCommand cmd;
  ASSERT_EQ(plugins::planLaunch(request(p, launch.dump()), plan, cmd), "");
  std::string failure;
  plugins::PluginProcess proc;
  ASSERT_TRUE(plugins::spawnPlugin(plan, proc, &failure)) << failure;  // the archive carried no mode bits
  ASSERT_TRUE(plugins::resumePlugin(proc, &failure)) << failure;
  EXPECT_EQ(waitExit(proc.pid), 0);
  EXPECT_EQ(slurp(out), "realtime 4242");
  // The spawn's mode change leaves the unpacked files intact for the next check.
  plugins::InstalledPackage pkg;
  ASSERT_TRUE(plugins::packagePresent(kSpawnPluginId, p.sha, pkg));
  EXPECT_EQ(plugins::verifyInstalledFiles(pkg), "");
}
