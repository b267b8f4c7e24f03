// Answers to requests for QARN media, free of any toolkit.

#include "qarn/qarn_http.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "base/log.h"
#include "base/settings.h"
#include "base/thread_reaper.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace {

// Prefix of every video read failure text; KVNQarnReadFailureText adds it once and leaves a text
// that already starts with it as it is.
constexpr const char* kFailurePrefix = "qarn 视频读取失败";
// Longer digit runs are refused before parsing; parseDecimal's overflow check catches 20-digit
// values above UINT64_MAX.
constexpr size_t kMaxRangeDigits = 31;
// Longest request path looked at; tokens are far shorter.
constexpr size_t kMaxPath = 4096;
// Size of the error buffer that KVNQarnStoreRead fills in streamSource.
constexpr size_t kErrorTextSize = 256;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits only (the caller checked), at most 31 of them, within 64 bits.
std::optional<uint64_t> parseDecimal(std::string_view digits) {
  if (digits.size() > kMaxRangeDigits) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests value * 10 + d <= UINT64_MAX without overflowing: value 1844674407370955161 passes
    // with d 5 (giving exactly UINT64_MAX) but fails with d 6, since (UINT64_MAX - 6) / 10 is
    // 1844674407370955160.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// An empty view counts as all digits, which lets "500-" and "-500" through to the open-end cases
// of KVNQarnParseRange.
bool allDigits(std::string_view s) {
  for (char c : s)
    if (!isDigit(c)) return false;
  return true;
}

using kvn::equalsIgnoringASCIICase;
using kvn::startsWith;

// Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (above 0x7E).
bool printableASCII(std::string_view s) {
  for (char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// RFC 8187 attr-char.
bool isAttrChar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '&': case '+': case '-': case '.': case '^': case '_': case '`': case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

int KVNQarnParseRange(const std::string* header, uint64_t size, uint64_t* start, uint64_t* last) {
  if (!header || header->empty()) return kKVNQarnRangeAbsent;
  std::string_view text(*header);
  size_t b = 0, e = text.size();
  while (b < e && isBlank(text[b])) ++b;
  // A header of blanks alone is Unusable, not Absent.
  if (b == e) return kKVNQarnRangeUnusable;
  while (e > b && isBlank(text[e - 1])) --e;
  text = text.substr(b, e - b);

  constexpr std::string_view kUnit = "bytes=";
  // The unit must match exactly, case included, and be followed by a spec: "bytes=" alone is
  // Unusable.
  if (text.size() <= kUnit.size() || text.substr(0, kUnit.size()) != kUnit) return kKVNQarnRangeUnusable;
  const std::string_view spec = text.substr(kUnit.size());
  // Multi-range requests are refused as a whole rather than served in part.
  if (spec.find(',') != std::string_view::npos) return kKVNQarnRangeUnusable;
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return kKVNQarnRangeUnusable;
  const std::string_view first = spec.substr(0, dash);
  const std::string_view second = spec.substr(dash + 1);
  // Only the ends were trimmed, so blanks inside the spec, as in "bytes=0 - 9", fail here.
  if (!allDigits(first) || !allDigits(second)) return kKVNQarnRangeUnusable;
  // No range of an empty body can be served, so the caller answers 416.
  if (size == 0) return kKVNQarnRangeUnusable;

  uint64_t s = 0, l = 0;
  if (!first.empty()) {
    auto v = parseDecimal(first);
    if (!v) return kKVNQarnRangeUnusable;
    s = *v;
    if (second.empty()) {
      l = size - 1;
    } else {
      auto w = parseDecimal(second);
      if (!w) return kKVNQarnRangeUnusable;
      l = *w;
    }
  } else {
    if (second.empty()) return kKVNQarnRangeUnusable;
    auto n = parseDecimal(second);
    if (!n || *n == 0) return kKVNQarnRangeUnusable;
    // A suffix longer than the body starts at 0; "-0" was refused above because it asks for no
    // bytes.
    s = *n > size ? 0 : size - *n;
    l = size - 1;
  }
  if (s >= size || l < s) return kKVNQarnRangeUnusable;
  if (start) *start = s;
  // The start was checked against size above, so only the last byte needs clamping.
  if (last) *last = std::min(l, size - 1);
  return kKVNQarnRangeUsable;
}

// An empty message is replaced by a fixed text, so the result is never just the prefix.
std::string KVNQarnReadFailureText(const std::string& message) {
  const std::string text = message.empty() ? std::string("未知错误") : message;
  if (text.rfind(kFailurePrefix, 0) == 0) return text;
  return std::string(kFailurePrefix) + "：" + text;
}

// Gives both forms of the name: filename is a quoted ASCII fallback, filename* percent-encodes
// every byte that is not an attr-char. "a b.mp4" gives plain "a b.mp4" and encoded "a%20b.mp4";
// "é.mp4" (bytes C3 A9) gives plain "_.mp4" and encoded "%C3%A9.mp4".
std::string KVNQarnContentDisposition(const std::string& name) {
  const std::string& n = name.empty() ? std::string("video.mp4") : name;
  static const char* kHex = "0123456789ABCDEF";
  std::string encoded;
  std::string plain;
  for (size_t i = 0; i < n.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(n[i]);
    if (isAttrChar(c)) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 15]);
    }
    // The plain name: printable ASCII without the characters that end or escape a
    // quoted string or read as an encoding; one "_" per other character (a UTF-8
    // continuation byte adds nothing).
    if ((c & 0xC0) == 0x80) continue;
    const bool safe = c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '%' && c != ';';
    plain.push_back(safe ? static_cast<char>(c) : '_');
  }
  return "inline; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
}

bool KVNQarnIsMediaPath(std::string_view path) {
  return startsWith(path, kKVNQarnVideoMarker) || startsWith(path, kKVNQarnSourceMarker);
}

// A missing or empty host key adds nothing, so the list can be empty, and then no origin is
// allowed.
std::vector<std::string> KVNQarnPageOrigins() {
  std::vector<std::string> origins;
  for (const char* key : {"KVNWebHost", "KVNSiteHost"}) {
    const std::string host = kvn::InfoPlist::shared().string(key).value_or("");
    if (!host.empty()) origins.push_back("kvn://" + host);
  }
  return origins;
}

// The first header whose name matches ignoring ASCII case wins; later duplicates are never seen.
std::optional<std::string> KVNQarnHttpAnswer::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (equalsIgnoringASCIICase(key, name)) return value;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Body streams

struct KVNQarnBodyStream::State {
  // Non-zero once the stream is cancelled or the receiver refused data; both readers check it
  // between reads.
  KVNQarnCancelFlag stop{0};
  KVNQarnVirtualVideoPtr video;   // a video stream
  KVNQarnSelectedMediaPtr media;  // a source stream (counted as a reader)
  uint64_t sourceSize = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  // True from beginRead until its one endRead; the exchange in releaseReader makes that endRead
  // happen once, whether the thread or the destructor gets there first.
  std::atomic<bool> readerHeld{false};
  // Set by the first run; any later run returns at once.
  std::atomic<bool> started{false};
  mutable std::mutex doneLock;
  mutable std::condition_variable doneChanged;
  bool done = false;  // guarded by doneLock

  void releaseReader() {
    if (readerHeld.exchange(false) && media) media->endRead();
  }
  ~State() { releaseReader(); }
};

namespace {

using State = KVNQarnBodyStream::State;

std::string indexFailure(const KVNQarnVirtualVideo& video) {
  const std::string text = video.error();
  return text.empty() ? std::string("QARN index failed") : text;
}

// Streams a video range. A deflated video still being indexed is read chunk by
// chunk, each once the ready prefix covers it, so the bytes follow the index build.
// One reader serves the whole range: a deflated video is inflated on from chunk to
// chunk instead of from a checkpoint for each. A cached index that fails to inflate is
// built again, and the part not yet sent is read once more from the new one: the head
// is already out, and only the entry's own bytes may follow it.
bool streamVideo(State& s, const KVNQarnSendFn& send, std::string* error) {
  KVNQarnVirtualVideo& video = *s.video;
  KVNQarnVideoReader reader(s.video);
  // One deadline for the whole range, not one per chunk: the wait for each later chunk gets only
  // what is left of kKVNQarnIndexWaitTimeout.
  const auto deadline = std::chrono::steady_clock::now() + kKVNQarnIndexWaitTimeout;
  uint64_t position = s.start;
  bool readAgain = true;
  while (position < s.end) {
    if (s.stop.load() != 0) return true;
    uint64_t upTo = s.end;
    if (video.compressionMethod == 8) {
      if (video.status() == KVNQarnVirtualVideo::Failed) {
        *error = indexFailure(video);
        return false;
      }
      // Each pass ends at the next chunk boundary: with chunk size C and position 2.5C, upTo is
      // 3C, or s.end if that comes first.
      upTo = std::min(s.end, (position / kKVNQarnChunkBytes + 1) * kKVNQarnChunkBytes);
      if (video.status() != KVNQarnVirtualVideo::Ready && video.readyPrefix() < upTo) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        std::string text;
        // A deadline already past is passed as 0, so the wait checks once without blocking.
        if (!video.waitReadable(upTo, std::max(left, std::chrono::milliseconds(0)), &text, &s.stop)) {
          if (s.stop.load() != 0) return true;
          if (video.status() == KVNQarnVirtualVideo::Failed) *error = indexFailure(video);
          else if (text == "virtual video index not ready") *error = "QARN zran index timed out";
          else *error = text;
          return false;
        }
      }
    }
    std::string text;
    uint64_t sent = 0;
    // Counts the bytes the receiver accepted during this read, so a retry resumes after the last
    // byte sent instead of sending any twice.
    const KVNQarnSendFn counted = [&](const uint8_t* data, size_t length) {
      if (!send(data, length)) return false;
      sent += length;
      return true;
    };
    if (!reader.read(position, upTo, &s.stop, counted, &text)) {
      // One retry only: if the index was replaced during the read, reading goes on from position +
      // sent; any further failure ends the stream with its error.
      if (readAgain && reader.indexReplaced()) {
        readAgain = false;
        position += sent;
        continue;
      }
      *error = text.empty() ? std::string("virtual video read failed") : text;
      return false;
    }
    position = upTo;
  }
  return true;
}

// Opens a registered file read-only, never blocking on something that is no longer
// a regular file. Holds nothing, with errno set, otherwise.
kvn::UniqueFd openSource(const std::filesystem::path& path) {
  // O_NONBLOCK keeps open from hanging on a FIFO or device that has taken the file's place; it is
  // cleared once the fd is known to be a regular file.
  kvn::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // st is zeroed when fstat fails, so that case reports EINVAL.
    const int e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    fd.reset();
    errno = e;
    return fd;
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Cleared so reads of the regular file block as usual; a failed F_GETFL leaves the flag set.
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool streamSource(State& s, const KVNQarnSendFn& send, std::string* error) {
  const kvn::UniqueFd fd = openSource(s.media->url());
  if (!fd) {
    *error = KVNFormat("open failed (errno %d)", errno);
    return false;
  }
  KVNQarnSendCtx ctx{send, &s.stop};
  char text[kErrorTextSize] = {0};
  // Reads [start, end) of a file of sourceSize bytes through ctx into send; a cancel counts as
  // success here, and run then sends no finish.
  const int rc = KVNQarnStoreRead(fd.get(), 0, s.sourceSize, s.start, s.end, &s.stop, KVNQarnSendCtxSink, &ctx, text,
                                  sizeof text);
  if (rc == kKVNQarnOK || rc == kKVNQarnCancelled) return true;
  *error = text[0] ? std::string(text) : std::string("source short read");
  return false;
}

}  // namespace

KVNQarnBodyStream::KVNQarnBodyStream(std::shared_ptr<State> state, uint64_t start, uint64_t end)
    : state_(std::move(state)), start_(start), end_(end) {}

std::shared_ptr<KVNQarnBodyStream> KVNQarnBodyStream::forVideo(KVNQarnVirtualVideoPtr video, uint64_t start,
                                                               uint64_t end) {
  auto state = std::make_shared<State>();
  // A null video gives an empty range; the end never passes the video size.
  end = video ? std::min(end, video->videoSize) : 0;
  state->video = std::move(video);
  state->start = start;
  state->end = end;
  return std::shared_ptr<KVNQarnBodyStream>(new KVNQarnBodyStream(state, start, end));
}

std::shared_ptr<KVNQarnBodyStream> KVNQarnBodyStream::forSource(KVNQarnSelectedMediaPtr media, uint64_t start,
                                                                uint64_t end) {
  auto state = std::make_shared<State>();
  if (media) {
    // A negative size reads as 0. The beginRead is paired with the endRead in releaseReader, which
    // also runs from ~State if the stream never runs.
    state->sourceSize = media->size() < 0 ? 0 : static_cast<uint64_t>(media->size());
    media->beginRead();
    state->readerHeld = true;
  }
  end = std::min(end, state->sourceSize);
  state->media = std::move(media);
  state->start = start;
  state->end = end;
  return std::shared_ptr<KVNQarnBodyStream>(new KVNQarnBodyStream(state, start, end));
}

// A thread cannot join itself, so when the last reference drops inside a callback on the stream's
// own thread, the thread goes to kvn::joinElsewhere instead.
KVNQarnBodyStream::~KVNQarnBodyStream() {
  cancel();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) kvn::joinElsewhere(std::move(thread_));
  else thread_.join();
}

void KVNQarnBodyStream::run(Send send, Finish finish) {
  if (state_->started.exchange(true)) return;
  // The thread holds the state (and through it the video or the file) by itself; the
  // stream object joins it when it goes. It starts reading only once `thread_` holds
  // it: a callback that drops the last reference must find the thread to hand over.
  std::promise<void> launched;
  std::future<void> held = launched.get_future();
  thread_ = std::thread([state = state_, send = std::move(send), finish = std::move(finish),
                         held = std::move(held)]() mutable {
    held.wait();
    State& s = *state;
    // Every byte passes through here: after a cancel, or with a null send, nothing more goes out,
    // and the readers see false and stop.
    const KVNQarnSendFn guarded = [&s, &send](const uint8_t* data, size_t length) {
      if (s.stop.load() != 0 || !send) return false;
      if (send(data, length)) return true;
      s.stop.store(1);  // the receiver is gone: read nothing more
      return false;
    };
    std::string error;
    bool ok = false;
    if (s.video) ok = streamVideo(s, guarded, &error);
    else if (s.media) ok = streamSource(s, guarded, &error);
    else error = "nothing to read";
    // Released before finish, so the media's reader count drops as soon as reading ends, not when
    // the state is destroyed.
    s.releaseReader();
    // finish runs only while stop is still 0, so neither a cancelled stream nor a receiver that
    // refused data (which set stop) is given a finish.
    if (s.stop.load() == 0 && finish) {
      // Video failures gain the failure prefix; a source failure keeps its own text, or a fixed
      // one if it has none.
      if (!ok && s.video) error = KVNQarnReadFailureText(error);
      else if (!ok && error.empty()) error = "source read failed";
      finish(ok, ok ? std::string() : error);
    }
    // What the callbacks hold goes before anyone is told the stream has finished.
    send = nullptr;
    finish = nullptr;
    std::lock_guard<std::mutex> lk(s.doneLock);
    s.done = true;
    s.doneChanged.notify_all();
  });
  launched.set_value();
}

void KVNQarnBodyStream::cancel() {
  state_->stop.store(1);
  if (state_->video) state_->video->wake();
}

bool KVNQarnBodyStream::cancelled() const { return state_->stop.load() != 0; }

bool KVNQarnBodyStream::waitFinished(std::chrono::milliseconds timeout) const {
  // A stream that never ran has no thread to wait for.
  if (!state_->started.load()) return true;
  std::unique_lock<std::mutex> lk(state_->doneLock);
  // False when the timeout passes while the thread is still reading.
  return state_->doneChanged.wait_for(lk, timeout, [this] { return state_->done; });
}

// ---------------------------------------------------------------------------
// Answers

namespace {

void add(KVNQarnHttpAnswer& a, std::string name, std::string value) {
  a.headers.emplace_back(std::move(name), std::move(value));
}

void plainHeaders(KVNQarnHttpAnswer& a) { add(a, "Cache-Control", "no-store"); }

void textError(KVNQarnHttpAnswer& a, int status, const std::string& body) {
  a.status = status;
  add(a, "Cache-Control", "no-store");
  add(a, "Content-Type", "text/plain;charset=UTF-8");
  a.body = body;
}

void videoHeaders(KVNQarnHttpAnswer& a, const KVNQarnVirtualVideo& v) {
  // The type comes from the page: only a printable ASCII text is sent as a header.
  const bool usable = !v.mime.empty() && v.mime.size() <= 255 && printableASCII(v.mime);
  add(a, "Accept-Ranges", "bytes");
  add(a, "Content-Type", usable ? v.mime : std::string("video/mp4"));
  add(a, "Cache-Control", "no-store");
  add(a, "X-Content-Type-Options", "nosniff");
  add(a, "Content-Disposition", KVNQarnContentDisposition(v.videoName));
}

void sourceHeaders(KVNQarnHttpAnswer& a) {
  add(a, "Accept-Ranges", "bytes");
  add(a, "Cache-Control", "no-store");
  add(a, "Content-Type", "application/octet-stream");
  add(a, "X-Content-Type-Options", "nosniff");
}

// Range headers for a body of `size` bytes; false when the answer is a finished 416.
bool rangeHeaders(KVNQarnHttpAnswer& a, const KVNQarnHttpRequest& r, uint64_t size, uint64_t* start,
                  uint64_t* end) {
  uint64_t s = 0, last = 0;
  // A null range stands for a request without a Range header.
  const int parsed = KVNQarnParseRange(r.range ? &*r.range : nullptr, size, &s, &last);
  if (parsed == kKVNQarnRangeUnusable) {
    a.status = 416;
    add(a, "Content-Range", KVNFormat("bytes */%llu", static_cast<unsigned long long>(size)));
    return false;
  }
  if (parsed == kKVNQarnRangeAbsent) {
    s = 0;
    // An empty body without a Range gives a 200 with length 0 and start = end = 0, so the callers
    // start no stream.
    last = size == 0 ? 0 : size - 1;
  }
  // For "bytes=500-1499" on 1000 bytes: last is 999, length 500, Content-Range "bytes
  // 500-999/1000", and end is 1000, one past the last byte.
  const uint64_t length = size == 0 ? 0 : last - s + 1;
  add(a, "Content-Length", KVNFormat("%llu", static_cast<unsigned long long>(length)));
  if (parsed == kKVNQarnRangeUsable) {
    add(a, "Content-Range", KVNFormat("bytes %llu-%llu/%llu", static_cast<unsigned long long>(s),
                                      static_cast<unsigned long long>(last), static_cast<unsigned long long>(size)));
    a.status = 206;
  } else {
    a.status = 200;
  }
  *start = s;
  *end = s + length;
  return true;
}

void answerVideo(KVNQarnHttpAnswer& a, KVNQarnVirtualMediaStore& store, const KVNQarnHttpRequest& r,
                 std::string_view token, bool head) {
  KVNQarnVirtualVideoPtr video = store.videoForToken(std::string(token));
  if (!video) return textError(a, 404, "QARN video not registered");
  if (video->status() == KVNQarnVirtualVideo::Failed)
    return textError(a, 500, KVNQarnReadFailureText(indexFailure(*video)));
  videoHeaders(a, *video);
  uint64_t start = 0, end = 0;
  // HEAD, a 416 and an empty range get the headers alone, without a stream.
  if (!rangeHeaders(a, r, video->videoSize, &start, &end) || head || start >= end) return;
  a.stream = KVNQarnBodyStream::forVideo(video, start, end);
}

void answerSource(KVNQarnHttpAnswer& a, KVNQarnVirtualMediaStore& store, const KVNQarnHttpRequest& r,
                  std::string_view rest, bool head) {
  // Only the first path segment is the token; a token that does not percent-decode is looked up as
  // it stands.
  const std::string_view raw = rest.substr(0, rest.find('/'));
  const std::string token = KVNQarnPercentDecode(raw).value_or(std::string(raw));
  KVNQarnSelectedMediaPtr media = store.mediaForSourceToken(token);
  if (!media) return textError(a, 404, "QARN source not registered");
  sourceHeaders(a);
  const uint64_t size = media->size() < 0 ? 0 : static_cast<uint64_t>(media->size());
  uint64_t start = 0, end = 0;
  if (!rangeHeaders(a, r, size, &start, &end) || head || start >= end) return;
  a.stream = KVNQarnBodyStream::forSource(media, start, end);
}

void corsHeaders(KVNQarnHttpAnswer& a, const std::string& origin) {
  add(a, "Access-Control-Allow-Origin", origin);
  add(a, "Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges");
  add(a, "Vary", "Origin");
}

}  // namespace

KVNQarnHttpAnswer KVNQarnAnswerRequest(KVNQarnVirtualMediaStore& store, const KVNQarnHttpRequest& request,
                                       const std::vector<std::string>& pageOrigins) {
  KVNQarnHttpAnswer a;
  std::optional<std::string> allowedOrigin;
  // An origin is allowed only when it matches one of the page origins ignoring case, and the
  // answer echoes the request's own spelling; an empty pageOrigins falls back to
  // KVNQarnPageOrigins().
  if (request.origin) {
    const std::vector<std::string> origins = pageOrigins.empty() ? KVNQarnPageOrigins() : pageOrigins;
    for (const auto& o : origins)
      if (equalsIgnoringASCIICase(o, *request.origin)) allowedOrigin = *request.origin;
  }
  // A request without a method is handled as GET.
  const std::string method = request.method.empty() ? std::string("GET") : request.method;
  std::string_view path(request.path);
  // The query and fragment are cut off before the path is matched.
  path = path.substr(0, path.find_first_of("?#"));

  // An OPTIONS from an origin that is not allowed falls through to the 405.
  if (method == "OPTIONS" && allowedOrigin) {
    // A preflight from the page (a fetch with a Range the browser does not let
    // through on its own): GET and HEAD with a Range header are allowed.
    a.status = 204;
    plainHeaders(a);
    add(a, "Access-Control-Allow-Methods", "GET, HEAD");
    add(a, "Access-Control-Allow-Headers", "Range");
    add(a, "Access-Control-Max-Age", "600");
  } else if (method != "GET" && method != "HEAD") {
    a.status = 405;
    plainHeaders(a);
  } else if (path.size() > kMaxPath || !KVNQarnIsMediaPath(path)) {
    textError(a, 404, "QARN path not found");
  } else if (startsWith(path, kKVNQarnVideoMarker)) {
    answerVideo(a, store, request, path.substr(kKVNQarnVideoMarker.size()), method == "HEAD");
  } else {
    answerSource(a, store, request, path.substr(kKVNQarnSourceMarker.size()), method == "HEAD");
  }
  // An allowed origin gets the CORS headers on every answer, errors and 416 included.
  if (allowedOrigin) corsHeaders(a, *allowedOrigin);
  // A HEAD answer is the GET answer's head alone, whatever its status: the length of the
  // body it leaves out is announced, the body is not sent.
  if (method == "HEAD" && !a.body.empty()) {
    // A Content-Length already set by rangeHeaders is kept, so only text bodies are given one
    // here.
    if (!a.header("Content-Length")) add(a, "Content-Length", KVNFormat("%zu", a.body.size()));
    a.body.clear();
  }
  return a;
}

// Any status not listed below, such as the 500 for a failed index, goes out with the reason
// "Internal Server Error".
std::string KVNQarnHttpResponseHead(const KVNQarnHttpAnswer& answer, bool keepAlive) {
  const char* reason = "Internal Server Error";
  switch (answer.status) {
    case 200: reason = "OK"; break;
    case 204: reason = "No Content"; break;
    case 206: reason = "Partial Content"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    default: break;
  }
  std::string head = KVNFormat("HTTP/1.1 %d %s\r\n", answer.status, reason);
  for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
  // A 204 gets no Content-Length. Answers with a stream already carry one from rangeHeaders, so
  // body.size() is used only for text and empty answers, as with the 405, which gets 0.
  if (!answer.header("Content-Length") && answer.status != 204)
    head += KVNFormat("Content-Length: %zu\r\n", answer.body.size());
  // The close is announced only when the caller will not keep the connection.
  if (!keepAlive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}
