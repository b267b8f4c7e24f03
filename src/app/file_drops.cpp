/*
 * Turns dropped file paths into what the page receives. Files small enough, within a per-drop byte
 * budget, are read, base64-encoded and wrapped in one script that rebuilds them as File objects.
 * The rest are passed by path to the port's adoption callback. KVNHandleFileDrop registers the
 * paths at once on the caller's thread, collects them on a userInitiated background queue through
 * KVNCollectDroppedFiles and readSmallFile, adopts the large ones, and posts the inline script to
 * the main queue for the port's evaluate. KVNQarnDropPort fills the port's callbacks from the
 * shared QARN store.
 */
#include "app/file_drops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/encoding.h"
#include "base/json_util.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/unique_fd.h"
#include "qarn/qarn_store.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The items' JSON array goes between head and tail. Each item's base64 is decoded into bytes, and
// the page function is called only when it is defined.
constexpr const char* kScriptHead =
    "(function(){var items=";
constexpr const char* kScriptTail =
    ";var files=items.map(function(item){var bin=atob(item.b64);var bytes=new Uint8Array(bin.length);"
    "for(var i=0;i<bin.length;i++)bytes[i]=bin.charCodeAt(i);return new File([bytes], item.name);});"
    "if(window.__kvnAcceptNativeFiles)window.__kvnAcceptNativeFiles(files);})()";

enum class ReadResult { ok, tooLarge, failed };

// Reads at most `limit` bytes (one byte more tells a file that grew past it).
ReadResult readSmallFile(const fs::path& path, uint64_t limit, std::string& out, std::string& error) {
  // O_NONBLOCK keeps open from waiting on a FIFO or device; such files are then refused by the
  // regular-file check.
  kvn::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    error = std::strerror(errno);
    return ReadResult::failed;
  }
  if (!S_ISREG(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? "is a folder" : "not a regular file";
    return ReadResult::failed;
  }
  out.clear();
  // One byte above the smaller of the stat size and the limit, so reading that extra byte proves
  // the file is now over the limit.
  out.resize(static_cast<size_t>(std::min<uint64_t>(uint64_t(st.st_size), limit) + 1));
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      return ReadResult::failed;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    // Grows by doubling when the file is longer than stat said, capped at limit + 1. Example: stat
    // 10, limit 100, file now 30 bytes: buffer 11 → 22 → 44, and 30 bytes are read.
    if (got == out.size() && got <= limit) out.resize(static_cast<size_t>(std::min<uint64_t>(got * 2, limit + 1)));
  }
  out.resize(got);
  // If the file passed the limit, the buffer stops at limit + 1 bytes once full, which reports
  // tooLarge.
  return got > limit ? ReadResult::tooLarge : ReadResult::ok;
}

std::string itemName(const fs::path& path) {
  std::string name = path.filename().string();
  return name.empty() ? "dropped" : name;
}

}  // namespace

KVNDroppedFiles KVNCollectDroppedFiles(const std::vector<fs::path>& paths, bool handled) {
  KVNDroppedFiles out;
  uint64_t budgetLeft = kKVNInlineDropBudget;
  for (const auto& path : paths) {
    // What this file may still take inline: its own limit, within what the drop has left.
    const uint64_t limit = std::min(kKVNInlineDropLimit, budgetLeft);
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // A stat or size error leaves `large` false, so the file is still read and readSmallFile's
    // error is what gets logged.
    const bool sized = !ec && fs::is_regular_file(status);
    const uint64_t size = sized ? fs::file_size(path, ec) : 0;
    bool large = sized && !ec && size > limit;
    if (!large) {
      std::string bytes, error;
      const ReadResult r = readSmallFile(path, limit, bytes, error);
      if (r == ReadResult::failed) {
        KVNSysLog("[KVN drop] skip %s (%s)", itemName(path).c_str(), error.empty() ? "unreadable" : error.c_str());
        KVNLog("[KVN drop] skip %s (%s)", itemName(path).c_str(), error.empty() ? "unreadable" : error.c_str());
        continue;
      }
      large = r == ReadResult::tooLarge;
      if (!large) {
        // Cannot go below zero: the bytes read are at most `limit`, which is at most budgetLeft.
        budgetLeft -= bytes.size();
        out.inlineItems.push_back({{"name", itemName(path)}, {"b64", kvn::base64Encode(bytes)}});
        continue;
      }
    }
    // With `handled` set, too-large files are left out entirely.
    if (!handled) out.large.push_back(path);
  }
  return out;
}

std::string KVNAcceptNativeFilesScript(const json& items) {
  return kScriptHead + kvn::json::dump(items) + kScriptTail;
}

void KVNHandleFileDrop(const std::vector<fs::path>& paths, KVNDropPort port) {
  if (paths.empty()) return;
  if (port.registerSelected) port.registerSelected(paths);
  // Reading and encoding up to 32 MiB per file must not hold the window.
  kvn::globalAsync(kvn::QoS::userInitiated, [paths, port = std::move(port)] {
    KVNDroppedFiles files = KVNCollectDroppedFiles(paths, false);
    if (!files.large.empty() && port.adoptExternal) {
      json descriptors = port.adoptExternal(files.large);
      if (port.rememberDescriptors) port.rememberDescriptors(descriptors);
      const size_t count = descriptors.is_array() ? descriptors.size() : 0;
      KVNSysLog("[KVN drop] %zu large file(s) via kvn:// source", count);
      KVNLog("[KVN drop] %zu large file(s) via kvn:// source", count);
    }
    if (files.inlineItems.empty() || !port.evaluate) return;
    // Shared so that copying the main-queue closure does not copy the multi-megabyte script text.
    auto script = std::make_shared<std::string>(KVNAcceptNativeFilesScript(files.inlineItems));
    // The base64 items are released now that the script holds their text, leaving one copy in
    // memory.
    files.inlineItems = json();
    kvn::mainQueue.async([script, evaluate = port.evaluate] { evaluate(*script); });
  });
}

KVNDropPort KVNQarnDropPort(std::function<void(const std::string& script)> evaluate) {
  KVNDropPort port;
  // Each callback reaches the shared QARN store at call time; none captures the store.
  port.registerSelected = [](const std::vector<fs::path>& urls) {
    KVNQarnVirtualMediaStore::shared().registerSelectedURLs(urls);
  };
  port.adoptExternal = [](const std::vector<fs::path>& urls) {
    return KVNQarnVirtualMediaStore::shared().adoptExternalFileURLs(urls);
  };
  port.rememberDescriptors = [](const json& descriptors) {
    KVNQarnVirtualMediaStore::shared().rememberExternalDescriptors(descriptors);
  };
  port.evaluate = std::move(evaluate);
  return port;
}
