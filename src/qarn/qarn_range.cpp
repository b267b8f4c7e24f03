// Range reads out of QARN virtual videos, and audio access.

#include "qarn/qarn_range.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <new>

namespace fs = std::filesystem;

namespace {

// Size of the char buffers handed with their length to the store and cursor calls for their error
// text; when a failure leaves the buffer empty, the caller falls back to a fixed message instead.
constexpr size_t kRangeErrorTextSize = 256;
// Longest audio reference looked at: a URL or a path, never a document.
constexpr size_t kMaxReference = 16384;
// How often a stream whose stop is a callback looks at it while waiting for the index.
constexpr std::chrono::milliseconds kStopPollSlice{50};

// A null flag reads as not set, so callers that have no cancel flag pass nullptr and the read runs
// to its end.
bool isSet(const KVNQarnCancelFlag* flag) { return flag && flag->load() != 0; }

// Output of the inflater is collected in pieces of this size, small enough to stay in
// the processor's cache between the inflater and the chunk.
constexpr size_t kInflatePiece = 256 * 1024;

}  // namespace

// Adapts the C-style sink of KVNQarnStoreRead to a KVNQarnSendFn: 1 lets the read go on, 0 ends
// it, whether a set stop flag, an empty `send` or a refusal by `send` caused it.
int KVNQarnSendCtxSink(const uint8_t* data, size_t length, void* context) {
  auto* ctx = static_cast<KVNQarnSendCtx*>(context);
  if (isSet(ctx->stop) || !ctx->send) return 0;
  return ctx->send(data, length) ? 1 : 0;
}

// A hit moves the chunk to the back of chunkOrder, so the front always holds the least recently
// used chunk, the one KVNQarnStoreChunk evicts first; e.g. order [3, 5, 7] becomes [5, 7, 3] after
// a hit on 3. The shared_ptr keeps the bytes alive for the caller even if the chunk is evicted
// while it is being sent.
std::shared_ptr<const std::string> KVNQarnCachedChunk(uint64_t chunk, KVNQarnVirtualVideo& video) {
  std::lock_guard<std::mutex> lk(video.lock);
  auto it = video.chunkCache.find(chunk);
  if (it == video.chunkCache.end()) return nullptr;
  auto& order = video.chunkOrder;
  // Linear in the size of chunkOrder, which KVNQarnStoreChunk keeps at or below
  // kKVNQarnChunkCacheCount.
  order.erase(std::remove(order.begin(), order.end(), chunk), order.end());
  order.push_back(chunk);
  return it->second;
}

// Storing a chunk that is already cached replaces its bytes and moves it to the back without
// adding a second entry. With a limit of 2 and order [1, 2], storing 3 gives [1, 2, 3] and then
// evicts 1, leaving [2, 3].
void KVNQarnStoreChunk(std::shared_ptr<const std::string> data, uint64_t chunk, KVNQarnVirtualVideo& video) {
  if (!data) return;
  std::lock_guard<std::mutex> lk(video.lock);
  video.chunkCache[chunk] = std::move(data);
  auto& order = video.chunkOrder;
  order.erase(std::remove(order.begin(), order.end(), chunk), order.end());
  order.push_back(chunk);
  while (order.size() > kKVNQarnChunkCacheCount) {
    video.chunkCache.erase(order.front());
    order.pop_front();
  }
}

KVNQarnVideoReader::KVNQarnVideoReader(KVNQarnVirtualVideoPtr video) : video_(std::move(video)) {}

KVNQarnVideoReader::~KVNQarnVideoReader() { KVNQarnCursorClose(&cursor_); }

// Inflates chunk `n`: on from the open cursor when it stands at the chunk's start, else
// from the checkpoint at or before it. Null with `error` on failure; null with an
// empty error when cancelled. The cursor stays open only after a whole chunk.
std::shared_ptr<const std::string> KVNQarnVideoReader::inflateChunk(uint64_t n, const KVNQarnCancelFlag* stop,
                                                                    std::string* error) {
  KVNQarnVirtualVideo& video = *video_;
  // The last chunk is cut at the video's size: with videoSize 2.5 chunks, chunk 2 covers [2, 2.5)
  // chunks' worth of bytes.
  const uint64_t chunkStart = n * kKVNQarnChunkBytes;
  const uint64_t chunkEnd = std::min(chunkStart + kKVNQarnChunkBytes, video.videoSize);
  char text[kRangeErrorTextSize] = {0};
  // Every failure closes the cursor, so the next call reopens from a checkpoint. A cancel returns
  // null with an empty error, which read() takes as a stop, not a failure; any other failure also
  // drops a cached index so that it is not used again.
  const auto failed = [&](int rc) -> std::shared_ptr<const std::string> {
    KVNQarnCursorClose(&cursor_);
    if (rc == kKVNQarnCancelled) {
      error->clear();
      return nullptr;
    }
    *error = text[0] ? std::string(text) : std::string("zran range truncated");
    // Points that do not inflate are not trusted again if they came from the cache.
    video.dropCachedIndex();
    return nullptr;
  };
  // The open cursor is reused only when it stands exactly at this chunk's start, as it does right
  // after the whole previous chunk was inflated, so reading chunks in order never goes back to a
  // checkpoint.
  if (!cursor_.state || cursor_.position != chunkStart) {
    KVNQarnPoint point{};
    int copied = kKVNQarnFailed;
    // The generation is taken together with the point; indexReplaced() compares against it to tell
    // whether the index was dropped and replaced after this point was copied.
    video.withIndex([&](KVNQarnIndex* index) {
      copied = KVNQarnIndexCopyPoint(index, chunkStart, &point);
      generation_ = video.indexGeneration();
    });
    // No checkpoint at or before the chunk's start: nothing can be inflated for it.
    if (copied != kKVNQarnOK) {
      KVNQarnCursorClose(&cursor_);
      *error = "missing zran checkpoint";
      return nullptr;
    }
    // Inflation starts at the copied point whatever the live index does meanwhile.
    int rc = KVNQarnCursorOpen(&cursor_, video.fd.get(), video.dataOffset, video.compressedSize, &point, text,
                               sizeof text);
    // The copied point's window is released once the open is attempted, whether it succeeded or
    // not.
    KVNQarnPointFreeWindow(&point);
    // Inflates and discards the bytes between the checkpoint and the chunk: 4000 bytes when the
    // cursor opens at 1000 and the chunk starts at 5000.
    if (rc == kKVNQarnOK) rc = KVNQarnCursorSkip(&cursor_, chunkStart - cursor_.position, stop, text, sizeof text);
    if (rc != kKVNQarnOK) return failed(rc);
  }
  // The piece buffer is allocated once per reader and kept; nothrow turns an out-of-memory into an
  // error text rather than an exception.
  if (!piece_) piece_.reset(new (std::nothrow) uint8_t[kInflatePiece]);
  if (!piece_) {
    std::snprintf(text, sizeof text, "%s", "out of memory");
    return failed(kKVNQarnFailed);
  }
  auto data = std::make_shared<std::string>();
  data->reserve(static_cast<size_t>(chunkEnd - chunkStart));
  // Each read asks for at most one piece and never more than the chunk still lacks, so the chunk
  // ends up exactly chunkEnd - chunkStart bytes long.
  while (data->size() < chunkEnd - chunkStart) {
    const size_t room = static_cast<size_t>(std::min<uint64_t>(kInflatePiece, chunkEnd - chunkStart - data->size()));
    size_t made = 0;
    const int rc = KVNQarnCursorRead(&cursor_, piece_.get(), room, &made, stop, text, sizeof text);
    if (rc != kKVNQarnOK) return failed(rc);
    // A successful read that makes nothing means the compressed data ended before the chunk did;
    // failing here keeps the loop from spinning.
    if (made == 0) {
      std::snprintf(text, sizeof text, "%s", "deflate range truncated");
      return failed(kKVNQarnFailed);
    }
    data->append(reinterpret_cast<const char*>(piece_.get()), made);
  }
  // A stop that comes after the chunk is complete still discards it: it is neither returned nor
  // cached, and the cursor is closed.
  if (isSet(stop)) return failed(kKVNQarnCancelled);
  return data;
}

// Returns false only for a real failure with `error` set; a cancel, an empty range or a refusal by
// `send` all return true. `end` past the video is cut to its size.
bool KVNQarnVideoReader::read(uint64_t start, uint64_t end, const KVNQarnCancelFlag* stop,
                              const KVNQarnSendFn& send, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  KVNQarnVirtualVideo* video = video_.get();
  if (!video || !send) {
    *error = "virtual video read failed";
    return false;
  }
  end = std::min(end, video->videoSize);
  if (start >= end || isSet(stop)) return true;

  // Method 8 is deflate in ZIP terms; any other method is read as stored bytes straight from the
  // file without chunks or cache.
  if (video->compressionMethod != 8) {
    KVNQarnSendCtx ctx{send, stop};
    char text[kRangeErrorTextSize] = {0};
    const int rc = KVNQarnStoreRead(video->fd.get(), video->dataOffset, video->videoSize, start, end, stop,
                                    KVNQarnSendCtxSink, &ctx, text, sizeof text);
    // A cancelled store read counts as success, matching the deflate path.
    if (rc == kKVNQarnOK || rc == kKVNQarnCancelled) return true;
    *error = text[0] ? std::string(text) : std::string("STORE short read");
    return false;
  }

  // Walks chunk by chunk: with start at 1.5 chunks and end at 2.2 chunks, chunk 1 sends its second
  // half from offset 0.5, then chunk 2 sends its first 0.2.
  while (start < end) {
    if (isSet(stop)) return true;
    const uint64_t n = start / kKVNQarnChunkBytes;
    const uint64_t chunkStart = n * kKVNQarnChunkBytes;
    std::shared_ptr<const std::string> chunk = KVNQarnCachedChunk(n, *video);
    if (!chunk) {
      std::string text;
      chunk = inflateChunk(n, stop, &text);
      if (!chunk) {
        if (text.empty()) return true;  // cancelled
        *error = text;
        return false;
      }
      KVNQarnStoreChunk(chunk, n, *video);
    }
    const uint64_t offset = start - chunkStart;
    // The chunk is shorter than the offset needs, so the bytes asked for do not exist in it.
    if (offset >= chunk->size()) {
      *error = "zran range truncated";
      return false;
    }
    const uint64_t take = std::min<uint64_t>(chunk->size() - offset, end - start);
    // A refusal by `send` ends the read as success with nothing more sent.
    if (!send(reinterpret_cast<const uint8_t*>(chunk->data()) + offset, static_cast<size_t>(take))) return true;
    start += take;
  }
  return true;
}

// True when the index was replaced after this reader last copied a checkpoint from it.
bool KVNQarnVideoReader::indexReplaced() const { return video_ && video_->indexGeneration() != generation_; }

// A reader of its own per call: its cursor and piece buffer are not reused by later calls.
bool KVNQarnReadVideo(const KVNQarnVirtualVideoPtr& video, uint64_t start, uint64_t end,
                      const KVNQarnCancelFlag* stop, const KVNQarnSendFn& send, std::string* error) {
  KVNQarnVideoReader reader(video);
  return reader.read(start, end, stop, send, error);
}

// ---------------------------------------------------------------------------
// Waiting reads

namespace {

// Waits until [0, end) of the video can be read. With a stop callback the wait is cut
// into slices so that the callback is asked while the index grows; a stop then reads
// as success with nothing to read (`stopped` set).
bool waitForRange(KVNQarnVirtualVideo& video, uint64_t end, const std::function<bool()>* stop, bool* stopped,
                  std::string* error) {
  // Without a stop callback one wait covers the whole timeout.
  if (!stop || !*stop) return video.waitReadable(end, kKVNQarnWaitingReadTimeout, error);
  const auto deadline = std::chrono::steady_clock::now() + kKVNQarnWaitingReadTimeout;
  for (;;) {
    if ((*stop)()) {
      *stopped = true;
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    // Each slice is at most kStopPollSlice and never below zero, so the last one ends at the
    // deadline.
    const auto slice = std::min<std::chrono::steady_clock::duration>(kStopPollSlice, std::max(deadline - now, {}));
    std::string text;
    if (video.waitReadable(end, std::chrono::duration_cast<std::chrono::milliseconds>(slice), &text)) return true;
    // Only the exact "index not ready" text is waited out again; any other error, or the deadline,
    // ends the wait as a failure.
    if (text != "virtual video index not ready" || std::chrono::steady_clock::now() >= deadline) {
      *error = text;
      return false;
    }
  }
}

// Appends to `into` without clearing it. The read after the wait gets no stop flag, so once the
// range is readable a stop is seen only during the wait.
bool waitingRead(KVNQarnVirtualMediaStore& store, const std::string& token, uint64_t start, uint64_t end,
                 std::string* into, std::string* error, const std::function<bool()>* stop, bool* stopped) {
  if (!into) {
    *error = "missing read buffer";
    return false;
  }
  KVNQarnVirtualVideoPtr video = store.videoForToken(token);
  if (!video) {
    *error = "virtual video not found";
    return false;
  }
  end = std::min(end, video->videoSize);
  if (start >= end) return true;
  if (end - start > kKVNQarnMaxWaitingRead) {
    *error = "virtual video range too large";
    return false;
  }
  std::string text;
  if (!waitForRange(*video, end, stop, stopped, &text)) {
    *error = text.empty() ? std::string("virtual video index failed") : text;
    return false;
  }
  if (*stopped) return true;
  // `into` may already hold bytes, so the size before is kept to tell how many this call appended.
  const size_t before = into->size();
  const KVNQarnSendFn append = [into](const uint8_t* data, size_t length) {
    into->append(reinterpret_cast<const char*>(data), length);
    return true;
  };
  KVNQarnVideoReader reader(video);
  bool ok = reader.read(start, end, nullptr, append, &text);
  if (!ok && reader.indexReplaced()) {
    // The index came from the cache and did not inflate: it is being built again.
    // Once the new one covers the range, the bytes still missing are read once more.
    const uint64_t from = start + (into->size() - before);
    // The first read's error is dropped so that a failure of the retry reports its own text.
    text.clear();
    if (!waitForRange(*video, end, stop, stopped, &text)) {
      *error = text.empty() ? std::string("virtual video index failed") : text;
      return false;
    }
    if (*stopped) return true;
    ok = reader.read(from, end, nullptr, append, &text);
  }
  if (!ok) *error = text.empty() ? std::string("virtual video read failed") : text;
  return ok;
}

}  // namespace

// Reads with no stop callback, so it waits for the index up to the full timeout.
bool KVNQarnReadVirtualVideoToken(KVNQarnVirtualMediaStore& store, const std::string& token, uint64_t start,
                                  uint64_t end, std::string* into, std::string* error) {
  std::string ignored;
  bool stopped = false;
  return waitingRead(store, token, start, end, into, error ? error : &ignored, nullptr, &stopped);
}

bool KVNQarnReadVirtualVideoToken(const std::string& token, uint64_t start, uint64_t end, std::string* into,
                                  std::string* error) {
  return KVNQarnReadVirtualVideoToken(KVNQarnVirtualMediaStore::shared(), token, start, end, into, error);
}

bool KVNQarnStreamVirtualVideoToken(KVNQarnVirtualMediaStore& store, const std::string& token, uint64_t start,
                                    uint64_t end, uint64_t chunkBytes, const std::function<bool()>& stop,
                                    const KVNQarnSendFn& send, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  if (!send) {
    *error = "missing read buffer";
    return false;
  }
  // A chunkBytes of 0 means kKVNQarnChunkBytes, and the cap keeps every piece within the size
  // waitingRead accepts.
  const uint64_t piece = std::min<uint64_t>(chunkBytes ? chunkBytes : kKVNQarnChunkBytes, kKVNQarnMaxWaitingRead);
  // A range past the video's end is read up to the end rather than failing on an
  // empty last piece.
  if (KVNQarnVirtualVideoPtr video = store.videoForToken(token)) end = std::min(end, video->videoSize);
  // An unknown token is not refused here; the first waitingRead reports it.
  if (start >= end) return true;
  const auto stopped = [&] { return stop && stop(); };
  while (start < end) {
    if (stopped()) return true;
    std::string data;
    std::string text;
    bool stoppedWhileWaiting = false;
    // Each piece waits only until its own end is readable, so the ready prefix of a video whose
    // index still builds is sent as it grows.
    if (!waitingRead(store, token, start, start + std::min(piece, end - start), &data, &text, &stop,
                     &stoppedWhileWaiting)) {
      *error = text.empty() ? std::string("virtual video read failed") : text;
      return false;
    }
    if (stoppedWhileWaiting || stopped()) return true;
    // Nothing read although the range was not empty; without this check `start` would never
    // advance and the loop would not end.
    if (data.empty()) {
      *error = "virtual video read failed";
      return false;
    }
    // A refusal by `send` ends the stream as success.
    if (!send(reinterpret_cast<const uint8_t*>(data.data()), data.size())) return true;
    start += data.size();
  }
  return true;
}

bool KVNQarnStreamVirtualVideoToken(const std::string& token, uint64_t start, uint64_t end, uint64_t chunkBytes,
                                    const std::function<bool()>& stop, const KVNQarnSendFn& send,
                                    std::string* error) {
  return KVNQarnStreamVirtualVideoToken(KVNQarnVirtualMediaStore::shared(), token, start, end, chunkBytes, stop,
                                        send, error);
}

// ---------------------------------------------------------------------------
// Audio access

KVNQarnAudioAccess::KVNQarnAudioAccess(KVNQarnSelectedMediaPtr media_, fs::path fileURL_, std::string virtualToken_,
                                       uint64_t virtualSize_, std::string mime_)
    : media(std::move(media_)),
      fileURL(std::move(fileURL_)),
      virtualToken(std::move(virtualToken_)),
      virtualSize(virtualSize_),
      mime(std::move(mime_)) {
  // Counts a reader on the file for the whole life of the access; endRead in the destructor pairs
  // with it, and a null media skips both.
  if (media) media->beginRead();
}

KVNQarnAudioAccess::~KVNQarnAudioAccess() {
  if (media) media->endRead();
}

namespace {

// -1 marks a character that is not a hex digit, which makes the decode fail.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a "file:" URL ("file:///p", "file://localhost/p", "file:/p"), decoded;
// empty when it is not a usable local file URL.
std::string pathOfFileURL(std::string_view url) {
  // The caller has already checked that the reference begins with "file:".
  std::string_view rest = url.substr(5);  // after "file:"
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return {};
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return {};
    rest.remove_prefix(slash);
  }
  // Query and fragment are cut before decoding, so an encoded "%3F" stays part of the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty() || rest[0] != '/') return {};
  // A text that does not decode gives an empty path, which the caller refuses.
  return KVNQarnPercentDecode(rest).value_or(std::string());
}

}  // namespace

// Every "%" needs two hex digits after it: "a%2Fb" gives "a/b", while "ab%4" and "%zz" give
// nullopt.
std::optional<std::string> KVNQarnPercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // A NUL byte, literal or decoded from "%00", rejects the whole text.
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

// The token runs from the first marker to the next "/", "?" or "#": "x/__qarn_video__/ab%20c?t=1"
// gives "ab c". A token that does not decode is returned as written.
std::string KVNQarnTokenAfterMarker(std::string_view reference, std::string_view marker) {
  const size_t at = reference.find(marker);
  if (marker.empty() || at == std::string_view::npos) return {};
  std::string_view rest = reference.substr(at + marker.size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.empty()) return {};
  return KVNQarnPercentDecode(rest).value_or(std::string(rest));
}

KVNQarnAudioAccessPtr KVNQarnBeginAudioAccess(KVNQarnVirtualMediaStore& store, const std::string& reference,
                                              std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  // References are tried in order: a video token, a source token, a "file:" URL, then an absolute
  // path.
  if (reference.empty()) {
    *error = "missing audio source";
    return nullptr;
  }
  if (reference.size() > kMaxReference) {
    *error = "unsupported audio source";
    return nullptr;
  }
  if (const std::string token = KVNQarnTokenAfterMarker(reference, "__qarn_video__/"); !token.empty()) {
    KVNQarnVirtualVideoPtr video = store.videoForToken(token);
    if (!video) {
      *error = "virtual video not found";
      return nullptr;
    }
    // Only a video that has already failed is refused; one whose index is still building is handed
    // out.
    if (video->status() == KVNQarnVirtualVideo::Failed) {
      const std::string text = video->error();
      *error = text.empty() ? std::string("virtual video failed") : text;
      return nullptr;
    }
    // The access holds the video's source media, so the reader is counted on the file the video is
    // read from; its path stays empty and its size is the video's.
    return std::make_shared<KVNQarnAudioAccess>(video->sourceMedia, fs::path(), token, video->videoSize, video->mime);
  }
  if (const std::string token = KVNQarnTokenAfterMarker(reference, "__qarn_source__/"); !token.empty()) {
    KVNQarnSelectedMediaPtr media = store.mediaForSourceToken(token);
    const fs::path url = media ? media->url() : fs::path();
    if (!media || url.empty()) {
      *error = "source file not found";
      return nullptr;
    }
    // A negative size is taken as 0.
    const uint64_t size = media->size() < 0 ? 0 : static_cast<uint64_t>(media->size());
    return std::make_shared<KVNQarnAudioAccess>(media, url, std::string(), size, std::string());
  }
  std::string path;
  if (reference.rfind("file:", 0) == 0) path = pathOfFileURL(reference);
  else if (reference[0] == '/' && reference.find('\0') == std::string::npos) path = reference;
  if (path.empty()) {
    *error = "unsupported audio source";
    return nullptr;
  }
  return std::make_shared<KVNQarnAudioAccess>(store.mediaForFilesystemPath(path), fs::path(path), std::string(), 0,
                                              std::string());
}

// The same lookup against the shared store.
KVNQarnAudioAccessPtr KVNQarnBeginAudioAccess(const std::string& reference, std::string* error) {
  return KVNQarnBeginAudioAccess(KVNQarnVirtualMediaStore::shared(), reference, error);
}
