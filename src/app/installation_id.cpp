/*
 * Makes the installation id once per process under one mutex. The first call takes the stored id
 * when it is valid, or otherwise a fresh upper-case UUID with its dashes stripped, and writes it
 * back to the defaults.
 */
#include "app/installation_id.h"

#include <mutex>

#include "base/crypto.h"
#include "base/settings.h"

namespace {
std::mutex gLock;
bool gMade = false;
std::string gId;
}  // namespace

std::string KVNInstallationId() {
  std::lock_guard<std::mutex> lk(gLock);
  if (gMade) return gId;
  auto& defaults = kvn::UserDefaults::standard();
  auto stored = defaults.string("KVNHostInstallationId");
  if (stored && KVNIsValidInstallId(*stored)) {
    gId = *stored;
  } else {
    std::string uuid = kvn::uuidUpper();
    gId.clear();
    for (char ch : uuid)
      if (ch != '-') gId.push_back(ch);
  }
  // Written even when the stored id was reused, so a newly made id is persisted before later calls
  // return the cache.
  defaults.set("KVNHostInstallationId", gId);
  gMade = true;
  return gId;
}

void KVNResetInstallationIdForTesting() {
  std::lock_guard<std::mutex> lk(gLock);
  gMade = false;
  gId.clear();
}
