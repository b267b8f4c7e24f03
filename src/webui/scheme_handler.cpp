/*
 * Answers requests of the web UI's URL scheme. answer parses the URL with KVNParseSchemeURL,
 * normalises the path and picks one route: hand-over to the QARN hooks, the console logging
 * endpoint, the pending-files JSON list, an asset from the store, or a 404. startTask turns that
 * decision into a call on the task. stopTask records stopped tasks in a weakly held set, which the
 * finishing step checks before sending. The QARN hooks live in one global guarded by gHooksLock
 * and are copied out before being called, so no hook runs under the lock.
 */
#include "webui/scheme_handler.h"

#include <algorithm>
#include <cctype>

#include "base/encoding.h"
#include "base/json_util.h"
#include "base/log.h"
#include "base/text.h"

namespace {

// Guarded by gHooksLock; callers read it only through copies returned by KVNGetQarnSchemeHooks.
std::mutex gHooksLock;
KVNQarnSchemeHooks gHooks;

// Counted in code points by firstCharacters, not in bytes.
constexpr size_t kConsoleMessageMax = 1500;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; a "%" without two hex digits stays as it is.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A "+" is not turned into a space, and decoded bytes are not checked for valid UTF-8 here.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>((hi << 4) | lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The first `maxChars` characters (code points) of valid UTF-8 text.
std::string firstCharacters(const std::string& s, size_t maxChars) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only bytes that are not UTF-8 continuation bytes (10xxxxxx) start a character, so the cut
    // never splits a sequence. Example: "héllo" with maxChars 2 reaches 'l' at byte 3 with chars
    // at 2 and returns "hé", which is three bytes.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == maxChars) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}

// The log takes one line per message: line breaks in page text are written escaped.
std::string oneLine(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

using kvn::startsWith;

// Replaces the value of the first header whose name matches exactly (case included), otherwise
// appends one, so Content-Length appears only once.
void setHeader(KVNHeaders& headers, const std::string& name, const std::string& value) {
  for (auto& [k, v] : headers) {
    if (k == name) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

// The bytes point into the heap string held by owner. Moving the shared_ptr does not move the
// string, so data stays valid as long as any copy of owner lives.
KVNAssetBytes bytesOf(std::string text) {
  auto owner = std::make_shared<std::string>(std::move(text));
  KVNAssetBytes b;
  b.data = reinterpret_cast<const uint8_t*>(owner->data());
  b.size = owner->size();
  b.owner = std::move(owner);
  return b;
}

}  // namespace

const std::string* KVNHeaderValue(const KVNHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

void KVNSetQarnSchemeHooks(KVNQarnSchemeHooks hooks) {
  // The previous hooks are moved into old and destroyed only when the function returns, after the
  // lock is released, so their destructors never run under gHooksLock.
  KVNQarnSchemeHooks old;
  {
    std::lock_guard<std::mutex> lk(gHooksLock);
    old = std::move(gHooks);
    gHooks = std::move(hooks);
  }
}

KVNQarnSchemeHooks KVNGetQarnSchemeHooks() {
  std::lock_guard<std::mutex> lk(gHooksLock);
  return gHooks;
}

KVNStoppedSchemeTasks& KVNStoppedSchemeTasks::shared() {
  // Allocated once and never deleted, so the set stays usable during static destruction.
  static KVNStoppedSchemeTasks* set = new KVNStoppedSchemeTasks();
  return *set;
}

void KVNStoppedSchemeTasks::add(const std::shared_ptr<KVNSchemeTask>& task) {
  if (!task) return;
  std::lock_guard<std::mutex> lk(lock_);
  // Expired entries are pruned on every add, which keeps the list to tasks that are still alive.
  tasks_.erase(std::remove_if(tasks_.begin(), tasks_.end(), [](const auto& w) { return w.expired(); }), tasks_.end());
  tasks_.push_back(task);
}

bool KVNStoppedSchemeTasks::contains(const KVNSchemeTask* task) {
  if (!task) return false;
  std::lock_guard<std::mutex> lk(lock_);
  for (const auto& w : tasks_) {
    // An expired entry locks to null and never matches, so a new task at a freed task's address is
    // not taken as stopped.
    if (auto t = w.lock(); t && t.get() == task) return true;
  }
  return false;
}

KVNParsedURL KVNParseSchemeURL(const std::string& url) {
  KVNParsedURL out;
  // scheme ":" ["//" authority] path ["?" query] ["#" fragment]
  size_t colon = url.find(':');
  if (url.empty() || colon == std::string::npos || colon == 0) return out;
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    // The scheme must start with a letter and continue with letters, digits, "+", "-" or ".".
    bool ok = std::isalpha(static_cast<unsigned char>(c)) || (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) ||
                                                                       c == '+' || c == '-' || c == '.'));
    if (!ok) return out;
  }
  std::string_view rest(url);
  rest.remove_prefix(colon + 1);
  // The fragment is cut first, so a "?" after "#" does not start a query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    out.hasQuery = true;
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (startsWith(rest, "//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  out.path = percentDecode(rest);
  if (out.hasQuery && !query.empty()) {
    size_t start = 0;
    for (;;) {
      size_t amp = query.find('&', start);
      std::string_view item = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
      size_t eq = item.find('=');
      // An item with no "=" keeps a null value, which the console route skips; an empty item, as
      // between "&&", becomes an empty name.
      if (eq == std::string_view::npos) {
        out.queryItems.emplace_back(percentDecode(item), std::nullopt);
      } else {
        out.queryItems.emplace_back(percentDecode(item.substr(0, eq)), percentDecode(item.substr(eq + 1)));
      }
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
  }
  out.valid = true;
  return out;
}

KVNWebSchemeHandler& KVNWebSchemeHandler::shared() {
  static KVNWebSchemeHandler* handler = new KVNWebSchemeHandler();
  return *handler;
}

KVNHeaders KVNWebSchemeHandler::finishHeaders(const KVNHeaders* headers, const std::string& mime, size_t bodySize) {
  KVNHeaders out = headers ? *headers : KVNHeaders{};
  // Only the exact spellings "Content-Type" and "content-type" count as already present.
  // Content-Length is then always set to bodySize, replacing any value given.
  if (!mime.empty() && !KVNHeaderValue(out, "Content-Type") && !KVNHeaderValue(out, "content-type")) {
    out.emplace_back("Content-Type", mime);
  }
  setHeader(out, "Content-Length", std::to_string(bodySize));
  return out;
}

KVNSchemeAnswer KVNWebSchemeHandler::answer(const KVNSchemeRequest& request, const KVNWebAssetStore* store) const {
  KVNSchemeAnswer a;
  KVNParsedURL url = KVNParseSchemeURL(request.url);
  // The error has domain "KVNWeb" and code 1; startTask passes it to sendFailure.
  if (!url.valid) {
    KVNLog("[KVN-PACK] scheme task missing URL");
    a.kind = KVNSchemeAnswer::Kind::Fail;
    a.error = kvn::Error{"KVNWeb", 1, ""};
    return a;
  }
  const KVNQarnSchemeHooks hooks = KVNGetQarnSchemeHooks();
  if (hooks.noteSchemeURL) hooks.noteSchemeURL(request.url);

  std::string path = url.path.empty() ? std::string("/") : url.path;
  if (startsWith(path, "/")) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  if (startsWith(path, "__qarn_video__/") || startsWith(path, "__qarn_source__/")) {
    a.kind = KVNSchemeAnswer::Kind::HandOverQarn;
    // qarnPath keeps its prefix but drops the leading slash.
    a.qarnPath = path;
    return a;
  }

  if (path == "__kvn_console__") {
    std::string level = "log";
    std::string message;
    // Missing or non-UTF-8 values are ignored. When a name repeats, the last value wins, and an
    // empty "l" keeps the level "log".
    for (const auto& [name, value] : url.queryItems) {
      if (!value || !kvn::isValidUtf8(*value)) continue;
      if (name == "l" && !value->empty()) level = *value;
      else if (name == "m") message = *value;
    }
    message = firstCharacters(message, kConsoleMessageMax);
    KVNLog("[WebView][%s] %s", oneLine(level).c_str(), oneLine(message).c_str());
    const KVNHeaders extra = {{"Access-Control-Allow-Origin", "*"}, {"Cache-Control", "no-store"}};
    a.status = 204;
    a.headers = finishHeaders(&extra, "text/plain", 0);
    // viaFinish makes startTask drop this answer when the task was already stopped.
    a.viaFinish = true;
    return a;
  }

  if (path == "__qarn_pending__") {
    nlohmann::json list = hooks.externalDescriptors ? hooks.externalDescriptors() : nlohmann::json::array();
    // A hook that returns something other than an array is answered as an empty list.
    if (!list.is_array()) list = nlohmann::json::array();
    a.body = bytesOf(kvn::json::dump(list));
    a.status = 200;
    a.headers = {{"Content-Type", "application/json; charset=utf-8"},
                 {"Content-Length", std::to_string(a.body.size)},
                 {"Access-Control-Allow-Origin", "*"},
                 {"Cache-Control", "no-store"}};
    return a;
  }

  const KVNWebAssetStore& assets = store ? *store : KVNWebAssetPack::sharedStore();
  std::string mime;
  if (auto bytes = assets.dataForRelativePath(path, &mime)) {
    if (mime.empty()) mime = "application/octet-stream";
    // Text, JavaScript and JSON types get "; charset=utf-8" unless the MIME type already names a
    // charset; for example, "text/css" becomes "text/css; charset=utf-8".
    if (mime.find("charset") == std::string::npos &&
        (startsWith(mime, "text/") || mime == "application/javascript" || mime == "text/javascript" ||
         mime == "application/json")) {
      mime += "; charset=utf-8";
    }
    a.status = 200;
    a.body = std::move(*bytes);
    a.headers = {{"Content-Type", mime},
                 {"Content-Length", std::to_string(a.body.size)},
                 {"Access-Control-Allow-Origin", "*"},
                 {"Cache-Control", "no-cache"}};
    return a;
  }

  // The log names the loaded pack, else the folder, else "(none)", along with the store's entry
  // count, to show which source lacked the file.
  const auto snap = assets.snapshot();
  const std::string source = snap.packPath ? *snap.packPath : snap.dirPath ? *snap.dirPath : std::string("(none)");
  KVNLog("[KVN-PACK] 404 missing asset path=%s fullURL=%s pack=%s entries=%lu", KVNLogEscape(path).c_str(),
         KVNLogEscape(request.url).c_str(), KVNLogEscape(source).c_str(), static_cast<unsigned long>(snap.indexCount));
  a.status = 404;
  a.body = bytesOf("404 Not Found");
  a.headers = {{"Access-Control-Allow-Origin", "*"},
               {"Cache-Control", "no-cache"},
               {"Content-Type", "text/plain; charset=utf-8"}};
  return a;
}

void KVNWebSchemeHandler::startTask(const std::shared_ptr<KVNSchemeTask>& task) {
  if (!task) return;
  KVNSchemeRequest request{task->url(), task->method(), task->requestHeaders()};
  // The answer is decided synchronously on the calling thread, against the shared store.
  KVNSchemeAnswer a = answer(request);
  switch (a.kind) {
    case KVNSchemeAnswer::Kind::Fail:
      task->sendFailure(a.error);
      return;
    case KVNSchemeAnswer::Kind::HandOverQarn: {
      const KVNQarnSchemeHooks hooks = KVNGetQarnSchemeHooks();
      if (hooks.startTask) {
        hooks.startTask(task, a.qarnPath);
      } else {
        // Nothing serves QARN media yet: answer as a missing file rather than leave the load hanging.
        KVNHeaders headers = {{"Access-Control-Allow-Origin", "*"},
                              {"Cache-Control", "no-cache"},
                              {"Content-Type", "text/plain; charset=utf-8"}};
        task->sendResponse(404, headers, bytesOf("404 Not Found"));
      }
      return;
    }
    case KVNSchemeAnswer::Kind::Respond:
      if (a.viaFinish) {
        // Only console answers set viaFinish, so only they are checked against the stopped set
        // here; asset and pending-list answers are sent without that check.
        if (KVNStoppedSchemeTasks::shared().contains(task.get())) return;
      }
      task->sendResponse(a.status, a.headers, a.body);
      return;
  }
}

void KVNWebSchemeHandler::stopTask(const std::shared_ptr<KVNSchemeTask>& task) {
  if (!task) return;
  // The stop is recorded before the hook is called, so a finishing step that runs while the hook
  // works already sees the task as stopped.
  KVNStoppedSchemeTasks::shared().add(task);
  const KVNQarnSchemeHooks hooks = KVNGetQarnSchemeHooks();
  if (hooks.stopTask) hooks.stopTask(task);
}

void KVNWebSchemeHandler::finishSchemeTask(const std::shared_ptr<KVNSchemeTask>& task, const KVNAssetBytes& data,
                                           int status, const std::string& mime, const KVNHeaders* headers) {
  // A null or stopped task gets nothing. Otherwise the headers go through finishHeaders with the
  // body's size.
  if (!task || KVNStoppedSchemeTasks::shared().contains(task.get())) return;
  task->sendResponse(status, finishHeaders(headers, mime, data.size), data);
}
