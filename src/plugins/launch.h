#pragma once
// Launch requests, launch plans and spawning plugin processes.
//
// A plugin process is spawned stopped, in its own process group, with the host's
// environment plus the KVN_* values, every inherited descriptor above standard
// error closed and default signal dispositions with an empty signal mask. Its
// owner resumes it with `resumePlugin`, which also reports an exec that failed (or
// sends SIGCONT itself and reads the outcome with `execSucceeded`).
//
// Every plugin process is forked by one thread that runs until the host exits (an exit
// handler stops and joins it) and carries SIGKILL as its parent-death signal: when the
// host ends in any way, even killed or crashed, its plugins end with it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "plugins/hub_port.h"
#include "plugins/launch_policy.h"
#include "plugins/package_store.h"

namespace plugins {

struct LaunchRequest {
  std::string pluginId;
  std::string packageSha256;
  std::string capability;  // "realtime" or "decode"
  LaunchSpec spec;         // the requested launch
  std::string gt7Host;
  std::string bmsTelemetryUrl;
  std::string localLibraryRoot;
  std::string localLibraryKind;
  std::string localLibraryVersion;
  std::string pluginSettings = "{}";
};

// What to launch: made by the plan from a request, the stored package and the
// capability authority, and not changed once a process runs from it.
struct PluginPlan {
  std::string pluginId;
  std::string packageSha256;
  std::string capability;
  std::string transport;
  std::vector<std::string> argv;
  std::string gt7Host;
  std::string bmsTelemetryUrl;
  std::string localLibraryRoot;
  std::string localLibraryKind;
  std::string localLibraryVersion;
  std::string pluginSettings = "{}";
  uint64_t grantTime = 0;  // token-clock seconds at planning
  std::string token;       // the plugin's token at planning
};

// A spawned process: its pid and the host's ends of its pipes, which it owns (move-only).
struct PluginProcess {
  int32_t pid = 0;
  kvn::UniqueFd stdinFd;
  kvn::UniqueFd stdoutFd;
  // Read end of the child's exec-status pipe until `resumePlugin`: it reaches end of
  // file when the exec succeeded and carries the exec's errno when it failed.
  kvn::UniqueFd execStatusFd;
  std::chrono::steady_clock::time_point startTime{};
};

// The supervisor's registry entry: the plan, the process running it now (a restart
// replaces it), and the state the supervisor keeps while the plugin runs. Move-only
// (it owns the plugin's threads).
struct PluginRecord {
  PluginPlan plan;
  PluginProcess process;
  int32_t restarts = 0;
  bool stopping = false;
  uint64_t grantTime = 0;  // token-clock seconds of the grant the plugin runs under
  std::string token;       // the token the capability authority holds for it
  bool needsOnline = false;
  uint64_t generation = 0;
  std::thread monitorThread;
  std::thread readerThread;
};

// Finds a vendor decoder library under an absolute folder: true with its root,
// kind and version filled. Empty slot: no library is ever found.
using LocalLibrarySelector =
    std::function<bool(const std::string& root, std::string& libraryRoot, std::string& kind, std::string& version)>;
void setLocalLibrarySelector(LocalLibrarySelector selector);

// The start payload ("startRealtimePlugin") as a launch request; "" or a failure text.
[[nodiscard]] std::string parseStartRequest(const std::string& payload, LaunchRequest& request);

// The launch plan of a request: the start parameters, the stored package and its signed
// launch, the installed files and the capability authority's consent. "" or a failure
// text (logged as "[plugin] launch rejected: ..." except "E_GT7_CONSOLE_IP"). Takes
// the store mutex; the `...Locked` form expects the caller to hold it.
[[nodiscard]] std::string planLaunch(const LaunchRequest& request, PluginPlan& plan, LaunchCommand& command);
[[nodiscard]] std::string planLaunchLocked(const LaunchRequest& request, PluginPlan& plan, LaunchCommand& command);

// The plugin's environment: `hostEnvironment` ("NAME=value" entries) with each KVN_*
// variable that is set for this plugin replacing every inherited entry of that name.
std::vector<std::string> pluginEnvironment(const PluginPlan& plan, const std::string& port,
                                           const std::string& token,
                                           const std::vector<std::string>& hostEnvironment);

// Spawns plan.argv stopped in its own process group; fills the process's pid, stdinFd
// and stdoutFd (stdio transport), execStatusFd and startTime. False with a failure text.
[[nodiscard]] bool spawnPlugin(const PluginPlan& plan, PluginProcess& process, std::string* failure);

// Continues a spawned process and waits for its exec: false with "CreateProcess
// failed" when the exec failed (the child is reaped and the pid and pipes cleared).
// The exec-status pipe is closed either way.
[[nodiscard]] bool resumePlugin(PluginProcess& process, std::string* failure);

// After SIGCONT: waits for the exec of a spawned process through its exec-status pipe
// (`PluginProcess::execStatusFd`), closes the pipe and answers whether the exec
// succeeded. A failed child exits on its own; its owner reaps it.
[[nodiscard]] bool execSucceeded(kvn::UniqueFd& execStatusFd);

std::string resolveSystemPython();
void setSystemPythonOverride(const std::string& path);

}  // namespace plugins
