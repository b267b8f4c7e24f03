#pragma once
#include "app/app_delegate.h"

// Connects the modules of the process to each other: every subsystem entry point that
// exists. Called once by the application and the headless
// host before launch, so both run the same system.

#include <functional>
#include <string>

#include "platform/services.h"

// `platform`: the desktop services the process chose (the GTK ones in the application,
// none in the headless host); `applyMenuLanguage`: the menus' answer to the page's
// "setUILanguage" (none without menus).
void KVNWireSubsystems(kvn::platform::Services platform = {},
                       std::function<void(const std::string& language)> applyMenuLanguage = {});

// What the application delegate calls in other modules: the bridge server's ports (the
// page request dispatcher and the plugin stop), the page-sender binding and the hub's
// shutdown. The application and the headless host hand them to their delegate
// (AppDelegate::ports) before launch.
AppDelegatePorts KVNAppDelegatePorts();

// Destroys every player: the decode players and the system media players. Main-window
// close, termination and the layer host's release-all.
void KVNDestroyAllPlayers();
