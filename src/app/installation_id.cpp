#include "app/installation_id.h"

#include <mutex>

#include "base/crypto.h"
#include "base/settings.h"

namespace {
std::mutex gLock;
bool gMade = false;
std::string gId;
}  // namespace

bool KVNIsValidInstallId(std::string_view id) {
  if (id.size() < 16 || id.size() > 128) return false;
  for (char ch : id) {
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                    ch == '-';
    if (!ok) return false;
  }
  return true;
}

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
  defaults.set("KVNHostInstallationId", gId);
  gMade = true;
  return gId;
}

void KVNResetInstallationIdForTesting() {
  std::lock_guard<std::mutex> lk(gLock);
  gMade = false;
  gId.clear();
}
