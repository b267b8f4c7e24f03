#pragma once
// Realtime sessions: the session protocol on the bridge's plugin sockets. A source
// proves itself with a capability token ("hello"), may replace its token ("renew"),
// publishes through the hub ("rt.publish") and is re-checked every 5 s. Sessions are
// keyed by the connection id (KVNBridgeConnectionId).
//
// Replies are compact JSON with members in alphabetical order. Refused publishes and
// unknown types are answered in band ({"code":C,"type":"error"}) and keep the session;
// a failed reply tells the bridge to close the socket with 4401 and the code (or
// "stale"). No JSON of another type than expected ever throws out of these handlers.
//
// Handlers run on the bridge queue; setPublisherVerified and endSession are also
// called from plugin monitor threads. The sessions mutex is held only to read, copy or
// write table entries.

#include <cstdint>
#include <string>
#include <string_view>

#include "realtime/tokens.h"

namespace realtime {

inline constexpr const char* kUnknownMethod = "E_UNKNOWN_METHOD";
inline constexpr int kSessionProtocol = 2;

struct Session {
  Claims claims;
  std::string role;        // "plugin" or "source"
  int64_t lastCheck = 0;   // token-clock seconds of the hello, last renewal or rotation
  uint64_t generation = 0;  // the plugin's generation at hello time, 0 when not supervised
  bool noticeSent = false;  // the needs-online notice went out for this session
};

struct SessionReply {
  bool failed = false;   // the bridge closes the connection (4401, reason = error)
  std::string error;     // the code, or "stale"
  std::string reply;     // text to send back; may be empty
  std::string pluginId;  // set by a successful hello
};

struct ArmResult {
  std::string error;         // empty on success
  std::string connectionId;  // a live session to hand the rotated token to, or empty
  std::string message;       // the "rt.token" text for it, or empty
};

SessionReply handleHello(const std::string& connectionId, std::string_view text);
SessionReply handleSessionMessage(const std::string& connectionId, std::string_view text);
SessionReply revalidateSession(const std::string& connectionId);
void endSession(const std::string& connectionId);
std::string sessionPluginId(const std::string& connectionId);
void setPublisherVerified(const std::string& pluginId, bool verified);
[[nodiscard]] ArmResult armPluginToken(const std::string& pluginId, const std::string& packageSha256, const std::string& token);
// The once-per-session needs-online notice after 900 s without a fresh token.
void checkSessionRenewal(const std::string& connectionId, const Session& session, int64_t now);

// Tests: a copy of a session (false when none) and an empty table.
[[nodiscard]] bool sessionForTesting(const std::string& connectionId, Session& out);
void resetSessionsForTesting();

}  // namespace realtime
