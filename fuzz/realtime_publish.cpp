// Plugin input into the realtime code: any text as a publish payload for the hub (with a
// whole-stream and a channel-scoped publisher), as a declaration for the validators,
// and as a first message and a session message for the session handlers. Nothing may
// throw or crash. A text that the quick reading of frame publishes takes must also be
// an "rt.publish" that the general path treats the same way, down to the text the pages
// receive; a difference stops the run.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_util.h"
#include "realtime/hub.h"
#include "realtime/publish_scan.h"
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

// A hub with only inline batches whose page sink keeps the last text.
struct Side {
  realtime::Hub hub;
  std::string last;
  Side() {
    realtime::stopFlushThread(hub);
    realtime::setPageSink(hub, [this](const std::string& t) { last = t; });
  }
  // The first publish's result, then the batch it leaves in (three empty frames fill it).
  std::string run(const realtime::Claims& who, const std::function<realtime::PublishResult()>& first) {
    last.clear();
    realtime::resetSource(hub, "p1", 0);
    realtime::PublishResult r = first();
    const std::string out = r.error + "|" + std::to_string(r.seq) + "|";
    for (int64_t seq = 1; seq <= 3; ++seq) {
      nlohmann::json filler = {{"seq", r.seq + seq}, {"frame", {{"channels", nlohmann::json::array()}}}};
      realtime::publish(hub, who, true, filler, 0);
    }
    return out + last;
  }
};

// Results that differ only in how a number is written: a plain decimal the quick reading
// keeps as the publisher wrote it, where the serialiser wrote more digits of the same
// double. The result and seq must match exactly, the batches as JSON values.
bool sameMessages(const std::string& a, const std::string& b) {
  const size_t ea = a.find('|', a.find('|') + 1), eb = b.find('|', b.find('|') + 1);
  if (ea == std::string::npos || eb == std::string::npos || a.compare(0, ea, b, 0, eb) != 0) return false;
  auto ja = kvn::json::parse(a.substr(ea + 1)), jb = kvn::json::parse(b.substr(eb + 1));
  return ja && jb && *ja == *jb;
}

void compareQuickReading(const std::string& text, const std::vector<const realtime::Claims*>& publishers) {
  static Side* quick = new Side();
  static Side* general = new Side();
  auto scan = realtime::scanFramePublish(text);
  if (!scan) return;
  auto parsed = kvn::json::parse(text);
  if (!parsed || kvn::json::getString(*parsed, "type") != "rt.publish") std::abort();
  const nlohmann::json* payload = kvn::json::getObject(*parsed, "payload");
  if (!payload) std::abort();
  for (const auto* who : publishers) {
    const std::string a = quick->run(*who, [&] { return realtime::publishFrame(quick->hub, *who, true, *scan, 0); });
    const std::string b = general->run(*who, [&] { return realtime::publish(general->hub, *who, true, *payload, 0); });
    // Only frames that are accepted, or refused for their scope, read the quick way.
    if (a.rfind("|", 0) != 0 && a.rfind("E_SCOPE_DENIED|", 0) != 0) std::abort();
    if (a != b && !sameMessages(a, b)) std::abort();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static realtime::Hub* hub = new realtime::Hub();  // no page sink: batches are dropped
  static const realtime::Claims whole = makeClaims({"rt.publish:p1"});
  static const realtime::Claims channels = makeClaims({"rt.publish:p1/a", "rt.publish:p1/b", "rt.publish:p1/"});
  const std::string text(reinterpret_cast<const char*>(data), size);

  realtime::handleHello("fuzz", text);
  realtime::handleSessionMessage("fuzz", text);
  compareQuickReading(text, {&whole, &channels});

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
