#include "plugins/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/json_util.h"

extern char** environ;

namespace plugins {

using nlohmann::json;

namespace {

std::mutex gSlotsLock;
LocalLibrarySelector gLibrarySelector;
std::string gPythonOverride;

std::string planImpl(const LaunchRequest& request, PluginPlan& plan, LaunchCommand& command) {
  if (request.pluginId.empty() || request.capability.empty())
    return "launch spec invalid: pluginId or capability is missing";
  if (std::string f = checkConsoleHost(request.gt7Host); !f.empty()) return f;
  if (std::string f = checkTelemetryUrl(request.bmsTelemetryUrl, request.capability, request.pluginId); !f.empty())
    return f;
  InstalledPackage package;
  if (!packagePresent(request.pluginId, request.packageSha256, package)) return "package missing";
  LaunchSpec signedSpec;
  if (std::string f = loadSignedLaunchLocked(package, request.capability, &request.spec, signedSpec); !f.empty())
    return f;
  if (std::string f = verifyInstalledFilesLocked(package); !f.empty()) return f;

  const auto auth = hubPort();
  const uint64_t now = tokenClockNow(*auth);
  std::string code = auth->authorizeLaunch
                         ? auth->authorizeLaunch(request.pluginId, request.packageSha256, request.capability,
                                                kPlatformName, now)
                         : "E_TOKEN_AUDIENCE";
  if (!code.empty()) return code;

  LaunchCommand built = buildCommand(package.versionDirectory, signedSpec, request.capability, resolveSystemPython());
  if (!built.error.empty()) return built.error;

  PluginPlan p;
  p.pluginId = request.pluginId;
  p.packageSha256 = request.packageSha256;
  p.capability = request.capability;
  p.transport = built.transport;
  p.argv = built.argv;
  p.gt7Host = request.gt7Host;
  p.bmsTelemetryUrl = request.bmsTelemetryUrl;
  p.localLibraryRoot = request.localLibraryRoot;
  p.localLibraryKind = request.localLibraryKind;
  p.localLibraryVersion = request.localLibraryVersion;
  p.pluginSettings = request.pluginSettings;
  p.grantTime = now;
  p.token = auth->pluginEnvironment ? auth->pluginEnvironment(request.pluginId).second : "";
  plan = std::move(p);
  command = std::move(built);
  return "";
}

// Moves a new descriptor above standard error, so that placing the child's pipes
// on 0 and 1 can never overwrite another of them.
bool raiseFd(kvn::UniqueFd& fd) {
  if (fd.get() > 2) return true;
  kvn::UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  fd = std::move(moved);
  return bool(fd);
}

bool makePipe(kvn::UniqueFd fds[2]) {
  int raw[2];
  if (::pipe2(raw, O_CLOEXEC) != 0) return false;
  fds[0].reset(raw[0]);
  fds[1].reset(raw[1]);
  if (!raiseFd(fds[0]) || !raiseFd(fds[1])) {
    fds[0].reset();
    fds[1].reset();
    return false;
  }
  return true;
}

// In the child between fork and exec: only async-signal-safe calls.
void closeFrom(unsigned first, unsigned last) {
  if (first > last) return;
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
  long max = ::sysconf(_SC_OPEN_MAX);
  unsigned limit = max > 0 && static_cast<unsigned long>(max) < last ? static_cast<unsigned>(max) : last;
  for (unsigned fd = first; fd <= limit && fd < 1048576; ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void runChild(const char* program, char* const* argv, char* const* envp, int stdinRead, int stdoutWrite,
                           int execStatus, pid_t host) {
  ::setpgid(0, 0);
  // The plugin dies with the host. The signal is sent when the forking thread ends,
  // which is the spawner thread, and that one ends only with the process. A host that
  // died before the signal was armed has already handed this child to another parent.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (::getppid() != host) ::_exit(127);
  // The kernel's own call: glibc's sigaction refuses the two signals it reserves for
  // itself (32 and 33), and a host started with those ignored would hand that on.
  struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  } dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  if (stdinRead >= 0) ::dup2(stdinRead, 0);
  if (stdoutWrite >= 0) ::dup2(stdoutWrite, 1);
  // Everything above standard error goes, except the exec-status pipe, which is
  // close-on-exec and so vanishes when the exec succeeds.
  closeFrom(3, static_cast<unsigned>(execStatus) - 1);
  closeFrom(static_cast<unsigned>(execStatus) + 1, ~0U);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::kill(::getpid(), SIGSTOP);
  ::execve(program, argv, envp);
  int err = errno;
  ssize_t ignored = ::write(execStatus, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// The one thread that forks plugin processes. A child's parent-death signal is tied to
// the thread that forked it, not to the process: a plugin forked from a queue or a
// monitor thread would be killed when that thread ends. This thread runs until the
// process exits (it is stopped and joined by an exit handler), so the signal fires when
// the host goes, however it goes (SIGKILL and crashes included). It runs with every
// signal blocked, so no handler of the host runs in a child before the child has reset
// its dispositions.
class Spawner {
 public:
  static Spawner& shared() {
    // Never destroyed: callers that come after the exit handler find it stopped.
    static Spawner* s = [] {
      auto* made = new Spawner();
      std::atexit([] { shared().stop(); });
      return made;
    }();
    return *s;
  }

  // Runs `job` on the spawner thread and waits for it; one caller at a time. False,
  // without running it, when the thread could not be made or has been stopped.
  [[nodiscard]] bool run(const std::function<void()>& job) {
    std::lock_guard<std::mutex> one(callers_);
    std::unique_lock<std::mutex> lk(m_);
    if (!thread_.joinable() || stopping_) return false;
    job_ = &job;
    done_ = false;
    cv_.notify_all();
    cv_.wait(lk, [&] { return done_; });
    return true;
  }

  // Ends the thread once a job under way has finished, and joins it (idempotent).
  void stop() {
    std::thread t;
    {
      std::lock_guard<std::mutex> lk(m_);
      stopping_ = true;
      t = std::move(thread_);
    }
    cv_.notify_all();
    if (t.joinable()) t.join();
  }

 private:
  Spawner() {
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (...) {
      // No thread: every spawn fails with "CreateProcess failed".
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  void loop() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      cv_.wait(lk, [&] { return job_ != nullptr || stopping_; });
      if (!job_) return;  // stopping, with no job waiting
      const std::function<void()>* job = job_;
      lk.unlock();
      (*job)();
      lk.lock();
      job_ = nullptr;
      done_ = true;
      cv_.notify_all();
    }
  }

  std::mutex callers_;
  std::mutex m_;
  std::condition_variable cv_;
  const std::function<void()>* job_ = nullptr;
  bool done_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

void setLocalLibrarySelector(LocalLibrarySelector selector) {
  std::lock_guard<std::mutex> lk(gSlotsLock);
  gLibrarySelector = std::move(selector);
}

std::string resolveSystemPython() {
  {
    std::lock_guard<std::mutex> lk(gSlotsLock);
    if (!gPythonOverride.empty()) return gPythonOverride;
  }
  struct stat st;
  if (::stat("/usr/bin/python3", &st) == 0 && S_ISREG(st.st_mode) && ::access("/usr/bin/python3", X_OK) == 0)
    return "/usr/bin/python3";
  return "";
}

void setSystemPythonOverride(const std::string& path) {
  std::lock_guard<std::mutex> lk(gSlotsLock);
  gPythonOverride = path;
}

std::string parseStartRequest(const std::string& payload, LaunchRequest& request) {
  auto parsed = kvn::json::parse(payload);
  if (!parsed) return "launch spec invalid: start payload is not valid JSON";
  const json& p = *parsed;
  if (p.is_object() && p.contains("executable")) return "path rejected";

  // Members of another type than text read as absent; the plan then refuses the start.
  LaunchRequest r;
  r.pluginId = kvn::json::getString(p, "pluginId").value_or("");
  r.packageSha256 = kvn::json::getString(p, "packageSha256").value_or("");
  r.capability = kvn::json::getString(p, "capability").value_or("");
  const json* settings = kvn::json::getObject(p, "pluginSettings");
  r.pluginSettings = settings ? kvn::json::dump(*settings) : "{}";
  const std::string libraryRoot = kvn::json::getString(p, "localLibraryRoot").value_or("");
  if (!libraryRoot.empty() && libraryRoot[0] == '/') {
    LocalLibrarySelector selector;
    {
      std::lock_guard<std::mutex> lk(gSlotsLock);
      selector = gLibrarySelector;
    }
    std::string root, kind, version;
    if (selector && selector(libraryRoot, root, kind, version)) {
      r.localLibraryRoot = root;
      r.localLibraryKind = kind;
      r.localLibraryVersion = version;
    }
  }
  if (const json* gt7 = kvn::json::member(p, "gt7Host")) {
    // A console address of another type cannot be valid.
    if (!gt7->is_string()) return "E_GT7_CONSOLE_IP";
    r.gt7Host = gt7->get<std::string>();
  }
  if (const json* url = kvn::json::member(p, "bmsTelemetryUrl"); url && !url->is_null()) {
    if (!url->is_string()) return "E_BMS_TELEMETRY_URL";
    r.bmsTelemetryUrl = url->get<std::string>();
  }
  std::string failure;
  r.spec = parseLaunchSpec(payload, &failure);
  if (!failure.empty()) return failure;
  request = std::move(r);
  return "";
}

std::string planLaunch(const LaunchRequest& request, PluginPlan& plan, LaunchCommand& command) {
  std::lock_guard<std::mutex> store(storeMutex());
  return planLaunchLocked(request, plan, command);
}

std::string planLaunchLocked(const LaunchRequest& request, PluginPlan& plan, LaunchCommand& command) {
  std::string failure;
  try {
    failure = planImpl(request, plan, command);
  } catch (...) {
    failure = "package signature invalid";
  }
  if (!failure.empty() && failure != "E_GT7_CONSOLE_IP") logLaunchRejected(failure);
  return failure;
}

std::vector<std::string> pluginEnvironment(const PluginPlan& r, const std::string& port, const std::string& token,
                                           const std::vector<std::string>& hostEnvironment) {
  std::vector<std::string> env = hostEnvironment;
  auto set = [&](const std::string& name, const std::string& value) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; });
    env.push_back(prefix + value);
  };
  set("KVN_RPC_PORT", port);
  set("KVN_RPC_CAP_TOKEN", token);
  set("KVN_PLUGIN_MODE", r.capability);
  set("KVN_PLUGIN_SETTINGS", r.pluginSettings);
  if (!r.gt7Host.empty()) set("KVN_GT7_HOST", r.gt7Host);
  if (!r.bmsTelemetryUrl.empty()) set("KVN_BMS_TELEMETRY_URL", r.bmsTelemetryUrl);
  if (!r.localLibraryRoot.empty()) {
    set("KVN_LOCAL_LIBRARY_ROOT", r.localLibraryRoot);
    if (!r.localLibraryKind.empty()) set("KVN_LOCAL_LIBRARY_KIND", r.localLibraryKind);
    if (!r.localLibraryVersion.empty()) set("KVN_LOCAL_LIBRARY_VERSION", r.localLibraryVersion);
  }
  return env;
}

bool spawnPlugin(const PluginPlan& plan, PluginProcess& process, std::string* failure) {
  auto fail = [&](const char* text) {
    if (failure) *failure = text;
    return false;
  };
  if (plan.argv.empty()) return fail("executable missing");
  // Unpacked files carry no mode bits.
  ::chmod(plan.argv[0].c_str(), 0755);

  kvn::UniqueFd in[2], out[2], status[2];
  auto closeAll = [&] {
    for (kvn::UniqueFd* fd : {&in[0], &in[1], &out[0], &out[1], &status[0], &status[1]}) fd->reset();
  };
  const bool stdio = plan.transport == "stdio";
  if ((stdio && (!makePipe(in) || !makePipe(out))) || !makePipe(status)) {
    closeAll();
    return fail("CreateProcess failed");
  }

  // Everything the child needs is built before the fork.
  std::vector<std::string> host;
  for (char** e = environ; e && *e; ++e) host.emplace_back(*e);
  const auto auth = hubPort();
  auto [port, token] = auth->pluginEnvironment ? auth->pluginEnvironment(plan.pluginId)
                                               : std::pair<std::string, std::string>{};
  const std::vector<std::string> env = pluginEnvironment(plan, port, token, host);
  std::vector<char*> argv, envp;
  for (auto& a : plan.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // The fork, and the wait until the child has stopped itself (a resume sent earlier
  // would be lost), happen on the spawner thread.
  pid_t pid = -1, waited = -1;
  int st = 0;
  const bool ran = Spawner::shared().run([&] {
    const pid_t hostPid = ::getpid();
    pid = ::fork();
    if (pid == 0) runChild(argv[0], argv.data(), envp.data(), in[0].get(), out[1].get(), status[1].get(), hostPid);
    if (pid < 0) return;
    ::setpgid(pid, pid);  // also from this side, so the group exists whichever runs first
    do {
      waited = ::waitpid(pid, &st, WUNTRACED);
    } while (waited < 0 && errno == EINTR);
  });
  if (!ran || pid < 0) {
    closeAll();
    return fail("CreateProcess failed");
  }
  in[0].reset();
  out[1].reset();
  status[1].reset();
  if (waited != pid || !WIFSTOPPED(st)) {
    if (waited != pid) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    closeAll();
    return fail("CreateProcess failed");
  }
  process.pid = pid;
  process.stdinFd = std::move(in[1]);
  process.stdoutFd = std::move(out[0]);
  process.execStatusFd = std::move(status[0]);
  process.startTime = std::chrono::steady_clock::now();
  return true;
}

bool execSucceeded(kvn::UniqueFd& execStatusFd) {
  if (!execStatusFd) return true;
  int err = 0;
  size_t got = 0;
  while (got < sizeof err) {
    ssize_t n = ::read(execStatusFd.get(), reinterpret_cast<char*>(&err) + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  execStatusFd.reset();
  return got == 0;  // end of file: the exec succeeded
}

bool resumePlugin(PluginProcess& process, std::string* failure) {
  if (process.pid <= 0) {
    if (failure) *failure = "CreateProcess failed";
    return false;
  }
  ::kill(process.pid, SIGCONT);
  if (execSucceeded(process.execStatusFd)) return true;
  int st = 0;
  while (::waitpid(process.pid, &st, 0) < 0 && errno == EINTR) {
  }
  process.pid = 0;
  process.stdinFd.reset();
  process.stdoutFd.reset();
  if (failure) *failure = "CreateProcess failed";
  return false;
}

}  // namespace plugins
