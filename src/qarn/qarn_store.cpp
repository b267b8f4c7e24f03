// The QARN store: registry of selected files and the virtual videos inside them.

#include "qarn/qarn_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <system_error>

#include "base/crypto.h"
#include "base/json_util.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/settings.h"
#include "base/text.h"
#include "qarn/zip_directory.h"
#include "qarn/zran_cache.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Label of the serial queue that runs every index build and rebuild, one at a time and in the
// order they were queued.
constexpr const char* kIndexQueueLabel = "com.korvane.qarn-zran";
// Bounds of a folder walk: how deep it descends and how many entries it looks at,
// so that choosing a huge tree cannot stall registration.
constexpr int kMaxWalkDepth = 32;
constexpr size_t kMaxWalkEntries = 100000;

// A leading dot marks a hidden entry. walkFolder skips these, so hidden files are never collected
// and hidden folders are never entered. They still count toward the walk's entry budget.
bool isHidden(const fs::path& p) {
  const std::string name = p.filename().string();
  return !name.empty() && name[0] == '.';
}

// Modification time in ms since the epoch, truncated toward zero.
int64_t modifiedMsOf(const struct stat& st) {
  int64_t sec = static_cast<int64_t>(st.st_mtim.tv_sec);
  int64_t nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  // Past about ±9.2e15 seconds, multiplying by 1000 would overflow int64_t, so such a time reads
  // as 0.
  if (sec > INT64_MAX / 1000 - 1 || sec < INT64_MIN / 1000 + 1) return 0;
  int64_t ms = sec * 1000 + nsec / 1000000;
  // tv_nsec is always in [0, 1e9). For example, sec = -2 and nsec = 500000500 stand for -1499.9995
  // ms. The sum gives -2000 + 500 = -1500, and the +1 brings it to -1499.
  if (sec < 0 && nsec % 1000000 != 0) ms += 1;  // toward zero, not toward minus infinity
  return ms;
}

// Opens a file for reading without ever blocking on a FIFO or a device, and keeps
// the descriptor only when it names a regular file. Holds nothing, with errno set,
// otherwise.
kvn::UniqueFd openRegularFile(const fs::path& path, struct stat* st) {
  // O_NONBLOCK keeps open from waiting on a FIFO that has no writer. O_NOCTTY keeps a terminal
  // device from becoming the controlling terminal. O_CLOEXEC keeps the descriptor out of child
  // processes.
  kvn::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fd;
  // The type is checked with fstat on the opened descriptor, not stat on the path. The answer
  // therefore describes the file actually held, even if the path is swapped afterwards.
  if (::fstat(fd.get(), st) != 0) return kvn::UniqueFd();
  if (!S_ISREG(st->st_mode)) {
    fd.reset();
    // The errno set here lets a caller that logs errno (makeVideo) tell a folder from a FIFO,
    // socket or device.
    errno = S_ISDIR(st->st_mode) ? EISDIR : EINVAL;
    return fd;
  }
  // Regular files ignore O_NONBLOCK; clear it anyway so reads behave plainly.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// lexically_normal resolves "." and ".." without touching the disk and keeps a trailing slash, so
// "/a/b/../c/" becomes "/a/c/". The loop then strips that slash to give "/a/c", but it never
// strips the lone root "/". adoptExternalFileURLs compares paths in this form.
fs::path normalisedPath(const fs::path& p) {
  fs::path n = p.lexically_normal();
  std::string s = n.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// A missing key reads as empty. A host found by noteSchemeURL is never empty, so it can never
// match a missing key.
std::string infoString(const char* key) { return kvn::InfoPlist::shared().string(key).value_or(""); }

}  // namespace

// Identity of a selected file: for example, "a.qarn", 1000 and 5 give "a.qarn|1000|5".
// findContainerLocked rebuilds this key from a prepare payload. Registering a file with the same
// three values replaces the earlier record.
std::string KVNQarnFileKey(const std::string& name, int64_t size, int64_t modifiedMs) {
  return KVNFormat("%s|%lld|%lld", name.c_str(), static_cast<long long>(size), static_cast<long long>(modifiedMs));
}

// Extensions in lower case and without the dot. walkFolder lowers each file's extension before
// comparing, so "MP4" matches "mp4".
const std::vector<std::string>& KVNQarnFolderExtensions() {
  static const std::vector<std::string> list = {"qarn", "mp4", "mov", "m4v", "vbo", "xrk", "xrz",
                                                "rcz",  "bmo", "pds", "ld",  "ibt", "csv"};
  return list;
}

// ---------------------------------------------------------------------------
// KVNQarnSelectedMedia

KVNQarnSelectedMedia::KVNQarnSelectedMedia(fs::path url, std::string key, std::string name, std::string sourceToken,
                                           int64_t size, int64_t modifiedMs, bool securityScoped)
    : securityScoped_(securityScoped),
      url_(std::move(url)),
      key_(std::move(key)),
      name_(std::move(name)),
      sourceToken_(std::move(sourceToken)),
      size_(size),
      modifiedMs_(modifiedMs) {}

// Giving back the access has nothing to undo without a sandbox; the flag is the
// whole of it.
KVNQarnSelectedMedia::~KVNQarnSelectedMedia() = default;

fs::path KVNQarnSelectedMedia::url() const {
  std::lock_guard<std::mutex> lk(lock_);
  return url_;
}

// The caller holds lock_. Once the flag is set, later calls return at once, so nested begins cost
// nothing.
void KVNQarnSelectedMedia::ensureAccessLocked() {
  if (securityScoped_) return;
  // Without a sandbox, starting the access always succeeds, so the bookmark (always
  // empty here) is never needed to reach the file again.
  securityScoped_ = true;
}

// The caller holds lock_. The flag is cleared only when neither counter holds a video or a reader.
// The end methods never let either counter go below zero.
void KVNQarnSelectedMedia::stopIfIdleLocked() {
  if (liveVideos_ <= 0 && readers_ <= 0 && securityScoped_) securityScoped_ = false;
}

void KVNQarnSelectedMedia::ensureAccess() {
  std::lock_guard<std::mutex> lk(lock_);
  ensureAccessLocked();
}

void KVNQarnSelectedMedia::stopIfIdle() {
  std::lock_guard<std::mutex> lk(lock_);
  stopIfIdleLocked();
}

// Each beginVideo must be matched by one endVideo; the virtual video's destructor makes that call.
// A begin on an idle record turns the access flag back on.
void KVNQarnSelectedMedia::beginVideo() {
  std::lock_guard<std::mutex> lk(lock_);
  ++liveVideos_;
  ensureAccessLocked();
}

void KVNQarnSelectedMedia::beginRead() {
  std::lock_guard<std::mutex> lk(lock_);
  ++readers_;
  ensureAccessLocked();
}

void KVNQarnSelectedMedia::endVideo() {
  std::lock_guard<std::mutex> lk(lock_);
  // The decrement is clamped at zero, so an unmatched endVideo cannot push the count negative and
  // keep the record busy.
  if (liveVideos_ > 0) --liveVideos_;
  stopIfIdleLocked();
}

void KVNQarnSelectedMedia::endRead() {
  std::lock_guard<std::mutex> lk(lock_);
  if (readers_ > 0) --readers_;
  stopIfIdleLocked();
}

int64_t KVNQarnSelectedMedia::liveVideos() const {
  std::lock_guard<std::mutex> lk(lock_);
  return liveVideos_;
}

int64_t KVNQarnSelectedMedia::readers() const {
  std::lock_guard<std::mutex> lk(lock_);
  return readers_;
}

bool KVNQarnSelectedMedia::securityScoped() const {
  std::lock_guard<std::mutex> lk(lock_);
  return securityScoped_;
}

// Only the counters are checked here, not the access flag. trimFilesLocked evicts only records
// that answer true.
bool KVNQarnSelectedMedia::idle() const {
  std::lock_guard<std::mutex> lk(lock_);
  return liveVideos_ == 0 && readers_ == 0;
}

// ---------------------------------------------------------------------------
// KVNQarnVirtualVideo

KVNQarnVirtualVideo::~KVNQarnVirtualVideo() {
  // The stop flag is raised first. The index is taken out under `lock` and freed outside it. The
  // descriptor closes before the record gives back this video's count, and that may clear the
  // record's access flag.
  stopFlag.store(1);
  KVNQarnIndex* index = nullptr;
  {
    std::lock_guard<std::mutex> lk(lock);
    index = std::exchange(qarnIndex_, nullptr);
  }
  KVNQarnIndexFree(index);
  fd.reset();
  if (sourceMedia) sourceMedia->endVideo();
}

std::string KVNQarnVirtualVideo::error() const {
  std::lock_guard<std::mutex> lk(stateLock_);
  return error_;
}

void KVNQarnVirtualVideo::notifyWaiters() {
  // Taking the lock orders the change before any waiter's predicate check.
  std::lock_guard<std::mutex> lk(stateLock_);
  stateChanged_.notify_all();
}

// Clamps to [0, 1]: -0.5 becomes 0, 1.7 becomes 1, and NaN fails the `>= 0` test and also becomes
// 0.
void KVNQarnVirtualVideo::setProgress(double fraction) {
  if (!(fraction >= 0)) fraction = 0;  // also NaN
  progress_.store(std::min(fraction, 1.0));
}

// The value is clamped to videoSize. A failed compare_exchange_weak reloads `current`, and the
// loop stops as soon as the new value is no longer larger. With 8 MiB stored, a late report of 4
// MiB leaves 8 MiB. Waiters are woken either way.
void KVNQarnVirtualVideo::setReadyPrefix(uint64_t prefix) {
  prefix = std::min(prefix, videoSize);
  // The prefix only grows.
  uint64_t current = readyPrefix_.load();
  while (prefix > current && !readyPrefix_.compare_exchange_weak(current, prefix)) {
  }
  notifyWaiters();
}

// Unlike setReadyPrefix, this stores the prefix as given, even if it is smaller. Status Ready
// makes waitReadable succeed for any end.
void KVNQarnVirtualVideo::markReady(uint64_t prefix) {
  readyPrefix_.store(prefix);
  progress_.store(1.0);
  status_.store(Ready);
  notifyWaiters();
}

// The text and the Failed status change together under stateLock_. A waiter that sees Failed in
// waitReadable therefore also reads the matching text.
void KVNQarnVirtualVideo::markFailed(const std::string& text) {
  {
    std::lock_guard<std::mutex> lk(stateLock_);
    error_ = text;
    status_.store(Failed);
  }
  notifyWaiters();
}

// Raises the flag that both the index build (which holds &stopFlag) and waitReadable check.
// Waiters wake and fail with "virtual video not found".
void KVNQarnVirtualVideo::stop() {
  stopFlag.store(1);
  notifyWaiters();
}

// Checks run in this order: cancel, stop, failure, readiness, deadline. A cancel or stop therefore
// outranks a failure. Readiness is tested before the deadline, so a range that became ready just
// as the time ran out still succeeds. A stored video (method 0) is readable at once.
bool KVNQarnVirtualVideo::waitReadable(uint64_t end, std::chrono::milliseconds timeout, std::string* error,
                                       const KVNQarnCancelFlag* cancel) {
  std::string ignored;
  if (!error) error = &ignored;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lk(stateLock_);
  for (;;) {
    if (cancel && cancel->load() != 0) {
      *error = "read cancelled";
      return false;
    }
    if (stopFlag.load() != 0) {
      *error = "virtual video not found";
      return false;
    }
    const int64_t s = status_.load();
    if (s == Failed) {
      *error = error_.empty() ? std::string("virtual video index failed") : error_;
      return false;
    }
    if (compressionMethod == 0 || s == Ready || readyPrefix_.load() >= end) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      *error = "virtual video index not ready";
      return false;
    }
    // The wait ends on notifyWaiters or at the deadline. After a spurious wakeup the loop simply
    // runs every check again.
    stateChanged_.wait_until(lk, deadline);
  }
}

// fn runs while `lock` is held, the lock that guards the live index pointer. fn may receive null.
void KVNQarnVirtualVideo::withIndex(const std::function<void(KVNQarnIndex*)>& fn) {
  std::lock_guard<std::mutex> lk(lock);
  fn(qarnIndex_);
}

// The old index is freed after the lock is released, so the free never holds up readers waiting on
// `lock`.
void KVNQarnVirtualVideo::replaceIndex(KVNQarnIndex* index) {
  KVNQarnIndex* old = nullptr;
  {
    std::lock_guard<std::mutex> lk(lock);
    old = std::exchange(qarnIndex_, index);
  }
  KVNQarnIndexFree(old);
}

uint64_t KVNQarnVirtualVideo::indexPointCount() {
  std::lock_guard<std::mutex> lk(lock);
  return qarnIndex_ ? qarnIndex_->count : 0;
}

// The cache mark is what later lets dropCachedIndex replace this index. The whole video is marked
// ready at once, because makeVideo adopts a cached index only when its length equals videoSize.
void KVNQarnVirtualVideo::adoptCachedIndex(KVNQarnIndex* index) {
  KVNQarnIndex* old = nullptr;
  {
    std::lock_guard<std::mutex> lk(lock);
    old = std::exchange(qarnIndex_, index);
    indexFromCache_ = true;
  }
  KVNQarnIndexFree(old);
  markReady(videoSize);
}

// Only a cached index can be dropped, and only once. Clearing the mark makes a second failing read
// return false and start no second rebuild. Under `lock`, everything readers rely on resets
// together: an empty index, a new generation (KVNQarnVideoReader compares it to its last
// checkpoint copy), an empty chunk cache, and prefix, progress and status. The prefix is stored
// directly because setReadyPrefix never lowers it.
bool KVNQarnVirtualVideo::dropCachedIndex() {
  KVNQarnIndex* old = nullptr;
  {
    std::lock_guard<std::mutex> lk(lock);
    if (!indexFromCache_) return false;
    indexFromCache_ = false;
    // A build fills the new index from its first point on; readers wait for it.
    old = std::exchange(qarnIndex_, KVNQarnIndexNew(videoSize));
    indexGeneration_.fetch_add(1);
    chunkCache.clear();
    chunkOrder.clear();
    readyPrefix_.store(0);
    progress_.store(0.0);
    status_.store(Indexing);
  }
  KVNQarnIndexFree(old);
  notifyWaiters();
  if (rebuildIndex) rebuildIndex();
  return true;
}

// ---------------------------------------------------------------------------
// Payload

namespace {

// Upper bounds in bytes on text taken from a prepare payload. A longer value counts as absent; it
// is never cut short.
constexpr size_t kMaxPayloadText = 4096;
constexpr size_t kMaxMimeText = 255;
// 32 characters hold any 64-bit decimal with its sign and some blanks. A longer text reads as 0
// without being scanned.
constexpr size_t kMaxNumberText = 32;

std::optional<std::string> boundedText(const json& payload, const char* key, size_t maxBytes) {
  auto s = kvn::json::getString(payload, key);
  if (!s || s->size() > maxBytes) return std::nullopt;
  return s;
}

// A decimal integer text: optional surrounding blanks, optional sign, digits only.
int64_t decimalOrZero(const std::string& text) {
  // Examples: " -42 " gives -42, "+7" gives 7, "12a" gives 0, "-" gives 0, and "" gives 0.
  if (text.size() > kMaxNumberText) return 0;
  size_t i = 0, n = text.size();
  while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
  while (n > i && (text[n - 1] == ' ' || text[n - 1] == '\t')) --n;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= n) return 0;
  uint64_t value = 0;
  const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
  for (; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // With integer division, value * 10 + digit <= limit exactly when value <= (limit - digit) /
    // 10. With limit INT64_MAX, a value of 922337203685477580 passes for digit 7 and fails for
    // digit 8. "-9223372036854775808" still fits, because the negative limit is one larger.
    if (value > (limit - digit) / 10) return 0;  // out of the 64-bit range
    value = value * 10 + digit;
  }
  // INT64_MIN has no positive counterpart in int64_t, so it is returned directly instead of by
  // negating.
  if (negative) return value == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

// A string goes through decimalOrZero. A float is truncated toward zero (3.9 gives 3, -3.9 gives
// -3). A non-finite float, or one at or beyond ±9.2e18, gives 0, which keeps the cast inside
// int64_t. Anything else is left to getInt, with 0 when it yields nothing.
int64_t integerOrZero(const json& payload, const char* key) {
  const json* v = kvn::json::member(payload, key);
  if (!v) return 0;
  if (v->is_string()) return decimalOrZero(v->get_ref<const std::string&>());
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (!std::isfinite(d) || d <= -9.2e18 || d >= 9.2e18) return 0;
    return static_cast<int64_t>(std::trunc(d));
  }
  return kvn::json::getInt(payload, key).value_or(0);
}

// Only bytes 0x20 to 0x7E pass. CR, LF and other control bytes are refused. Bytes at 0x80 and
// above fail too, whether char is signed (negative values) or unsigned (at or above 0x7F).
bool printableASCII(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

}  // namespace

// A payload that is not an object gives the struct's defaults. sourceName falls back to empty,
// while a refused videoName or mime keeps the struct's default. Bad numbers become 0, and
// prepareWithPayload rejects those later.
KVNQarnPreparePayload KVNQarnParsePreparePayload(const json& payload) {
  KVNQarnPreparePayload p;
  if (!payload.is_object()) return p;
  p.sourceName = boundedText(payload, "sourceName", kMaxPayloadText).value_or("");
  p.sourceSize = integerOrZero(payload, "sourceSize");
  p.sourceModifiedMs = integerOrZero(payload, "sourceModifiedMs");
  if (auto s = boundedText(payload, "videoName", kMaxPayloadText)) p.videoName = *s;
  // The type is served as a header: only a short, printable text is taken.
  if (auto s = boundedText(payload, "mime", kMaxMimeText); s && printableASCII(*s)) p.mime = *s;
  p.videoSize = integerOrZero(payload, "videoSize");
  p.compressedSize = integerOrZero(payload, "compressedSize");
  p.dataOffset = integerOrZero(payload, "dataOffset");
  p.compressionMethod = integerOrZero(payload, "compressionMethod");
  return p;
}

// ---------------------------------------------------------------------------
// KVNQarnVirtualMediaStore: construction, URLs, host

KVNQarnVirtualMediaStore& KVNQarnVirtualMediaStore::shared() {
  // A function-local static is built on the first call, thread-safely, with default Options, and
  // lives until the program exits.
  static KVNQarnVirtualMediaStore store;
  return store;
}

// Videos may outlive the store (a reader holds one); through this they reach the
// store only while it exists.
struct KVNQarnVirtualMediaStore::RebuildLink {
  std::mutex lock;
  KVNQarnVirtualMediaStore* store = nullptr;  // guarded; null once the store goes
};

KVNQarnVirtualMediaStore::KVNQarnVirtualMediaStore(Options options)
    : options_(std::move(options)), bridgePort_(options_.bridgePort), rebuildLink_(std::make_shared<RebuildLink>()) {
  // The link is shared with every deflated video's rebuildIndex closure (makeVideo). It points
  // back here until the destructor clears it.
  rebuildLink_->store = this;
  indexQueue_ = std::make_unique<kvn::SerialQueue>(kIndexQueueLabel);
}

// The link is cleared first, under its own lock. A rebuildIndex closure running elsewhere either
// finishes its call into the store before this goes on, or sees null and does nothing. Videos are
// copied out under lock_ and stopped outside it; then the index queue stops.
KVNQarnVirtualMediaStore::~KVNQarnVirtualMediaStore() {
  {
    std::lock_guard<std::mutex> lk(rebuildLink_->lock);
    rebuildLink_->store = nullptr;
  }
  std::vector<KVNQarnVirtualVideoPtr> all;
  {
    std::lock_guard<std::mutex> lk(lock_);
    for (auto& [token, video] : videos_) all.push_back(video);
  }
  for (auto& video : all) video->stop();
  indexQueue_->stop();
}

// videoURL and sourceURL read the port each time, so URLs made before a change keep the old port.
void KVNQarnVirtualMediaStore::setBridgePort(uint16_t port) { bridgePort_.store(port); }

std::string KVNQarnVirtualMediaStore::videoURL(const std::string& token) const {
  return KVNFormat("http://127.0.0.1:%u/__qarn_video__/%s", static_cast<unsigned>(bridgePort_.load()), token.c_str());
}

std::string KVNQarnVirtualMediaStore::sourceURL(const std::string& token) const {
  return KVNFormat("http://127.0.0.1:%u/__qarn_source__/%s", static_cast<unsigned>(bridgePort_.load()), token.c_str());
}

void KVNQarnVirtualMediaStore::noteSchemeURL(const std::string& url) {
  // "kvn://host/..." (scheme and host compared in lower case).
  const std::string lower = kvn::asciiLowered(url.substr(0, std::min<size_t>(url.size(), 2048)));
  if (lower.rfind("kvn://", 0) != 0) return;
  size_t end = lower.find_first_of("/?#:", 6);
  std::string host = lower.substr(6, end == std::string::npos ? std::string::npos : end - 6);
  if (host.empty()) return;
  if (host != kvn::asciiLowered(infoString("KVNWebHost")) && host != kvn::asciiLowered(infoString("KVNSiteHost")))
    return;
  std::lock_guard<std::mutex> lk(hostLock_);
  schemeHost_ = host;
}

// Returns the last host accepted by noteSchemeURL, or else the configured web host, which is empty
// when that key is missing.
std::string KVNQarnVirtualMediaStore::schemeHost() const {
  {
    std::lock_guard<std::mutex> lk(hostLock_);
    if (!schemeHost_.empty()) return schemeHost_;
  }
  return infoString("KVNWebHost");
}

// ---------------------------------------------------------------------------
// Selected files

void KVNQarnVirtualMediaStore::collectFileURL(const fs::path& url, std::vector<fs::path>& into, int /*depth*/) {
  // The file system is looked at without the store's lock; only the folder hold is
  // recorded under it.
  if (into.size() >= kMaxCollectedFiles) return;
  // Only absolute paths name files here (the open panel and drops give those).
  if (url.empty() || !url.is_absolute()) return;
  struct stat st;
  // stat follows symbolic links, so a link is judged by its target. access(R_OK) refuses any path
  // this process cannot read.
  if (::stat(url.c_str(), &st) != 0 || ::access(url.c_str(), R_OK) != 0) {
    KVNLog("[KVN-QARN] skip unreadable %s", url.filename().c_str());
    return;
  }
  if (S_ISREG(st.st_mode)) {
    into.push_back(url);  // a chosen file is taken whatever its extension
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    // A FIFO, a socket or a device would hang or misbehave when read as a file.
    KVNLog("[KVN-QARN] skip unreadable %s", url.filename().c_str());
    return;
  }
  {
    // The folder is recorded as a hold before it is walked. Only the newest kMaxHolds are kept,
    // and the oldest are dropped first.
    std::lock_guard<std::mutex> lk(lock_);
    holds_.push_back(KVNQarnScopeHold{true, url});
    while (holds_.size() > kMaxHolds) holds_.pop_front();
  }
  // A single counter serves the whole walk of this folder at every depth. It also counts hidden
  // entries and entries left out by extension.
  size_t visited = 0;
  walkFolder(url, into, 0, visited);
}

void KVNQarnVirtualMediaStore::walkFolder(const fs::path& folder, std::vector<fs::path>& into, int depth,
                                          size_t& visited) {
  // Depth 0 is the chosen folder itself, so folders down to 32 levels below it are read.
  if (depth > kMaxWalkDepth) return;
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  // skip_permission_denied makes an unreadable folder yield no entries instead of an error. Any
  // other error ends this folder's listing, keeping what was read so far.
  for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // Once the budget is spent, each deeper call also stops at its first entry, because the shared
    // counter is already past the limit.
    if (++visited > kMaxWalkEntries) break;
    if (!isHidden(it->path())) entries.push_back(*it);
  }
  // A stable order, so that the 64-file limit keeps the same files every time.
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
  for (const auto& entry : entries) {
    if (into.size() >= kMaxCollectedFiles) return;
    std::error_code typeError;
    // Links to folders are not followed, so a walk cannot loop.
    if (entry.is_directory(typeError) && !entry.is_symlink(typeError)) {
      walkFolder(entry.path(), into, depth + 1, visited);
      continue;
    }
    // is_directory follows links, so a link to a folder reaches this line and is skipped. A link
    // to a file is judged by its extension like any file. An error in the type check reads as "not
    // a folder".
    if (entry.is_directory(typeError)) continue;
    std::string ext = entry.path().extension().string();
    if (ext.empty()) continue;
    // The dot is dropped and the rest lowered, so "Clip.MP4" yields "mp4".
    ext = kvn::asciiLowered(ext.substr(1));
    const auto& list = KVNQarnFolderExtensions();
    if (std::find(list.begin(), list.end(), ext) != list.end()) into.push_back(entry.path());
  }
}

// The caller holds lock_. The record is removed from all three tables. Its source token is erased
// only while it still maps to this very record.
void KVNQarnVirtualMediaStore::forgetFileLocked(const std::string& key) {
  auto it = files_.find(key);
  if (it == files_.end()) return;
  KVNQarnSelectedMediaPtr media = it->second;
  files_.erase(it);
  fileOrder_.erase(std::remove(fileOrder_.begin(), fileOrder_.end(), key), fileOrder_.end());
  auto s = sources_.find(media->sourceToken());
  if (s != sources_.end() && s->second == media) sources_.erase(s);
}

// Each call mints a fresh source token, so registering the same file again gives it a new source
// URL. The earlier token goes away through forgetFileLocked.
KVNQarnSelectedMediaPtr KVNQarnVirtualMediaStore::describeFile(const fs::path& file) {
  // The descriptor is opened only to learn what the path is now: a regular file, and
  // its size and time. Anything else is never registered.
  struct stat st;
  if (!openRegularFile(file, &st)) {
    KVNLog("[KVN-QARN] skip unreadable %s", file.filename().c_str());
    return nullptr;
  }
  const int64_t size = static_cast<int64_t>(st.st_size);
  if (size < 0) return nullptr;
  const int64_t modifiedMs = modifiedMsOf(st);
  const std::string name = file.filename().string();
  // No sandbox: the access is taken at once and no bookmark is needed.
  return std::make_shared<KVNQarnSelectedMedia>(file, KVNQarnFileKey(name, size, modifiedMs), name, kvn::uuidUpper(),
                                                size, modifiedMs, true);
}

// Scans from the oldest registration for the first key whose record is idle or already gone, and
// evicts it until at most kMaxFiles remain. A key with no record is just removed from the order.
// When every remaining file is busy, the store keeps more than kMaxFiles.
void KVNQarnVirtualMediaStore::trimFilesLocked() {
  while (fileOrder_.size() > kMaxFiles) {
    std::string victim;
    for (const auto& key : fileOrder_) {
      auto it = files_.find(key);
      if (it == files_.end() || it->second->idle()) {
        victim = key;
        break;
      }
    }
    if (victim.empty()) return;  // every file is in use
    if (files_.count(victim) == 0) {
      fileOrder_.erase(std::remove(fileOrder_.begin(), fileOrder_.end(), victim), fileOrder_.end());
      continue;
    }
    forgetFileLocked(victim);
  }
}

// All file system work happens before lock_ is taken. Each record then replaces any record with
// the same key and moves to the back of the order, so choosing a file again makes it the newest.
// Trimming runs once, after all inserts.
void KVNQarnVirtualMediaStore::registerSelectedURLs(const std::vector<fs::path>& urls) {
  if (urls.empty()) return;
  std::vector<fs::path> collected;
  for (const auto& url : urls) {
    if (collected.size() >= kMaxCollectedFiles) break;
    collectFileURL(url, collected, 0);
  }
  std::vector<KVNQarnSelectedMediaPtr> records;
  for (const auto& file : collected)
    if (auto media = describeFile(file)) records.push_back(std::move(media));
  {
    std::lock_guard<std::mutex> lk(lock_);
    for (const auto& media : records) {
      forgetFileLocked(media->key());
      files_[media->key()] = media;
      sources_[media->sourceToken()] = media;
      fileOrder_.push_back(media->key());
    }
    trimFilesLocked();
  }
  for (const auto& media : records)
    KVNLog("[KVN-QARN] registered file %s size=%lld scoped=%d bookmark=%d", media->name().c_str(),
           static_cast<long long>(media->size()), media->securityScoped() ? 1 : 0, media->bookmark().empty() ? 0 : 1);
}

// Returns a descriptor for every known file whose normalised path equals a root or lies under one,
// including files registered earlier. The check on the next character keeps "/a/bc" from counting
// as inside "/a/b". Under root "/", every absolute path matches.
json KVNQarnVirtualMediaStore::adoptExternalFileURLs(const std::vector<fs::path>& urls) {
  registerSelectedURLs(urls);
  std::vector<std::string> roots;
  for (const auto& url : urls)
    if (!url.empty()) roots.push_back(normalisedPath(url).string());
  std::vector<KVNQarnSelectedMediaPtr> matched;
  {
    std::lock_guard<std::mutex> lk(lock_);
    for (const auto& [key, media] : files_) {
      if (media->sourceToken().empty() || media->size() < 0) continue;
      const std::string path = normalisedPath(media->url()).string();
      for (const auto& root : roots) {
        if (path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                             (root == "/" || path[root.size()] == '/'))) {
          matched.push_back(media);
          break;
        }
      }
    }
  }
  json out = json::array();
  for (const auto& media : matched) out.push_back(descriptorForMedia(media));
  return out;
}

// A non-array or empty input is ignored. Only the newest kMaxExternal descriptors are kept, and
// the oldest are erased from the front.
void KVNQarnVirtualMediaStore::rememberExternalDescriptors(const json& descriptors) {
  if (!descriptors.is_array() || descriptors.empty()) return;
  std::lock_guard<std::mutex> lk(lock_);
  for (const auto& d : descriptors) external_.push_back(d);
  if (external_.size() > kMaxExternal)
    external_.erase(external_.begin(), external_.begin() + static_cast<long>(external_.size() - kMaxExternal));
}

json KVNQarnVirtualMediaStore::externalDescriptors() const {
  std::lock_guard<std::mutex> lk(lock_);
  json out = json::array();
  for (const auto& d : external_) out.push_back(d);
  return out;
}

KVNQarnSelectedMediaPtr KVNQarnVirtualMediaStore::mediaForSourceToken(const std::string& token) const {
  if (token.empty()) return nullptr;
  std::lock_guard<std::mutex> lk(lock_);
  auto it = sources_.find(token);
  return it == sources_.end() ? nullptr : it->second;
}

// Paths are compared exactly as stored, without normalising. The first match in registration order
// is returned.
KVNQarnSelectedMediaPtr KVNQarnVirtualMediaStore::mediaForFilesystemPath(const fs::path& path) const {
  if (path.empty()) return nullptr;
  std::lock_guard<std::mutex> lk(lock_);
  for (const auto& key : fileOrder_) {
    auto it = files_.find(key);
    if (it != files_.end() && it->second->url() == path) return it->second;
  }
  return nullptr;
}

// A null record gives JSON null. The URL carries the bridge port in use at this call.
json KVNQarnVirtualMediaStore::descriptorForMedia(const KVNQarnSelectedMediaPtr& media) const {
  if (!media) return nullptr;
  return json{{"name", media->name()},
              {"size", media->size()},
              {"modifiedMs", media->modifiedMs()},
              {"url", sourceURL(media->sourceToken())}};
}

std::vector<std::string> KVNQarnVirtualMediaStore::fileOrder() const {
  std::lock_guard<std::mutex> lk(lock_);
  return {fileOrder_.begin(), fileOrder_.end()};
}

size_t KVNQarnVirtualMediaStore::holdCount() const {
  std::lock_guard<std::mutex> lk(lock_);
  return holds_.size();
}

// ---------------------------------------------------------------------------
// Virtual videos

namespace {

// Two prepares describe the same video when these agree.
std::string dedupeKey(const KVNQarnPreparePayload& p) {
  // Holds the same fields findVideoLocked compares, with the payload's sourceName in place of the
  // file name of the video's path. It only marks a prepare as in flight.
  return KVNFormat("%lld|%lld|%lld|%lld|%s", static_cast<long long>(p.compressionMethod),
                   static_cast<long long>(p.dataOffset), static_cast<long long>(p.videoSize),
                   static_cast<long long>(p.compressedSize), p.sourceName.c_str());
}

// The first bytes of every zip archive: the local header of its first entry.
constexpr unsigned char kZipLocalHeader[4] = {'P', 'K', 3, 4};

// A whole plain file (a video the user chose, in no container) is read as stored data
// from offset 0, as far as the video size, which must fit the file. A zip archive never
// has entry data at offset 0 (its first local header is there), so a file that begins
// like one is left to the entry check and refused there.
bool isWholePlainFile(int fd, const KVNQarnPreparePayload& p, uint64_t fileSize) {
  // compressedSize 0 means the page gave none; otherwise it must equal videoSize. Example: a 10
  // MiB file, method 0, offset 0 and videoSize 6 MiB passes unless its first four bytes are the
  // zip signature. A videoSize of 12 MiB fails.
  if (p.compressionMethod != 0 || p.dataOffset != 0) return false;
  const uint64_t videoSize = static_cast<uint64_t>(p.videoSize);
  if (videoSize > fileSize || (p.compressedSize != 0 && static_cast<uint64_t>(p.compressedSize) != videoSize))
    return false;
  unsigned char head[sizeof kZipLocalHeader] = {};
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  // A read that returns fewer than four bytes (a tiny file) or an error does not count as a zip
  // start.
  return !(n == static_cast<ssize_t>(sizeof head) && std::memcmp(head, kZipLocalHeader, sizeof head) == 0);
}

// Checks the page's entry location against the archive's own headers and the file's
// real size, so that no read can leave the entry; a whole plain file stands for itself.
bool entryMatchesArchive(int fd, const KVNQarnPreparePayload& p, uint64_t fileSize) {
  if (isWholePlainFile(fd, p, fileSize)) return true;
  const uint64_t dataOffset = static_cast<uint64_t>(p.dataOffset);
  const uint64_t videoSize = static_cast<uint64_t>(p.videoSize);
  const uint64_t compressedSize = static_cast<uint64_t>(p.compressedSize);
  // stored is the number of bytes the entry occupies in the file. Once dataOffset <= fileSize is
  // known, the bound is written as a subtraction, so it cannot overflow the way dataOffset +
  // stored could.
  const uint64_t stored = p.compressionMethod == 8 ? compressedSize : videoSize;
  if (dataOffset > fileSize || stored > fileSize - dataOffset) return false;
  KVNQarnZipEntry entry;
  if (!KVNQarnZipEntryAt(fd, dataOffset, &entry)) return false;
  if ((entry.flags & 1) != 0) return false;  // encrypted
  if (entry.method != p.compressionMethod || entry.uncompressedSize != videoSize) return false;
  if (p.compressionMethod == 8) return entry.compressedSize == compressedSize;
  // A stored entry's header must give equal sizes. A compressedSize from the page, when nonzero,
  // must match them too.
  return entry.compressedSize == videoSize && (compressedSize == 0 || compressedSize == videoSize);
}

}  // namespace

// Scans oldest first. The payload's sourceName is compared to the file name of the video's path,
// so any container with that name and the same entry fields matches.
KVNQarnVirtualVideoPtr KVNQarnVirtualMediaStore::findVideoLocked(const KVNQarnPreparePayload& p) const {
  for (const auto& token : videoOrder_) {
    auto it = videos_.find(token);
    if (it == videos_.end()) continue;
    const KVNQarnVirtualVideo& v = *it->second;
    if (v.compressionMethod == p.compressionMethod && v.dataOffset == static_cast<uint64_t>(p.dataOffset) &&
        v.videoSize == static_cast<uint64_t>(p.videoSize) &&
        v.compressedSize == static_cast<uint64_t>(p.compressedSize) &&
        fs::path(v.sourcePath).filename().string() == p.sourceName)
      return it->second;
  }
  return nullptr;
}

// The exact key is tried first. Otherwise the newest registration with the same name and size is
// returned, so a file whose modification time differs from the page's still matches.
KVNQarnSelectedMediaPtr KVNQarnVirtualMediaStore::findContainerLocked(const KVNQarnPreparePayload& p) const {
  auto byKey = files_.find(KVNQarnFileKey(p.sourceName, p.sourceSize, p.sourceModifiedMs));
  if (byKey != files_.end()) return byKey->second;
  for (auto it = fileOrder_.rbegin(); it != fileOrder_.rend(); ++it) {
    auto f = files_.find(*it);
    if (f != files_.end() && f->second->name() == p.sourceName && f->second->size() == p.sourceSize) return f->second;
  }
  return nullptr;
}

// With no cache folder configured, the default location is used. Otherwise the folder is created
// first, and any error from that step is ignored here.
fs::path KVNQarnVirtualMediaStore::indexCachePath(const KVNQarnVirtualVideo& v) const {
  if (options_.cacheFolder.empty())
    return KVNQarnIndexCachePath(v.sourcePath, v.sourceSize, v.sourceModifiedMs, v.dataOffset, v.compressedSize,
                                 v.videoSize, v.entryCrc);
  std::error_code ec;
  fs::create_directories(options_.cacheFolder, ec);
  return KVNQarnIndexCachePathIn(options_.cacheFolder, v.sourcePath, v.sourceSize, v.sourceModifiedMs, v.dataOffset,
                                 v.compressedSize, v.videoSize, v.entryCrc);
}

KVNQarnVirtualVideoPtr KVNQarnVirtualMediaStore::makeVideo(const KVNQarnPreparePayload& p,
                                                          const KVNQarnSelectedMediaPtr& media, std::string& error) {
  auto video = std::make_shared<KVNQarnVirtualVideo>();
  // The record counts this video from here on; the video's end gives it back.
  media->beginVideo();
  video->sourceMedia = media;
  const fs::path path = media->url();
  struct stat st;
  video->fd = openRegularFile(path, &st);
  // On any failure return the video is simply released. Its destructor then gives back the count
  // taken by beginVideo.
  if (!video->fd) {
    error = KVNFormat("open %s failed (errno %d)", path.filename().c_str(), errno);
    return nullptr;
  }
  const int fd = video->fd.get();
  if (!entryMatchesArchive(fd, p, static_cast<uint64_t>(st.st_size))) {
    error = "invalid virtual video descriptor";
    return nullptr;
  }
  video->token = kvn::uuidUpper();
  video->videoName = p.videoName;
  video->mime = p.mime;
  video->sourcePath = path.string();
  // A record size below 1 is stored as 0.
  video->sourceSize = media->size() < 1 ? 0 : static_cast<uint64_t>(media->size());
  video->sourceModifiedMs = p.sourceModifiedMs;
  video->compressionMethod = p.compressionMethod;
  video->dataOffset = static_cast<uint64_t>(p.dataOffset);
  video->compressedSize = static_cast<uint64_t>(p.compressedSize);
  video->videoSize = static_cast<uint64_t>(p.videoSize);
  video->startedAt = std::chrono::steady_clock::now();

  // Only deflate (method 8) needs an index. Any other method reaching here is ready at once for
  // its whole size.
  if (p.compressionMethod != 8) {
    video->markReady(video->videoSize);
    return video;
  }
  uint32_t crc = 0;
  if (KVNQarnZipEntryCRC(fd, video->dataOffset, &crc) == kKVNQarnZipCRCFound)
    KVNLog("[KVN-QARN] no embedded index; entry CRC %u for %s", crc, video->videoName.c_str());
  else
    KVNLog("[KVN-QARN] no embedded index and no entry CRC for %s", video->videoName.c_str());
  video->entryCrc = crc;
  // An empty index goes live before any build. Checkpoints are appended to it as they arrive, and
  // readers use the prefix built so far.
  video->replaceIndex(KVNQarnIndexNew(video->videoSize));
  // The closure holds the link and a weak pointer, not the store or the video. It reaches the
  // store only while the link still names it, and a video holding its own closure forms no
  // ownership cycle.
  video->rebuildIndex = [link = rebuildLink_, weak = std::weak_ptr<KVNQarnVirtualVideo>(video)] {
    std::lock_guard<std::mutex> lk(link->lock);
    KVNQarnVirtualVideoPtr v = weak.lock();
    if (link->store && v && !v->stopped()) link->store->rebuildZranForVideo(v);
  };
  KVNQarnIndex* cached = nullptr;
  const fs::path cachePath = indexCachePath(*video);
  // A cache file is adopted only when it reads cleanly, covers exactly videoSize and has at least
  // one point. Otherwise whatever was read is freed and the video stays Indexing, so
  // prepareWithPayload queues a build.
  if (KVNQarnIndexReadCache(cachePath.c_str(), crc, &cached, video->videoSize, video->compressedSize) == kKVNQarnOK &&
      cached && cached->length == video->videoSize && cached->count >= 1) {
    const uint64_t points = cached->count;
    video->adoptCachedIndex(cached);
    KVNLog("[KVN-QARN] zran cache hit %s points=%lu", video->videoName.c_str(), static_cast<unsigned long>(points));
  } else {
    KVNQarnIndexFree(cached);
  }
  return video;
}

KVNQarnVirtualVideoPtr KVNQarnVirtualMediaStore::prepareWithPayload(const json& payload, std::string& error) {
  error.clear();
  KVNQarnPreparePayload p = KVNQarnParsePreparePayload(payload);
  if (p.compressionMethod != 0 && p.compressionMethod != 8) {
    error = "only ZIP STORE and DEFLATE are supported";
    return nullptr;
  }
  // videoSize must be positive and dataOffset non-negative. Deflate also needs a positive
  // compressed size. For a stored video, a negative size becomes 0, which means "not given".
  if (p.videoSize <= 0 || p.dataOffset < 0 || (p.compressionMethod == 8 && p.compressedSize <= 0)) {
    error = "invalid virtual video descriptor";
    return nullptr;
  }
  if (p.compressedSize < 0) p.compressedSize = 0;

  // The lookup and the insert of one descriptor happen under the store's lock, with
  // the slow middle part marked in flight: a second prepare of the same entry waits
  // for the first and then finds its video.
  const std::string key = dedupeKey(p);
  KVNQarnSelectedMediaPtr media;
  {
    std::unique_lock<std::mutex> lk(lock_);
    for (;;) {
      if (auto existing = findVideoLocked(p)) return existing;
      if (std::find(preparing_.begin(), preparing_.end(), key) == preparing_.end()) break;
      // prepareDone_ is notified after every prepare, successful or not. A waiter then rechecks:
      // it either finds the video, or finds the key no longer in flight and prepares the video
      // itself.
      prepareDone_.wait(lk);
    }
    media = findContainerLocked(p);
    if (!media) {
      error = KVNFormat("no sandbox grant for %s", p.sourceName.c_str());
      return nullptr;
    }
    preparing_.push_back(key);
  }

  // makeVideo runs without lock_ held: it opens the file, reads headers and may read the cache
  // file.
  KVNQarnVirtualVideoPtr video = makeVideo(p, media, error);

  KVNQarnVirtualVideoPtr evicted;
  {
    std::lock_guard<std::mutex> lk(lock_);
    // The key is erased exactly once, even when makeVideo failed, so no waiter is left waiting on
    // it.
    preparing_.erase(std::find(preparing_.begin(), preparing_.end(), key));
    if (video) {
      videos_[video->token] = video;
      videoOrder_.push_back(video->token);
      // Above kMaxVideos the oldest token is dropped. It is stopped after the lock is released,
      // and readers still holding it fail their waits with "virtual video not found".
      if (videoOrder_.size() > kMaxVideos) {
        const std::string oldest = videoOrder_.front();
        videoOrder_.pop_front();
        auto it = videos_.find(oldest);
        if (it != videos_.end()) {
          evicted = it->second;
          videos_.erase(it);
        }
      }
    }
  }
  prepareDone_.notify_all();
  if (!video) return nullptr;
  if (evicted) evicted->stop();

  // Only a video still Indexing gets a build. A stored video and a cache hit are already Ready.
  if (video->status() == KVNQarnVirtualVideo::Indexing) {
    indexQueue_->async([this, video] { buildZranForVideo(video); });
  }
  KVNLog("[KVN-QARN] virtual %s method=%ld dataOffset=%llu size=%llu token=%s", video->videoName.c_str(),
         static_cast<long>(video->compressionMethod), static_cast<unsigned long long>(video->dataOffset),
         static_cast<unsigned long long>(video->videoSize), KVNLogId(video->token).c_str());
  return video;
}

std::optional<json> KVNQarnVirtualMediaStore::prepareResultForPayload(const json& payload, std::string& error) {
  KVNQarnVirtualVideoPtr video = prepareWithPayload(payload, error);
  if (!video) return std::nullopt;
  return json{{"token", video->token},
              {"status", video->status()},
              {"progress", video->progress()},
              {"readyPrefix", video->readyPrefix()}};
}

std::optional<json> KVNQarnVirtualMediaStore::probeResultForToken(const std::string& token) const {
  KVNQarnVirtualVideoPtr video = videoForToken(token);
  if (!video) return std::nullopt;
  return json{{"status", video->status()},
              {"progress", video->progress()},
              {"readyPrefix", video->readyPrefix()},
              {"error", video->error()}};
}

void KVNQarnVirtualMediaStore::disposeToken(const std::string& token) {
  if (token.empty()) return;
  KVNQarnVirtualVideoPtr video;
  {
    std::lock_guard<std::mutex> lk(lock_);
    auto it = videos_.find(token);
    if (it != videos_.end()) {
      video = it->second;
      videos_.erase(it);
    }
    videoOrder_.erase(std::remove(videoOrder_.begin(), videoOrder_.end(), token), videoOrder_.end());
  }
  if (video) video->stop();
}

KVNQarnVirtualVideoPtr KVNQarnVirtualMediaStore::videoForToken(const std::string& token) const {
  if (token.empty()) return nullptr;
  std::lock_guard<std::mutex> lk(lock_);
  auto it = videos_.find(token);
  return it == videos_.end() ? nullptr : it->second;
}

std::vector<std::string> KVNQarnVirtualMediaStore::videoOrder() const {
  std::lock_guard<std::mutex> lk(lock_);
  return {videoOrder_.begin(), videoOrder_.end()};
}

// ---------------------------------------------------------------------------
// Index build

namespace {

// Passed as the opaque context to both build callbacks. observer points at the store's option,
// which may hold an empty function.
struct BuildContext {
  KVNQarnVirtualVideoPtr video;
  const std::function<void(const KVNQarnVirtualVideoPtr&)>* observer = nullptr;
};

void buildProgress(void* context, double fraction) {
  static_cast<BuildContext*>(context)->video->setProgress(fraction);
}

// KVNQarnIndexBuild calls this as it inflates. A point, when present, is appended to the live
// index under the video's lock, so readers see it at once. The ready prefix then moves to the
// total inflated so far, and that wakes waiters. After a failed append, the prefix still moves,
// but waiters check Failed first.
void buildCheckpoint(uint64_t uncompressedTotal, int hasPoint, uint64_t pointUncompressedOffset,
                     uint64_t pointCompressedOffset, int bits, const uint8_t* window, uint32_t windowLength,
                     void* context) {
  auto* ctx = static_cast<BuildContext*>(context);
  KVNQarnVirtualVideo& video = *ctx->video;
  if (hasPoint) {
    bool failed = false;
    video.withIndex([&](KVNQarnIndex* index) {
      failed = KVNQarnIndexAppendPoint(index, pointUncompressedOffset, pointCompressedOffset,
                                       static_cast<uint32_t>(bits), window, windowLength) != kKVNQarnOK;
    });
    if (failed) video.markFailed("out of memory");
  }
  video.setReadyPrefix(uncompressedTotal);
  if (ctx->observer && *ctx->observer) (*ctx->observer)(ctx->video);
}

}  // namespace

void KVNQarnVirtualMediaStore::buildZranForVideo(const KVNQarnVirtualVideoPtr& video) {
  if (video->stopped()) return;
  bool hasIndex = false;
  video->withIndex([&](KVNQarnIndex* index) { hasIndex = index != nullptr; });
  // If no live index exists, one is created so that checkpoints have somewhere to go.
  if (!hasIndex) video->replaceIndex(KVNQarnIndexNew(video->videoSize));

  BuildContext ctx{video, &options_.buildObserver};
  KVNQarnIndex* built = nullptr;
  char errorText[256] = {0};
  // A span of 0 in the options means the default span.
  const uint64_t span = options_.span ? options_.span : kKVNQarnDefaultSpan;
  // The build gets &stopFlag, through which stop() can end it. The build returns its own index;
  // the live index, filled through buildCheckpoint, is checked against that result below.
  int rc = KVNQarnIndexBuild(video->fd.get(), video->dataOffset, video->compressedSize, video->videoSize, span,
                             &video->stopFlag, buildProgress, &ctx, buildCheckpoint, &ctx, &built, errorText,
                             sizeof errorText);
  std::string outcome;
  // A successful build whose length differs from the declared size counts as a failure; for
  // example, 99 MiB inflated against 100 MiB declared.
  if (rc == kKVNQarnOK && built && built->length != video->videoSize)
    outcome = KVNFormat("deflate index length %llu != declared %llu", static_cast<unsigned long long>(built->length),
                        static_cast<unsigned long long>(video->videoSize));
  else if (rc != kKVNQarnOK)
    outcome = errorText[0] ? std::string(errorText) : std::string("zran build failed");

  uint64_t points = 0;
  bool ready = false;
  {
    std::lock_guard<std::mutex> lk(lock_);
    // A video stopped during the build (disposed or evicted) gets no status change, and the scan's
    // index is just freed.
    if (video->stopped()) {
      KVNQarnIndexFree(built);
      return;
    }
    if (!outcome.empty() || !built) {
      video->markFailed(!outcome.empty() ? outcome : std::string("empty zran index"));
    } else if (video->status() == KVNQarnVirtualVideo::Failed) {
      // A checkpoint could not be kept ("out of memory"): the video stays failed.
    } else {
      bool same = false;
      video->withIndex([&](KVNQarnIndex* live) {
        // The live index is accepted only when it holds as many points as the scan's own result.
        // Its length is then taken from that result.
        same = live && live->count == built->count;
        if (same) {
          live->length = built->length;
          points = live->count;
        }
      });
      if (same) {
        video->markReady(built->length);
        ready = true;
      } else {
        video->markFailed("live zran index diverged from the scan");
      }
    }
    KVNQarnIndexFree(built);
  }
  if (!ready) {
    KVNLog("[KVN-QARN] zran build failed %s: %s", video->videoName.c_str(), video->error().c_str());
    return;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - video->startedAt).count();
  KVNLog("[KVN-QARN] zran ready %s points=%lu length=%llu in %.1fs", video->videoName.c_str(),
         static_cast<unsigned long>(points), static_cast<unsigned long long>(video->videoSize), seconds);
  // A ready index with no points is not written to the cache.
  if (video->stopped() || points == 0) return;
  // The live index is complete: only this build appended to it, and nothing replaces
  // or frees it while the video is held here. Readers merely copy points out of it,
  // so it is written to the cache without holding the video's lock across the I/O.
  KVNQarnIndex* live = nullptr;
  video->withIndex([&](KVNQarnIndex* index) { live = index; });
  const fs::path cachePath = indexCachePath(*video);
  // Only a failed write and a saved file are logged. Any other result passes silently.
  const KVNQarnCacheSaveResult saved = KVNQarnIndexCacheSave(live, video->entryCrc, cachePath);
  if (saved == KVNQarnCacheSaveResult::WriteFailed)
    KVNLog("[KVN-QARN] zran cache save failed %s", video->videoName.c_str());
  else if (saved == KVNQarnCacheSaveResult::Saved)
    KVNLog("[KVN-QARN] zran cache saved %s points=%lu", video->videoName.c_str(), static_cast<unsigned long>(points));
}

// Called through rebuildIndex after dropCachedIndex has reset the video. The removal and the build
// both run on the serial index queue, after any build already queued.
void KVNQarnVirtualMediaStore::rebuildZranForVideo(const KVNQarnVirtualVideoPtr& video) {
  KVNLog("[KVN-QARN] zran cache index failed to inflate %s; building it again", video->videoName.c_str());
  indexQueue_->async([this, video] {
    // Gone before the build starts, so that no later prepare trusts it again.
    std::error_code ec;
    fs::remove(indexCachePath(*video), ec);
    buildZranForVideo(video);
  });
}

// ---------------------------------------------------------------------------
// Request handlers

namespace {

// A missing token yields "", which videoForToken and disposeToken treat as no video.
std::string tokenOf(const json& payload) { return kvn::json::getString(payload, "token").value_or(""); }

}  // namespace

KVNQarnRequestResult KVNQarnHandlePrepare(KVNQarnVirtualMediaStore& store, const json& payload) {
  KVNQarnRequestResult r;
  std::string error;
  // A payload that is not an object is replaced by an empty one, which fails validation with
  // "invalid virtual video descriptor". The reply adds the video URL built from the token.
  auto result = store.prepareResultForPayload(payload.is_object() ? payload : json::object(), error);
  if (!result) {
    r.error = error.empty() ? std::string("QARN virtual video unavailable") : error;
    return r;
  }
  const std::string token = kvn::json::getString(*result, "token").value_or("");
  r.ok = true;
  r.reply = json{{"success", true},
                 {"token", token},
                 {"url", store.videoURL(token)},
                 {"status", (*result)["status"]},
                 {"progress", (*result)["progress"]},
                 {"readyPrefix", (*result)["readyPrefix"]}};
  return r;
}

KVNQarnRequestResult KVNQarnHandleProbe(KVNQarnVirtualMediaStore& store, const json& payload) {
  KVNQarnRequestResult r;
  // An unknown or empty token is an error. For a known video the error text is empty unless
  // markFailed set it.
  auto result = store.probeResultForToken(tokenOf(payload));
  if (!result) {
    r.error = "QARN virtual video not found";
    return r;
  }
  r.ok = true;
  r.reply = json{{"success", true},
                 {"status", (*result)["status"]},
                 {"progress", (*result)["progress"]},
                 {"readyPrefix", (*result)["readyPrefix"]},
                 {"error", (*result)["error"]}};
  return r;
}

KVNQarnRequestResult KVNQarnHandleDispose(KVNQarnVirtualMediaStore& store, const json& payload) {
  // Always succeeds, whether or not the token named a video.
  store.disposeToken(tokenOf(payload));
  KVNQarnRequestResult r;
  r.ok = true;
  r.reply = json{{"success", true}};
  return r;
}

// Returns a copy of the remembered external descriptors, oldest first.
json KVNQarnPendingDescriptors(const KVNQarnVirtualMediaStore& store) { return store.externalDescriptors(); }
