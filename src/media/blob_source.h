#pragma once
// A file held by the page, read through the page connection: each read sends
// {"type":"readBlobChunk","playerID","reqId","offset","length"} and waits for the
// page's binary answer (tag "KVNB", playerID, reqId, then the bytes). An answer
// that is empty fails the read at once; an answer longer than asked for is cut to
// the asked length; a shorter one is a short read (the caller asks again for the
// rest). A read waits at most kBlobAnswerWait; cancel() fails a waiting read and
// every later one at once.
//
// Two kinds of reader draw their request ids from two process-wide counters:
// - a decode player's: from kBlobFirstRequestId upward, wrapping back to it after
//   0xFFFFFFFF; answers with ids below it belong to the system player's loader and are
//   never accepted;
// - the system player's loader: 2, 3, ... 0xFFFFFFFF, 1, 2, ... (never 0). A loader
//   also tells the page when it gives up on a request ({"type":"cancelBlobChunk",
//   "playerID","reqId"}): cancelled, interrupted by a flush, or timed out.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace kvn::media {

inline constexpr uint32_t kBlobFirstRequestId = 0x40000000;
// Most bytes one request asks for.
inline constexpr uint32_t kBlobChunkMax = 2097152;
inline constexpr std::chrono::milliseconds kBlobAnswerWait{10000};

// The next request id of the process-wide counter (any thread).
uint32_t KVNNextBlobRequestId();
void KVNSetBlobRequestCounterForTesting(uint32_t value);

// The next request id of the loaders' counter (any thread).
uint32_t KVNNextBlobLoaderRequestId();
void KVNSetBlobLoaderCounterForTesting(uint32_t value);

// The "readBlobChunk" request text.
std::string KVNReadBlobChunkText(int32_t playerID, uint32_t reqId, uint64_t offset, uint32_t length);
// The "cancelBlobChunk" notice text.
std::string KVNCancelBlobChunkText(int32_t playerID, uint32_t reqId);

enum class BlobRequestIds { decodePlayer, loader };

class BlobReader {
 public:
  // `send` sends one request text to the page; it must not block.
  BlobReader(int32_t playerID, std::function<void(std::string text)> send,
             std::chrono::milliseconds wait = kBlobAnswerWait, BlobRequestIds ids = BlobRequestIds::decodePlayer);

  // Reads up to `count` bytes at `offset` (one request, at most kBlobChunkMax bytes).
  // Returns the bytes delivered (>= 1) or -1 (empty answer, cancelled, timed out).
  // One reader thread at a time.
  int64_t read(uint64_t offset, uint8_t* dst, uint32_t count);
  // The page's answer to request `reqId` (any thread). Answers for another request,
  // an earlier (timed-out) one, or a second answer to the same one are dropped.
  void accept(uint32_t reqId, std::string_view data);
  // Fails the waiting read, and every later one, at once (any thread).
  void cancel();
  // While set, the waiting read and every new one fail at once; clearing it lets reads
  // go on (a pipeline's flush). Any thread.
  void setFlushing(bool flushing);
  // A read waited its whole time without an answer.
  bool timedOut() const;
  // A read is waiting for its answer.
  bool waiting() const;
  // Requests sent so far.
  uint64_t requestsSent() const { return requestsSent_.load(); }

 private:
  const int32_t playerID_;
  const std::function<void(std::string)> send_;
  const std::chrono::milliseconds wait_;
  const BlobRequestIds ids_;
  std::atomic<uint64_t> requestsSent_{0};
  mutable std::mutex lock_;
  std::condition_variable cv_;
  uint32_t pendingReq_ = 0;   // request in flight; 0 = none
  uint32_t pendingSize_ = 0;  // bytes it asked for
  std::string pendingData_;
  bool pendingDone_ = false;
  bool pendingFail_ = false;
  bool cancelled_ = false;
  bool flushing_ = false;
  bool timedOut_ = false;
};

}  // namespace kvn::media
