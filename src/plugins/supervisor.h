#pragma once
// The plugin supervisor: owns the processes of "realtime" plugins. One registry entry
// per running plugin; the start sequence (plan, stop of an older instance, generation,
// spawn, threads); one monitor thread per plugin that restarts a crashed plugin after
// 500, 1000 and 2000 ms (at most 3 times in a row; the count falls back to 0 once a
// process has run for 60 s); stop, stop-all; and five callback slots through which the
// rest of the system hears about plugins.
//
// Locks, always in this order: the launch mutex (held for a whole start, stop or
// stop-all including the joins of the plugin's threads) -> the package store
// mutex -> the registry mutex (short lookups and updates only: never across a sleep, a
// wait for a process, I/O or a callback other than the generation sink). Monitor and
// reader threads never take the launch mutex.
//
// Processes are watched through pidfds and reaped only by the code that owns the
// record, after the whole process group has been killed, so a pid that was reaped and
// reused is never signalled or waited for.
//
// A started or restarted process is spawned stopped and resumed only once its registry
// entry holds it with its new generation, so a plugin that says hello at once is
// matched with the right generation; an exec that fails takes the entry out again (a
// start fails) or gives the restart up.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "plugins/launch.h"

namespace plugins {

// ---- callback slots ---------------------------------------------------------------
using StateSink = std::function<void(const std::string& text)>;
using PublisherStateSink = std::function<void(const std::string& pluginId, bool running)>;
using GenerationSink = std::function<void(const std::string& pluginId, uint64_t generation)>;
using SessionCloser = std::function<void(const std::string& pluginId)>;
// One JSON line without its line feed; the empty text means no answer.
using StdioReply = std::string;
using StdioPublishHandler = std::function<StdioReply(const std::string& pluginId, const std::string& packageSha256,
                                                     const nlohmann::json& payload)>;

void setStateSink(StateSink sink);
void setPublisherStateSink(PublisherStateSink sink);
void setGenerationSink(GenerationSink sink);
void setSessionCloser(SessionCloser closer);
void setStdioPublishHandler(StdioPublishHandler handler);

// ---- timing -----------------------------------------------------------------------
inline constexpr auto kMonitorInterval = std::chrono::milliseconds(200);
inline constexpr auto kRestartStep = std::chrono::milliseconds(50);
inline constexpr int kMaxRestarts = 3;
inline constexpr int kRestartDelaysMs[] = {500, 1000, 2000, 5000};
inline constexpr auto kRestartCountReset = std::chrono::seconds(60);
inline constexpr uint64_t kGrantRenewalSeconds = 900;

// ---- start and stop ---------------------------------------------------------------
// "startRealtimePlugin": parses the payload and runs the start sequence. "" or a failure text.
std::string startPlugin(const std::string& payloadJson);
// The start sequence for a parsed request. "" or a failure text.
std::string launchPlugin(const LaunchRequest& request);
// Stop with the plugin's grant revoked. Always "".
std::string stopPlugin(const std::string& pluginId);
std::string stopPluginProcess(const std::string& pluginId, bool revokeGrant);
// Stops every plugin with revocation, then clears every grant.
void stopAllPlugins();

// ---- state ------------------------------------------------------------------------
// Records the grant time and the token the capability authority now holds; clears needsOnline.
void notePluginGrant(const std::string& pluginId, uint64_t grantTimeSeconds);
// Sets the grant time and clears needsOnline without touching the token.
void setPluginGrantTime(const std::string& pluginId, uint64_t grantTimeSeconds);
// False when the plugin is not registered or is stopping; otherwise sends the
// needs-online "running" notice once (until cleared) and answers true.
bool noteNeedsOnline(const std::string& pluginId);
// "stopped" with pid 0, restarts 0 and needsOnline.
void emitStoppedNeedsOnline(const std::string& pluginId);
bool grantNeedsRenewal(const PluginRecord& record);
// The running generation of a registered, not stopping plugin; else 0.
uint64_t pluginGeneration(const std::string& pluginId);
// Registered, not stopping, with a process that has not ended.
bool isPluginAlive(const std::string& pluginId);
// SIGKILL to the process group of a registered, not stopping plugin.
void killPluginGroup(const std::string& pluginId);

// Slot calls: each copies its slot under the registry mutex and calls it after.
void emitPluginState(const std::string& pluginId, const std::string& state, int64_t pid, int64_t restarts,
                     bool needsOnline);
void reportPublisherState(const std::string& pluginId, bool running);
void closePluginSessions(const std::string& pluginId);

// The "rt.plugin" text.
std::string pluginStateText(const std::string& pluginId, const std::string& state, int64_t pid, int64_t restarts,
                            bool needsOnline);

// Body of the per-plugin monitor thread.
void monitorLoop(const std::string& pluginId);

// ---- tests ------------------------------------------------------------------------
// The supervisor's monotonic clock is steady_clock plus this offset (tests of the
// 60 s restart-count reset).
void setSupervisorClockOffsetForTesting(std::chrono::milliseconds offset);
std::chrono::steady_clock::time_point supervisorNow();
// Called with the plugin id right after a started or restarted process was resumed
// (before its exec is known to have succeeded), on the thread that resumed it: the
// moment a fast plugin may already say hello.
void setResumeHookForTesting(std::function<void(const std::string& pluginId)> hook);
// Number of registry entries (running or given up).
size_t registeredPluginCountForTesting();

}  // namespace plugins
