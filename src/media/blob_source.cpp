/*
 * Implements page-backed blob reads. Two counters, guarded by one mutex, hand out request ids, and
 * the text builders turn requests into JSON with nlohmann::json. BlobReader ties these together. A
 * read claims an id and resets the single pending slot under lock_, sends the request without the
 * lock, then sleeps on cv_ until accept() fills that slot, cancel() or setFlushing() wakes it, or
 * wait_ runs out. The slot holds one request at a time, so reads come from one thread while the
 * other calls may come from any.
 */
#include "media/blob_source.h"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

namespace kvn::media {

namespace {
// Guards both counters; every next-id call and test setter takes it.
std::mutex gRequestIdLock;
uint32_t gRequestCounter = kBlobFirstRequestId;
uint32_t gLoaderCounter = 1;  // raised before each use
}  // namespace

uint32_t KVNNextBlobRequestId() {
  std::lock_guard<std::mutex> lk(gRequestIdLock);
  // A counter below the first id, such as 0 after wrapping or a smaller value set by a test,
  // restarts at kBlobFirstRequestId: with the counter at 5 this returns 0x40000000 and stores
  // 0x40000001.
  const uint32_t id = gRequestCounter > kBlobFirstRequestId ? gRequestCounter : kBlobFirstRequestId;
  gRequestCounter = id + 1;  // wraps to 0 after 0xFFFFFFFF, which the next call turns into the first id
  return id;
}

void KVNSetBlobRequestCounterForTesting(uint32_t value) {
  std::lock_guard<std::mutex> lk(gRequestIdLock);
  gRequestCounter = value;
}

uint32_t KVNNextBlobLoaderRequestId() {
  std::lock_guard<std::mutex> lk(gRequestIdLock);
  // Pre-increment from the initial 1 makes the first loader id 2; from 0xFFFFFFFF it wraps to 0,
  // which is skipped to 1.
  if (++gLoaderCounter == 0) gLoaderCounter = 1;
  return gLoaderCounter;
}

void KVNSetBlobLoaderCounterForTesting(uint32_t value) {
  std::lock_guard<std::mutex> lk(gRequestIdLock);
  gLoaderCounter = value;
}

std::string KVNCancelBlobChunkText(int32_t playerID, uint32_t reqId) {
  return nlohmann::json{{"type", "cancelBlobChunk"}, {"playerID", playerID}, {"reqId", reqId}}.dump();
}

std::string KVNReadBlobChunkText(int32_t playerID, uint32_t reqId, uint64_t offset, uint32_t length) {
  return nlohmann::json{{"type", "readBlobChunk"}, {"playerID", playerID}, {"reqId", reqId}, {"offset", offset},
                        {"length", length}}
      .dump();
}

BlobReader::BlobReader(int32_t playerID, std::function<void(std::string)> send, std::chrono::milliseconds wait,
                       BlobRequestIds ids)
    : playerID_(playerID), send_(std::move(send)), wait_(wait), ids_(ids) {}

int64_t BlobReader::read(uint64_t offset, uint8_t* dst, uint32_t count) {
  if (count == 0 || !dst) return -1;
  // A larger ask becomes a short read, and the caller asks again for the rest.
  count = std::min(count, kBlobChunkMax);
  uint32_t req = 0;
  {
    std::lock_guard<std::mutex> lk(lock_);
    // Checked before an id is drawn, so a cancelled or flushing reader sends nothing.
    if (cancelled_ || flushing_) return -1;
    req = ids_ == BlobRequestIds::loader ? KVNNextBlobLoaderRequestId() : KVNNextBlobRequestId();
    // Clearing the data and flags together with the new id keeps a leftover answer of an earlier
    // request from counting for this one.
    pendingReq_ = req;
    pendingSize_ = count;
    pendingData_.clear();
    pendingDone_ = pendingFail_ = false;
  }
  requestsSent_.fetch_add(1);
  // Sent without lock_ held, so an answer arriving during the send can take the lock in accept().
  if (send_) send_(KVNReadBlobChunkText(playerID_, req, offset, count));

  int64_t result = -1;
  bool abandoned = false;
  {
    std::unique_lock<std::mutex> lk(lock_);
    const bool woke = cv_.wait_for(
        lk, wait_, [&] { return cancelled_ || flushing_ || (pendingDone_ && pendingReq_ == req); });
    // Decided from the state rather than from the wait's result, because cancel or flush can wake
    // the wait with no answer.
    const bool answered = pendingDone_ && pendingReq_ == req;
    pendingReq_ = 0;  // a late answer is dropped
    if (!answered) {
      // Only a wait that ran its full time marks a timeout; a wake by cancel or flush abandons the
      // request without it. The flag is never reset here.
      if (!woke) timedOut_ = true;
      abandoned = true;
    } else if (!cancelled_ && !flushing_ && !pendingFail_ && !pendingData_.empty()) {
      const size_t n = std::min<size_t>(pendingData_.size(), count);
      std::memcpy(dst, pendingData_.data(), n);
      result = static_cast<int64_t>(n);
    }
    pendingData_.clear();
  }
  // The page may stop working on a request nobody waits for any more.
  if (abandoned && ids_ == BlobRequestIds::loader && send_) send_(KVNCancelBlobChunkText(playerID_, req));
  return result;
}

void BlobReader::accept(uint32_t reqId, std::string_view data) {
  // 0 cannot name a request because pendingReq_ uses it for none; a decode player's reader also
  // drops the loaders' lower id range.
  if (reqId == 0 || (ids_ == BlobRequestIds::decodePlayer && reqId < kBlobFirstRequestId)) return;
  {
    std::lock_guard<std::mutex> lk(lock_);
    // A second answer to the same request finds pendingDone_ already set.
    if (reqId != pendingReq_ || pendingDone_) return;
    // Only what was asked for is kept.
    if (data.empty()) pendingFail_ = true;
    else pendingData_.assign(data.data(), std::min<size_t>(data.size(), pendingSize_));
    pendingDone_ = true;
  }
  cv_.notify_all();
}

void BlobReader::cancel() {
  {
    std::lock_guard<std::mutex> lk(lock_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

void BlobReader::setFlushing(bool flushing) {
  {
    std::lock_guard<std::mutex> lk(lock_);
    // Clearing also wakes a waiting read, but its predicate stays false unless an answer came, so
    // it keeps waiting.
    flushing_ = flushing;
  }
  cv_.notify_all();
}

bool BlobReader::waiting() const {
  std::lock_guard<std::mutex> lk(lock_);
  return pendingReq_ != 0;
}

bool BlobReader::timedOut() const {
  std::lock_guard<std::mutex> lk(lock_);
  return timedOut_;
}

}  // namespace kvn::media
