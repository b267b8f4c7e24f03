#include "bridge/message_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

#include <sys/mman.h>
#include <unistd.h>

namespace kvn::bridge {

namespace {
// The smallest block a connection reads a message into.
constexpr size_t kSmallestBlock = 4096;

// Under AddressSanitizer every block comes from new[], so that reads and writes past a
// message stay visible to it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMapBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMapBlocks = false;
#else
constexpr bool kMapBlocks = true;
#endif
#else
constexpr bool kMapBlocks = true;
#endif
}  // namespace

void MessageBlockFree::operator()(uint8_t* p) const {
  if (mapped) ::munmap(p, mapped);
  else delete[] p;
}

MessageBlock MessageBlock::allocate(size_t capacity) {
  MessageBlock b;
  if (kMapBlocks && capacity >= MessagePool::kMinBlock) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t length = (capacity + page - 1) / page * page;
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    b.bytes = std::unique_ptr<uint8_t[], MessageBlockFree>(static_cast<uint8_t*>(p), MessageBlockFree{length});
  } else {
    b.bytes = std::unique_ptr<uint8_t[], MessageBlockFree>(new uint8_t[capacity]);
  }
  b.capacity = capacity;
  return b;
}

MessagePool& MessagePool::shared() {
  static MessagePool* pool = new MessagePool();  // lives until the process ends
  return *pool;
}

MessagePool::~MessagePool() {
  {
    std::lock_guard<std::mutex> lk(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (expiry_.joinable()) expiry_.join();
}

MessageBlock MessagePool::takeIdle(size_t capacity) {
  MessageBlock found;
  std::lock_guard<std::mutex> lk(lock_);
  auto best = idle_.end();
  for (auto it = idle_.begin(); it != idle_.end(); ++it)
    if (it->capacity >= capacity && it->capacity / 2 <= capacity &&
        (best == idle_.end() || it->capacity < best->capacity))
      best = it;
  if (best != idle_.end()) {
    found = std::move(*best);
    idle_.erase(best);
  }
  return found;
}

MessageBlock MessagePool::take(size_t capacity) {
  MessageBlock found = takeIdle(capacity);
  return found.bytes ? std::move(found) : MessageBlock::allocate(capacity);
}

std::vector<MessageBlock> MessagePool::takeExpired(std::chrono::steady_clock::time_point now) {
  std::vector<MessageBlock> expired;
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (now - it->idleSince >= idleTime_) {
      expired.push_back(std::move(*it));
      it = idle_.erase(it);
    } else {
      ++it;
    }
  }
  return expired;
}

void MessagePool::give(MessageBlock block) {
  // A block not worth keeping is freed here, without the lock.
  if (!block.bytes || block.capacity < kMinBlock || block.capacity > kMaxBlock) return;
  std::vector<MessageBlock> expired;  // freed after the lock is let go
  const auto now = std::chrono::steady_clock::now();
  bool kept = false;
  {
    std::lock_guard<std::mutex> lk(lock_);
    expired = takeExpired(now);
    if (idle_.size() < kMaxIdleBlocks) {
      block.idleSince = now;
      idle_.push_back(std::move(block));
      kept = true;
      if (!expiry_.joinable() && !stopping_) {
        try {
          expiry_ = std::thread([this] { expireIdle(); });
        } catch (const std::system_error&) {
          // No thread to be had now: the block waits for a later give() or trim().
        }
      }
    }
  }
  if (kept) wake_.notify_all();
}

void MessagePool::expireIdle() {
  std::unique_lock<std::mutex> lk(lock_);
  while (!stopping_) {
    if (idle_.empty()) {
      wake_.wait(lk);
      continue;
    }
    auto oldest = idle_.front().idleSince;
    for (const auto& b : idle_) oldest = std::min(oldest, b.idleSince);
    wake_.wait_until(lk, oldest + idleTime_);
    std::vector<MessageBlock> expired = takeExpired(std::chrono::steady_clock::now());
    if (expired.empty()) continue;
    lk.unlock();
    expired.clear();
    lk.lock();
  }
}

void MessagePool::trim() {
  std::vector<MessageBlock> all;
  {
    std::lock_guard<std::mutex> lk(lock_);
    all.swap(idle_);
  }
}

size_t MessagePool::idleBlocks() {
  std::lock_guard<std::mutex> lk(lock_);
  return idle_.size();
}

size_t MessagePool::idleBytes() {
  std::lock_guard<std::mutex> lk(lock_);
  size_t n = 0;
  for (const auto& b : idle_) n += b.capacity;
  return n;
}

void MessageBytes::reset() {
  size_ = 0;
  if (block_.bytes) MessagePool::shared().give(std::move(block_));
  block_ = {};
}

void unmaskInPlace(void* data, size_t size, boost::beast::websocket::detail::prepared_key& key) {
  // 32 bytes a step as two 16-byte vectors (plain SSE2 on x86-64), then the tail by byte.
  typedef uint8_t Lane __attribute__((vector_size(16)));
  auto* p = static_cast<uint8_t*>(data);
  Lane mask;
  for (int i = 0; i < 16; ++i) mask[i] = key[i & 3];
  size_t i = 0;
  for (; i + 32 <= size; i += 32) {
    Lane a, b;
    std::memcpy(&a, p + i, 16);
    std::memcpy(&b, p + i + 16, 16);
    a ^= mask;
    b ^= mask;
    std::memcpy(p + i, &a, 16);
    std::memcpy(p + i + 16, &b, 16);
  }
  for (; i < size; ++i) p[i] ^= key[i & 3];
  // The next piece of the frame continues with the key byte after the last one used.
  if (const size_t r = size & 3) {
    const auto was = key;
    for (size_t j = 0; j < 4; ++j) key[j] = was[(j + r) & 3];
  }
}

MessageBuffer::mutable_buffers_type MessageBuffer::prepare(size_t n) {
  if (n > kMaxSize - size_) throw std::length_error("message buffer overflow");
  const size_t need = size_ + n;
  if (need > block_.capacity) grow(need);
  prepared_ = std::min(n, block_.capacity - size_);
  return MessageSpan(block_.bytes.get() + size_, prepared_);
}

void MessageBuffer::grow(size_t need) {
  // A message in one frame (as pages send pictures) asks for the rest of its size at once
  // after the frame header: an idle pooled block of that size takes it whole, with no
  // copying as it arrives. Without one the room left in the block is filled first, and
  // then the block grows with what has arrived, at least doubling, so a message is
  // copied about once over in all.
  MessageBlock grown = need >= MessagePool::kMinBlock ? MessagePool::shared().takeIdle(need) : MessageBlock{};
  if (!grown.bytes) {
    if (size_ < block_.capacity) return;
    // A frame that asks for more than the next step gets the step (it asks again once
    // that is full); otherwise the block at least doubles, so that a message of many
    // small frames is not copied over and over.
    const size_t step = std::max(block_.capacity * 2, kGrowFrom);
    try {
      grown = MessageBlock::allocate(need > step ? step : std::max({need, block_.capacity * 2, kSmallestBlock}));
    } catch (const std::bad_alloc&) {
      throw std::length_error("no memory for the message");
    }
  }
  if (size_) std::memcpy(grown.bytes.get(), block_.bytes.get(), size_);
  block_ = std::move(grown);  // the smaller block is freed: only whole messages go back to the pool
}

void MessageBuffer::consume(size_t n) {
  if (n >= size_) {
    size_ = 0;
    return;
  }
  std::memmove(block_.bytes.get(), block_.bytes.get() + n, size_ - n);
  size_ -= n;
}

MessageBytes MessageBuffer::take() {
  MessageBytes out(std::move(block_), size_);
  block_ = {};
  size_ = prepared_ = 0;
  return out;
}

void MessageBuffer::clear() {
  size_ = prepared_ = 0;
  if (block_.capacity > kKeepUpTo) {
    MessagePool::shared().give(std::move(block_));
    block_ = {};
  }
}

}  // namespace kvn::bridge
