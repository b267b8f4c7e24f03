#pragma once
// Launch requests, launch plans and spawning plugin processes.
//
// A plugin process is spawned stopped, in its own process group, with the host's
// environment plus the KVN_* values, every inherited descriptor above standard
// error closed and default signal dispositions with an empty signal mask. Its
// owner resumes it with `resumePlugin`, which also reports an exec that failed (or
// sends SIGCONT itself and reads the outcome with `execSucceeded`).
//
// Every plugin process is forked by one thread that lives as long as the host and
// carries SIGKILL as its parent-death signal: when the host ends in any way, even
// killed or crashed, its plugins end with it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// The launch plan and, once the process runs, the supervisor's registry entry.
struct PluginRecord {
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
  int32_t restarts = 0;
  bool stopping = false;
  uint64_t grantTime = 0;
  std::string token;
  bool needsOnline = false;
  uint64_t generation = 0;
  std::chrono::steady_clock::time_point startTime{};
  int32_t pid = 0;
  int32_t stdinFd = -1;
  int32_t stdoutFd = -1;
  // Read end of the child's exec-status pipe until `resumePlugin`: it reaches end of
  // file when the exec succeeded and carries the exec's errno when it failed.
  int32_t execStatusFd = -1;
  std::thread monitorThread;
  std::thread readerThread;
};

// What the plan and the spawn need from the capability authority. Empty slots
// authorise nothing: no launch is authorised ("E_TOKEN_AUDIENCE"), the port and
// token are empty, and the clock is the system clock in seconds.
struct LaunchAuthority {
  // (pluginId, packageSha256, capability, platform, now) -> error code, "" when authorised.
  std::function<std::string(const std::string&, const std::string&, const std::string&, const std::string&, uint64_t)>
      authorizeLaunch;
  // pluginId -> (KVN_RPC_PORT text, KVN_RPC_CAP_TOKEN text).
  std::function<std::pair<std::string, std::string>(const std::string&)> pluginEnvironment;
  // The token clock's current seconds.
  std::function<uint64_t()> tokenClockSeconds;
};
void setLaunchAuthority(LaunchAuthority authority);

// Finds a vendor decoder library under an absolute folder: true with its root,
// kind and version filled. Empty slot: no library is ever found.
using LocalLibrarySelector =
    std::function<bool(const std::string& root, std::string& libraryRoot, std::string& kind, std::string& version)>;
void setLocalLibrarySelector(LocalLibrarySelector selector);

// The start payload ("startRealtimePlugin") as a launch request; "" or a failure text.
std::string parseStartRequest(const std::string& payload, LaunchRequest& request);

std::string planLaunch(const LaunchRequest& request, PluginRecord& plan, LaunchCommand& command);

// The plugin's environment: `hostEnvironment` ("NAME=value" entries) with each KVN_*
// variable that is set for this plugin replacing every inherited entry of that name.
std::vector<std::string> pluginEnvironment(const PluginRecord& record, const std::string& port,
                                           const std::string& token,
                                           const std::vector<std::string>& hostEnvironment);

// Spawns record.argv stopped in its own process group; fills pid, stdinFd and
// stdoutFd (stdio transport), execStatusFd and startTime. False with a failure text.
bool spawnPlugin(PluginRecord& record, std::string* failure);

// Continues a spawned process and waits for its exec: false with "CreateProcess
// failed" when the exec failed (the child is reaped and the record's pid and pipes
// cleared). The exec-status pipe is closed either way.
bool resumePlugin(PluginRecord& record, std::string* failure);

// After SIGCONT: waits for the exec of a spawned process through its exec-status pipe
// (`record.execStatusFd`), closes the pipe and answers whether the exec succeeded. A
// failed child exits on its own; its owner reaps it.
bool execSucceeded(int& execStatusFd);

std::string resolveSystemPython();
void setSystemPythonOverride(const std::string& path);

}  // namespace plugins
