#include "plugins/supervisor.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "plugins/launch_policy.h"
#include "plugins/package_store.h"
#include "plugins/supervisor_registry.h"
#include "plugins/hub_port.h"
#include "realtime/tokens.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace plugins {

using nlohmann::json;
using detail::Entry;
using detail::Registry;
using detail::registry;

namespace {

// Held for a whole start, stop or stop-all; never taken by monitor or reader threads.
std::mutex& launchMutex() {
  static auto* m = new std::mutex();
  return *m;
}

// stopPluginProcess with the launch mutex already held (a start replacing an older
// instance, stop-all).
std::string stopPluginProcessLocked(const std::string& pluginId, bool revokeGrant);

std::atomic<uint64_t> gNextGeneration{1};
std::atomic<int64_t> gClockOffsetMs{0};

uint64_t takeGeneration() { return gNextGeneration.fetch_add(1); }

int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// How a watched process stands, without reaping it.
enum class ProcState { running, exitedCleanly, ended };

ProcState peekProcess(int pidfd) {
  if (pidfd < 0) return ProcState::ended;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return ProcState::ended;  // a failed poll counts as a crash
  if (info.si_pid == 0) return ProcState::running;
  return info.si_code == CLD_EXITED && info.si_status == 0 ? ProcState::exitedCleanly : ProcState::ended;
}

// Reaps a process whose group has been killed (blocks until it has ended).
void reap(int pidfd) {
  if (pidfd < 0) return;
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) < 0 && errno == EINTR) {
  }
}

// Waits up to `timeout` for the process to end or `wakeFd` to be signalled.
void waitEvent(int pidfd, int wakeFd, std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{pidfd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  const nfds_t n = wakeFd >= 0 ? 2 : 1;
  if (pidfd < 0) {
    fds[0].fd = -1;
  }
  int rc;
  do {
    rc = ::poll(fds, n, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
}

bool signalled(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// Spawns a plan, stopped; on success `pidfd` watches the new process. The caller holds
// the store mutex and resumes the process once its entry is in place.
bool spawnSuspended(const PluginPlan& plan, PluginProcess& proc, kvn::UniqueFd& pidfd, std::string& failure) {
  pidfd.reset();
  std::string f;
  if (!spawnPlugin(plan, proc, &f)) {
    failure = f.empty() ? "CreateProcess failed" : f;
    return false;
  }
  // The child is stopped and not reaped, so its pid cannot have been reused yet.
  pidfd.reset(openPidfd(proc.pid));
  if (!pidfd) {
    ::kill(-proc.pid, SIGKILL);
    ::kill(proc.pid, SIGKILL);
    int st;
    while (::waitpid(proc.pid, &st, 0) < 0 && errno == EINTR) {
    }
    proc.pid = 0;
    proc.stdinFd.reset();
    proc.stdoutFd.reset();
    proc.execStatusFd.reset();
    failure = "CreateProcess failed";
    return false;
  }
  return true;
}

std::mutex gResumeHookLock;
std::function<void(const std::string&)> gResumeHook;

// Sends SIGCONT to the process of a live entry that still runs `generation`; false when
// a stop has taken the entry meanwhile (the stop then kills and reaps the process).
bool resumeEntry(const std::string& id, uint64_t generation) {
  bool resumed = false;
  {
    auto& r = registry();
    std::lock_guard<std::mutex> lk(r.mutex);
    Entry* e = detail::liveEntry(r, id);
    if (e && e->record.generation == generation && e->record.process.pid > 0 && !e->reaped) {
      ::kill(e->record.process.pid, SIGCONT);
      resumed = true;
    }
  }
  if (resumed) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lk(gResumeHookLock);
      hook = gResumeHook;
    }
    if (hook) hook(id);
  }
  return resumed;
}

void joinThread(std::thread& t) {
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

// Kills and reaps a process that no entry owns (a respawn whose entry went away).
void discardProcess(PluginProcess& proc, kvn::UniqueFd& pidfd) {
  if (proc.pid > 0) ::kill(-proc.pid, SIGKILL);
  reap(pidfd.get());
  pidfd.reset();
  proc.stdinFd.reset();
  proc.stdoutFd.reset();
  proc.execStatusFd.reset();
  proc.pid = 0;
}

// Takes the entry of `id` out of the registry, marked stopping; false when there is none.
bool takeEntry(const std::string& id, Entry& out) {
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mutex);
  auto it = r.entries.find(id);
  if (it == r.entries.end()) return false;
  it->second.record.stopping = true;
  out = std::move(it->second);
  r.entries.erase(it);
  return true;
}

// A taken entry's process group is killed and its threads are woken.
void killEntry(Entry& entry) {
  // The leader is not reaped yet (or `reaped` says so), so its group id is still ours.
  if (entry.record.process.pid > 0 && !entry.reaped) ::kill(-entry.record.process.pid, SIGKILL);
  detail::signalFd(entry.wakeFd.get());
  detail::signalFd(entry.readerWakeFd.get());
}

// Joins a killed entry's threads, reaps its process and closes its descriptors.
void releaseEntry(Entry& entry) {
  joinThread(entry.record.readerThread);
  joinThread(entry.record.monitorThread);
  entry.record.process.stdinFd.reset();
  entry.record.process.stdoutFd.reset();
  if (entry.record.process.pid > 0 && !entry.reaped) reap(entry.pidfd.get());
  entry.pidfd.reset();
  entry.wakeFd.reset();
  entry.readerWakeFd.reset();
}

template <class Fn>
Fn copySlot(Fn Registry::*slot) {
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mutex);
  return r.*slot;
}

// Revokes the grant when the authority still holds this token for the plugin, removes
// the hub's source and closes the plugin's sessions.
void releaseSource(const std::string& pluginId, const std::string& token) {
  if (!token.empty()) hub::revokeGrant(pluginId, token);
  // Removed before and after the sessions close: a session's last publish may recreate it.
  hub::removeSource(pluginId);
  closePluginSessions(pluginId);
  hub::removeSource(pluginId);
}

// The grant check of a restart: the plugin's current token must still authorise a
// publish by a "source" (an expired renewal window counts as valid) with rt.publish.
bool restartGrantValid(const PluginPlan& plan, const std::string& token) {
  realtime::Principal p;
  p.platform = realtime::kHostPlatform;
  p.role = "source";
  p.pluginId = plan.pluginId;
  p.packageSha256 = plan.packageSha256;
  p.now = static_cast<int64_t>(hub::tokenClockNow());
  realtime::TokenResult r = hub::authorizePublish(token, p);
  if (!r.ok() && r.code != realtime::kTokenExpired) return false;
  return realtime::authorizeMethod("rt.publish", r.claims, "source").empty();
}

// The package check of a restart; the caller holds the store mutex.
bool restartPackageValidLocked(const PluginPlan& plan) {
  InstalledPackage package;
  if (!packagePresent(plan.pluginId, plan.packageSha256, package)) return false;
  LaunchSpec spec;
  if (!loadSignedLaunchLocked(package, plan.capability, nullptr, spec).empty()) return false;
  return verifyInstalledFilesLocked(package).empty();
}

// The restart after a crash. Called on the monitor thread with the registry mutex held
// (released here). Returns true when monitoring goes on with a new process.
bool restartAfterCrash(std::unique_lock<std::mutex>& lk, const std::string& id) {
  auto& r = registry();
  Entry* e = detail::liveEntry(r, id);
  if (!e) return false;
  const int before = e->record.restarts;
  const int R = ++e->record.restarts;
  const bool stdio = e->record.plan.transport == "stdio";
  const int wakeFd = e->wakeFd.get();  // closed only once the entry is released, after this thread
  lk.unlock();

  // The old reader ends (woken even when an escaped descendant keeps its pipe open).
  if (stdio) {
    std::thread reader;
    kvn::UniqueFd readerWake;
    lk.lock();
    e = detail::liveEntry(r, id);
    if (!e) return false;
    reader = std::move(e->record.readerThread);
    readerWake = std::move(e->readerWakeFd);
    lk.unlock();
    detail::signalFd(readerWake.get());
    joinThread(reader);
    readerWake.reset();  // only now: the reader polled it until it ended
  }

  // Sessions of the old process end, so no stale socket publishes for the new one.
  closePluginSessions(id);
  lk.lock();
  if (!detail::liveEntry(r, id)) return false;
  lk.unlock();

  // A new generation, so whatever the old process still sends is recognised as stale.
  const uint64_t generation = takeGeneration();
  emitPluginState(id, "restarting", 0, R, false);
  if (auto sink = copySlot(&Registry::generationSink)) sink(id, generation);

  // The delay, in 50 ms steps, so a stop ends it at once.
  const int delayMs = kRestartDelaysMs[std::min<int>(std::max(before, 0), 3)];
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    const auto step = std::min<std::chrono::milliseconds>(
        kRestartStep, std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + std::chrono::milliseconds(1));
    waitEvent(-1, wakeFd, step);
    lk.lock();
    const bool live = detail::liveEntry(r, id) != nullptr;
    lk.unlock();
    if (!live) return false;
  }

  // Checked and spawned under the store mutex, so the files checked are the files the
  // new process starts from; the registry mutex only for the lookups. The new process
  // stays stopped until its entry holds it with the new generation.
  enum class Outcome { respawned, grantInvalid, checkFailed, spawnFailed } outcome;
  PluginPlan plan;
  PluginProcess fresh;
  std::string token;
  int64_t newPid = 0;
  kvn::UniqueFd execStatusFd;
  {
    std::lock_guard<std::mutex> store(storeMutex());
    lk.lock();
    e = detail::liveEntry(r, id);
    if (!e) return false;
    plan = e->record.plan;
    token = e->record.token;
    lk.unlock();

    kvn::UniqueFd pidfd;
    std::string failure;
    if (!restartGrantValid(plan, token)) outcome = Outcome::grantInvalid;
    else if (!restartPackageValidLocked(plan)) outcome = Outcome::checkFailed;
    else if (!spawnSuspended(plan, fresh, pidfd, failure)) outcome = Outcome::spawnFailed;
    else outcome = Outcome::respawned;

    lk.lock();
    e = detail::liveEntry(r, id);
    if (!e) {
      lk.unlock();
      if (outcome == Outcome::respawned) discardProcess(fresh, pidfd);
      return false;
    }
    if (outcome == Outcome::respawned) {
      e->record.process.stdinFd.reset();
      e->record.process.stdoutFd.reset();
      e->pidfd.reset();
      // The exec-status pipe stays here until the process is resumed.
      execStatusFd = std::move(fresh.execStatusFd);
      newPid = fresh.pid;
      e->record.process = std::exchange(fresh, PluginProcess{});
      e->record.generation = generation;
      e->pidfd = std::move(pidfd);
      e->reaped = false;
      if (stdio) detail::startReader(*e, id);
    } else {
      e->record.stopping = true;
      token = e->record.token;
    }
    lk.unlock();
  }

  // Resumed with its entry in place, the process runs; a failed exec gives the
  // restart up like a failed spawn.
  if (outcome == Outcome::respawned) {
    reportPublisherState(id, true);
    if (!resumeEntry(id, generation)) {
      execStatusFd.reset();
      return false;  // stopped meanwhile: the stop ends the process
    }
    if (execSucceeded(execStatusFd)) {
      emitPluginState(id, "running", newPid, R, false);
      return true;
    }
    lk.lock();
    e = detail::liveEntry(r, id);
    if (!e) return false;
    // The child is exiting on its own; the rest of its group goes with it.
    ::kill(-e->record.process.pid, SIGKILL);
    reap(e->pidfd.get());
    e->reaped = true;
    e->pidfd.reset();
    e->record.stopping = true;
    token = e->record.token;
    lk.unlock();
    outcome = Outcome::spawnFailed;
  }
  releaseSource(id, token);
  reportPublisherState(id, false);
  switch (outcome) {
    case Outcome::grantInvalid:
      emitPluginState(id, "stopped", 0, R, true);
      break;
    case Outcome::checkFailed:
      emitPluginState(id, "crashed", -1, R, false);
      break;
    default:
      emitPluginState(id, "crashed", 0, R, false);
      break;
  }
  return false;
}

}  // namespace

// ---- registry helpers ----------------------------------------------------------------
namespace detail {

Registry& registry() {
  static auto* r = new Registry();
  return *r;
}
[[maybe_unused]] const bool gRegistryMade = (registry(), true);

Entry* liveEntry(Registry& r, const std::string& pluginId) {
  auto it = r.entries.find(pluginId);
  if (it == r.entries.end() || it->second.record.stopping) return nullptr;
  return &it->second;
}

kvn::UniqueFd makeWakeFd() { return kvn::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

void signalFd(int fd) {
  if (fd < 0) return;
  uint64_t one = 1;
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;
}

ssize_t writeNoSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  if (n < 0 && err == EPIPE) {
    // Take the SIGPIPE this write raised, so it never reaches the process.
    timespec zero{0, 0};
    while (::sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

}  // namespace detail

// ---- slots ---------------------------------------------------------------------------
void setStateSink(StateSink sink) {
  std::lock_guard<std::mutex> lk(registry().mutex);
  registry().stateSink = std::move(sink);
}
void setPublisherStateSink(PublisherStateSink sink) {
  std::lock_guard<std::mutex> lk(registry().mutex);
  registry().publisherStateSink = std::move(sink);
}
void setGenerationSink(GenerationSink sink) {
  std::lock_guard<std::mutex> lk(registry().mutex);
  registry().generationSink = std::move(sink);
}
void setSessionCloser(SessionCloser closer) {
  std::lock_guard<std::mutex> lk(registry().mutex);
  registry().sessionCloser = std::move(closer);
}
void setStdioPublishHandler(StdioPublishHandler handler) {
  std::lock_guard<std::mutex> lk(registry().mutex);
  registry().stdioPublishHandler = std::move(handler);
}

std::string pluginStateText(const std::string& pluginId, const std::string& state, int64_t pid, int64_t restarts,
                            bool needsOnline) {
  json j = {{"type", "rt.plugin"}, {"pluginId", pluginId}, {"state", state},
            {"pid", pid},          {"restarts", restarts}, {"provenance", "verified"}};
  if (needsOnline) {
    j["needsOnline"] = true;
    j["detail"] = "needs to be online to continue";
  }
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

void emitPluginState(const std::string& pluginId, const std::string& state, int64_t pid, int64_t restarts,
                     bool needsOnline) {
  auto sink = copySlot(&Registry::stateSink);
  if (sink) sink(pluginStateText(pluginId, state, pid, restarts, needsOnline));
}

void reportPublisherState(const std::string& pluginId, bool running) {
  auto sink = copySlot(&Registry::publisherStateSink);
  if (sink) sink(pluginId, running);
}

void closePluginSessions(const std::string& pluginId) {
  auto closer = copySlot(&Registry::sessionCloser);
  if (closer) closer(pluginId);
}

std::chrono::steady_clock::time_point supervisorNow() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(gClockOffsetMs.load());
}

void setSupervisorClockOffsetForTesting(std::chrono::milliseconds offset) { gClockOffsetMs = offset.count(); }

void setResumeHookForTesting(std::function<void(const std::string& pluginId)> hook) {
  std::lock_guard<std::mutex> lk(gResumeHookLock);
  gResumeHook = std::move(hook);
}

size_t registeredPluginCountForTesting() {
  std::lock_guard<std::mutex> lk(registry().mutex);
  return registry().entries.size();
}

// ---- start ---------------------------------------------------------------------------
std::string startPlugin(const std::string& payloadJson) {
  LaunchRequest request;
  std::string failure = parseStartRequest(payloadJson, request);
  if (!failure.empty()) return failure;
  return launchPlugin(request);
}

std::string launchPlugin(const LaunchRequest& request) {
  std::lock_guard<std::mutex> launch(launchMutex());
  PluginPlan plan;
  LaunchCommand command;
  // A request that cannot be planned leaves a running older instance alone.
  std::string failure = planLaunch(request, plan, command);
  if (!failure.empty()) return failure;
  // An older instance goes first; its grant stays.
  stopPluginProcessLocked(request.pluginId, false);

  std::lock_guard<std::mutex> store(storeMutex());
  // Planned again under the store mutex: the stop may have taken a while, and the files
  // must not change between this check and the spawn.
  plan = PluginPlan();
  failure = planLaunchLocked(request, plan, command);
  if (!failure.empty()) return failure;
  // The hub's stream starts the new generation before any process of it can publish.
  const uint64_t generation = takeGeneration();
  if (auto sink = copySlot(&Registry::generationSink)) sink(request.pluginId, generation);
  kvn::UniqueFd pidfd;
  PluginProcess process;
  if (!spawnSuspended(plan, process, pidfd, failure)) {
    logLaunchRejected(failure);
    return failure;
  }
  const int64_t pid = process.pid;
  kvn::UniqueFd execStatusFd = std::move(process.execStatusFd);
  const std::string id = request.pluginId;
  auto& r = registry();
  // The registry entry (and a stdio plugin's reader) go in while the child is still
  // stopped: whatever the process does once it runs finds it with its generation.
  {
    std::lock_guard<std::mutex> lk(r.mutex);
    Entry entry;
    entry.record.grantTime = plan.grantTime;
    entry.record.token = plan.token;
    entry.record.plan = std::move(plan);
    entry.record.process = std::move(process);
    entry.record.generation = generation;
    entry.pidfd = std::move(pidfd);
    entry.wakeFd = detail::makeWakeFd();
    auto [it, inserted] = r.entries.insert_or_assign(id, std::move(entry));
    (void)inserted;
    if (it->second.record.plan.transport == "stdio") detail::startReader(it->second, id);
  }
  reportPublisherState(id, true);
  // A failed exec is a failed start: the entry goes again. The monitor starts only after
  // a successful exec, so it never takes a failed exec for a crash. (The launch mutex
  // keeps every stop out meanwhile.)
  if (!resumeEntry(id, generation) || !execSucceeded(execStatusFd)) {
    execStatusFd.reset();
    Entry entry;
    if (takeEntry(id, entry)) {
      killEntry(entry);
      releaseEntry(entry);
    }
    reportPublisherState(id, false);
    failure = "CreateProcess failed";
    logLaunchRejected(failure);
    return failure;
  }
  {
    std::lock_guard<std::mutex> lk(r.mutex);
    if (Entry* e = detail::liveEntry(r, id)) e->record.monitorThread = std::thread([id] { monitorLoop(id); });
  }
  emitPluginState(id, "running", pid, 0, false);
  return "";
}

// ---- stop ----------------------------------------------------------------------------
std::string stopPluginProcess(const std::string& pluginId, bool revokeGrant) {
  std::lock_guard<std::mutex> launch(launchMutex());
  return stopPluginProcessLocked(pluginId, revokeGrant);
}

namespace {
std::string stopPluginProcessLocked(const std::string& pluginId, bool revokeGrant) {
  if (revokeGrant) hub::revokeGrant(pluginId);
  Entry entry;
  const bool existed = takeEntry(pluginId, entry);
  if (existed) killEntry(entry);
  hub::removeSource(pluginId);
  closePluginSessions(pluginId);
  hub::removeSource(pluginId);
  if (existed) {
    releaseEntry(entry);
    emitPluginState(pluginId, "stopped", entry.record.process.pid, 0, false);
  }
  reportPublisherState(pluginId, false);
  return "";
}
}  // namespace

std::string stopPlugin(const std::string& pluginId) { return stopPluginProcess(pluginId, true); }

void stopAllPlugins() {
  std::lock_guard<std::mutex> launch(launchMutex());
  std::vector<std::string> ids;
  {
    auto& r = registry();
    std::lock_guard<std::mutex> lk(r.mutex);
    for (const auto& [id, e] : r.entries) ids.push_back(id);
  }
  for (const auto& id : ids) stopPluginProcessLocked(id, true);
  hub::clearGrants();
}

// ---- state ---------------------------------------------------------------------------
void notePluginGrant(const std::string& pluginId, uint64_t grantTimeSeconds) {
  const std::string token = hub::pluginToken(pluginId);
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mutex);
  auto it = r.entries.find(pluginId);
  if (it == r.entries.end()) return;
  it->second.record.grantTime = grantTimeSeconds;
  it->second.record.token = token;
  it->second.record.needsOnline = false;
}

void setPluginGrantTime(const std::string& pluginId, uint64_t grantTimeSeconds) {
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mutex);
  auto it = r.entries.find(pluginId);
  if (it == r.entries.end()) return;
  it->second.record.grantTime = grantTimeSeconds;
  it->second.record.needsOnline = false;
}

bool noteNeedsOnline(const std::string& pluginId) {
  int64_t pid = 0, restarts = 0;
  bool emit = false;
  {
    auto& r = registry();
    std::lock_guard<std::mutex> lk(r.mutex);
    Entry* e = detail::liveEntry(r, pluginId);
    if (!e) return false;
    if (!e->record.needsOnline) {
      e->record.needsOnline = true;
      emit = true;
      pid = e->record.process.pid;
      restarts = e->record.restarts;
    }
  }
  if (emit) emitPluginState(pluginId, "running", pid, restarts, true);
  return true;
}

void emitStoppedNeedsOnline(const std::string& pluginId) { emitPluginState(pluginId, "stopped", 0, 0, true); }

bool grantNeedsRenewal(const PluginRecord& record) {
  if (!record.token.empty() && hub::grantIsOffline(record.token)) return false;
  return hub::tokenClockNow() >= record.grantTime + kGrantRenewalSeconds;
}

uint64_t pluginGeneration(const std::string& pluginId) {
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mutex);
  Entry* e = detail::liveEntry(r, pluginId);
  return e ? e->record.generation : 0;
}

bool isPluginAlive(const std::string& pluginId) {
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mutex);
  Entry* e = detail::liveEntry(r, pluginId);
  if (!e || e->record.process.pid <= 0 || e->reaped) return false;
  // Non-blocking look through the pidfd: never confused by a reused pid.
  return peekProcess(e->pidfd.get()) == ProcState::running;
}

void killPluginGroup(const std::string& pluginId) {
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mutex);
  Entry* e = detail::liveEntry(r, pluginId);
  if (e && e->record.process.pid > 0 && !e->reaped) ::kill(-e->record.process.pid, SIGKILL);
}

// ---- monitor -------------------------------------------------------------------------
void monitorLoop(const std::string& id) {
  auto& r = registry();
  std::unique_lock<std::mutex> lk(r.mutex, std::defer_lock);
  for (;;) {
    int pidfd, wakeFd;
    lk.lock();
    Entry* e = detail::liveEntry(r, id);
    if (!e || e->record.process.pid <= 0 || e->reaped) return;
    pidfd = e->pidfd.get();  // borrowed: closed below on this thread, or after it is joined
    wakeFd = e->wakeFd.get();
    lk.unlock();

    // Without a lock: the process, for up to one interval (a stop wakes it early).
    ProcState state = peekProcess(pidfd);
    if (state == ProcState::running) {
      waitEvent(pidfd, wakeFd, kMonitorInterval);
      if (signalled(wakeFd)) continue;  // being stopped: the next lookup ends the thread
      state = peekProcess(pidfd);
    }

    // Renewal and the restart-count reset.
    lk.lock();
    e = detail::liveEntry(r, id);
    if (!e) return;
    const bool renewal = grantNeedsRenewal(e->record);
    if (!renewal) e->record.needsOnline = false;
    if (supervisorNow() - e->record.process.startTime >= kRestartCountReset) e->record.restarts = 0;

    // Still running.
    if (state == ProcState::running) {
      lk.unlock();
      if (renewal) noteNeedsOnline(id);
      continue;
    }

    // Ended: the rest of the group goes, then the leader is reaped (it is a zombie).
    ::kill(-e->record.process.pid, SIGKILL);
    reap(e->pidfd.get());
    e->reaped = true;
    e->pidfd.reset();
    const bool crashed = state != ProcState::exitedCleanly;
    if (crashed && e->record.plan.capability == "realtime" && e->record.restarts < kMaxRestarts) {
      if (restartAfterCrash(lk, id)) {
        if (lk.owns_lock()) lk.unlock();
        continue;
      }
      return;
    }
    e->record.stopping = true;
    const std::string token = e->record.token;
    const int64_t oldPid = e->record.process.pid;
    const int64_t restarts = e->record.restarts;
    lk.unlock();
    releaseSource(id, token);
    emitPluginState(id, crashed ? "crashed" : "stopped", oldPid, restarts, false);
    reportPublisherState(id, false);
    return;
  }
}

}  // namespace plugins
