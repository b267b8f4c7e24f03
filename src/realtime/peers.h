#pragma once
// The port through which the realtime code calls out into the plugin supervisor: the
// supervisor's answers to the sessions, and the installers through which the
// page-sender binding fills the supervisor's callback slots. The wiring hands it to
// realtime once at start-up (setPeers); an entry that is not set behaves as "no such
// module": no plugin runs under the supervisor.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace realtime {

using TextSink = std::function<void(const std::string& text)>;
using PublisherStateSink = std::function<void(const std::string& pluginId, bool running)>;
using GenerationSink = std::function<void(const std::string& pluginId, uint64_t generation)>;
using SessionCloser = std::function<void(const std::string& pluginId)>;

struct Peers {
  // ---- calls out of the sessions ----
  // The running generation of a plugin, 0 when the supervisor does not run it.
  std::function<uint64_t(const std::string& pluginId)> pluginGeneration;
  // True when the plugin is registered with the supervisor (which then tells the page
  // itself, once per plugin).
  std::function<bool(const std::string& pluginId)> noteNeedsOnline;
  // Tells the pages that the source must go online.
  std::function<void(const std::string& pluginId)> emitStoppedNeedsOnline;

  // ---- installers used by KVNRealtimeBindPageSender, in its order ----
  std::function<void(TextSink)> setStateSink;
  std::function<void(PublisherStateSink)> setPublisherStateSink;
  std::function<void(GenerationSink)> setGenerationSink;
  std::function<void(SessionCloser)> setSessionCloser;
  // Installs the stdio publish handler (its body belongs to the stdio protocol code).
  std::function<void()> installStdioPublishHandler;
};

// Hands the port to realtime (the wiring, once at start-up; tests may hand another).
void setPeers(Peers peers);
// The port as last handed over; every entry empty before that. Safe from any thread:
// callers keep the returned snapshot for the length of one call.
std::shared_ptr<const Peers> peers();

}  // namespace realtime
