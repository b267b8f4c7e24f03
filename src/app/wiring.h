#pragma once
// Connects the modules of the process to each other: the bridge's dispatcher and every
// subsystem entry point that exists. Called once by the application and the headless
// host before launch, so both run the same system.
void KVNWireSubsystems();
