#pragma once
// The page-sender binding: the realtime code and the plugin supervisor never hold a
// page connection. KVNRealtimeBindPageSender fills their callback slots once, during
// the bridge set-up on the main thread, in this order: the hub's page sink, the
// supervisor's state sink, publisher-state sink, generation sink and session closer,
// and the stdio publish handler. The supervisor's slots are reached through the port
// the wiring handed over (realtime::setPeers); entries it left empty are skipped.
//
// Every body runs on its caller's thread and takes bridgeLock only to copy a
// collection; sends and closes happen after it is released.

#include <string>

// Installs the callbacks (called once by the bridge set-up). The first use of the hub
// here also starts its flush thread.
void KVNRealtimeBindPageSender();

// Sends one text frame to every page connection, in the order of their hellos. A text
// that is not valid UTF-8 reaches no page.
void KVNRealtimeBroadcastToPages(const std::string& text);

// The session closer: ends the realtime session of every plugin socket whose session
// belongs to `pluginId` and closes it with 4401 "stale".
void KVNRealtimeCloseSessionsOf(const std::string& pluginId);

// The generation sink: resets the hub's stream of the plugin to the new generation,
// then lets the plugin's current token be presented once more.
void KVNRealtimeGenerationChanged(const std::string& pluginId, uint64_t generation);
