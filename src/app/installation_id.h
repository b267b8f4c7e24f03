#pragma once
// The installation id of this copy of the application.

#include <string>
#include <string_view>

#include "base/install_id.h"  // KVNIsValidInstallId

// The id kept in the user defaults under "KVNHostInstallationId": the stored one when
// valid, else a new random UUID in upper case without dashes. Made once per process
// (and written back to the defaults then); any thread.
std::string KVNInstallationId();

// Tests: forgets the id made by this process so the next call reads the defaults again.
void KVNResetInstallationIdForTesting();
