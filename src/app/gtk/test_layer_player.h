#pragma once
// A stand-in player for the shell tests, off unless the environment variable
// KVN_TEST_LAYER_PLAYER is set: pages post {"op": "bind"|"move"|"unbind", ...} on the
// "kvnLayerTest" channel, bound players present one solid-colour picture from a thread of
// their own, and the host's notices and hook calls are logged as "[KVN-TEST] ..." lines.

#include <memory>

#include "platform/gtk/layer_host.h"

// True when the stand-in was installed.
bool KVNInstallTestLayerPlayer(const std::shared_ptr<kvn::gtkshell::GtkLayerHost>& host);
