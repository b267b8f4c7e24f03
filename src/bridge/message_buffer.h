#pragma once
// Where a bridge connection's incoming messages are read to (inside the bridge module,
// and for the export ingress, which keeps export frames as they arrived).
//
// A picture of an export is several MiB. The WebSocket stream reads each message into the
// connection's MessageBuffer; an export frame then leaves the connection as MessageBytes,
// which own that very memory: the encoder reads the pixels where the socket read put
// them, with no copy in between. When the picture has been written its memory goes back
// to MessagePool, from which the next large message is read, so a stream of pictures
// does not allocate (and fault in) fresh memory for each one.
//
// The WebSocket stream unmasks every client frame in place; `unmaskInPlace` does that a
// word at a time for the connection's messages (the stream's own loop goes byte by byte).

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/websocket/detail/mask.hpp>

namespace kvn::bridge {

// One block of memory for a message. Blocks of MessagePool::kMinBlock bytes and more are
// mapped from the system directly, so freeing one always gives its pages back at once
// (malloc may keep such a block in its heap once its mapping threshold has moved up).
struct MessageBlockFree {
  size_t mapped = 0;  // the length of the mapping; 0 for memory from new[]
  void operator()(uint8_t* p) const;
};
struct MessageBlock {
  std::unique_ptr<uint8_t[], MessageBlockFree> bytes;  // not initialised: every byte used is read into first
  size_t capacity = 0;
  std::chrono::steady_clock::time_point idleSince{};

  // A block of exactly `capacity` bytes. Throws std::bad_alloc.
  static MessageBlock allocate(size_t capacity);
};

// Blocks that held large messages, kept for the next ones. Bounded: it keeps at most
// kMaxIdleBlocks blocks, none smaller than kMinBlock or larger than kMaxBlock, and lets
// go of a block that has not been used for its idle time (kIdleTime for the shared
// pool): a thread of the pool frees it then, whether or not anything is given again.
// An export has at most its ingress bound of pictures queued; each picture written
// hands its block back and the next picture read takes it, so a few idle blocks are
// all a steady stream needs. Any thread.
class MessagePool {
 public:
  static constexpr size_t kMaxIdleBlocks = 4;
  static constexpr size_t kMinBlock = 256u << 10;
  static constexpr size_t kMaxBlock = 64u << 20;
  static constexpr auto kIdleTime = std::chrono::seconds(5);

  explicit MessagePool(std::chrono::milliseconds idleTime = kIdleTime) : idleTime_(idleTime) {}
  ~MessagePool();
  MessagePool(const MessagePool&) = delete;
  MessagePool& operator=(const MessagePool&) = delete;

  static MessagePool& shared();

  // A block of at least `capacity` bytes: the smallest idle one that fits without wasting
  // more than half of it, or a new one of exactly that size. Throws std::bad_alloc.
  MessageBlock take(size_t capacity);
  // The idle block take() would hand out, or none (nothing is allocated).
  MessageBlock takeIdle(size_t capacity);
  // Keeps `block` for a later message when it is worth keeping and there is room; frees it
  // otherwise.
  void give(MessageBlock block);
  // Frees every idle block (an export ended: its pictures' memory is not needed now).
  void trim();

  size_t idleBlocks();
  size_t idleBytes();

 private:
  // The pool's thread: frees each idle block once it has been idle for idleTime_.
  void expireIdle();
  // Takes the idle blocks idle since `now - idleTime_` out of idle_ (lock_ held).
  std::vector<MessageBlock> takeExpired(std::chrono::steady_clock::time_point now);

  const std::chrono::steady_clock::duration idleTime_;
  std::mutex lock_;  // guards idle_ and the thread's state; blocks are freed outside it
  std::condition_variable wake_;
  std::vector<MessageBlock> idle_;
  std::thread expiry_;  // started when the first block is kept
  bool stopping_ = false;
};

// A whole message taken out of a connection's buffer: it owns the memory the message was
// read into (returned to the pool when it goes). Move-only.
class MessageBytes {
 public:
  MessageBytes() = default;
  MessageBytes(MessageBlock block, size_t size) : block_(std::move(block)), size_(size) {}
  ~MessageBytes() { reset(); }
  MessageBytes(MessageBytes&& o) noexcept : block_(std::move(o.block_)), size_(o.size_) { o.size_ = 0; }
  MessageBytes& operator=(MessageBytes&& o) noexcept {
    if (this != &o) {
      reset();
      block_ = std::move(o.block_);
      size_ = o.size_;
      o.size_ = 0;
    }
    return *this;
  }
  MessageBytes(const MessageBytes&) = delete;
  MessageBytes& operator=(const MessageBytes&) = delete;

  const uint8_t* data() const { return block_.bytes.get(); }
  size_t size() const { return size_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data()), size_}; }
  // So that a handler that only looks at the bytes may take a std::string_view.
  operator std::string_view() const { return view(); }
  // Gives the memory back to the pool now.
  void reset();

 private:
  MessageBlock block_;
  size_t size_ = 0;
};

// The bytes of the message being read, as the WebSocket stream's buffer type sees them. A
// type of its own, so that the stream's unmasking of these bytes can be the fast one below.
class MessageSpan {
 public:
  using value_type = boost::asio::mutable_buffer;
  using const_iterator = const boost::asio::mutable_buffer*;
  MessageSpan(void* data, size_t size) : buffer_(data, size) {}
  const_iterator begin() const { return &buffer_; }
  const_iterator end() const { return &buffer_ + 1; }

 private:
  boost::asio::mutable_buffer buffer_;
};

// Applies (or removes) a WebSocket mask to `size` bytes in place, continuing the key where
// the previous piece of the same frame left it (the key is rotated as the stream expects).
void unmaskInPlace(void* data, size_t size, boost::beast::websocket::detail::prepared_key& key);

// The dynamic buffer a connection's WebSocket stream reads each message into. Its memory
// is a MessageBlock: small messages reuse the connection's own small block, large ones a
// pooled block of their size when the pool has one; take() hands a complete message out
// without copying it. Otherwise the block grows with the bytes that have arrived, not
// with the size a frame announces: prepare() may offer less room than asked for (the
// stream reads what fits and asks again), so a peer that announces a huge frame and
// sends little of it costs little. A block that cannot be had is a std::length_error,
// which the stream reports as buffer_overflow: that message, not the process, ends.
// Bridge queue only.
class MessageBuffer {
 public:
  using const_buffers_type = boost::asio::const_buffer;
  using mutable_buffers_type = MessageSpan;

  // Blocks smaller than this stay with the connection between messages (a stream of
  // small messages reuses one); a larger one goes to the pool once its message has been
  // handled, which frees it unless a message soon takes it again.
  static constexpr size_t kKeepUpTo = MessagePool::kMinBlock - 1;
  // Growing past its first block, a message's block grows to at least this size and then
  // doubles, up to the size the message needs.
  static constexpr size_t kGrowFrom = 1u << 20;

  MessageBuffer() = default;
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;

  size_t size() const { return size_; }
  size_t max_size() const { return kMaxSize; }
  size_t capacity() const { return block_.capacity; }
  const_buffers_type data() const { return {block_.bytes.get(), size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(block_.bytes.get()), size_}; }
  // Room for up to `n` more bytes after what was committed (at least one byte). Throws
  // std::length_error past max_size() and when the memory cannot be had.
  mutable_buffers_type prepare(size_t n);
  void commit(size_t n) { size_ += n < prepared_ ? n : prepared_, prepared_ = 0; }
  void consume(size_t n);

  // The whole message, with its memory; the buffer is empty afterwards.
  MessageBytes take();
  // Drops the message the buffer holds; a block larger than kKeepUpTo goes to the pool.
  void clear();

 private:
  static constexpr size_t kMaxSize = size_t(1) << 40;
  // Moves what was committed into a larger block, for a message of `need` bytes, unless
  // the block still has room and no pooled block fits the message.
  void grow(size_t need);

  MessageBlock block_;
  size_t size_ = 0;
  size_t prepared_ = 0;
};

}  // namespace kvn::bridge

// The WebSocket stream unmasks what it reads into a MessageBuffer through this
// specialisation: the same result as its own byte loop, a machine word at a time.
namespace boost::beast::websocket::detail {
template <>
inline void mask_inplace<beast::buffers_prefix_view<beast::buffers_suffix<kvn::bridge::MessageSpan>>>(
    beast::buffers_prefix_view<beast::buffers_suffix<kvn::bridge::MessageSpan>> const& buffers, prepared_key& key) {
  for (net::mutable_buffer b : beast::buffers_range_ref(buffers)) kvn::bridge::unmaskInPlace(b.data(), b.size(), key);
}
}  // namespace boost::beast::websocket::detail
