#include "media/blob_source.h"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

namespace kvn::media {

namespace {
std::mutex gRequestIdLock;
uint32_t gRequestCounter = kBlobFirstRequestId;
}  // namespace

uint32_t KVNNextBlobRequestId() {
  std::lock_guard<std::mutex> lk(gRequestIdLock);
  const uint32_t id = gRequestCounter > kBlobFirstRequestId ? gRequestCounter : kBlobFirstRequestId;
  gRequestCounter = id + 1;  // wraps to 0 after 0xFFFFFFFF, which the next call turns into the first id
  return id;
}

void KVNSetBlobRequestCounterForTesting(uint32_t value) {
  std::lock_guard<std::mutex> lk(gRequestIdLock);
  gRequestCounter = value;
}

std::string KVNReadBlobChunkText(int32_t playerID, uint32_t reqId, uint64_t offset, uint32_t length) {
  return nlohmann::json{{"type", "readBlobChunk"}, {"playerID", playerID}, {"reqId", reqId}, {"offset", offset},
                        {"length", length}}
      .dump();
}

BlobReader::BlobReader(int32_t playerID, std::function<void(std::string)> send, std::chrono::milliseconds wait)
    : playerID_(playerID), send_(std::move(send)), wait_(wait) {}

int64_t BlobReader::read(uint64_t offset, uint8_t* dst, uint32_t count) {
  if (count == 0 || !dst) return -1;
  count = std::min(count, kBlobChunkMax);
  const uint32_t req = KVNNextBlobRequestId();
  {
    std::lock_guard<std::mutex> lk(lock_);
    if (cancelled_) return -1;
    pendingReq_ = req;
    pendingSize_ = count;
    pendingData_.clear();
    pendingDone_ = pendingFail_ = false;
  }
  if (send_) send_(KVNReadBlobChunkText(playerID_, req, offset, count));

  std::unique_lock<std::mutex> lk(lock_);
  const bool answered = cv_.wait_for(lk, wait_, [&] { return cancelled_ || (pendingDone_ && pendingReq_ == req); });
  if (!answered) {
    pendingReq_ = 0;  // a late answer is dropped
    timedOut_ = true;
    return -1;
  }
  pendingReq_ = 0;
  if (cancelled_ || pendingFail_ || pendingData_.empty()) return -1;
  const size_t n = std::min<size_t>(pendingData_.size(), count);
  std::memcpy(dst, pendingData_.data(), n);
  pendingData_.clear();
  return static_cast<int64_t>(n);
}

void BlobReader::accept(uint32_t reqId, std::string_view data) {
  if (reqId < kBlobFirstRequestId) return;
  {
    std::lock_guard<std::mutex> lk(lock_);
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
    pendingDone_ = pendingFail_ = true;
  }
  cv_.notify_all();
}

bool BlobReader::timedOut() const {
  std::lock_guard<std::mutex> lk(lock_);
  return timedOut_;
}

}  // namespace kvn::media
