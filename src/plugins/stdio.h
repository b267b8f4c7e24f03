#pragma once
// The plugin stdio protocol and one-shot decode jobs.
//
// A "stdio" realtime plugin writes one JSON value per line on its standard output;
// each object whose "type" is "rt.publish" is authorised with the plugin's stored
// grant, handed to the hub, and answered with exactly one line on the plugin's
// standard input ({"payload":{"seq":N},"type":"publish-ok"} or {"code":C,"type":"error"}).
// Every other line is skipped without a reply.
//
// The reader reads in 4096-byte pieces and keeps at most 1 MiB of unterminated input.
// It waits on the pipe and on a wake-up descriptor, so a stop ends it even when a
// descendant that left the process group keeps the pipe open. Replies are queued and
// written without blocking: a plugin that never reads its input never stalls the
// reader, and a reply is either written whole or (beyond 1 MiB of unread replies)
// dropped whole, never cut.
//
// A decode job runs a "decode" plugin once: one request line on its standard input,
// everything read from its standard output until a line feed, end of output with the
// process gone, 32 MiB, or the 60 s deadline (which also bounds the request write).

#include <chrono>
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "plugins/launch.h"
#include "plugins/supervisor.h"

namespace plugins {

inline constexpr size_t kStdioReadChunk = 4096;
inline constexpr size_t kStdioLineLimit = 1048576;
inline constexpr size_t kStdioReplyBacklogLimit = 1048576;
inline constexpr size_t kDecodeOutputLimit = 33554432;
inline constexpr auto kDecodeJobTimeout = std::chrono::seconds(60);

// The reply when no handler answers.
inline constexpr const char* kNoHandlerReply = R"({"type":"error","code":"E_SCOPE_DENIED"})";

// Body of the reader thread of a "stdio" plugin.
void stdioReaderLoop(const std::string& pluginId);

// Writes `text` to the process's stdinFd when it is open: one write, result
// ignored, never raising SIGPIPE.
void writeLine(const PluginProcess& process, const std::string& text);

// The stdio publish handler installed by the page-sender binding.
StdioReply stdioPublish(const std::string& pluginId, const std::string& packageSha256, const nlohmann::json& payload);

// Handles one line of a plugin's output: the reply line (without line feed) to write,
// or "" for none. Exposed for tests.
std::string handleStdioLine(const std::string& pluginId, const std::string& line);

// Runs a decode job: "" with `result` set to everything read, or a failure text.
std::string runDecodeJob(const LaunchRequest& request, const std::string& requestJson, std::string& result);

// What waitForExit saw of a process.
enum class ExitState {
  noProcess = -1,     // the process has no pid
  exitedCleanly = 0,  // exited with code 0
  running = 1,        // still running after the wait
  ended = 2,          // ended otherwise (a signal, another exit code, or it cannot be polled)
};

// Polls the process (without reaping it); when it still runs, sleeps `ms` and polls again.
ExitState waitForExit(const PluginProcess& process, int ms);

// Tests: a shorter decode deadline (0 = the real one).
void setDecodeJobTimeoutForTesting(std::chrono::milliseconds timeout);

}  // namespace plugins
