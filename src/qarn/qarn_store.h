#pragma once
// The QARN store: files the user selected or dropped, and virtual videos inside
// QARN containers (zip archives whose video entry is stored or deflated).
//
// The page cannot open files by path. Every file the user chooses is registered
// here under a random `sourceToken`; the page later names a registered container
// by name, size and modification time and asks for a virtual video inside it. A
// deflated video gets a checkpoint index, built on the serial queue
// "com.korvane.qarn-zran" one build at a time or loaded from the index cache;
// the page polls status, progress and the ready prefix meanwhile.
//
// Linux has no sandbox: the security-scoped access of a record always succeeds
// and its bookmark is always empty. The fields and counters are kept so that the
// access bookkeeping and its log lines stay the same everywhere.
//
// Locks: the store's lock guards every collection; a file record's lock guards its
// counters and access state; a video's lock guards its live index and chunk cache.
// Order: store lock, then a record's or a video's lock; never the other way round.
// No lock is held across file I/O, a callback, a wait or a log line.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/unique_fd.h"
#include "qarn/zran.h"

namespace kvn {
class SerialQueue;
}

// The file key: "<name>|<size>|<modifiedMs>". Equal keys are the same file.
std::string KVNQarnFileKey(const std::string& name, int64_t size, int64_t modifiedMs);

// Extensions (lower case, in search order) collected from chosen folders.
const std::vector<std::string>& KVNQarnFolderExtensions();

// ---------------------------------------------------------------------------
// One registered file. Shared by the registry and by every virtual video or reader
// that uses it; outlives its registration while held. Thread-safe.
class KVNQarnSelectedMedia {
 public:
  KVNQarnSelectedMedia(std::filesystem::path url, std::string key, std::string name, std::string sourceToken,
                       int64_t size, int64_t modifiedMs, bool securityScoped);
  ~KVNQarnSelectedMedia();  // gives back the access when still held
  KVNQarnSelectedMedia(const KVNQarnSelectedMedia&) = delete;
  KVNQarnSelectedMedia& operator=(const KVNQarnSelectedMedia&) = delete;

  const std::string& key() const { return key_; }
  const std::string& name() const { return name_; }
  const std::string& sourceToken() const { return sourceToken_; }
  const std::string& bookmark() const { return bookmark_; }  // always empty here
  int64_t size() const { return size_; }
  int64_t modifiedMs() const { return modifiedMs_; }
  // The file's path (a copy, taken under the record's lock).
  std::filesystem::path url() const;

  // Count a virtual video / a reader up and make sure the access is held.
  void beginVideo();
  void beginRead();
  // Count down (never below 0) and give back the access once nothing uses the file.
  void endVideo();
  void endRead();

  // Snapshots under the record's lock.
  int64_t liveVideos() const;
  int64_t readers() const;
  bool securityScoped() const;
  bool idle() const;  // no live video and no reader

  // Steps of the above, each taking the record's lock.
  void ensureAccess();
  void stopIfIdle();

 private:
  void ensureAccessLocked();
  void stopIfIdleLocked();

  mutable std::mutex lock_;
  bool securityScoped_;         // guarded
  std::filesystem::path url_;   // guarded (a resolved bookmark would replace it)
  const std::string key_;
  const std::string name_;
  const std::string sourceToken_;
  const std::string bookmark_;
  const int64_t size_;
  const int64_t modifiedMs_;
  int64_t liveVideos_ = 0;  // guarded
  int64_t readers_ = 0;     // guarded
};
using KVNQarnSelectedMediaPtr = std::shared_ptr<KVNQarnSelectedMedia>;

// The security scope of a chosen folder, held while the hold lives.
struct KVNQarnScopeHold {
  bool scoped = false;
  std::filesystem::path url;
};

// ---------------------------------------------------------------------------
// One virtual video. Shared by the store, its index build and its readers; it goes
// away (stop flag set, index freed, descriptor closed, `endVideo` on its source)
// when the last of them lets go.
class KVNQarnVirtualVideo {
 public:
  enum Status : int64_t { Indexing = 0, Ready = 1, Failed = 2 };

  KVNQarnVirtualVideo() = default;
  ~KVNQarnVirtualVideo();
  KVNQarnVirtualVideo(const KVNQarnVirtualVideo&) = delete;
  KVNQarnVirtualVideo& operator=(const KVNQarnVirtualVideo&) = delete;

  // Set once before the video is published, then read-only.
  std::string token;
  KVNQarnSelectedMediaPtr sourceMedia;
  std::string videoName;
  std::string mime;
  std::string sourcePath;
  uint64_t sourceSize = 0;
  int64_t sourceModifiedMs = 0;
  int64_t compressionMethod = 0;  // 0 stored, 8 deflate
  uint64_t dataOffset = 0;
  uint64_t compressedSize = 0;
  uint64_t videoSize = 0;
  uint32_t entryCrc = 0;
  kvn::UniqueFd fd;  // read-only descriptor of the container; closed by the destructor
  std::chrono::steady_clock::time_point startedAt;
  // Asked to build the index again after `dropCachedIndex` dropped a cached one (set
  // by the store; empty: nothing is built).
  std::function<void()> rebuildIndex;

  // Set by dispose and by the destructor; polled by the index build.
  KVNQarnCancelFlag stopFlag{0};

  // Published state: atomics, readable from any thread without a lock.
  int64_t status() const { return status_.load(); }
  double progress() const { return progress_.load(); }
  uint64_t readyPrefix() const { return readyPrefix_.load(); }
  std::string error() const;  // a copy, under the state lock
  bool stopped() const { return stopFlag.load() != 0; }

  // Writers of the published state; each wakes the waiting readers.
  void setProgress(double fraction);
  void setReadyPrefix(uint64_t prefix);
  void markReady(uint64_t prefix);              // ready prefix, progress 1, status 1
  void markFailed(const std::string& error);   // status 2 with the error
  // Sets the stop flag and wakes every waiting reader, which then fails.
  void stop();

  // Waits until bytes [0, end) can be read: true at once for a stored entry, status 1
  // or a ready prefix >= end. False with `error` set when the video fails (its error,
  // or "virtual video index failed"), is disposed ("virtual video not found") or the
  // timeout passes ("virtual video index not ready"), and with "read cancelled" once
  // `cancel` is set (whoever sets it calls `wake`). Wakes on every change, never polls.
  bool waitReadable(uint64_t end, std::chrono::milliseconds timeout, std::string* error,
                    const KVNQarnCancelFlag* cancel = nullptr);
  // Wakes every waiting reader so that it looks at its cancel flag again.
  void wake() { notifyWaiters(); }

  // The live index, guarded by the video's lock. `withIndex` runs `fn` under that
  // lock with the index (possibly null); `fn` must not block.
  void withIndex(const std::function<void(KVNQarnIndex*)>& fn);
  // Replaces the live index (taking ownership) and frees the previous one.
  void replaceIndex(KVNQarnIndex* index);
  // Point count of the live index (0 without one).
  uint64_t indexPointCount();

  // Takes an index read from the cache as the complete live index: ready at once.
  void adoptCachedIndex(KVNQarnIndex* index);
  // A read could not inflate with the live index. When that index came from the cache
  // it cannot be trusted: it is replaced by an empty one, the decoded chunks are
  // dropped, the video is indexing again from 0 and `rebuildIndex` is called. True
  // when this call dropped it; false for a built index (it stays) or one already
  // dropped.
  bool dropCachedIndex();
  // Counts the live indexes dropped so far: a reader that inflated from points of an
  // earlier generation may read again once the new index covers its range.
  uint64_t indexGeneration() const { return indexGeneration_.load(); }

  // Decoded chunks of a deflated video (filled by the range reads), guarded by the
  // video's lock.
  std::map<uint64_t, std::shared_ptr<const std::string>> chunkCache;
  std::deque<uint64_t> chunkOrder;
  std::mutex lock;  // the video's lock: live index and chunk cache

 private:
  void notifyWaiters();

  KVNQarnIndex* qarnIndex_ = nullptr;  // guarded by `lock`
  bool indexFromCache_ = false;        // guarded by `lock`
  std::atomic<uint64_t> indexGeneration_{0};  // changed under `lock`
  std::atomic<int64_t> status_{Indexing};
  std::atomic<double> progress_{0.0};
  std::atomic<uint64_t> readyPrefix_{0};
  mutable std::mutex stateLock_;  // the error text and the waiters' condition
  std::condition_variable stateChanged_;
  std::string error_;
};
using KVNQarnVirtualVideoPtr = std::shared_ptr<KVNQarnVirtualVideo>;

// The prepare payload, read with bounds (see KVNQarnParsePreparePayload).
struct KVNQarnPreparePayload {
  std::string sourceName;
  int64_t sourceSize = 0;
  int64_t sourceModifiedMs = 0;
  std::string videoName = "video.mp4";
  std::string mime = "video/mp4";
  int64_t videoSize = 0;
  int64_t compressedSize = 0;
  int64_t dataOffset = 0;
  int64_t compressionMethod = 0;
};

// Reads a prepare payload. Never throws; anything but an object reads as {}. Text
// keys: only strings of at most 4096 bytes count ("mime" only printable ASCII, at
// most 255 bytes); others read as absent. Numeric keys: an integral JSON number, a
// finite float (truncated toward zero) or a decimal text of at most 32 bytes (optional
// sign, digits only) within the 64-bit range; anything else reads as 0.
KVNQarnPreparePayload KVNQarnParsePreparePayload(const nlohmann::json& payload);

// ---------------------------------------------------------------------------
class KVNQarnVirtualMediaStore {
 public:
  struct Options {
    // Folder of the index cache files; empty: KVNQarnIndexCacheFolder().
    std::filesystem::path cacheFolder;
    // Span between checkpoints of a built index; 0: 8 MiB.
    uint64_t span = 0;
    // Port of the loopback bridge that serves the media URLs (also settable later).
    uint16_t bridgePort = 0;
    // Called on the index queue after every ready-prefix advance of a build, with
    // the video; lets tests hold a build at a known point. Empty in the application.
    std::function<void(const KVNQarnVirtualVideoPtr&)> buildObserver;
  };

  static constexpr size_t kMaxCollectedFiles = 64;  // files collected per registration call
  static constexpr size_t kMaxFiles = 16;           // registered files kept beyond those in use
  static constexpr size_t kMaxHolds = 16;
  static constexpr size_t kMaxExternal = 16;
  static constexpr size_t kMaxVideos = 8;

  // The process-wide store, created on first use with default options; lives until
  // the process ends.
  static KVNQarnVirtualMediaStore& shared();

  explicit KVNQarnVirtualMediaStore(Options options);
  KVNQarnVirtualMediaStore() : KVNQarnVirtualMediaStore(Options{}) {}
  // Stops every video, cancels the running build and joins the index queue.
  ~KVNQarnVirtualMediaStore();
  KVNQarnVirtualMediaStore(const KVNQarnVirtualMediaStore&) = delete;
  KVNQarnVirtualMediaStore& operator=(const KVNQarnVirtualMediaStore&) = delete;

  // The loopback bridge's port, used in every media URL handed to the page.
  void setBridgePort(uint16_t port);
  uint16_t bridgePort() const { return bridgePort_.load(); }
  // "http://127.0.0.1:<port>/__qarn_video__/<token>" and ".../__qarn_source__/<token>".
  std::string videoURL(const std::string& token) const;
  std::string sourceURL(const std::string& token) const;

  // Custom-scheme host: remembers the host of a "kvn" request when it is the web
  // host or the site host (from Info.json); `schemeHost` returns it, else the web host.
  void noteSchemeURL(const std::string& url);
  std::string schemeHost() const;

  // --- Selected files --------------------------------------------------------
  // Registers every file found under the absolute paths (plain files whatever their
  // extension, folders searched for the listed extensions, hidden entries skipped),
  // at most 64 files per call; only regular files are registered. Logs each
  // registered or skipped file. Returns nothing: failures are logged and skipped.
  void registerSelectedURLs(const std::vector<std::filesystem::path>& urls);
  // The collection step of registration: appends the files found under `url` to
  // `into` while it holds at most 63 entries (folders: at most 32 levels deep and
  // 100,000 entries looked at, in name order). Records a folder's scope hold.
  void collectFileURL(const std::filesystem::path& url, std::vector<std::filesystem::path>& into, int depth = 0);
  // Registers the paths, then returns the descriptor of every registered file whose
  // path equals one of them or lies under one of them (order not defined).
  nlohmann::json adoptExternalFileURLs(const std::vector<std::filesystem::path>& urls);
  // Appends the descriptors (an array; anything else does nothing) and keeps the
  // newest 16.
  void rememberExternalDescriptors(const nlohmann::json& descriptors);
  // A copy of the remembered descriptors (a JSON array, empty when none).
  nlohmann::json externalDescriptors() const;
  // The registered file with that token, or null for an empty or unknown token.
  KVNQarnSelectedMediaPtr mediaForSourceToken(const std::string& token) const;
  // The first registered file (oldest first) with exactly that path, or null.
  KVNQarnSelectedMediaPtr mediaForFilesystemPath(const std::filesystem::path& path) const;
  // {"name", "size", "modifiedMs", "url"} of a record; null JSON for a null record.
  nlohmann::json descriptorForMedia(const KVNQarnSelectedMediaPtr& media) const;
  // Registration keys, oldest first (a snapshot).
  std::vector<std::string> fileOrder() const;
  size_t holdCount() const;

  // --- Virtual videos --------------------------------------------------------
  // Prepares (or finds) the virtual video the payload describes. Returns the video,
  // or null with `error` set to one of: "only ZIP STORE and DEFLATE are supported",
  // "invalid virtual video descriptor" (sizes or offset out of range, or not matching
  // the archive's own headers and the file's real size; a stored video at offset 0 of a
  // file that is no zip archive is the whole plain file), "no sandbox grant for
  // <name>", "open <name> failed (errno <n>)" (also for anything but a regular file).
  // Two prepares of the same entry at the same time return the same video.
  KVNQarnVirtualVideoPtr prepareWithPayload(const nlohmann::json& payload, std::string& error);
  // {"token", "status", "progress", "readyPrefix"}, or nullopt with `error` as above.
  std::optional<nlohmann::json> prepareResultForPayload(const nlohmann::json& payload, std::string& error);
  // {"status", "progress", "readyPrefix", "error"}, or nullopt for an unknown token.
  std::optional<nlohmann::json> probeResultForToken(const std::string& token) const;
  // Forgets the video and stops its work; waiting readers fail at once. Unknown
  // tokens do nothing.
  void disposeToken(const std::string& token);
  // The video, or null for an empty or unknown token.
  KVNQarnVirtualVideoPtr videoForToken(const std::string& token) const;
  // Video tokens, oldest first (a snapshot).
  std::vector<std::string> videoOrder() const;
  // The queue of index builds ("com.korvane.qarn-zran"). Owned by the store.
  kvn::SerialQueue& indexQueue() { return *indexQueue_; }
  // The cache file of a video's index.
  std::filesystem::path indexCachePath(const KVNQarnVirtualVideo& video) const;

 private:
  struct PrepareKey;
  void walkFolder(const std::filesystem::path& folder, std::vector<std::filesystem::path>& into, int depth,
                  size_t& visited);
  void forgetFileLocked(const std::string& key);
  // A new record for a regular file (size and time from its descriptor), or null.
  static KVNQarnSelectedMediaPtr describeFile(const std::filesystem::path& file);
  void trimFilesLocked();
  KVNQarnSelectedMediaPtr findContainerLocked(const KVNQarnPreparePayload& p) const;
  KVNQarnVirtualVideoPtr findVideoLocked(const KVNQarnPreparePayload& p) const;
  KVNQarnVirtualVideoPtr makeVideo(const KVNQarnPreparePayload& p, const KVNQarnSelectedMediaPtr& media,
                                   std::string& error);
  void buildZranForVideo(const KVNQarnVirtualVideoPtr& video);
  // Removes the video's cache file and builds its index again, on the index queue.
  void rebuildZranForVideo(const KVNQarnVirtualVideoPtr& video);

  const Options options_;
  std::atomic<uint16_t> bridgePort_{0};
  mutable std::mutex hostLock_;
  std::string schemeHost_;  // guarded by hostLock_

  mutable std::mutex lock_;  // the store's lock: everything below
  std::condition_variable prepareDone_;  // signalled when an in-flight prepare ends
  std::deque<std::string> fileOrder_;
  std::map<std::string, KVNQarnSelectedMediaPtr> files_;
  std::map<std::string, KVNQarnSelectedMediaPtr> sources_;
  std::map<std::string, KVNQarnVirtualVideoPtr> videos_;
  std::deque<std::string> videoOrder_;
  std::deque<KVNQarnScopeHold> holds_;
  std::vector<nlohmann::json> external_;
  std::vector<std::string> preparing_;  // dedupe keys of prepares in flight

  // Lets a video ask for a new build of its index for as long as the store exists.
  struct RebuildLink;
  std::shared_ptr<RebuildLink> rebuildLink_;

  std::unique_ptr<kvn::SerialQueue> indexQueue_;  // last: stopped first
};

// ---------------------------------------------------------------------------
// Request handlers of the QARN rows. Each takes the request's payload (any JSON)
// and returns either the reply the row resolves with or the text it rejects with.
struct KVNQarnRequestResult {
  bool ok = false;
  nlohmann::json reply;  // when ok
  std::string error;     // when not ok
};

// "prepareQarnVirtualVideo": {"success": true, "token", "url", "status", "progress",
// "readyPrefix"}; else the store's error, or "QARN virtual video unavailable".
// Blocks on file I/O: run it on a background queue.
KVNQarnRequestResult KVNQarnHandlePrepare(KVNQarnVirtualMediaStore& store, const nlohmann::json& payload);
// "probeQarnVirtualVideo" ({"token"}): {"success": true, "status", "progress",
// "readyPrefix", "error"}; else "QARN virtual video not found".
KVNQarnRequestResult KVNQarnHandleProbe(KVNQarnVirtualMediaStore& store, const nlohmann::json& payload);
// "disposeQarnVirtualVideo" ({"token"}): always {"success": true}.
KVNQarnRequestResult KVNQarnHandleDispose(KVNQarnVirtualMediaStore& store, const nlohmann::json& payload);
// "__qarn_pending__": the remembered descriptors, a JSON array.
nlohmann::json KVNQarnPendingDescriptors(const KVNQarnVirtualMediaStore& store);
