#pragma once
// The "kvn" URL scheme handler, free of any toolkit.
//
// Every web view loads the web UI from "kvn://<KVNWebHost>/...". The handler
// serves assets from the shared asset store, gives the page a logging channel
// ("__kvn_console__"), lists the large files the user dropped
// ("__qarn_pending__") and hands "__qarn_video__/" and "__qarn_source__/"
// requests to the QARN scheme tasks through hooks that the QARN store installs.
// The toolkit adapter (gtk/) wraps each request in a `KVNSchemeTask`.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "webui/asset_store.h"

using KVNHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of a header, compared by exact name; nullptr when absent.
const std::string* KVNHeaderValue(const KVNHeaders& headers, std::string_view name);

struct KVNSchemeRequest {
  std::string url;  // absolute URL; empty when the request has none
  std::string method;
  KVNHeaders headers;
};

// What the handler does with one request.
struct KVNSchemeAnswer {
  enum class Kind {
    Respond,     // status, headers and body (HTTP/1.1, the request's URL)
    Fail,        // fail the task with `error`
    HandOverQarn // the QARN scheme tasks answer `qarnPath`
  };
  Kind kind = Kind::Respond;
  int status = 0;
  KVNHeaders headers;
  KVNAssetBytes body;
  kvn::Error error;
  std::string qarnPath;
  // True for the answers that go through the finishing step, which sends
  // nothing to a stopped task.
  bool viaFinish = false;
};

// The body of a streamed answer, written in order from one thread at a time.
class KVNSchemeBodySink {
 public:
  virtual ~KVNSchemeBodySink() = default;
  // Hands one piece to the web view, waiting while it is busy. False once the web view
  // no longer takes the body (the load was stopped) or `close` was called: write no more.
  virtual bool write(const uint8_t* data, size_t length) = 0;
  // Ends the body; a body ended before all its bytes were written is cut short.
  virtual void finish() = 0;
  // Makes a write in progress and every later one return false at once. Any thread.
  virtual void close() = 0;
};

// One request of the scheme, answered at most once. Implemented by the toolkit
// adapter; the QARN scheme tasks answer the tasks handed to them through it.
class KVNSchemeTask {
 public:
  virtual ~KVNSchemeTask() = default;
  virtual std::string url() const = 0;
  virtual std::string method() const = 0;
  virtual KVNHeaders requestHeaders() const = 0;
  // Response (status, "HTTP/1.1", headers), then the body, then completion.
  virtual void sendResponse(int status, const KVNHeaders& headers, const KVNAssetBytes& body) = 0;
  virtual void sendFailure(const kvn::Error& error) = 0;
  // Response (status, "HTTP/1.1", headers) now, then a body of `length` bytes written
  // through the returned sink. Null when the adapter cannot stream or the task was
  // answered before.
  virtual std::shared_ptr<KVNSchemeBodySink> sendStreamedResponse(int /*status*/, const KVNHeaders& /*headers*/,
                                                                  uint64_t /*length*/) {
    return nullptr;
  }
};

// Slots of the QARN store. Each is copied under a lock and called after it is
// released; an empty slot does nothing (the pending list answers "[]").
struct KVNQarnSchemeHooks {
  // `KVNQarnNoteSchemeURL`: sees every request URL first.
  std::function<void(const std::string& url)> noteSchemeURL;
  // `KVNQarnSchemeStartTask`: answers or fails the task from then on.
  std::function<void(const std::shared_ptr<KVNSchemeTask>& task, const std::string& requestPath)> startTask;
  // `KVNQarnSchemeStopTask`.
  std::function<void(const std::shared_ptr<KVNSchemeTask>& task)> stopTask;
  // `externalDescriptors` of the QARN store: a JSON array.
  std::function<nlohmann::json()> externalDescriptors;
};
void KVNSetQarnSchemeHooks(KVNQarnSchemeHooks hooks);
KVNQarnSchemeHooks KVNGetQarnSchemeHooks();

// The tasks the web view has stopped; held weakly (a freed task leaves the set).
class KVNStoppedSchemeTasks {
 public:
  static KVNStoppedSchemeTasks& shared();
  void add(const std::shared_ptr<KVNSchemeTask>& task);
  bool contains(const KVNSchemeTask* task);

 private:
  std::mutex lock_;
  std::vector<std::weak_ptr<KVNSchemeTask>> tasks_;
};

class KVNWebSchemeHandler {
 public:
  static KVNWebSchemeHandler& shared();

  // Decides the answer to one request against the shared asset store (or
  // `store` when given). Never throws.
  KVNSchemeAnswer answer(const KVNSchemeRequest& request, const KVNWebAssetStore* store = nullptr) const;

  // `webView:startURLSchemeTask:`: answers the task synchronously, except the
  // QARN paths, which go to the QARN scheme tasks.
  void startTask(const std::shared_ptr<KVNSchemeTask>& task);
  // `webView:stopURLSchemeTask:`: records the stop and forwards it to the QARN scheme tasks.
  void stopTask(const std::shared_ptr<KVNSchemeTask>& task);
  // `kvn_finishSchemeTask:data:status:mime:headers:`: one complete answer unless
  // the task was stopped. Adds "Content-Type" from `mime` when the headers lack
  // it, and sets "Content-Length".
  void finishSchemeTask(const std::shared_ptr<KVNSchemeTask>& task, const KVNAssetBytes& data, int status,
                        const std::string& mime, const KVNHeaders* headers);

  // The headers of the finishing step.
  static KVNHeaders finishHeaders(const KVNHeaders* headers, const std::string& mime, size_t bodySize);
};

// Pieces of a URL used by the handler (exposed for tests).
struct KVNParsedURL {
  bool valid = false;
  std::string path;  // percent-decoded; empty when the URL has none
  bool hasQuery = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> queryItems;  // decoded name, value
};
KVNParsedURL KVNParseSchemeURL(const std::string& url);
