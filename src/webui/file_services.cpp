/*
 * Serves the page's file requests and decides where a page may write. Every page-given path is
 * first put in canonical form, then judged against the update folder, the files chosen in the save
 * panel and the writable roots. promptSaveFile shows the panel on the main queue, and saveChosen
 * records the choice both as the export place and in the shared rule; if a source file is given,
 * saveChosen copies it to the choice on a background queue. appendFileChunk asks the rule for
 * access and the canonical form, then writes through a descriptor of the parent folder. The rule's
 * chosen set and exportPlace_ each sit behind their own mutex, so callers may be on any thread.
 */
#include "webui/file_services.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/encoding.h"
#include "base/json_util.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/queue.h"
#include "base/unique_fd.h"
#include "bridge/dispatcher.h"
#include "webui/web_dist.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace kvn::webui {

namespace {

// Subfolder of the data and cache folders below which KVNDefaultPageWriteRoots lets the page
// write.
constexpr const char* kApplicationFolder = "Korvane";
// Copy buffer of 1 << 20 = 1048576 bytes, allocated once per copy.
constexpr size_t kCopyBlock = 1 << 20;

// A rejected reply carries a null result; a resolved one has an empty code and message.
FileServiceReply rejected(const char* code, std::string message) {
  return {false, Json(), code, std::move(message)};
}
FileServiceReply resolved(Json result) { return {true, std::move(result), {}, {}}; }

// Passing the byte as unsigned char keeps std::tolower defined for bytes above 127, such as those
// in UTF-8 names.
std::string lowerCase(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// `path` equals `root` or lies below it.
bool within(const std::string& path, const std::string& root) {
  // An empty root matches nothing, so a root that failed to resolve (canonicalFolder gives "")
  // neither grants nor blocks access.
  if (root.empty()) return false;
  if (path == root) return true;
  // The trailing slash stops sibling names from matching: root "/a/b" gives prefix "/a/b/", so
  // "/a/bc/x" fails the compare while "/a/b/x" passes.
  const std::string prefix = root.back() == '/' ? root : root + "/";
  return path.compare(0, prefix.size(), prefix) == 0;
}

// Gives "" on any resolution error; callers treat that as an unusable root.
std::string canonicalFolder(const fs::path& folder) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(folder, ec);
  return ec ? std::string() : p.string();
}

// Loops over short writes and retries on EINTR. On failure errno is left from the failed write,
// which callers read. A size of zero returns true at once.
bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Only the parent folder is resolved, so a final symbolic link is kept as given and writers can
// refuse it. For example, "/tmp/ln/out.zip" with ln pointing to /data gives "/data/out.zip".
std::string KVNCanonicalPath(const std::string& path) {
  // A NUL would cut the path short in every system call after the checks.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return {};
  const fs::path given(path);
  const std::string last = given.filename().string();
  std::error_code ec;
  // A last component that names a folder ("", "." or ".."): the whole path is a folder.
  if (last.empty() || last == "." || last == "..") {
    fs::path whole = fs::weakly_canonical(given, ec);
    return ec ? std::string() : whole.string();
  }
  // weakly_canonical resolves the part that exists and appends the rest lexically, so a folder
  // that does not exist yet still gets a form.
  fs::path parent = fs::weakly_canonical(given.parent_path(), ec);
  if (ec) return {};
  return (parent / last).string();
}

// A base whose canonical form fails is left out of `writable`. An update folder that fails stays
// "", which within never matches.
PageWriteRoots KVNDefaultPageWriteRoots() {
  PageWriteRoots roots;
  roots.updateFolder = canonicalFolder(KVNWebOtaRoot());
  for (const fs::path& base : {kvn::paths::applicationSupport(), kvn::paths::caches()}) {
    std::string folder = canonicalFolder(base / kApplicationFolder);
    if (!folder.empty()) roots.writable.push_back(std::move(folder));
  }
  return roots;
}

PageWriteAccess KVNPageWriteAccess(const std::string& canonical, const PageWriteRoots& roots,
                                   const std::set<std::string>& chosenFiles) {
  // An empty result from KVNCanonicalPath lands here and is refused.
  if (canonical.empty() || canonical.front() != '/') return PageWriteAccess::notAllowed;
  // The update folder in any letter case: a case-insensitive file system would reach it so.
  if (within(lowerCase(canonical), lowerCase(roots.updateFolder))) return PageWriteAccess::updateFolder;
  if (chosenFiles.count(canonical)) return PageWriteAccess::allowed;
  // `canonical != root` keeps the root folder itself unwritable; only paths below it pass.
  for (const auto& root : roots.writable)
    if (canonical != root && within(canonical, root)) return PageWriteAccess::allowed;
  return PageWriteAccess::notAllowed;
}

// An empty function falls back to the default roots, which are then recomputed on each access
// call.
KVNPageWriteRule::KVNPageWriteRule(std::function<PageWriteRoots()> roots) : roots_(std::move(roots)) {
  if (!roots_) roots_ = KVNDefaultPageWriteRoots;
}

std::shared_ptr<KVNPageWriteRule> KVNPageWriteRule::shared() {
  // The shared_ptr is placed on the heap and never deleted, so the rule outlives static
  // destruction. Initialisation of a function-local static runs once, even across threads.
  static auto* rule = new std::shared_ptr<KVNPageWriteRule>(std::make_shared<KVNPageWriteRule>());
  return *rule;
}

void KVNPageWriteRule::noteChosen(const std::string& path) {
  // Paths that fail canonicalisation are dropped silently; the set ignores duplicates.
  const std::string canonical = KVNCanonicalPath(path);
  if (canonical.empty()) return;
  std::lock_guard<std::mutex> lk(lock_);
  chosen_.insert(canonical);
}

std::set<std::string> KVNPageWriteRule::chosenFiles() const {
  std::lock_guard<std::mutex> lk(lock_);
  // Returns a copy, so access judges without holding the lock.
  return chosen_;
}

PageWriteAccess KVNPageWriteRule::access(const std::string& path, std::string* canonical) const {
  // `canonical` is filled even when access is refused.
  const std::string judged = KVNCanonicalPath(path);
  if (canonical) *canonical = judged;
  return KVNPageWriteAccess(judged, roots_(), chosenFiles());
}

bool KVNCopyFileReplacing(const std::string& source, const std::string& target, std::string& error,
                          int* errorNumber) {
  auto failWith = [&error, errorNumber](int err) {
    error = std::strerror(err);
    if (errorNumber) *errorNumber = err;
    return false;
  };
  // Non-blocking, so that a named pipe given as the source cannot hold the copy.
  kvn::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in) return failWith(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return failWith(errno);
  // A directory fails with EISDIR; any other non-regular file, such as a pipe or device, fails
  // with EINVAL.
  if (!S_ISREG(st.st_mode)) return failWith(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);

  const fs::path to(target);
  fs::path folder = to.parent_path();
  // A bare file name has no parent, so the temporary file goes in the current folder.
  if (folder.empty()) folder = ".";
  // The temporary file is hidden and in the target's folder, so the rename stays on one file
  // system. For example, "/d/out.zip" gives "/d/.out.zip.kvn-XXXXXX", and mkostemp replaces the
  // Xs.
  std::string temp = (folder / ("." + to.filename().string() + ".kvn-XXXXXX")).string();
  kvn::UniqueFd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (!out) return failWith(errno);
  std::vector<uint8_t> block(kCopyBlock);
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(in.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    // A read of zero bytes is end of file.
    if (n == 0) break;
    if (!writeAll(out.get(), block.data(), static_cast<size_t>(n))) {
      err = errno;
      break;
    }
  }
  // A replaced file keeps its permissions: a private file stays private.
  if (!err && ::fchmod(out.get(), kvn::replacementMode(target, 0644)) != 0) err = errno;
  if (!err && ::fsync(out.get()) != 0) err = errno;
  // The descriptor is closed before the rename, so a late write error reported by close stops the
  // rename.
  if (!err && out.close() != 0) err = errno;
  if (!err && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  // On any failure the temporary file is removed and the target stays as it was.
  if (err) {
    ::unlink(temp.c_str());
    return failWith(err);
  }
  return true;
}

KVNPageFileServices::KVNPageFileServices(std::shared_ptr<kvn::platform::FilePanels> panels,
                                         std::shared_ptr<kvn::platform::Workspace> workspace,
                                         std::function<PageWriteRoots()> roots)
    : KVNPageFileServices(std::move(panels), std::move(workspace), std::make_shared<KVNPageWriteRule>(std::move(roots))) {}

KVNPageFileServices::KVNPageFileServices(std::shared_ptr<kvn::platform::FilePanels> panels,
                                         std::shared_ptr<kvn::platform::Workspace> workspace,
                                         std::shared_ptr<KVNPageWriteRule> rule)
    : panels_(std::move(panels)), workspace_(std::move(workspace)), rule_(std::move(rule)) {
  // A null rule becomes a private one, whose choices the export does not see.
  if (!rule_) rule_ = std::make_shared<KVNPageWriteRule>();
}

std::optional<std::string> KVNPageFileServices::exportSecurityScopedURL() const {
  std::lock_guard<std::mutex> lk(lock_);
  return exportPlace_;
}

std::set<std::string> KVNPageFileServices::chosenFiles() const { return rule_->chosenFiles(); }

void KVNPageFileServices::releaseExportPlace(const std::string& chosen) {
  std::lock_guard<std::mutex> lk(lock_);
  // Clears the place only if it still names this choice, so a copy that ends late does not clear a
  // newer panel's place.
  if (exportPlace_ == chosen) exportPlace_.reset();
}

void KVNPageFileServices::promptSaveFile(const Json& options, FileServiceDone done) {
  auto name = kvn::json::getString(options, "suggestedName");
  // The required name is checked on the calling thread, before any panel opens.
  if (!name) {
    done(rejected(kFileInvalidArgs, "suggestedName is required"));
    return;
  }
  const std::string source = kvn::json::getString(options, "path").value_or("");
  auto self = shared_from_this();
  kvn::mainQueue.async([self, name = *name, source, done = std::move(done)] {
    const Json cancelled = {{"cancelled", true}, {"success", false}};
    if (!self->panels_) {
      done(resolved(cancelled));
      return;
    }
    self->panels_->chooseSaveFile(name, [self, source, done, cancelled](std::optional<std::string> chosen) {
      // An empty choice counts as a cancel.
      if (!chosen || chosen->empty()) done(resolved(cancelled));
      else self->saveChosen(*chosen, source, done);
    });
  });
}

void KVNPageFileServices::saveChosen(const std::string& chosen, const std::string& source,
                                     const FileServiceDone& done) {
  {
    // The new place replaces the one kept for the export; the user's choice also lets
    // the page write this file for the rest of the run.
    std::lock_guard<std::mutex> lk(lock_);
    exportPlace_ = chosen;
  }
  rule_->noteChosen(chosen);
  KVNLog("[KVN] promptSaveFile · path=%s · securityScoped=%d", chosen.c_str(), 1);
  std::error_code ec;
  // If there is no source, the source holds a NUL, or the source cannot be found (an exists error
  // counts as absent), the reply is success with no copy.
  if (source.empty() || source.find('\0') != std::string::npos || !fs::exists(source, ec)) {
    done(resolved({{"success", true}, {"path", chosen}}));
    return;
  }
  // A finished export can be large: the copy runs off the main thread.
  auto self = shared_from_this();
  // `self` keeps the services alive until the copy answers.
  kvn::globalAsync(kvn::QoS::userInitiated, [self, chosen, source, done] {
    std::string error;
    const bool copied = KVNCopyFileReplacing(source, chosen, error);
    // The export place is released before the answer, whether or not the copy succeeded.
    self->releaseExportPlace(chosen);
    if (copied) {
      KVNLog("[KVN] File saved: %s -> %s", source.c_str(), chosen.c_str());
      done(resolved({{"success", true}, {"path", chosen}}));
    } else {
      KVNLog("[KVN] Failed to copy file: %s", error.c_str());
      done(rejected("copy_failed", error.empty() ? "Failed to copy file" : error));
    }
  });
}

FileServiceReply KVNPageFileServices::appendFileChunk(const Json& options) {
  auto path = kvn::json::getString(options, "path");
  auto text = kvn::json::getString(options, "base64");
  if (!path || !text) return rejected(kFileInvalidArgs, "path and base64 are required");
  auto bytes = kvn::base64Decode(*text);
  if (!bytes) return rejected("invalid_data", "Failed to decode base64 chunk");
  const bool first = kvn::json::getBool(options, "first").value_or(false);
  // This check runs after decoding, so bad base64 is reported before an empty path.
  if (path->empty()) return rejected(kFileError, kOpenForWritingFailed);

  std::string canonical;
  switch (rule_->access(*path, &canonical)) {
    case PageWriteAccess::updateFolder:
      return rejected(kFileForbiddenPath, kUpdateFolderNotWritable);
    case PageWriteAccess::notAllowed:
      return rejected(kFileForbiddenPath, kPathNotWritable);
    case PageWriteAccess::allowed:
      break;
  }

  // The folder is opened by its resolved path and the file inside it by name, never
  // following a link in the last component.
  const fs::path file(canonical);
  const std::string name = file.filename().string();
  // O_PATH gives a folder handle used only as the base for the *at calls below.
  kvn::UniqueFd dir(::open(file.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return rejected(kFileError, kOpenForWritingFailed);
  struct stat st {};
  const bool existed = ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (existed && S_ISLNK(st.st_mode)) return rejected(kFileForbiddenPath, kPathNotWritable);
  // A file started over keeps the permissions it had: a private file stays private.
  const mode_t mode = existed && S_ISREG(st.st_mode) ? (st.st_mode & 0777) : mode_t(0644);
  // A missing file (ENOENT) is fine when starting over.
  if (first && ::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT)
    return rejected(kFileError, kOpenForWritingFailed);
  // O_NOFOLLOW refuses a link placed after the fstatat check. O_NONBLOCK keeps a pipe placed there
  // from blocking the open.
  kvn::UniqueFd fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                            mode));
  // st now describes the opened file, so st_size is the size right before this chunk.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return rejected(kFileError, kOpenForWritingFailed);
  // After the unlink, umask may have narrowed the new file's bits, so they are set back to the
  // recorded mode.
  if (first && existed && (st.st_mode & 0777) != mode && ::fchmod(fd.get(), mode) != 0)
    return rejected(kFileError, kOpenForWritingFailed);
  // A chunk is all or nothing: one that fails midway (a full disk) is cut off again, so
  // the page can free space and send the same chunk once more.
  const off_t before = st.st_size;
  int err = writeAll(fd.get(), bytes->data(), bytes->size()) ? 0 : errno;
  if (err != 0 && ::ftruncate(fd.get(), before) != 0)
    KVNLog("[KVN] appendFileChunk: cutting %s back failed: %s", canonical.c_str(), std::strerror(errno));
  // A failing close after a full write still counts as a failure, because the bytes may not have
  // been kept.
  if (fd.close() != 0 && err == 0) {
    err = errno;
    // The bytes were not all kept: the file is opened again to be cut back.
    kvn::UniqueFd again(::openat(dir.get(), name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!again || ::ftruncate(again.get(), before) != 0)
      KVNLog("[KVN] appendFileChunk: cutting %s back failed: %s", canonical.c_str(), std::strerror(errno));
  }
  if (err != 0) {
    KVNLog("[KVN] appendFileChunk: write to %s failed: %s", canonical.c_str(), std::strerror(err));
    return rejected(kFileError, kWriteFailed);
  }
  return resolved({{"success", true}});
}

void KVNPageFileServices::shareFile(const Json& options, FileServiceDone done) {
  auto path = kvn::json::getString(options, "path");
  if (!path || path->empty()) {
    done(rejected(kFileInvalidArgs, "path is required"));
    return;
  }
  auto self = shared_from_this();
  kvn::mainQueue.async([self, path = *path, done = std::move(done)] {
    struct stat st {};
    // The NUL check comes first because c_str would cut the path short. stat follows links.
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) {
      KVNLog("[KVN] shareFile missing: %s", path.c_str());
      done(rejected("not_found", "Export file not found on disk"));
      return;
    }
    KVNLog("[KVN] shareFile · path=%s · size=%llu", path.c_str(), static_cast<unsigned long long>(st.st_size));
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    // If absolute fails, the path is shown as given. Without a workspace nothing is shown, but the
    // reply is still success.
    if (self->workspace_) self->workspace_->showFile(ec ? path : absolute.lexically_normal().string());
    done(resolved({{"success", true}, {"path", path}, {"completed", true}}));
  });
}

bool registerFileServiceRows(BridgeDispatcher& dispatcher, std::shared_ptr<KVNPageFileServices> services) {
  // Turns a FileServiceReply into the request's resolve or its reject.
  auto answer = [](const BridgeRequest& r) {
    return [resolve = r.resolve, reject = r.reject](const FileServiceReply& a) {
      if (a.ok) resolve(a.result);
      else reject(a.code, a.message, nullptr);
    };
  };
  // `addRow(...) && all` evaluates addRow first, so every row is tried even after one fails, and
  // the failure is still remembered.
  bool all = dispatcher.addRow({"promptSaveFile", BridgeRowQueue::bridge, [services, answer](const BridgeRequest& r) {
                                  services->promptSaveFile(r.payload, answer(r));
                                }});
  // On the bridge queue itself: the chunks of one file are written in the order they came.
  all = dispatcher.addRow({"appendFileChunk", BridgeRowQueue::bridge,
                           [services, answer](const BridgeRequest& r) { answer(r)(services->appendFileChunk(r.payload)); }}) &&
        all;
  all = dispatcher.addRow({"shareFile", BridgeRowQueue::bridge, [services, answer](const BridgeRequest& r) {
                             services->shareFile(r.payload, answer(r));
                           }}) &&
        all;
  return all;
}

}  // namespace kvn::webui
