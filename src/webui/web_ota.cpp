#include "webui/web_ota.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/crypto.h"
#include "base/install_id.h"
#include "base/json_util.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/queue.h"
#include "base/settings.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "platform/http_client.h"
#include "webui/asset_store.h"
#include "webui/file_services.h"
#include "webui/version.h"
#include "webui/web_dist.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A file name ("webdist-<version>.pack") must stay below the usual 255-byte limit.
constexpr size_t kMaxVersionBytes = 200;
constexpr size_t kHashPiece = 1048576;
// Without an announced length, the download is reported every this many bytes.
constexpr uint64_t kProgressBytes = 16ull << 20;

std::string esc(std::string_view text) { return KVNLogEscape(text); }

std::string withoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

KVNWebOtaOutcome resolution(json value) { return {true, std::move(value), {}}; }

KVNWebOtaOutcome rejection(std::string message) {
  KVNLog("[KVN-OTA] reject: %s", esc(message).c_str());
  return {false, nullptr, std::move(message)};
}

// A rejection whose log line also carries the error behind it. A full disk is named in
// the message too: it is the one cause the user can mend.
KVNWebOtaOutcome rejection(std::string message, const std::string& detail, int errorNumber = 0) {
  KVNLog("[KVN-OTA] reject: %s: %s", esc(message).c_str(), esc(detail).c_str());
  if (errorNumber == ENOSPC || errorNumber == EDQUOT) message += std::string(": ") + std::strerror(errorNumber);
  return {false, nullptr, std::move(message)};
}

json notUpdated(const char* reason) { return {{"ok", true}, {"updated", false}, {"reason", reason}}; }

void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Logs the download's progress at every tenth of an announced length, else every
// kProgressBytes, so a long download never looks hung.
class ProgressLog {
 public:
  void operator()(uint64_t received, int64_t total) {
    if (total > 0) {
      const uint64_t tenth = std::min<uint64_t>(10, received * 10 / static_cast<uint64_t>(total));
      if (tenth > lastTenth_) {
        lastTenth_ = tenth;
        KVNLog("[KVN-OTA] download progress: %d%% (%llu of %lld bytes)", static_cast<int>(tenth * 10),
               static_cast<unsigned long long>(received), static_cast<long long>(total));
      }
    } else if (received >= nextMark_) {
      while (nextMark_ <= received) nextMark_ += kProgressBytes;
      KVNLog("[KVN-OTA] download progress: %llu bytes", static_cast<unsigned long long>(received));
    }
  }

 private:
  uint64_t lastTenth_ = 0;
  uint64_t nextMark_ = kProgressBytes;
};

// The download's bytes go to a hidden temporary file beside the target; only a whole,
// accepted download is renamed to the target.
class PartFile {
 public:
  bool create(const fs::path& folder, std::string& error) {
    std::string tmpl = (folder / ".webdist-XXXXXX.part").string();
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    fd_.reset(::mkostemps(name.data(), 5, O_CLOEXEC));
    if (!fd_) {
      error = std::string("create: ") + std::strerror(errno);
      return false;
    }
    path_ = name.data();
    return true;
  }
  ~PartFile() { discard(); }

  bool write(const char* data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_.get(), data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        writeErrno_ = n < 0 ? errno : ENOSPC;
        writeError_ = std::strerror(writeErrno_);
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  const std::string& writeError() const { return writeError_; }
  int writeErrno() const { return writeErrno_; }

  // Flushes the file and renames it to `target`; `errorNumber` tells why it failed.
  bool commit(const fs::path& target, std::string& error, int& errorNumber) {
    if (::fsync(fd_.get()) != 0 || fd_.close() != 0) {
      errorNumber = errno;
      error = std::string("sync: ") + std::strerror(errorNumber);
      return false;
    }
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      errorNumber = errno;
      error = std::string("rename: ") + std::strerror(errorNumber);
      return false;
    }
    path_.clear();
    return true;
  }

  void discard() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  kvn::UniqueFd fd_;
  std::string path_;
  std::string writeError_;
  int writeErrno_ = 0;
};

bool beginsWithPackV2(const fs::path& path) {
  kvn::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char head[20];
  size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::read(fd.get(), head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got == sizeof head && std::memcmp(head, "KVNPACK2", 8) == 0;
}

double secondsSinceEpoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string describe(const std::optional<kvn::Error>& error, const char* none) {
  return error ? error->message : std::string(none);
}

// An advisory lock on the update folder itself, held by a running update or clear, so
// that a second instance of the application starting meanwhile leaves its files alone.
class FolderLock {
 public:
  FolderLock(const fs::path& folder, bool wait) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_) return;
    int r;
    do r = ::flock(fd_.get(), LOCK_EX | (wait ? 0 : LOCK_NB));
    while (r != 0 && errno == EINTR);
    held_ = r == 0;
  }
  bool held() const { return held_; }

 private:
  kvn::UniqueFd fd_;
  bool held_ = false;
};

// Removes from `folder` the entries whose names `leftover` picks; returns how many went.
size_t removeLeftovers(const fs::path& folder, const std::function<bool(const std::string&)>& leftover) {
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (leftover(it->path().filename().string())) found.push_back(it->path());
  size_t removed = 0;
  for (const auto& p : found) {
    std::error_code gone;
    if (fs::remove_all(p, gone) > 0 && !gone) ++removed;
  }
  return removed;
}

// The record of an installation, also kept inside the installed folder so that the pack
// and its version change places together.
constexpr const char* kRecordName = "current.json";

// Writes a whole small file, flushed to disk; `errorNumber` tells why it failed.
bool writeFlushed(const fs::path& path, const std::string& data, int& errorNumber) {
  kvn::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  const char* p = data.data();
  size_t left = data.size();
  while (fd && left > 0) {
    const ssize_t n = ::write(fd.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      errorNumber = n < 0 ? errno : ENOSPC;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (!fd || ::fsync(fd.get()) != 0 || fd.close() != 0) {
    errorNumber = errno;
    return false;
  }
  return true;
}

// Whether renameat2 could not exchange two names on this file system at all (as opposed
// to a refusal of this one exchange).
bool exchangeUnsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// The folder steps after a verified download: stage, check, swap, record.
//
// Crash safety: the staged folder holds the pack and its own copy of the record, both
// flushed to disk with the folder before the swap. The swap exchanges active.next and
// active in one step (renameat2 with RENAME_EXCHANGE), so a kill at any moment leaves
// either the whole former folder or the whole new one in active/; until current.json is
// rewritten, the record inside active/ is the true one, and KVNRecoverWebOta puts it back
// in place at the next start. Where the file system cannot exchange names, active/ is
// moved aside to active.prev and active.next moved in; a kill between the two moves is
// undone at the next start by moving active.prev back.
KVNWebOtaOutcome activate(const fs::path& root, const fs::path& target, const std::string& version,
                          const std::string& sha256, const json& record, const KVNWebOtaSettings& settings) {
  KVNLog("[KVN-OTA] pack OK, activating...");
  const fs::path next = root / "active.next";
  const fs::path active = root / "active";
  const fs::path prev = root / "active.prev";
  const fs::path staged = next / "web.pack";
  const std::string recordText = record.dump(2, ' ', false, json::error_handler_t::replace);
  removeQuietly(next);
  std::error_code ec;
  std::string stageError;
  int stageErrno = 0;
  fs::create_directories(next, ec);
  bool stagedWhole = false;
  if (ec) {
    stageError = ec.message();
    stageErrno = ec.value();
  } else if (!kvn::webui::KVNCopyFileReplacing(target.string(), staged.string(), stageError, &stageErrno)) {
  } else if (!writeFlushed(next / kRecordName, recordText, stageErrno)) {
    stageError = std::strerror(stageErrno);
  } else if (!kvn::syncFolder(next)) {
    stageErrno = errno;
    stageError = std::strerror(stageErrno);
  } else {
    stagedWhole = true;
  }
  if (!stagedWhole) {
    removeQuietly(next);
    return rejection("stage active failed", stageError, stageErrno);
  }
  // A pack the asset store cannot read would replace a working update and leave the
  // page on the bundled UI: it is read with the store's own reader before the swap.
  {
    KVNWebAssetStore probe;
    if (!probe.loadPackAtPath(staged.string())) {
      removeQuietly(next);
      removeQuietly(target);
      return rejection("pack invalid: load failed");
    }
  }

  auto move = [&settings](const fs::path& from, const fs::path& to, std::error_code& e) {
    e.clear();
    if (settings.moveFolder) settings.moveFolder(from, to, e);
    else fs::rename(from, to, e);
  };
  std::error_code swapError;
  bool exchanged = false;
  if (!settings.moveFolder && present(active)) {
    if (::renameat2(AT_FDCWD, next.c_str(), AT_FDCWD, active.c_str(), RENAME_EXCHANGE) == 0) exchanged = true;
    else if (!exchangeUnsupported(errno)) swapError.assign(errno, std::generic_category());
  }
  if (!exchanged && !swapError) {
    removeQuietly(prev);
    bool movedAside = false;
    if (present(active)) {
      move(active, prev, ec);
      movedAside = !ec;
    }
    move(next, active, swapError);
    if (swapError && movedAside && present(prev)) {
      // Only the folder this attempt moved aside goes back.
      std::error_code back;
      move(prev, active, back);
      if (back) KVNLog("[KVN-OTA] restoring the former web UI failed: %s", esc(back.message()).c_str());
    }
  }
  if (swapError) return rejection("activate failed", swapError.message());
  kvn::syncFolder(root);
  std::string writeError;
  if (!kvn::writeFileAtomic(root / kRecordName, recordText, &writeError))
    KVNLog("[KVN-OTA] writing current.json failed: %s", esc(writeError).c_str());
  // After an exchange, active.next holds the former folder.
  removeQuietly(next);
  removeQuietly(prev);
  removeQuietly(target);
  KVNLog("[KVN-OTA] installed web UI %s (sha256 %s)", esc(version).c_str(), esc(sha256).c_str());
  return resolution({{"ok", true},
                     {"updated", true},
                     {"remoteVersion", version},
                     {"dist", KVNCurrentWebDistInfo()},
                     {"reloadRequired", true}});
}

}  // namespace

std::optional<KVNOtaManifest> KVNParseOtaManifest(std::string_view text, std::string& error) {
  if (!kvn::json::nestingWithin(text)) {
    error = "nested too deeply";
    return std::nullopt;
  }
  try {
    const json j = json::parse(text.begin(), text.end());
    if (!j.is_object()) {
      error = "not a JSON object";
      return std::nullopt;
    }
    return KVNReadOtaManifest(j);
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

KVNOtaManifest KVNReadOtaManifest(const json& manifest) {
  using kvn::json::getString;
  return {getString(manifest, "version"),          getString(manifest, "sha256"),
          getString(manifest, "minNativeVersion"), getString(manifest, "maxNativeVersion"),
          getString(manifest, "downloadPath"),     getString(manifest, "url")};
}

bool KVNIsSafeOtaVersion(std::string_view version) {
  if (version.empty() || version.size() > kMaxVersionBytes || version.front() == '.') return false;
  if (version.find("..") != std::string_view::npos) return false;
  for (char c : version)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

bool KVNWebOtaUrlAllowed(const std::string& url, std::string* why, bool afterHttps) {
  auto refuse = [why](std::string reason) {
    if (why) *why = std::move(reason);
    return false;
  };
  const auto parts = kvn::platform::httpParseUrl(url);
  if (!parts) return refuse("not an absolute URL");
  if (parts->scheme == "https") return true;
  if (parts->scheme == "http") {
    if (afterHttps) return refuse("plain http after https is not allowed");
    if (kvn::platform::httpIsLoopbackHost(parts->host)) return true;
    return refuse("plain http is allowed only to a loopback host");
  }
  return refuse("scheme " + parts->scheme + " is not allowed");
}

std::optional<std::string> KVNOtaDownloadURL(const KVNOtaManifest& manifest, const std::string& baseURL) {
  std::string url;
  if (manifest.downloadPath && !manifest.downloadPath->empty()) {
    url = kvn::startsWith(*manifest.downloadPath, "http") ? *manifest.downloadPath : baseURL + *manifest.downloadPath;
  } else if (manifest.url && !manifest.url->empty()) {
    url = *manifest.url;
  } else {
    return std::nullopt;
  }
  if (!kvn::platform::httpParseUrl(url)) return std::nullopt;
  return url;
}

std::optional<std::string> KVNFileSha256Hex(const fs::path& path) {
  kvn::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::vector<char> piece(kHashPiece);
  kvn::Sha256 hash;
  for (;;) {
    const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    hash.update(piece.data(), static_cast<size_t>(n));
  }
  return hash.finishHex();
}

KVNOtaJsonResult KVNOtaJsonRequest(const std::string& method, const std::string& url, const json* body,
                                   const std::function<bool()>& cancelled) {
  KVNOtaJsonResult result;
  kvn::platform::HttpRequest request;
  request.method = method.empty() ? std::string("GET") : method;
  request.url = url;
  request.headers = {"Accept: application/json"};
  if (body) {
    try {
      request.body = body->dump();
    } catch (const std::exception& e) {
      result.error = kvn::Error{"KVNJson", 1, e.what()};
      return result;
    }
    request.headers.push_back("Content-Type: application/json");
  }
  request.idleTimeout = std::chrono::seconds(45);
  request.totalTimeout = std::chrono::seconds(120);
  request.maxBodyBytes = kKVNWebOtaMaxManifestBytes;
  request.allowUrl = [](const std::string& u, std::string& why) { return KVNWebOtaUrlAllowed(u, &why); };
  request.cancelled = cancelled;
  auto response = kvn::platform::httpPerform(request);
  result.status = response.status;
  result.url = response.url;
  if (response.completed) result.body = std::move(response.body);
  else if (response.failure == kvn::platform::HttpFailure::timedOut)
    result.error = kvn::Error{"KVNHttp", -1001, "OTA request timed out"};
  else result.error = response.error;
  return result;
}

KVNWebOtaOutcome KVNRunWebOtaUpdate(const json& optionsIn, const KVNWebOtaSettings& settings) {
  using kvn::json::getBool;
  using kvn::json::getString;
  const json options = optionsIn.is_object() ? optionsIn : json::object();

  // 1. Where the manifest comes from.
  const bool force = getBool(options, "force").value_or(false);
  const std::string base = withoutTrailingSlashes(getString(options, "attestBaseUrl")
                                                      .value_or(kvn::InfoPlist::shared()
                                                                    .string("KVNUpdateServiceBaseURL")
                                                                    .value_or("")));
  std::string installId;
  if (auto given = getString(options, "installId"); given && KVNIsValidInstallId(*given)) installId = *given;
  else if (settings.installationId) installId = settings.installationId();
  const std::string native = KVNNativeVersion();
  std::string manifestUrl = base + "/v1/manifest?native=" + native;
  if (!installId.empty()) manifestUrl += "&installId=" + installId;
  if (auto given = getString(options, "manifestUrl")) manifestUrl = *given;
  KVNLog("[KVN-OTA] start: base=%s manifestUrl=%s force=%d", esc(base).c_str(), esc(manifestUrl).c_str(),
         force ? 1 : 0);

  // 2. Only a URL of an allowed transport is asked.
  std::string why;
  if (!KVNWebOtaUrlAllowed(manifestUrl, &why)) {
    KVNLog("[KVN-OTA] manifest URL refused: %s", esc(why).c_str());
    return rejection("bad manifest URL");
  }

  // 3. The manifest; network trouble resolves.
  const auto fetched = KVNOtaJsonRequest("GET", manifestUrl, nullptr, settings.cancelled);
  if (!fetched.body || fetched.status >= 300) {
    KVNLog("[KVN-OTA] resolve: manifest_unreachable status=%ld err=%s", fetched.status,
           esc(describe(fetched.error, "(none)")).c_str());
    json value = notUpdated("manifest_unreachable");
    value["error"] = describe(fetched.error, "network");
    value["dist"] = KVNCurrentWebDistInfo();
    return resolution(std::move(value));
  }

  // 4. A JSON object, read with bounds.
  KVNLog("[KVN-OTA] manifest fetched: status=%ld bytes=%lu", fetched.status,
         static_cast<unsigned long>(fetched.body->size()));
  std::string parseError;
  const auto parsed = KVNParseOtaManifest(*fetched.body, parseError);
  if (!parsed) return rejection("manifest json invalid", parseError);

  // 5. Its fields.
  const KVNOtaManifest& manifest = *parsed;
  auto shown = [](const std::optional<std::string>& v) { return v ? esc(*v) : std::string("(none)"); };
  KVNLog("[KVN-OTA] manifest: version=%s minNativeVersion=%s maxNativeVersion=%s downloadPath=%s",
         shown(manifest.version).c_str(), shown(manifest.minNativeVersion).c_str(),
         shown(manifest.maxNativeVersion).c_str(), shown(manifest.downloadPath).c_str());
  if (!manifest.version || manifest.version->empty() || !manifest.sha256 || manifest.sha256->size() < 32)
    return rejection("manifest missing version/sha256");
  const std::string version = *manifest.version;
  // The version names files and folders: one that could lead out of the update folder
  // is refused.
  if (!KVNIsSafeOtaVersion(version)) return rejection("manifest invalid version");
  const std::string expected = kvn::asciiLowered(*manifest.sha256);

  // 6, 7. The application's version against the manifest's range.
  KVNLog("[KVN-OTA] nativeVersion=%s", esc(native).c_str());
  const std::string minNative = manifest.minNativeVersion.value_or("0");
  if (KVNCompareVersions(native, minNative) == -1) {
    KVNLog("[KVN-OTA] resolve: native_too_old (native=%s < min=%s)", esc(native).c_str(), esc(minNative).c_str());
    json value = notUpdated("native_too_old");
    value["nativeVersion"] = native;
    value["minNativeVersion"] = minNative;
    value["remoteVersion"] = version;
    value["dist"] = KVNCurrentWebDistInfo();
    return resolution(std::move(value));
  }
  const std::string maxNative = manifest.maxNativeVersion.value_or("");
  if (!maxNative.empty() && KVNCompareVersions(native, maxNative) == 1) {
    KVNLog("[KVN-OTA] resolve: native_too_new (native=%s > max=%s)", esc(native).c_str(), esc(maxNative).c_str());
    json value = notUpdated("native_too_new");
    value["nativeVersion"] = native;
    value["maxNativeVersion"] = maxNative;
    value["remoteVersion"] = version;
    value["dist"] = KVNCurrentWebDistInfo();
    return resolution(std::move(value));
  }

  // 8. The web UI in use against the offered one.
  const WebDistInfo dist = KVNCurrentWebDistInfo();
  const std::string distSource = getString(dist, "distSource").value_or("");
  const auto distVersion = getString(dist, "webVersion");
  const std::string current = distSource == "ota-pack" && distVersion ? *distVersion : native;
  KVNLog("[KVN-OTA] version compare: curWeb=%s (base=%s, distSource=%s) remoteVer=%s (base=%s)", esc(current).c_str(),
         esc(KVNStripBuildDateSuffix(current)).c_str(), esc(distSource).c_str(), esc(version).c_str(),
         esc(KVNStripBuildDateSuffix(version)).c_str());
  if (!force && !KVNIsVersionNewer(version, current)) {
    KVNLog("[KVN-OTA] resolve: already_current");
    json value = notUpdated("already_current");
    value["currentWebVersion"] = current;
    value["remoteVersion"] = version;
    value["dist"] = dist;
    return resolution(std::move(value));
  }

  // 9. Where the pack comes from.
  const auto downloadUrl = KVNOtaDownloadURL(manifest, base);
  if (!downloadUrl) return rejection("no download path in manifest");
  // The pack continues the manifest's chain: after https (asked, or redirected to) it
  // never comes over plain http.
  auto isHttps = [](const std::string& u) {
    const auto parts = kvn::platform::httpParseUrl(u);
    return parts && parts->scheme == "https";
  };
  if (!KVNWebOtaUrlAllowed(*downloadUrl, &why, isHttps(manifestUrl) || isHttps(fetched.url))) {
    KVNLog("[KVN-OTA] download URL refused: %s (%s)", esc(*downloadUrl).c_str(), esc(why).c_str());
    return rejection("no download path in manifest");
  }

  // 10. The download's place.
  KVNLog("[KVN-OTA] downloading %s", esc(*downloadUrl).c_str());
  const fs::path root = KVNWebOtaRoot();
  const FolderLock lock(root, true);
  const fs::path downloads = root / "downloads";
  std::error_code ec;
  fs::create_directories(downloads, ec);
  const fs::path target = downloads / ("webdist-" + version + ".pack");
  removeQuietly(target);

  // 11. The download, streamed into a temporary file and cut off at the pack limit.
  PartFile part;
  std::string fileError;
  if (!part.create(downloads, fileError)) return rejection("write pack failed", fileError);
  ProgressLog progress;
  kvn::platform::HttpRequest request;
  request.url = *downloadUrl;
  request.totalTimeout = settings.downloadTimeout;
  request.idleTimeout = settings.downloadIdleTimeout;
  request.maxBodyBytes = settings.maxPackBytes;
  request.allowUrl = [](const std::string& u, std::string& reason) { return KVNWebOtaUrlAllowed(u, &reason); };
  request.sink = [&part](const char* data, size_t size) { return part.write(data, size); };
  request.progress = [&progress](uint64_t received, int64_t total) { progress(received, total); };
  request.cancelled = settings.cancelled;
  const auto response = kvn::platform::httpPerform(request);
  const bool failed = response.failure != kvn::platform::HttpFailure::none;
  KVNLog("[KVN-OTA] download finished: status=%ld bytes=%lu err=%s", response.status,
         static_cast<unsigned long>(response.bodyBytes), failed ? esc(response.error.message).c_str() : "(none)");
  if (response.failure == kvn::platform::HttpFailure::sink)
    return rejection("write pack failed", part.writeError(), part.writeErrno());
  if (!response.completed || response.bodyBytes == 0 || response.status >= 300) {
    if (response.failure == kvn::platform::HttpFailure::tooLarge)
      KVNLog("[KVN-OTA] download refused: larger than %llu bytes",
             static_cast<unsigned long long>(settings.maxPackBytes));
    json value = notUpdated("download_failed");
    value["status"] = response.status;
    value["error"] = failed ? response.error.message : std::string("empty");
    value["dist"] = KVNCurrentWebDistInfo();
    return resolution(std::move(value));
  }

  // 12. The whole download becomes the target in one step.
  int fileErrno = 0;
  if (!part.commit(target, fileError, fileErrno)) return rejection("write pack failed", fileError, fileErrno);

  // 13. Its digest.
  auto digest = KVNFileSha256Hex(target);
  if (digest) *digest = kvn::asciiLowered(*digest);
  KVNLog("[KVN-OTA] sha256 check: expect=%s got=%s", esc(expected).c_str(), digest ? digest->c_str() : "(nil)");
  if (!digest || *digest != expected) {
    removeQuietly(target);
    return rejection("sha256 mismatch (got " + (digest ? *digest : std::string("?")) + ")");
  }

  // 14. Only version-2 packs are installed.
  if (!beginsWithPackV2(target)) {
    removeQuietly(target);
    return rejection("pack invalid: bad magic");
  }

  // 15-18. Stage, check, swap and record.
  const json record = {{"version", version},
                       {"sha256", expected},
                       {"kind", "full"},
                       {"installedAt", secondsSinceEpoch()},
                       {"minNativeVersion", minNative},
                       {"manifestUrl", manifestUrl},
                       {"attestBase", base},
                       {"nativeVersionAtInstall", native}};
  return activate(root, target, version, expected, record, settings);
}

void KVNRecoverWebOta() {
  const fs::path root = KVNWebOtaRoot();
  const FolderLock lock(root, false);
  if (!lock.held()) {
    KVNLog("[KVN-OTA] another instance is updating the web UI: its folders are left alone");
    return;
  }
  const fs::path active = root / "active";
  const fs::path prev = root / "active.prev";
  // An update ended between moving active/ aside and moving the new folder in: the
  // former folder goes back, with current.json still its record.
  std::error_code ec;
  if (!present(active) && fs::is_directory(fs::symlink_status(prev, ec))) {
    if (::rename(prev.c_str(), active.c_str()) == 0) {
      kvn::syncFolder(root);
      KVNLog("[KVN-OTA] recovered: the former web UI is back in place");
    } else {
      KVNLog("[KVN-OTA] putting the former web UI back failed: %s", std::strerror(errno));
    }
  }
  // An update ended after the swap but before current.json was rewritten: the record
  // that came with the installed pack is the true one.
  std::string inside;
  std::string outside;
  if (kvn::readFile(active / kRecordName, inside)) {
    const auto record = kvn::json::parse(inside);
    const auto version = record && record->is_object() ? kvn::json::getString(*record, "version") : std::nullopt;
    if (version && !version->empty() && (!kvn::readFile(root / kRecordName, outside) || outside != inside)) {
      std::string error;
      if (kvn::writeFileAtomic(root / kRecordName, inside, &error))
        KVNLog("[KVN-OTA] recovered: current.json names the installed web UI %s", esc(*version).c_str());
      else KVNLog("[KVN-OTA] recovering current.json failed: %s", esc(error).c_str());
    }
  }
  // What earlier runs left: staging folders, temporary records, partial downloads and
  // downloads that were never installed. Only names of the shapes made here.
  const bool activePresent = present(active);
  size_t removed = removeLeftovers(root, [activePresent](const std::string& name) {
    return name == "active.next" || (name == "active.prev" && activePresent) ||
           kvn::startsWith(name, std::string(kRecordName) + ".tmp-");
  });
  removed += removeLeftovers(root / "downloads", [](const std::string& name) {
    return (kvn::startsWith(name, ".webdist-") && kvn::endsWith(name, ".part")) ||
           (kvn::startsWith(name, "webdist-") && kvn::endsWith(name, ".pack"));
  });
  if (removed > 0) KVNLog("[KVN-OTA] removed %zu leftover(s) of earlier updates", removed);
}

json KVNRunClearWebOta() {
  const fs::path root = KVNWebOtaRoot();
  const FolderLock lock(root, true);
  std::error_code ec;
  fs::remove_all(root / "active", ec);
  fs::remove(root / "current.json", ec);
  fs::remove_all(root / "pending", ec);
  fs::remove_all(root / "downloads", ec);
  KVNLog("[KVN-OTA] cleared");
  return {{"ok", true}, {"dist", KVNCurrentWebDistInfo()}};
}

namespace {
// Updates and clears work on the same folders: one at a time, in order.
kvn::GlobalLane& webOtaLane() {
  static auto* lane = new kvn::GlobalLane(kvn::QoS::utility);  // never destroyed: a drain may run at exit
  return *lane;
}
}  // namespace

void KVNCheckAndInstallWebOta(const json& options, KVNWebOtaSettings settings, KVNWebOtaResolve resolve,
                              KVNWebOtaReject reject) {
  if (!settings.cancelled) settings.cancelled = [] { return kvn::globalQueuesStopping(); };
  webOtaLane().submit([options, settings = std::move(settings), resolve = std::move(resolve),
                       reject = std::move(reject)] {
    KVNWebOtaOutcome outcome;
    try {
      outcome = KVNRunWebOtaUpdate(options, settings);
    } catch (const std::exception& e) {
      outcome = rejection("update failed", e.what());
    }
    if (outcome.resolved) resolve(outcome.value);
    else reject("ota", outcome.message);
  });
}

void KVNClearWebOta(KVNWebOtaResolve resolve) {
  webOtaLane().submit([resolve = std::move(resolve)] { resolve(KVNRunClearWebOta()); });
}
