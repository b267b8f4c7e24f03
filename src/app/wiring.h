#pragma once
#include "bridge/server.h"

// Connects the modules of the process to each other: every subsystem entry point that
// exists. Called once by the application and the headless
// host before launch, so both run the same system.
void KVNWireSubsystems();

// The bridge server's ports: the page request dispatcher and the plugin stop. The
// application and the headless host hand them to the server they start (through
// AppDelegate::bridgePorts).
kvn::bridge::BridgeServerPorts KVNBridgeServerPorts();
