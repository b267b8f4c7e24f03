/*
 * Joins the QARN virtual media store to the dispatcher rows, the kvn scheme hooks, the bridge's
 * HTTP route and open-panel file registration. A scheme task gets KVNQarnAnswerRequest's answer. A
 * streamed answer is kept in a shared table keyed by the task pointer until one of four things
 * takes it out: the stream's done callback, a refused write, stop, or the destructor. A replaced
 * or stopped stream is cancelled and its sink closed, and the last release runs through
 * kvn::finishElsewhere so the stream is not joined on the calling thread.
 */
#include "app/qarn_wiring.h"

#include <filesystem>

#include "base/log.h"
#include "base/thread_reaper.h"
#include "qarn/qarn_http_route.h"
#include "qarn/qarn_rows.h"
#include "qarn/qarn_store.h"

namespace {

KVNQarnVirtualMediaStore& store() { return KVNQarnVirtualMediaStore::shared(); }

// Process-wide, like the store: the connections are ended at shutdown, the objects
// stay until the process ends.
KVNQarnHttpRoute& route() {
  // Made on first use and never deleted.
  static auto* r = new KVNQarnHttpRoute(store());
  return *r;
}
KVNQarnSchemeTasks& schemeTasks() {
  static auto* t = new KVNQarnSchemeTasks(store());
  return *t;
}

// Names match regardless of case. For example, "Range: bytes=0-1" and "range: bytes=5-9" give
// "bytes=0-1, bytes=5-9"; when no header matches, the result is nullopt.
std::optional<std::string> headerOf(const std::vector<std::pair<std::string, std::string>>& headers,
                                    std::string_view name) {
  std::optional<std::string> value;
  for (const auto& [n, v] : headers) {
    if (n.size() != name.size() ||
        !std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      continue;
    // Repeated headers are joined as HTTP joins them (several ranges are refused).
    value = value ? *value + ", " + v : v;
  }
  return value;
}

KVNQarnHttpRequest qarnRequest(std::string method, std::string path,
                               const std::vector<std::pair<std::string, std::string>>& headers) {
  // Only Range and Origin reach the store; every other header is dropped.
  return {std::move(method), std::move(path), headerOf(headers, "Range"), headerOf(headers, "Origin")};
}

KVNAssetBytes bytesOf(std::string text) {
  // The shared_ptr owns the text, so the data pointer stays valid for as long as a copy of the
  // returned bytes holds the owner.
  auto owner = std::make_shared<std::string>(std::move(text));
  return {owner, reinterpret_cast<const uint8_t*>(owner->data()), owner->size()};
}

}  // namespace

// ---------------------------------------------------------------------------
KVNQarnSchemeTasks::Running KVNQarnSchemeTasks::Table::take(const KVNSchemeTask* task) {
  std::lock_guard<std::mutex> lk(lock);
  auto it = running.find(task);
  // An unknown task gives an empty entry with a null stream; callers check stream before using it.
  if (it == running.end()) return {};
  Running r = std::move(it->second);
  running.erase(it);
  return r;
}

KVNQarnSchemeTasks::~KVNQarnSchemeTasks() {
  std::map<const KVNSchemeTask*, Running> all;
  {
    std::lock_guard<std::mutex> lk(table_->lock);
    // Cancel and close run after the lock is released, because the streams' callbacks call take,
    // which locks the same mutex.
    all.swap(table_->running);
  }
  for (auto& [task, r] : all) {
    r.stream->cancel();
    r.sink->close();
  }
  // `all` goes here: each stream is joined.
}

void KVNQarnSchemeTasks::start(const std::shared_ptr<KVNSchemeTask>& task, const std::string& path) {
  if (!task) return;
  KVNQarnHttpAnswer answer = KVNQarnAnswerRequest(store_, qarnRequest(task->method(), path, task->requestHeaders()));
  // Without a stream, the whole body is in answer.body and goes out in one response.
  if (!answer.stream) {
    task->sendResponse(answer.status, answer.headers, bytesOf(std::move(answer.body)));
    return;
  }
  auto stream = std::move(answer.stream);
  // The announced length is end minus start; for example, start 100 and end 1100 give 1000 bytes.
  auto sink = task->sendStreamedResponse(answer.status, answer.headers, stream->end() - stream->start());
  if (!sink) {
    task->sendFailure(kvn::Error{"KVNQarnVideo", -1, KVNQarnReadFailureText("streamed answers are not available")});
    return;
  }
  const KVNSchemeTask* key = task.get();
  Running replaced;
  {
    std::lock_guard<std::mutex> lk(table_->lock);
    // A second start for the same task pointer replaces the earlier entry, and that earlier stream
    // is then ended through endElsewhere.
    replaced = std::exchange(table_->running[key], Running{stream, sink});
  }
  if (replaced.stream) endElsewhere(std::move(replaced));
  // The entry leaves the table when the stream ends; dropping it there, on the stream's
  // own thread, hands the stream's join to the reaper.
  stream->run(
      [table = table_, key, sink](const uint8_t* data, size_t length) {
        // Returning false ends the stream.
        if (sink->write(data, length)) return true;
        table->take(key);  // the web view takes no more: nothing will finish this task
        return false;
      },
      [table = table_, key, sink](bool ok, const std::string& error) {
        // The head is out: a failure can only cut the body short.
        if (!ok) KVNLog("[KVN-QARN] scheme body failed: %s", error.c_str());
        // The sink is finished in both cases, since the status and headers were sent before the
        // body.
        sink->finish();
        table->take(key);
      });
}

void KVNQarnSchemeTasks::stop(const std::shared_ptr<KVNSchemeTask>& task) {
  // The entry is already gone when the stream has finished, and then there is nothing to end.
  Running r = table_->take(task.get());
  if (r.stream) endElsewhere(std::move(r));
}

void KVNQarnSchemeTasks::endElsewhere(Running r) {
  r.stream->cancel();
  r.sink->close();
  // Joined elsewhere: the stream's last write may wait for this very thread.
  kvn::finishElsewhere([stream = std::move(r.stream), sink = std::move(r.sink)]() mutable {
    // The references are dropped on the other thread, so the join happens there.
    stream.reset();
    sink.reset();
  });
}

size_t KVNQarnSchemeTasks::running() {
  std::lock_guard<std::mutex> lk(table_->lock);
  return table_->running.size();
}

// ---------------------------------------------------------------------------
void KVNWireQarn(BridgeDispatcher& dispatcher) {
  // A false result means rows were registered before; this is only logged.
  if (!registerQarnRows(dispatcher, store())) KVNLog("[KVN] QARN rows registered twice; the first rows stay");
  KVNQarnSchemeHooks hooks;
  hooks.noteSchemeURL = [](const std::string& url) { store().noteSchemeURL(url); };
  hooks.startTask = [](const std::shared_ptr<KVNSchemeTask>& task, const std::string& path) {
    schemeTasks().start(task, path);
  };
  hooks.stopTask = [](const std::shared_ptr<KVNSchemeTask>& task) { schemeTasks().stop(task); };
  hooks.externalDescriptors = [] { return store().externalDescriptors(); };
  KVNSetQarnSchemeHooks(std::move(hooks));
}

void KVNAddQarnPorts(AppDelegatePorts& ports) {
  ports.bridge.httpRoutePrefixes = {"/" + std::string(kKVNQarnVideoMarker), "/" + std::string(kKVNQarnSourceMarker)};
  ports.bridge.serveHttpRoute = [](kvn::UniqueFd socket, kvn::bridge::BridgeHttpRequest request) {
    // The path loses its leading "/", the same form start expects.
    std::string path = request.target.substr(1);  // the prefixes begin with "/"
    route().serve(std::move(socket), qarnRequest(std::move(request.method), std::move(path), request.headers));
  };
  ports.bridgeListening = [](uint16_t port) { store().setBridgePort(port); };
  ports.httpRoutesShutdown = [] { route().stop(); };
}

void KVNRegisterSelectedFiles(const std::vector<std::string>& paths) {
  std::vector<std::filesystem::path> urls;
  for (const auto& p : paths) {
    // Empty paths and paths whose absolute form fails are skipped; the store is called only when
    // at least one path remains.
    if (p.empty()) continue;
    std::error_code ec;
    auto absolute = std::filesystem::absolute(p, ec);
    if (!ec) urls.push_back(absolute.lexically_normal());
  }
  if (!urls.empty()) store().registerSelectedURLs(urls);
}
