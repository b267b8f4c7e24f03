#pragma once
// The page's file services: the save panel ("promptSaveFile"), files written from base64
// pieces sent by the page ("appendFileChunk") and showing a file in the file manager
// ("shareFile"), as bridge requests and as methods of the native module.
//
// Where the page may write: Linux gives the application no sandbox, so the limits a
// sandboxed application would have are kept here. A page may append only to files the
// user chose in the save panel during this run and to files below the application's
// own data and cache folders; the web UI update folder is never writable from the
// page. Paths are judged after their parent folder's symbolic links are resolved, a
// final symbolic link is refused, and files are opened without following one.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/file_panels.h"
#include "platform/workspace.h"

class BridgeDispatcher;

namespace kvn::webui {

// Rejection codes and texts of the file services.
inline constexpr const char* kFileInvalidArgs = "invalid_args";
inline constexpr const char* kFileForbiddenPath = "forbidden_path";
inline constexpr const char* kFileError = "file_error";
inline constexpr const char* kUpdateFolderNotWritable = "OTA install directory is not writable from the page";
inline constexpr const char* kPathNotWritable = "Path is not writable from the page";
inline constexpr const char* kOpenForWritingFailed = "Failed to open file for writing";
inline constexpr const char* kWriteFailed = "Failed to write file";

// The standard form of an absolute path with the symbolic links of its parent folder
// resolved and the last component kept as given (a folder that does not exist yet is
// taken lexically from the deepest one that does). "" for a relative or empty path and
// for one that holds a NUL.
std::string KVNCanonicalPath(const std::string& path);

// The folders the page's writes are judged against, each in canonical form.
struct PageWriteRoots {
  std::string updateFolder;          // never writable, compared without letter case
  std::vector<std::string> writable;  // writable below (not the folder itself)
};
// <data>/Korvane/web-ota; <data>/Korvane and <cache>/Korvane (from the XDG folders).
PageWriteRoots KVNDefaultPageWriteRoots();

enum class PageWriteAccess { allowed, updateFolder, notAllowed };
// Whether the page may write the file at `canonical` (a KVNCanonicalPath result).
PageWriteAccess KVNPageWriteAccess(const std::string& canonical, const PageWriteRoots& roots,
                                   const std::set<std::string>& chosenFiles);

// The page write rule of one process: the files the user chose in the save panel
// during this run, judged together with the write roots. The page file services note
// the choices; every writer of a page-given path (the file services and the export)
// asks it. Any thread.
class KVNPageWriteRule {
 public:
  // `roots` (empty: KVNDefaultPageWriteRoots at each question) decides where the page
  // may write besides the chosen files.
  explicit KVNPageWriteRule(std::function<PageWriteRoots()> roots = {});
  // The rule of the process, with the default roots; made on first use, never destroyed.
  static std::shared_ptr<KVNPageWriteRule> shared();

  // The user chose `path` in the save panel.
  void noteChosen(const std::string& path);
  // Files chosen during this run (canonical form).
  std::set<std::string> chosenFiles() const;
  // Whether the page may write `path`; `canonical` (may be null) receives the form it
  // was judged in, which is where a writer must write.
  PageWriteAccess access(const std::string& path, std::string* canonical = nullptr) const;

 private:
  std::function<PageWriteRoots()> roots_;
  mutable std::mutex lock_;
  std::set<std::string> chosen_;  // guarded
};

// Copies the regular file `source` to `target` through a temporary file in the target's
// folder and a rename, so the target is either the old file or the whole copy. A
// replaced regular file keeps its permission bits; a new file gets 0644. The copy is
// flushed to disk before the rename. False with the error's description in `error` (and
// its number in `errorNumber` when given).
bool KVNCopyFileReplacing(const std::string& source, const std::string& target, std::string& error,
                          int* errorNumber = nullptr);

// One answer of a file service: a result, or a code and a message.
struct FileServiceReply {
  bool ok = false;
  nlohmann::json result;
  std::string code;
  std::string message;
};
using FileServiceDone = std::function<void(const FileServiceReply&)>;

class KVNPageFileServices : public std::enable_shared_from_this<KVNPageFileServices> {
 public:
  // Without panels the save panel answers as cancelled; without a workspace a file is
  // shown nowhere. `roots` (empty: KVNDefaultPageWriteRoots at each write) decides
  // where the page may write.
  KVNPageFileServices(std::shared_ptr<kvn::platform::FilePanels> panels,
                      std::shared_ptr<kvn::platform::Workspace> workspace,
                      std::function<PageWriteRoots()> roots = {});
  // The same, noting the save panel's choices in `rule` (shared with the export).
  KVNPageFileServices(std::shared_ptr<kvn::platform::FilePanels> panels,
                      std::shared_ptr<kvn::platform::Workspace> workspace, std::shared_ptr<KVNPageWriteRule> rule);

  // "suggestedName" (required), "path" (optional: a finished file to copy to the chosen
  // place). Resolves {"success":true,"path"} or {"cancelled":true,"success":false};
  // rejects "invalid_args" or "copy_failed". Any thread: the panel runs on the main
  // thread, a copy on a background queue; `done` runs on either.
  void promptSaveFile(const nlohmann::json& options, FileServiceDone done);
  // "path", "base64", "first": appends the decoded bytes (after removing the file when
  // "first" is true). A chunk is appended whole or not at all: a failed write cuts the
  // file back to its size before the chunk. On the calling thread, so one caller's
  // chunks stay in order.
  FileServiceReply appendFileChunk(const nlohmann::json& options);
  // "path": shows the existing file in the file manager. Any thread; `done` runs on the
  // main thread.
  void shareFile(const nlohmann::json& options, FileServiceDone done);

  // The place chosen by the last save panel, kept open for the export until a copy to
  // it ends or the next panel replaces it (`exportSecurityScopedURL`).
  std::optional<std::string> exportSecurityScopedURL() const;
  // Files the user chose in the save panel during this run (canonical form).
  std::set<std::string> chosenFiles() const;

 private:
  void saveChosen(const std::string& chosen, const std::string& source, const FileServiceDone& done);
  void releaseExportPlace(const std::string& chosen);

  std::shared_ptr<kvn::platform::FilePanels> panels_;
  std::shared_ptr<kvn::platform::Workspace> workspace_;
  std::shared_ptr<KVNPageWriteRule> rule_;
  mutable std::mutex lock_;
  std::optional<std::string> exportPlace_;  // guarded
};

// The rows "promptSaveFile", "appendFileChunk" and "shareFile". False when a row could
// not be added.
bool registerFileServiceRows(BridgeDispatcher& dispatcher, std::shared_ptr<KVNPageFileServices> services);

}  // namespace kvn::webui
