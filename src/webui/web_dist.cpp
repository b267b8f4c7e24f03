/*
 * Picks the local source of the web UI for the shared asset store and describes that source to the
 * page. activateBestLocalSource tries, in order, the update overlay on top of the bundled pack,
 * then the full update pack and the bundled pack (ordered by version or modification time), then
 * the update folder and the bundled dist folder. KVNCurrentWebDistInfo runs that choice each time
 * it is called and builds a JSON-style description of the entry URL, the source and the versions.
 * keepDescription stores the last description under gDescribedLock for KVNDescribedWebDistInfo.
 */
#include "webui/web_dist.h"

#include <sys/stat.h>

#include <ctime>
#include <mutex>
#include <optional>

#include "base/json_util.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/settings.h"
#include "webui/asset_store.h"
#include "webui/version.h"

namespace fs = std::filesystem;

std::string KVNWebHost() { return kvn::InfoPlist::shared().string("KVNWebHost").value_or(""); }
std::string KVNSiteHost() { return kvn::InfoPlist::shared().string("KVNSiteHost").value_or(""); }

// A failure to create the folder is ignored; the path is returned either way.
fs::path KVNWebOtaRoot() {
  fs::path root = kvn::paths::applicationSupport() / "Korvane" / "web-ota";
  std::error_code ec;
  fs::create_directories(root, ec);
  return root;
}

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Every byte outside the unreserved set and alsoAllowed becomes "%XX" in upper-case hex, one
// escape per UTF-8 byte; a space becomes "%20".
std::string percentEncode(std::string_view text, std::string_view alsoAllowed) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (isUnreserved(c) || alsoAllowed.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string fileURL(const fs::path& path) { return "file://" + percentEncode(path.string(), "!$&'()*+,/:=@"); }

bool pathExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::optional<struct timespec> modificationTime(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  // st_mtim keeps nanoseconds, which laterThan compares when the seconds are equal.
  return st.st_mtim;
}

bool laterThan(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

std::string describeTime(const struct timespec& t) {
  struct tm tmv {};
  time_t secs = t.tv_sec;
  // Formatted in UTC, which matches the fixed "+0000".
  gmtime_r(&secs, &tmv);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tmv);
  return buf;
}

// The installation record written by the update: current.json.
std::optional<nlohmann::json> readOtaRecord(const fs::path& otaRoot) {
  std::string text;
  if (!kvn::readFile(otaRoot / "current.json", text)) return std::nullopt;
  auto j = kvn::json::parse(text);
  // An unreadable file, invalid JSON, or a top-level value that is not an object all give nullopt.
  if (!j || !j->is_object()) return std::nullopt;
  return j;
}

struct Places {
  fs::path otaRoot, otaFull, otaOverlay, otaDir, bundlePack, bundleDir;
};

// The description of the source last chosen.
std::mutex gDescribedLock;
std::optional<WebDistInfo>& described() {
  // Heap-allocated and never deleted, so the last description outlives static destruction.
  static auto* d = new std::optional<WebDistInfo>();
  return *d;
}

WebDistInfo keepDescription(WebDistInfo info) {
  std::lock_guard<std::mutex> lk(gDescribedLock);
  described() = info;
  return info;
}

Places places() {
  Places p;
  p.otaRoot = KVNWebOtaRoot();
  // The update files live under "active" in the update root; the bundled ones sit in the resources
  // folder.
  p.otaDir = p.otaRoot / "active";
  p.otaFull = p.otaDir / "web.pack";
  p.otaOverlay = p.otaDir / "ota.pack";
  fs::path res = kvn::paths::resources();
  p.bundlePack = res / "web.pack";
  p.bundleDir = res / "dist";
  return p;
}

}  // namespace

// Keeps ";" and "?" on top of the file-URL set; for example, "1.2 beta" becomes "1.2%20beta".
std::string KVNPercentEncodeQuery(std::string_view text) { return percentEncode(text, "!$&'()*+,/:;=?@"); }

std::string KVNWebAssetPack::entryURLString() { return std::string(kKVNWebScheme) + "://" + KVNWebHost() + "/index.html"; }

std::string KVNWebAssetPack::entryURLStringWithVersion(const std::string& version) {
  if (version.empty()) return entryURLString();
  return std::string(kKVNWebScheme) + "://" + KVNWebHost() + "/index.html?v=" + KVNPercentEncodeQuery(version);
}

bool KVNWebAssetPack::activateBestLocalSource() {
  KVNWebAssetStore& store = sharedStore();
  const Places p = places();
  const bool hasOtaFull = pathExists(p.otaFull);
  const bool hasOtaOverlay = pathExists(p.otaOverlay);
  const bool hasBundle = pathExists(p.bundlePack);
  const auto otaTime = hasOtaFull ? modificationTime(p.otaFull) : std::nullopt;
  const auto bundleTime = hasBundle ? modificationTime(p.bundlePack) : std::nullopt;

  std::optional<std::string> recordVersion;
  std::optional<std::string> recordKind;
  // The record is read only when an update pack exists; otherwise its version and kind stay null.
  if (hasOtaFull || hasOtaOverlay) {
    if (auto record = readOtaRecord(p.otaRoot)) {
      recordVersion = kvn::json::getString(*record, "version");
      recordKind = kvn::json::getString(*record, "kind");
    }
  }
  const std::string native = KVNNativeVersion();
  const std::string version = recordVersion.value_or("");

  // This path needs an overlay file, a record of kind "overlay" and a bundled pack that loads. The
  // overlay is applied only when the record's version is newer than the native version. Otherwise
  // it is logged as stale and the choice falls through to the full packs below.
  if (hasOtaOverlay && recordKind == "overlay" && hasBundle && store.loadPackAtPath(p.bundlePack.string())) {
    if (!version.empty() && !native.empty() && KVNIsVersionNewer(version, native) &&
        store.loadOverlayPackAtPath(p.otaOverlay.string())) {
      return true;
    }
    KVNLog("[KVN-PACK] stale OTA overlay ignored (version %s)",
           recordVersion ? KVNLogEscape(version).c_str() : "(null)");
  }

  bool loaded = false;
  if (hasOtaFull && hasBundle) {
    bool otaFirst = false;
    // When both versions are known they decide the order; for example, "1.5.0.20250101" against
    // "1.4.9" puts the update first. Without them, the later modification time decides, and when
    // neither is available the bundle goes first.
    if (!version.empty() && !native.empty()) {
      otaFirst = KVNIsVersionNewer(version, native);
      KVNLog("[KVN-PACK] version compare ota=%s (base=%s) local=%s (base=%s) \u2192 %s", KVNLogEscape(version).c_str(),
             KVNLogEscape(KVNStripBuildDateSuffix(version)).c_str(), native.c_str(), KVNStripBuildDateSuffix(native).c_str(),
             otaFirst ? "OTA" : "bundle");
    } else if (otaTime && bundleTime) {
      otaFirst = laterThan(*otaTime, *bundleTime);
      KVNLog("[KVN-PACK] mtime compare ota=%s bundle=%s \u2192 %s", describeTime(*otaTime).c_str(),
             describeTime(*bundleTime).c_str(), otaFirst ? "OTA" : "bundle");
    }
    const fs::path& first = otaFirst ? p.otaFull : p.bundlePack;
    const fs::path& second = otaFirst ? p.bundlePack : p.otaFull;
    // The other pack is tried only when the first one fails to load.
    loaded = store.loadPackAtPath(first.string()) || store.loadPackAtPath(second.string());
  } else if (hasOtaFull) {
    KVNLog("[KVN-PACK] choose OTA pack (no bundle pack)");
    loaded = store.loadPackAtPath(p.otaFull.string());
  } else if (hasBundle) {
    KVNLog("[KVN-PACK] choose bundle pack (no OTA pack)");
    loaded = store.loadPackAtPath(p.bundlePack.string());
  }
  if (loaded) return true;

  // The folders are tried only after no pack has loaded.
  if (store.loadDirectoryAtPath(p.otaDir.string())) {
    KVNLog("[KVN-PACK] choose OTA directory");
    return true;
  }
  if (store.loadDirectoryAtPath(p.bundleDir.string())) {
    KVNLog("[KVN-PACK] choose bundle dist/");
    return true;
  }
  return false;
}

std::optional<WebDistInfo> KVNDescribedWebDistInfo() {
  std::lock_guard<std::mutex> lk(gDescribedLock);
  return described();
}

WebDistInfo KVNCurrentWebDistInfo() {
  const bool activated = KVNWebAssetPack::activateBestLocalSource();
  const auto snap = KVNWebAssetPack::sharedStore().snapshot();
  const std::string native = KVNNativeVersion();
  if (activated && (snap.dirPath || snap.packPath)) {
    const std::string source = snap.dirPath ? *snap.dirPath : *snap.packPath;
    // The source counts as an update when its path lies under "web-ota" or when an overlay is
    // loaded.
    const bool fromUpdate = source.find("web-ota") != std::string::npos || snap.hasOverlay;
    std::string webVersion = native;
    nlohmann::json otaVersion = nullptr;
    if (fromUpdate) {
      const Places p = places();
      // The record's version replaces the native one only when an update file or index.html exists
      // and the version is not empty; otherwise otaVersion stays JSON null.
      if (pathExists(p.otaFull) || pathExists(p.otaOverlay) || pathExists(p.otaDir / "index.html")) {
        if (auto record = readOtaRecord(p.otaRoot)) {
          auto v = kvn::json::getString(*record, "version");
          if (v && !v->empty()) {
            webVersion = *v;
            otaVersion = *v;
          }
        }
      }
    }
    const std::string distUrl = KVNWebAssetPack::entryURLStringWithVersion(webVersion);
    KVNLog("[KVN-PACK] entry %s source=%s", distUrl.c_str(), fromUpdate ? "ota" : "bundle");
    return keepDescription(WebDistInfo{
        {"distUrl", distUrl},
        {"distDirUrl", std::string(kKVNWebScheme) + "://" + KVNWebHost() + "/"},
        {"distSource", fromUpdate ? "ota-pack" : "bundle-pack"},
        {"webVersion", webVersion},
        {"otaVersion", otaVersion},
        {"useAssetPack", true},
    });
  }

  // Nothing could be loaded: the web view opens the bundle folder's file itself.
  std::error_code ec;
  // When the absolute path cannot be formed, both URLs stay empty.
  fs::path dist = fs::absolute(kvn::paths::resources() / "dist", ec);
  std::string distDirUrl = ec ? std::string() : fileURL(dist) + "/";
  std::string distUrl = ec ? std::string() : fileURL(dist / "index.html");
  return keepDescription(WebDistInfo{
      {"distUrl", distUrl},
      {"distDirUrl", distDirUrl},
      {"distSource", "bundle"},
      {"webVersion", native},
      {"otaVersion", nullptr},
      {"useAssetPack", false},
  });
}
