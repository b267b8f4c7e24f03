#pragma once
// A GStreamer source element for files held by the page ("kvn-blob:" URIs).
//
// The element ("kvnblobsrc", a GstBaseSrc that works in pull mode, seekable, with the
// file size known) reads through a BlobFeed: each miss of its read-ahead window asks the
// page for up to the feed's chunk size from the offset wanted ("readBlobChunk",
// answered by a BlobChunkFrame), so a demuxer that pulls a few kilobytes at a time does
// not turn into hundreds of page requests. A read waits on the pipeline's streaming
// thread, never on the main thread or the bridge queue.
//
// A flush (seek, state change) interrupts the waiting read, and the page is told that
// the request was given up ("cancelBlobChunk"). An empty answer, or none within the
// wait, ends the stream with a read error; an answer longer than asked is cut.

#include <atomic>
#include <cstdint>
#include <memory>

#include <gst/gst.h>

#include "bridge/connection.h"
#include "media/blob_source.h"

namespace kvn::media {

// Read-ahead windows: pixel frames of a player, and its native layer.
inline constexpr uint32_t kBlobFeedPixelChunk = kBlobChunkMax;  // 2 MiB
inline constexpr uint32_t kBlobFeedLayerChunk = 262144;         // 256 KiB
// Size announced for a file whose size the page did not give.
inline constexpr uint64_t kBlobFeedUnknownSize = 524288000;

// The page-held file of one player, shared by the player and its source element.
class BlobFeed {
 public:
  BlobFeed(int32_t playerID, int64_t fileSize, BridgeConnectionPtr connection,
           std::chrono::milliseconds wait = kBlobAnswerWait);

  int32_t playerID() const { return playerID_; }
  // The size the page gave; 0 when it gave none (or one below 1).
  uint64_t fileSize() const { return fileSize_; }
  BlobReader& reader() { return reader_; }
  // Most bytes one request asks for (at most kBlobChunkMax).
  uint32_t chunkBytes() const { return chunkBytes_.load(); }
  void setChunkBytes(uint32_t bytes);

 private:
  const int32_t playerID_;
  const uint64_t fileSize_;
  BlobReader reader_;
  std::atomic<uint32_t> chunkBytes_{kBlobFeedPixelChunk};
};

// Registers the element for the "kvn-blob" URI scheme (once per process; any thread).
// False when GStreamer refused it.
bool KVNRegisterBlobSource();
// Hands `feed` to a "kvnblobsrc" element (the pipeline's "source-setup"); other
// elements are left alone. False when `element` is not one.
bool KVNBlobSourceSetFeed(GstElement* element, std::shared_ptr<BlobFeed> feed);

}  // namespace kvn::media
