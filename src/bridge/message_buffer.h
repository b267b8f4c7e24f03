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
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/websocket/detail/mask.hpp>

namespace kvn::bridge {

// One block of memory for a message.
struct MessageBlock {
  std::unique_ptr<uint8_t[]> bytes;  // not initialised: every byte used is read into first
  size_t capacity = 0;
  std::chrono::steady_clock::time_point idleSince{};
};

// Blocks that held large messages, kept for the next ones. Bounded: it keeps at most
// kMaxIdleBlocks blocks, none smaller than kMinBlock or larger than kMaxBlock, and lets
// go of a block that has not been used for kIdleTime. An export has at most its ingress
// bound of pictures queued; each picture written hands its block back and the next
// picture read takes it, so a few idle blocks are all a steady stream needs. Any thread.
class MessagePool {
 public:
  static constexpr size_t kMaxIdleBlocks = 4;
  static constexpr size_t kMinBlock = 256u << 10;
  static constexpr size_t kMaxBlock = 64u << 20;
  static constexpr auto kIdleTime = std::chrono::seconds(5);

  static MessagePool& shared();

  // A block of at least `capacity` bytes: the smallest idle one that fits without wasting
  // more than half of it, or a new one of exactly that size. Throws std::bad_alloc.
  MessageBlock take(size_t capacity);
  // Keeps `block` for a later message when it is worth keeping and there is room; frees it
  // otherwise. Idle blocks past kIdleTime are freed here too.
  void give(MessageBlock block);
  // Frees every idle block (an export ended: its pictures' memory is not needed now).
  void trim();

  size_t idleBlocks();
  size_t idleBytes();

 private:
  std::mutex lock_;  // guards idle_ only; blocks are freed outside it
  std::vector<MessageBlock> idle_;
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
// is a MessageBlock: small messages reuse the connection's own small block, large ones
// get a pooled block; take() hands a complete message out without copying it. Bridge
// queue only.
class MessageBuffer {
 public:
  using const_buffers_type = boost::asio::const_buffer;
  using mutable_buffers_type = MessageSpan;

  // Blocks up to this size stay with the connection between messages (a stream of blob
  // chunks reuses one); a larger one is freed once its message has been handled.
  static constexpr size_t kKeepUpTo = 16u << 20;

  MessageBuffer() = default;
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;

  size_t size() const { return size_; }
  size_t max_size() const { return kMaxSize; }
  size_t capacity() const { return block_.capacity; }
  const_buffers_type data() const { return {block_.bytes.get(), size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(block_.bytes.get()), size_}; }
  // Room for `n` more bytes after what was committed. Throws std::length_error past
  // max_size() and std::bad_alloc.
  mutable_buffers_type prepare(size_t n);
  void commit(size_t n) { size_ += n < prepared_ ? n : prepared_, prepared_ = 0; }
  void consume(size_t n);

  // The whole message, with its memory; the buffer is empty afterwards.
  MessageBytes take();
  // Drops the message the buffer holds; a block larger than kKeepUpTo is freed.
  void clear();

 private:
  static constexpr size_t kMaxSize = size_t(1) << 40;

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
