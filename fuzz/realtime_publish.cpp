// Plugin input into the realtime code: any text as a publish payload for the hub (with a
// whole-stream and a channel-scoped publisher), as a declaration for the validators,
// and as a first message and a session message for the session handlers. Nothing may
// throw or crash.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_util.h"
#include "realtime/hub.h"
#include "realtime/sessions.h"

namespace {
realtime::Claims makeClaims(std::vector<std::string> scopes) {
  realtime::Claims c;
  c.pluginId = "p1";
  c.packageSha256 = std::string(64, 'a');
  c.cap = "realtime";
  c.scopes = std::move(scopes);
  return c;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static realtime::Hub* hub = new realtime::Hub();  // no page sink: batches are dropped
  static const realtime::Claims whole = makeClaims({"rt.publish:p1"});
  static const realtime::Claims channels = makeClaims({"rt.publish:p1/a", "rt.publish:p1/b", "rt.publish:p1/"});
  const std::string text(reinterpret_cast<const char*>(data), size);

  realtime::handleHello("fuzz", text);
  realtime::handleSessionMessage("fuzz", text);

  auto parsed = kvn::json::parse(text);
  if (!parsed) return 0;
  nlohmann::json& j = *parsed;
  realtime::validateStreamDeclare(j);
  realtime::validateTimingDeclare(j);
  realtime::channelsInScope(channels, j);
  realtime::publish(*hub, whole, true, j, 0);
  realtime::publish(*hub, channels, false, j, 0);
  if (j.is_object() && j.contains("seq")) {
    // Let sequences start over now and then so later inputs are not all replays.
    realtime::resetSource(*hub, "p1", 0);
  }
  return 0;
}
