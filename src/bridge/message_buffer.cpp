#include "bridge/message_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace kvn::bridge {

namespace {
MessageBlock newBlock(size_t capacity) {
  MessageBlock b;
  b.bytes.reset(new uint8_t[capacity]);
  b.capacity = capacity;
  return b;
}
// The smallest block a connection reads a message into.
constexpr size_t kSmallestBlock = 4096;
}  // namespace

MessagePool& MessagePool::shared() {
  static MessagePool* pool = new MessagePool();  // lives until the process ends
  return *pool;
}

MessageBlock MessagePool::take(size_t capacity) {
  MessageBlock found;
  {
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
  }
  return found.bytes ? std::move(found) : newBlock(capacity);
}

void MessagePool::give(MessageBlock block) {
  if (!block.bytes) return;
  std::vector<MessageBlock> expired;  // freed after the lock is let go
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lk(lock_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - it->idleSince >= kIdleTime) {
        expired.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    if (block.capacity >= kMinBlock && block.capacity <= kMaxBlock && idle_.size() < kMaxIdleBlocks) {
      block.idleSince = now;
      idle_.push_back(std::move(block));
    }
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
  if (need > block_.capacity) {
    // At least doubling, so a message that arrives in many small frames is not copied over
    // and over. A message in one frame (as pages send pictures) asks for its whole size at
    // once after the frame header: a large one gets a pooled block of just that size.
    const size_t capacity = std::max({need, kSmallestBlock, block_.capacity * 2});
    MessageBlock grown = capacity > kKeepUpTo / 16 ? MessagePool::shared().take(capacity) : newBlock(capacity);
    if (size_) std::memcpy(grown.bytes.get(), block_.bytes.get(), size_);
    block_ = std::move(grown);  // the smaller block is freed: only whole pictures go back to the pool
  }
  prepared_ = n;
  return MessageSpan(block_.bytes.get() + size_, n);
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
  if (block_.capacity > kKeepUpTo) block_ = {};
}

}  // namespace kvn::bridge
