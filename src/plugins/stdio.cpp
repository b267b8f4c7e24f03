/*
 * Runs the reader threads of "stdio" plugins and the one-shot decode jobs. A reader copies the
 * plugin's pipe descriptors while it holds the registry mutex, then works without the lock. It
 * turns complete output lines into publish calls through the registry's handler slot and queues
 * the replies for non-blocking writes. startReader creates the reader's wake-up descriptor before
 * the thread, and the entry's owner signals and joins the thread before it closes that descriptor.
 * A decode job is planned, spawned and resumed under the store mutex and never enters the
 * registry. It then writes and reads within one deadline, kills the process group and reaps the
 * leader.
 */
#include "plugins/stdio.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/json_util.h"
#include "base/queue.h"
#include "plugins/supervisor_registry.h"
#include "plugins/hub_port.h"

#ifndef P_PIDFD
// The Linux id type that lets waitid wait on a pidfd, for headers that do not define it.
#define P_PIDFD 3
#endif

namespace plugins {

using nlohmann::json;
using detail::Entry;
using detail::registry;

namespace {

// Zero means the default; any thread may set it while decode jobs read it, so it is atomic.
std::atomic<int64_t> gDecodeTimeoutMs{0};

// Example: an override of 250 gives 250 ms; 0 or a negative value gives kDecodeJobTimeout.
std::chrono::milliseconds decodeTimeout() {
  const int64_t t = gDecodeTimeoutMs.load();
  return t > 0 ? std::chrono::milliseconds(t) : std::chrono::milliseconds(kDecodeJobTimeout);
}

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A close-on-exec copy at number 3 or above, so spawned children do not inherit it. A negative
// input stays -1.
int dupFd(int fd) { return fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1; }

// Returns 0 at end of file and -1 on any error other than EINTR.
ssize_t readSome(int fd, char* buf, size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buf, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Writes as much of `pending` as the pipe takes now; false when the pipe is gone.
bool flushPending(int fd, std::string& pending) {
  while (!pending.empty()) {
    ssize_t n = detail::writeNoSigpipe(fd, pending.data(), pending.size());
    if (n > 0) {
      pending.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // A zero-byte write or any error other than EAGAIN drops the rest, so nothing is retried on a
    // dead pipe.
    pending.clear();
    return false;
  }
  return true;
}

void readerLoop(const std::string& pluginId, int wakeFd) {
  kvn::UniqueFd outFd, inFd;
  {
    // The copies are taken under the mutex, so this thread never touches the record's descriptors
    // after a stop closes them. A reader without stdin still reads but sends no replies.
    auto& r = registry();
    std::lock_guard<std::mutex> lk(r.mutex);
    Entry* e = detail::liveEntry(r, pluginId);
    if (!e || !e->record.process.stdoutFd) return;
    outFd.reset(dupFd(e->record.process.stdoutFd.get()));
    if (!outFd) return;
    inFd.reset(dupFd(e->record.process.stdinFd.get()));
  }
  // Replies never block this thread (the flag is shared with the record's descriptor,
  // which only this thread writes).
  if (inFd) setNonBlocking(inFd.get());

  std::string buffer, pending;
  char chunk[kStdioReadChunk];
  for (;;) {
    // A negative descriptor is ignored by poll, so POLLOUT is watched only while replies wait and
    // stdin is still open. A wakeFd of -1 is never watched.
    pollfd fds[3] = {{outFd.get(), POLLIN, 0}, {wakeFd, POLLIN, 0}, {pending.empty() ? -1 : inFd.get(), POLLOUT, 0}};
    int rc = ::poll(fds, 3, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The wake-up is tested first, so a stop wins even when output is pending.
    if (fds[1].revents) break;  // stopped or restarting
    if (fds[2].revents) {
      if (!flushPending(inFd.get(), pending)) inFd.reset();
    }
    if (!fds[0].revents) continue;
    const ssize_t n = readSome(outFd.get(), chunk, sizeof chunk);
    if (n <= 0) break;  // end of file or error: the monitor sees the exit
    // The check covers the unconsumed text plus the new chunk before it is split. Example: 1048000
    // buffered bytes plus 4096 new bytes is more than 1048576, so the reader ends even if the
    // chunk holds a line feed.
    if (buffer.size() + static_cast<size_t>(n) > kStdioLineLimit) break;  // no line feed within 1 MiB
    buffer.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      // Called without the registry mutex, because handleStdioLine and its handler take that mutex
      // themselves.
      std::string reply = handleStdioLine(pluginId, buffer.substr(start, nl - start));
      if (reply.empty()) continue;
      reply.push_back('\n');
      bool present;
      {
        auto& r = registry();
        std::lock_guard<std::mutex> lk(r.mutex);
        // Only checks that an entry still exists under the id; an entry marked stopping still
        // counts.
        present = r.entries.count(pluginId) != 0;
      }
      if (!present || !inFd) continue;
      // A reply is queued whole or dropped whole.
      if (pending.size() + reply.size() > kStdioReplyBacklogLimit) continue;
      pending += reply;
      if (!flushPending(inFd.get(), pending)) inFd.reset();
    }
    // One erase per read keeps only the unterminated tail.
    buffer.erase(0, start);
  }
  outFd.reset();
  inFd.reset();
}

}  // namespace

namespace detail {
// The thread member is overwritten, so any earlier reader must already have been moved out or
// joined. Assigning to a joinable std::thread terminates the program.
void startReader(Entry& entry, const std::string& pluginId) {
  entry.readerWakeFd.reset();
  entry.readerWakeFd = makeWakeFd();
  // Borrowed by the thread: the entry's owner closes it only after joining the thread.
  const int wake = entry.readerWakeFd.get();
  entry.record.readerThread = std::thread([pluginId, wake] { readerLoop(pluginId, wake); });
}
}  // namespace detail

// No wake-up descriptor: the loop ends only at end of output, on a read or poll error, or at the
// line limit.
void stdioReaderLoop(const std::string& pluginId) { readerLoop(pluginId, -1); }

void writeLine(const PluginRecord& record, const std::string& text) {
  if (!record.process.stdinFd) return;
  (void)detail::writeNoSigpipe(record.process.stdinFd.get(), text.data(), text.size());
}

// A line that is not JSON, not an object, or not of type "rt.publish" gives no reply. The package
// hash and handler are copied under the mutex and the handler runs after it is released. This
// matters because stdioPublish locks the registry again through pluginGeneration and
// isPluginAlive, and std::mutex is not recursive. An empty reply from the handler, or no handler,
// becomes kNoHandlerReply.
std::string handleStdioLine(const std::string& pluginId, const std::string& line) {
  auto parsed = kvn::json::parse(line);
  if (!parsed || !parsed->is_object()) return "";
  const json* type = kvn::json::member(*parsed, "type");
  if (!type || !type->is_string() || type->get_ref<const std::string&>() != "rt.publish") return "";
  std::string sha;
  StdioPublishHandler handler;
  {
    auto& r = registry();
    std::lock_guard<std::mutex> lk(r.mutex);
    auto it = r.entries.find(pluginId);
    if (it == r.entries.end()) return "";
    sha = it->second.record.plan.packageSha256;
    handler = r.stdioPublishHandler;
  }
  const json* payload = kvn::json::getObject(*parsed, "payload");
  std::string reply = handler ? handler(pluginId, sha, payload ? *payload : json::object()) : std::string();
  return reply.empty() ? std::string(kNoHandlerReply) : reply;
}

// Authorises with the plugin's stored token as a "source", then publishes with the current
// generation and liveness. A stale generation answers E_GENERATION. Example: seq 7 with no
// rejected channels gives {"payload":{"seq":7},"type":"publish-ok"}. rejectedChannels is added
// only when it is a non-empty array or object, and invalid UTF-8 in it is replaced when dumped.
StdioReply stdioPublish(const std::string& pluginId, const std::string& packageSha256, const json& payload) {
  auto error = [](const std::string& code) { return json{{"code", code}, {"type", "error"}}.dump(); };
  realtime::Principal p;
  p.role = "source";
  p.pluginId = pluginId;
  p.packageSha256 = packageSha256;
  p.now = static_cast<int64_t>(hub::tokenClockNow());
  realtime::TokenResult auth = hub::authorizePublish(hub::pluginToken(pluginId), p);
  if (!auth.ok()) return error(auth.code);
  const uint64_t generation = pluginGeneration(pluginId);
  const bool verified = isPluginAlive(pluginId);
  realtime::PublishResult res = hub::publish(auth.claims, verified, payload, generation);
  if (res.stale) return error("E_GENERATION");
  if (!res.error.empty()) return error(res.error);
  json out = {{"payload", {{"seq", res.seq}}}, {"type", "publish-ok"}};
  const json& rejected = res.rejectedChannels;
  if ((rejected.is_array() || rejected.is_object()) && !rejected.empty()) out["payload"]["rejectedChannels"] = rejected;
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

// WNOWAIT leaves the process unreaped, so its pid and group id stay reserved for a later kill or
// reap. A waitid failure counts as ended. With ms 0 the second peek follows at once.
ExitState waitForExit(const PluginProcess& process, int ms) {
  if (process.pid <= 0) return ExitState::noProcess;
  auto peek = [&] {
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(process.pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return ExitState::ended;
    if (info.si_pid == 0) return ExitState::running;
    return info.si_code == CLD_EXITED && info.si_status == 0 ? ExitState::exitedCleanly : ExitState::ended;
  };
  const ExitState s = peek();
  if (s != ExitState::running) return s;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return peek();
}

// A zero or negative value restores the 60 s default.
void setDecodeJobTimeoutForTesting(std::chrono::milliseconds timeout) { gDecodeTimeoutMs = timeout.count(); }

std::string runDecodeJob(const LaunchRequest& request, const std::string& requestJson, std::string& result) {
  // The process lives only in these locals, so no reader, monitor or stop of the registry sees it.
  PluginProcess rec;
  kvn::UniqueFd pidfd;
  {
    // Planned, spawned and resumed under the store mutex, so the files the plan checked
    // are the files the process starts from.
    std::lock_guard<std::mutex> store(storeMutex());
    // A copy, so the plan is always made for the "decode" capability whatever the caller set.
    LaunchRequest r = request;
    r.capability = "decode";
    LaunchCommand command;
    PluginPlan plan;
    std::string failure = planLaunchLocked(r, plan, command);
    if (!failure.empty()) return failure;
    if (!spawnPlugin(plan, rec, &failure)) return failure.empty() ? "CreateProcess failed" : failure;
    // Opened while the child is still stopped and unreaped, so it cannot refer to another process.
    // When it fails (-1), the waitpid fallback below is used.
    pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, rec.pid, 0)));
    if (!resumePlugin(rec, &failure)) {
      pidfd.reset();
      return failure.empty() ? "CreateProcess failed" : failure;
    }
  }

  // The request goes out and the answer comes in within one deadline, so a decoder
  // that never reads its input cannot hold the job past it either.
  std::string request_line = requestJson;
  // The request always ends in one line feed; an empty request becomes "\n".
  if (request_line.empty() || request_line.back() != '\n') request_line.push_back('\n');
  // Non-blocking, so the request write cannot hold the loop past the deadline.
  if (rec.stdinFd) setNonBlocking(rec.stdinFd.get());
  std::string buffer;
  char chunk[kStdioReadChunk];
  bool outputEnded = !rec.stdoutFd;
  const auto deadline = std::chrono::steady_clock::now() + decodeTimeout();
  for (;;) {
    if (buffer.find('\n') != std::string::npos || buffer.size() >= kDecodeOutputLimit) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // The extra millisecond rounds up. Example: 0.4 ms left casts to 0, which would make poll
    // return at once; it becomes 1.
    const int timeoutMs = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
    const bool writing = rec.stdinFd && !request_line.empty();
    // The fourth descriptor turns readable when the process exits: the job ends at once.
    pollfd fds[4] = {{outputEnded ? -1 : rec.stdoutFd.get(), POLLIN, 0},
                     {writing ? rec.stdinFd.get() : -1, POLLOUT, 0},
                     {outputEnded ? pidfd.get() : -1, POLLIN, 0},
                     {kvn::globalQueuesStopFd(), POLLIN, 0}};
    int rc = ::poll(fds, 4, timeoutMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Readiness on the kvn::globalQueuesStopFd descriptor ends the job at once, and what was read
    // so far becomes the result.
    if (fds[3].revents) break;
    if (fds[1].revents) {
      // A failed write abandons the rest of the request, but reading goes on.
      if (!flushPending(rec.stdinFd.get(), request_line)) request_line.clear();
    }
    if (fds[0].revents) {
      const ssize_t n = readSome(rec.stdoutFd.get(), chunk, sizeof chunk);
      if (n > 0) {
        buffer.append(chunk, static_cast<size_t>(n));
      } else {
        // End of file or a read error: stdout is no longer polled and the pidfd slot takes its
        // place.
        outputEnded = true;
      }
    }
    if (outputEnded) {
      // No more output: done once the process has gone (pidfd readable), else wait on.
      if (!pidfd || waitForExit(rec, 0) != ExitState::running) break;
      if (fds[2].revents) break;
    }
  }

  // The whole group goes (the leader is not reaped yet, so the group id is ours).
  ::kill(-rec.pid, SIGKILL);
  // Gives SIGKILL up to 200 ms before the pipes close; the result is not used.
  waitForExit(rec, 200);
  rec.stdinFd.reset();
  rec.stdoutFd.reset();
  siginfo_t info{};
  if (pidfd) {
    // A blocking reap that retries on EINTR; after SIGKILL it returns once the leader has ended.
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, WEXITED) < 0 && errno == EINTR) {
    }
  } else {
    while (::waitpid(rec.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pidfd.reset();

  // Everything read is the answer; the caller judges whether it is JSON.
  result = std::move(buffer);
  // Empty output fails even after a clean exit; non-empty output is not checked here.
  if (result.empty()) return "decoder returned no JSON";
  return "";
}

}  // namespace plugins
