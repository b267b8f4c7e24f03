/*
 * Implements a pull-mode GstBaseSrc element, registered as "kvnblobsrc", that serves byte ranges
 * of a page-held file through a shared BlobFeed and its BlobReader. Each element owns a heap
 * BlobSrcState, made in init and deleted in finalize. The feed is attached later by
 * KVNBlobSourceSetFeed and read under the state lock, while the read-ahead window is touched only
 * by the streaming thread. create clamps each request to the file size and fills a new buffer
 * through readThrough, which refills the window one chunk at a time from the reader. unlock and
 * unlock_stop toggle a flushing flag on both the state and the reader, so a waiting read gives up
 * with GST_FLOW_FLUSHING.
 */
#include "media/gst_blob_src.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include <gst/base/gstbasesrc.h>

namespace kvn::media {

// A fileSize of 0 or below is stored as 0, which every method here reads as "size unknown".
BlobFeed::BlobFeed(int32_t playerID, int64_t fileSize, BridgeConnectionPtr connection, std::chrono::milliseconds wait)
    : playerID_(playerID),
      fileSize_(fileSize > 0 ? static_cast<uint64_t>(fileSize) : 0),
      reader_(
          playerID,
          [weak = std::weak_ptr<BridgeConnection>(connection)](std::string text) {
            // The callback holds the connection only weakly, so the feed does not keep it alive;
            // once it is gone, outgoing text is dropped.
            if (auto c = weak.lock()) c->sendText(std::move(text));
          },
          wait, BlobRequestIds::loader) {}

void BlobFeed::setChunkBytes(uint32_t bytes) {
  // A request of 0 selects kBlobFeedPixelChunk, and anything above kBlobChunkMax is cut to it; for
  // example, 4 MiB becomes the 2 MiB maximum.
  chunkBytes_ = std::clamp<uint32_t>(bytes == 0 ? kBlobFeedPixelChunk : bytes, 1, kBlobChunkMax);
}

namespace {

// What the element keeps besides its GObject parts.
struct BlobSrcState {
  std::mutex lock;  // feed and uri
  std::shared_ptr<BlobFeed> feed;
  std::string uri;
  // Atomic because unlock and unlock_stop set it from another thread while the streaming thread
  // reads it in readThrough.
  std::atomic<bool> flushing{false};
  // The read-ahead window: bytes of the file from windowOffset (streaming thread only).
  std::string window;
  uint64_t windowOffset = 0;
};

// GstBaseSrc comes first so the GObject instance pointer can be cast straight to KvnBlobSrc in
// stateOf.
struct KvnBlobSrc {
  GstBaseSrc parent;
  BlobSrcState* state;
};
struct KvnBlobSrcClass {
  GstBaseSrcClass parent_class;
};

GType kvn_blob_src_get_type();
void kvn_blob_src_uri_init(gpointer iface, gpointer data);

G_DEFINE_TYPE_WITH_CODE(KvnBlobSrc, kvn_blob_src, GST_TYPE_BASE_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER, kvn_blob_src_uri_init))

BlobSrcState* stateOf(gpointer self) { return reinterpret_cast<KvnBlobSrc*>(self)->state; }

// Returns a copy taken under the lock, so a feed replaced by KVNBlobSourceSetFeed during a read
// stays alive until the caller drops its copy.
std::shared_ptr<BlobFeed> feedOf(gpointer self) {
  BlobSrcState* st = stateOf(self);
  std::lock_guard<std::mutex> lk(st->lock);
  return st->feed;
}

void kvn_blob_src_finalize(GObject* object) {
  delete stateOf(object);
  G_OBJECT_CLASS(kvn_blob_src_parent_class)->finalize(object);
}

gboolean kvn_blob_src_start(GstBaseSrc* base) {
  BlobSrcState* st = stateOf(base);
  // Dropping the old window on each start keeps a restarted element from serving bytes cached in
  // an earlier run.
  st->window.clear();
  st->windowOffset = 0;
  return TRUE;
}

gboolean kvn_blob_src_stop(GstBaseSrc* base) {
  BlobSrcState* st = stateOf(base);
  // Swapping with an empty string releases the window's capacity (up to one chunk), which clear
  // alone would keep.
  std::string().swap(st->window);
  return TRUE;
}

gboolean kvn_blob_src_is_seekable(GstBaseSrc*) { return TRUE; }

gboolean kvn_blob_src_get_size(GstBaseSrc* base, guint64* size) {
  auto feed = feedOf(base);
  // Without a feed, the size is reported as unknown. With an unknown file size,
  // kBlobFeedUnknownSize is announced, the same bound that create and readThrough use.
  if (!feed) return FALSE;
  *size = feed->fileSize() ? feed->fileSize() : kBlobFeedUnknownSize;
  return TRUE;
}

gboolean kvn_blob_src_unlock(GstBaseSrc* base) {
  BlobSrcState* st = stateOf(base);
  // The flag is set before the reader is told, so a read that the reader abandons already sees it
  // and reports FLUSHING rather than a read error.
  st->flushing = true;
  if (auto feed = feedOf(base)) feed->reader().setFlushing(true);
  return TRUE;
}

gboolean kvn_blob_src_unlock_stop(GstBaseSrc* base) {
  BlobSrcState* st = stateOf(base);
  st->flushing = false;
  if (auto feed = feedOf(base)) feed->reader().setFlushing(false);
  return TRUE;
}

// Copies the bytes [offset, offset + n) into `dst` through the read-ahead window.
// GST_FLOW_OK with *got = n, or at the end of a file of unknown size fewer bytes;
// otherwise the flow that ends the read.
GstFlowReturn readThrough(GstBaseSrc* base, BlobFeed& feed, uint64_t offset, uint64_t n, uint8_t* dst,
                          uint64_t* got) {
  BlobSrcState* st = stateOf(base);
  const uint64_t size = feed.fileSize() ? feed.fileSize() : kBlobFeedUnknownSize;
  uint64_t filled = 0;
  while (filled < n) {
    const uint64_t pos = offset + filled;
    // On a hit, the method copies what the window holds. For example, with a window at 0 of 65536
    // bytes, offset 65000 and n 4096, the first pass copies 536 bytes, and the second misses at
    // 65536 and refills from there.
    if (pos >= st->windowOffset && pos < st->windowOffset + st->window.size()) {
      const uint64_t from = pos - st->windowOffset;
      const uint64_t take = std::min<uint64_t>(n - filled, st->window.size() - from);
      std::memcpy(dst + filled, st->window.data() + from, take);
      filled += take;
      continue;
    }
    if (st->flushing) return GST_FLOW_FLUSHING;
    // The request is at most one chunk and never reaches past the size, so the cast to uint32
    // cannot truncate.
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(feed.chunkBytes(), size - pos));
    st->window.resize(want);
    const int64_t r = feed.reader().read(pos, reinterpret_cast<uint8_t*>(st->window.data()), want);
    if (r <= 0) {
      st->window.clear();
      if (st->flushing) return GST_FLOW_FLUSHING;
      // A clean empty answer counts as end of file only when the size is unknown. With a known
      // size, or after a timeout, it is an element error.
      if (!feed.fileSize() && !feed.reader().timedOut()) {
        // A file of unknown size ends where the page has no more bytes.
        *got = filled;
        return filled ? GST_FLOW_OK : GST_FLOW_EOS;
      }
      if (feed.reader().timedOut())
        GST_ELEMENT_ERROR(base, RESOURCE, READ, ("page-held file read timed out"),
                          ("no answer at offset %" G_GUINT64_FORMAT, pos));
      else
        GST_ELEMENT_ERROR(base, RESOURCE, READ, ("page-held file read failed"),
                          ("empty or failed answer at offset %" G_GUINT64_FORMAT, pos));
      return GST_FLOW_ERROR;
    }
    // The window shrinks to what actually arrived, so a short answer is served as is and the next
    // miss asks from where it ended.
    st->window.resize(static_cast<size_t>(r));
    st->windowOffset = pos;
  }
  *got = filled;
  return GST_FLOW_OK;
}

GstFlowReturn kvn_blob_src_create(GstBaseSrc* base, guint64 offset, guint length, GstBuffer** out) {
  auto feed = feedOf(base);
  if (!feed) {
    GST_ELEMENT_ERROR(base, RESOURCE, NOT_FOUND, ("page-held file is not connected"), (nullptr));
    return GST_FLOW_ERROR;
  }
  const uint64_t size = feed->fileSize() ? feed->fileSize() : kBlobFeedUnknownSize;
  if (offset >= size) return GST_FLOW_EOS;
  // The buffer is sized only for bytes before the end; for example, size 1000, offset 900 and
  // length 4096 give 100.
  const uint64_t n = std::min<uint64_t>(length, size - offset);
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, n, nullptr);
  if (!buffer) return GST_FLOW_ERROR;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
    gst_buffer_unref(buffer);
    return GST_FLOW_ERROR;
  }
  uint64_t got = 0;
  const GstFlowReturn flow = readThrough(base, *feed, offset, n, map.data, &got);
  // The buffer is unmapped before either branch, so it is never unreffed or pushed while still
  // mapped.
  gst_buffer_unmap(buffer, &map);
  if (flow != GST_FLOW_OK) {
    gst_buffer_unref(buffer);
    return flow;
  }
  // Only the unknown-size end case reports fewer bytes than asked, and the buffer is trimmed to
  // match.
  if (got < n) gst_buffer_set_size(buffer, static_cast<gssize>(got));
  GST_BUFFER_OFFSET(buffer) = offset;
  GST_BUFFER_OFFSET_END(buffer) = offset + got;
  *out = buffer;
  return GST_FLOW_OK;
}

void kvn_blob_src_class_init(KvnBlobSrcClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = kvn_blob_src_finalize;
  auto* element = GST_ELEMENT_CLASS(klass);
  static GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
  gst_element_class_add_static_pad_template(element, &srcTemplate);
  gst_element_class_set_static_metadata(element, "Korvane page-held file source", "Source/File",
                                        "Reads a file held by the page through the bridge", "Korvane");
  auto* base = GST_BASE_SRC_CLASS(klass);
  base->start = kvn_blob_src_start;
  base->stop = kvn_blob_src_stop;
  base->is_seekable = kvn_blob_src_is_seekable;
  base->get_size = kvn_blob_src_get_size;
  base->unlock = kvn_blob_src_unlock;
  base->unlock_stop = kvn_blob_src_unlock_stop;
  base->create = kvn_blob_src_create;
}

void kvn_blob_src_init(KvnBlobSrc* self) {
  self->state = new BlobSrcState();
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_BYTES);
  // 65536 is the default number of bytes basesrc asks create for per buffer.
  gst_base_src_set_blocksize(GST_BASE_SRC(self), 65536);
}

GstURIType uriType(GType) { return GST_URI_SRC; }
const gchar* const* uriProtocols(GType) {
  static const gchar* protocols[] = {"kvn-blob", nullptr};
  return protocols;
}
gchar* uriGet(GstURIHandler* handler) {
  BlobSrcState* st = stateOf(handler);
  std::lock_guard<std::mutex> lk(st->lock);
  return st->uri.empty() ? nullptr : g_strdup(st->uri.c_str());
}
gboolean uriSet(GstURIHandler* handler, const gchar* uri, GError** error) {
  // 9 is the length of "kvn-blob:", compared without regard to case. The URI is only stored, never
  // parsed; the data comes from the feed alone.
  if (!uri || g_ascii_strncasecmp(uri, "kvn-blob:", 9) != 0) {
    g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_UNSUPPORTED_PROTOCOL, "not a kvn-blob URI");
    return FALSE;
  }
  BlobSrcState* st = stateOf(handler);
  std::lock_guard<std::mutex> lk(st->lock);
  st->uri = uri;
  return TRUE;
}

void kvn_blob_src_uri_init(gpointer iface, gpointer) {
  auto* i = static_cast<GstURIHandlerInterface*>(iface);
  i->get_type = uriType;
  i->get_protocols = uriProtocols;
  i->get_uri = uriGet;
  i->set_uri = uriSet;
}

}  // namespace

bool KVNRegisterBlobSource() {
  // The static lambda runs once, even with concurrent callers. A failure is remembered, so later
  // calls return false without retrying.
  static const bool registered = [] {
    if (!gst_is_initialized() && !gst_init_check(nullptr, nullptr, nullptr)) return false;
    return gst_element_register(nullptr, "kvnblobsrc", GST_RANK_PRIMARY, kvn_blob_src_get_type()) == TRUE;
  }();
  return registered;
}

bool KVNBlobSourceSetFeed(GstElement* element, std::shared_ptr<BlobFeed> feed) {
  // The type check keeps stateOf from being applied to an element of any other type handed over by
  // "source-setup".
  if (!element || !G_TYPE_CHECK_INSTANCE_TYPE(element, kvn_blob_src_get_type())) return false;
  BlobSrcState* st = stateOf(element);
  std::lock_guard<std::mutex> lk(st->lock);
  st->feed = std::move(feed);
  return true;
}

}  // namespace kvn::media
