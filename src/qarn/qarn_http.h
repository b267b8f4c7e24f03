#pragma once
// Answers to requests for QARN media ("__qarn_video__/<token>" and
// "__qarn_source__/<token>"), free of any toolkit: the kvn scheme adapter and the
// loopback HTTP route both turn a request into a `KVNQarnHttpAnswer` here and only
// carry it out their own way.
//
// Like a small file server: GET and HEAD, single byte ranges, the statuses 200, 206,
// 404, 405, 416 and 500. A HEAD answer never has a body (its Content-Length is the one
// of the GET answer). A GET with a body gets a `KVNQarnBodyStream` that reads the
// store's pieces on a background thread; for a virtual video whose index is still
// building it sends the ready prefix as it grows. Answers to the page's own origins
// carry CORS headers so that fetch() and crossorigin media may read them.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "qarn/qarn_range.h"
#include "qarn/qarn_store.h"

constexpr std::string_view kKVNQarnVideoMarker = "__qarn_video__/";
constexpr std::string_view kKVNQarnSourceMarker = "__qarn_source__/";
// How long a streamed body waits for the index of its video in all.
constexpr std::chrono::seconds kKVNQarnIndexWaitTimeout{1800};

// Results of KVNQarnParseRange.
inline constexpr int kKVNQarnRangeUsable = 1;     // one usable range: `start` and `last` (inclusive) written
inline constexpr int kKVNQarnRangeAbsent = 0;     // no header (null or empty): the whole body
inline constexpr int kKVNQarnRangeUnusable = -1;  // present but not usable: several ranges, bad syntax,
                                                  // start beyond the size, or size 0 (answered with 416)

// Parses a Range header against a size. `start` and `last` (either may be null) are
// written only for kKVNQarnRangeUsable.
[[nodiscard]] int KVNQarnParseRange(const std::string* header, uint64_t size, uint64_t* start, uint64_t* last);

// "qarn 视频读取失败：<message>" (the empty message reads "未知错误"); a message that
// already begins with "qarn 视频读取失败" is kept as it is.
std::string KVNQarnReadFailureText(const std::string& message);

// The Content-Disposition value for a file name: inline, a plain `filename` of safe
// printable ASCII ("_" for anything else) and `filename*` in RFC 8187 form (UTF-8,
// every byte outside attr-char percent-encoded). An empty name reads "video.mp4".
std::string KVNQarnContentDisposition(const std::string& name);

// True for paths (without their leading "/") answered here.
bool KVNQarnIsMediaPath(std::string_view path);

// The page's own origins: "kvn://<KVNWebHost>" and "kvn://<KVNSiteHost>" from Info.json.
std::vector<std::string> KVNQarnPageOrigins();

using KVNQarnHeaders = std::vector<std::pair<std::string, std::string>>;

// The body of a streamed answer: bytes [start, end) of a virtual video or of a
// registered file, read on its own background thread.
//
// The stream owns that thread: destroying the stream cancels it and joins the thread,
// so once the last reference is gone nothing runs and neither callback is called any
// more. A stream whose last reference is dropped inside its own `send` or `finish`
// (on its own thread) cannot join itself; it hands the join to the reaper
// (base/thread_reaper.h), and the thread ends as that callback returns.
class KVNQarnBodyStream {
 public:
  // Receives the pieces in order on the background thread; false ends the stream
  // (nothing more is sent and `finish` is not called).
  using Send = std::function<bool(const uint8_t* data, size_t length)>;
  // Called once on the background thread at the end unless the stream was cancelled
  // or refused by `send`: ok, or the failure text (worded for videos).
  using Finish = std::function<void(bool ok, const std::string& error)>;

  static std::shared_ptr<KVNQarnBodyStream> forVideo(KVNQarnVirtualVideoPtr video, uint64_t start, uint64_t end);
  // Counts a reader on the file until the stream ends (or goes away unstarted).
  static std::shared_ptr<KVNQarnBodyStream> forSource(KVNQarnSelectedMediaPtr media, uint64_t start, uint64_t end);

  ~KVNQarnBodyStream();  // cancels and joins the background thread
  KVNQarnBodyStream(const KVNQarnBodyStream&) = delete;
  KVNQarnBodyStream& operator=(const KVNQarnBodyStream&) = delete;

  uint64_t start() const { return start_; }
  uint64_t end() const { return end_; }

  // Starts the background thread (once; later calls do nothing). Call it from one
  // thread at a time, as the stream's owner.
  void run(Send send, Finish finish);
  // Stops the stream at once: a read in progress ends at its next step, a wait for
  // the index ends now. After it returns nothing more is sent, except a piece already
  // being handed over.
  void cancel();
  bool cancelled() const;
  // Waits until the background thread has let go of everything; true when it has.
  bool waitFinished(std::chrono::milliseconds timeout) const;

  struct State;

 private:
  explicit KVNQarnBodyStream(std::shared_ptr<State> state, uint64_t start, uint64_t end);
  std::shared_ptr<State> state_;
  const uint64_t start_;
  const uint64_t end_;
  std::thread thread_;  // the background thread, once run() has started it
};

struct KVNQarnHttpRequest {
  std::string method;                 // empty reads as GET
  std::string path;                   // the URL's path without its leading "/" (a query is ignored)
  std::optional<std::string> range;   // the "Range" header
  std::optional<std::string> origin;  // the "Origin" header
};

struct KVNQarnHttpAnswer {
  int status = 500;
  KVNQarnHeaders headers;
  std::string body;                            // the whole body of an answer without stream
  std::shared_ptr<KVNQarnBodyStream> stream;   // the body of a streamed GET, else null

  // The value of a header (name compared without case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

// Answers a request for a media path. `pageOrigins` empty: KVNQarnPageOrigins().
KVNQarnHttpAnswer KVNQarnAnswerRequest(KVNQarnVirtualMediaStore& store, const KVNQarnHttpRequest& request,
                                       const std::vector<std::string>& pageOrigins = {});

// The HTTP/1.1 status line and headers of an answer, ending with the empty line. Adds
// "Content-Length" (of the short body) when the answer has none, and
// "Connection: close" when `keepAlive` is false.
std::string KVNQarnHttpResponseHead(const KVNQarnHttpAnswer& answer, bool keepAlive);
