#pragma once
// Range reads out of QARN virtual videos, and audio access to whatever the page
// names as an audio source.
//
// A stored video is read straight from its container. A deflated video is cut into
// 4 MiB chunks aligned on multiples of 4 MiB; a chunk is inflated from the
// checkpoint of the live index at or before its start and kept in the video's chunk
// cache (at most 16 chunks, least recently used dropped first).
//
// Three ways in: `KVNQarnReadVideo` streams a range without waiting for the index,
// `KVNQarnReadVirtualVideoToken` waits until the index covers the range and collects
// it, `KVNQarnStreamVirtualVideoToken` hands a long range over piece by piece through
// waiting reads. All of them run on the caller's thread, in parallel with each other
// and with the index build. They touch only the video, never the store's own state,
// so a read that outlives a lookup stays safe.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "qarn/qarn_store.h"
#include "qarn/zran.h"

constexpr uint64_t kKVNQarnChunkBytes = 4ull * 1024 * 1024;
constexpr size_t kKVNQarnChunkCacheCount = 16;
constexpr uint64_t kKVNQarnMaxWaitingRead = 128ull * 1024 * 1024;
constexpr std::chrono::seconds kKVNQarnWaitingReadTimeout{180};

// Receives a piece of a range, in order; returns false to end the read.
using KVNQarnSendFn = std::function<bool(const uint8_t* data, size_t length)>;

// A `KVNQarnSink` context that forwards every piece to `send` and refuses (without
// sending) once `stop` is set, which ends the read as cancelled.
struct KVNQarnSendCtx {
  KVNQarnSendFn send;
  const KVNQarnCancelFlag* stop = nullptr;
};
int KVNQarnSendCtxSink(const uint8_t* data, size_t length, void* context);

// Delivers bytes [start, min(end, size)) of the video to `send` in order, without
// waiting for the index. True when done, when `stop` was set or when `send` refused a
// piece; false with `error` on failure ("missing zran checkpoint", "zran range
// truncated", the extraction's or the stored read's own text, "STORE short read").
// A failed read may already have delivered a prefix, never a part of a chunk: a chunk
// is handed on only once it inflated whole. A chunk that fails to inflate with an
// index taken from the cache drops that index (KVNQarnVirtualVideo::dropCachedIndex).
bool KVNQarnReadVideo(const KVNQarnVirtualVideoPtr& video, uint64_t start, uint64_t end,
                      const KVNQarnCancelFlag* stop, const KVNQarnSendFn& send, std::string* error);

// Reads ranges of one video for one reader (a streamed answer), one call at a time,
// as KVNQarnReadVideo does. For a deflated video it keeps its inflater open between
// chunks: a chunk missing from the cache right after the one it inflated last goes on
// from where that one ended, so a sequential read inflates every byte once and goes
// back to a checkpoint only at its first chunk or after a jump.
class KVNQarnVideoReader {
 public:
  explicit KVNQarnVideoReader(KVNQarnVirtualVideoPtr video);
  ~KVNQarnVideoReader();
  KVNQarnVideoReader(const KVNQarnVideoReader&) = delete;
  KVNQarnVideoReader& operator=(const KVNQarnVideoReader&) = delete;

  // As KVNQarnReadVideo.
  bool read(uint64_t start, uint64_t end, const KVNQarnCancelFlag* stop, const KVNQarnSendFn& send,
            std::string* error);
  // True once the video's live index is no longer the one this reader last inflated
  // with (it was dropped and is being built again): a read that failed may then be
  // tried once more when the new index covers its range.
  bool indexReplaced() const;

 private:
  std::shared_ptr<const std::string> inflateChunk(uint64_t n, const KVNQarnCancelFlag* stop, std::string* error);

  KVNQarnVirtualVideoPtr video_;
  KVNQarnCursor cursor_{};                  // open after a chunk it inflated, at that chunk's end
  uint64_t generation_ = 0;                 // the video's index generation at the last checkpoint copy
  std::unique_ptr<uint8_t[]> piece_;        // inflated bytes on their way into a chunk
};

// Waits (at most 180 s) until [start, end) can be read, then appends it to `into`.
// At most 128 MiB per call. Errors: "missing read buffer", "virtual video not found",
// "virtual video range too large", the video's error or "virtual video index failed",
// "virtual video index not ready", the read's text or "virtual video read failed".
bool KVNQarnReadVirtualVideoToken(KVNQarnVirtualMediaStore& store, const std::string& token, uint64_t start,
                                  uint64_t end, std::string* into, std::string* error);
bool KVNQarnReadVirtualVideoToken(const std::string& token, uint64_t start, uint64_t end, std::string* into,
                                  std::string* error);

// Reads [start, end) (cut to the video's size) in pieces of `chunkBytes` (4 MiB when
// 0, at most 128 MiB) through waiting reads and hands each piece to `send`. `stop` is
// asked before and after every piece, and every 50 ms while a piece waits for the
// index. True when done, stopped or refused by `send`.
bool KVNQarnStreamVirtualVideoToken(KVNQarnVirtualMediaStore& store, const std::string& token, uint64_t start,
                                    uint64_t end, uint64_t chunkBytes, const std::function<bool()>& stop,
                                    const KVNQarnSendFn& send, std::string* error);
bool KVNQarnStreamVirtualVideoToken(const std::string& token, uint64_t start, uint64_t end, uint64_t chunkBytes,
                                    const std::function<bool()>& stop, const KVNQarnSendFn& send, std::string* error);

// The chunk cache of a video, under the video's lock. A hit becomes the most recently
// used chunk. Storing replaces a chunk of the same number and keeps the newest 16;
// storing null does nothing.
std::shared_ptr<const std::string> KVNQarnCachedChunk(uint64_t chunk, KVNQarnVirtualVideo& video);
void KVNQarnStoreChunk(std::shared_ptr<const std::string> data, uint64_t chunk, KVNQarnVirtualVideo& video);

// ---------------------------------------------------------------------------
// Audio access: the bytes behind an audio source, held open by one extraction. A
// file record given to it counts a reader (`beginRead`) until the access goes away.
class KVNQarnAudioAccess {
 public:
  KVNQarnAudioAccess(KVNQarnSelectedMediaPtr media, std::filesystem::path fileURL, std::string virtualToken,
                     uint64_t virtualSize, std::string mime);
  ~KVNQarnAudioAccess();
  KVNQarnAudioAccess(const KVNQarnAudioAccess&) = delete;
  KVNQarnAudioAccess& operator=(const KVNQarnAudioAccess&) = delete;

  const KVNQarnSelectedMediaPtr media;     // the registered file behind the source, or null
  const std::filesystem::path fileURL;     // a file to open directly, or empty
  const std::string virtualToken;          // a virtual video, or empty
  const uint64_t virtualSize;              // its size (or the registered file's), else 0
  const std::string mime;                  // the virtual video's type, or empty
};
using KVNQarnAudioAccessPtr = std::shared_ptr<KVNQarnAudioAccess>;

// The access for a reference: a URL or path holding "__qarn_video__/<token>" or
// "__qarn_source__/<token>", a "file:" URL, or an absolute path. Null with `error`:
// "missing audio source", "virtual video not found", the video's error or "virtual
// video failed", "source file not found", "unsupported audio source".
KVNQarnAudioAccessPtr KVNQarnBeginAudioAccess(KVNQarnVirtualMediaStore& store, const std::string& reference,
                                              std::string* error);
KVNQarnAudioAccessPtr KVNQarnBeginAudioAccess(const std::string& reference, std::string* error);

// The text after the first `marker` in `reference` up to the next "/", "?" or "#",
// percent-decoded (kept as it is when it does not decode); empty when there is none.
std::string KVNQarnTokenAfterMarker(std::string_view reference, std::string_view marker);

// Strict percent-decoding: nullopt for a "%" without two hex digits or a decoded NUL.
std::optional<std::string> KVNQarnPercentDecode(std::string_view text);
