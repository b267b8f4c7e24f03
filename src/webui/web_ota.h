#pragma once
// Over-the-air update of the web UI.
//
// `checkAndInstallWebOta` asks the update service for a manifest, decides from the
// application's version and the web UI in use whether the offered pack applies,
// downloads it into <update folder>/downloads, checks its SHA-256 digest, its magic
// and that the asset store can load it, stages it in active.next and swaps it into
// active in one step (the former active is put back when the swap fails), then records
// the installation in current.json; a copy of the record inside active/ changes places
// with the pack, and KVNRecoverWebOta mends at start what a crash interrupted.
// `clearWebOta` removes the installed update again.
// Source selection (web_dist.h) finds the installed pack at its next choice.
//
// Transport: manifest and pack URLs (redirect targets included) must be https; plain
// http is accepted only for loopback hosts, and only while the chain from the manifest
// URL through its redirects to the pack has not used https: once it has, a step down to
// http is refused. Downloaded text is parsed with bounds, and a pack larger than
// kKVNWebOtaMaxPackBytes is cut off and refused.
//
// Updates and clears run one at a time, in the order asked, on one background lane of
// utility priority; each call ends in exactly one resolve or reject (code "ota"). While
// they work on the folders they hold an advisory lock (flock) on the update folder, so
// another instance of the application leaves those folders alone meanwhile.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/error.h"

// The largest pack downloaded: the asset store's limit of a decoded payload.
inline constexpr uint64_t kKVNWebOtaMaxPackBytes = 536870912ull;
// The largest manifest (or error body) read from the update service.
inline constexpr uint64_t kKVNWebOtaMaxManifestBytes = 4ull << 20;

// The manifest's fields; each is present only when the manifest gave it with the right
// type (a string).
struct KVNOtaManifest {
  std::optional<std::string> version;
  std::optional<std::string> sha256;
  std::optional<std::string> minNativeVersion;
  std::optional<std::string> maxNativeVersion;
  std::optional<std::string> downloadPath;
  std::optional<std::string> url;
};
KVNOtaManifest KVNReadOtaManifest(const nlohmann::json& manifest);
// Parses a manifest text (JSON nested at most kvn::json::kMaxJsonDepth deep) that must
// be a JSON object; nullopt with the parse error otherwise.
std::optional<KVNOtaManifest> KVNParseOtaManifest(std::string_view text, std::string& error);

// True when `version` can name the downloaded file ("webdist-<version>.pack") without
// leaving the downloads folder: no "/", "\", "..", NUL or leading ".", and short enough
// for a file name.
bool KVNIsSafeOtaVersion(std::string_view version);

// True for an absolute https URL, or an http URL whose host is 127.0.0.1, ::1 or
// localhost unless `afterHttps` (an earlier URL of the same chain was https). `why`
// receives the reason of a refusal.
bool KVNWebOtaUrlAllowed(const std::string& url, std::string* why = nullptr, bool afterHttps = false);

// The pack's URL: "downloadPath" when non-empty (unchanged when it begins with "http",
// else `baseURL` immediately followed by it), else "url" when non-empty. nullopt when
// there is none or it is not an absolute URL.
std::optional<std::string> KVNOtaDownloadURL(const KVNOtaManifest& manifest, const std::string& baseURL);

// Lower-case hex SHA-256 of a file's content, read in 1 MiB pieces; nullopt when the
// file cannot be opened or read.
std::optional<std::string> KVNFileSha256Hex(const std::filesystem::path& path);

// One synchronous JSON request (Accept: application/json; a body is sent compact with
// Content-Type: application/json): at most 45 s without a byte, 120 s in all, a body of
// at most kKVNWebOtaMaxManifestBytes. `body` is set only when the transfer completed
// (an empty body is still a body); `status` is 0 when no response came. A request that
// runs out of time gets the error "OTA request timed out".
struct KVNOtaJsonResult {
  std::optional<std::string> body;
  long status = 0;
  std::optional<kvn::Error> error;
  std::string url;  // the URL the last request went to (the last redirect target)
};
KVNOtaJsonResult KVNOtaJsonRequest(const std::string& method, const std::string& url,
                                   const nlohmann::json* body = nullptr,
                                   const std::function<bool()>& cancelled = {});

// What an update runs with. The defaults are the application's; tests shorten them.
struct KVNWebOtaSettings {
  // The installation id sent when the options give no valid one (empty: none is sent).
  std::function<std::string()> installationId;
  uint64_t maxPackBytes = kKVNWebOtaMaxPackBytes;
  std::chrono::milliseconds downloadTimeout{180000};
  std::chrono::milliseconds downloadIdleTimeout{60000};
  // Polled during transfers; true abandons the update (the process is ending).
  std::function<bool()> cancelled;
  // Moves a folder during the swap (std::filesystem::rename when absent). When set, the
  // swap moves active aside and active.next in, one after the other, as it does where
  // the file system cannot exchange two names in one step.
  std::function<void(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec)>
      moveFolder;
};

// The end of an update: a resolution (`resolved`, with `value`) or a rejection with the
// code "ota" and `message`.
struct KVNWebOtaOutcome {
  bool resolved = false;
  nlohmann::json value;
  std::string message;
};

// Runs one update on the calling thread (options: "force", "attestBaseUrl",
// "installId", "manifestUrl"; any other value counts as no options).
KVNWebOtaOutcome KVNRunWebOtaUpdate(const nlohmann::json& options, const KVNWebOtaSettings& settings);
// Removes active, current.json, pending and downloads of the update folder (errors
// ignored) on the calling thread; returns {"ok": true, "dist": WebDistInfo}.
nlohmann::json KVNRunClearWebOta();
// Run once at start, before the web UI source is chosen: finishes or undoes an
// installation that a crash interrupted, so that active/ holds one whole pack and
// current.json names it (the copy of the record inside active/ is the true one), and
// removes what interrupted runs left in the update folder (active.next, active.prev,
// current.json.tmp-*, downloads/.webdist-*.part and downloads/webdist-*.pack). Skipped
// while another process holds the update folder's lock (an update in progress).
void KVNRecoverWebOta();

// The native module's methods: queued on the update lane, answered from it.
using KVNWebOtaResolve = std::function<void(const nlohmann::json& value)>;
using KVNWebOtaReject = std::function<void(const std::string& code, const std::string& message)>;
void KVNCheckAndInstallWebOta(const nlohmann::json& options, KVNWebOtaSettings settings, KVNWebOtaResolve resolve,
                              KVNWebOtaReject reject);
void KVNClearWebOta(KVNWebOtaResolve resolve);
