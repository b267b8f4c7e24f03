#pragma once
// Calls out of the realtime code into the plugin supervisor and remote access, and the
// installers through which the page-sender binding fills those modules' callback
// slots. Each is connected (KVNWireSubsystems) when its module exists; an unset slot
// behaves as "no such module": no plugin runs under the supervisor, remote access
// hears nothing.

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/slot.h"

namespace realtime {

using TextSink = std::function<void(const std::string& text)>;
using PublisherStateSink = std::function<void(const std::string& pluginId, bool running)>;
using GenerationSink = std::function<void(const std::string& pluginId, uint64_t generation)>;
using SessionCloser = std::function<void(const std::string& pluginId)>;

struct Peers {
  // ---- calls out of the hub and the sessions ----
  // plugins::pluginGeneration: the running generation of a plugin, 0 when the
  // supervisor does not run it.
  kvn::Slot<uint64_t(const std::string& pluginId)> pluginGeneration;
  // plugins::noteNeedsOnline: true when the plugin is registered with the supervisor
  // (which then tells the page itself, once per plugin).
  kvn::Slot<bool(const std::string& pluginId)> noteNeedsOnline;
  // plugins::emitStoppedNeedsOnline: tells the pages that the source must go online.
  kvn::Slot<void(const std::string& pluginId)> emitStoppedNeedsOnline;
  // remote::sourceEnded: the relay forgets a source.
  kvn::Slot<void(const std::string& pluginId)> sourceEnded;

  // ---- installers used by KVNRealtimeBindPageSender, in its order ----
  kvn::Slot<void(TextSink)> setStateSink;                     // plugins::setStateSink
  kvn::Slot<void(PublisherStateSink)> setPublisherStateSink;  // plugins::setPublisherStateSink
  kvn::Slot<void(GenerationSink)> setGenerationSink;          // plugins::setGenerationSink
  kvn::Slot<void(SessionCloser)> setSessionCloser;            // plugins::setSessionCloser
  kvn::Slot<void(TextSink)> setEventSink;                     // remote::setEventSink
  // remote::publish, the body of the hub's publish listener.
  kvn::Slot<void(const nlohmann::json& message)> remotePublish;
  kvn::Slot<void()> startRemoteFromSettings;  // remote::startFromSettings
  // plugins::setStdioPublishHandler with the stdio publish handler (its body belongs
  // to the stdio protocol code, which installs it when called).
  kvn::Slot<void()> installStdioPublishHandler;
};

// The process-wide slots (never destroyed).
Peers& peers();

}  // namespace realtime
