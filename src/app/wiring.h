#pragma once
#include "bridge/server.h"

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

// The bridge server's ports: the page request dispatcher and the plugin stop. The
// application and the headless host hand them to the server they start (through
// AppDelegate::bridgePorts).
kvn::bridge::BridgeServerPorts KVNBridgeServerPorts();
