// Decoder core on libavcodec (software) with BGRA conversion by libswscale.
// See mp4_decoder.h.

#include "media/mp4_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <sys/mman.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

void setMessage(char* msg, size_t size, const char* text) {
  if (msg && size > 0) std::snprintf(msg, size, "%s", text);
}

// Decoder threads when the handle asks for none in particular: as many as
// libavcodec sees fit. libavcodec is not built for ThreadSanitizer and its
// worker threads hand buffers over through atomics that TSan cannot see, so a
// TSan build decodes on the calling thread instead.
#if defined(__SANITIZE_THREAD__)
constexpr int kDefaultThreads = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kDefaultThreads = 1;
#else
constexpr int kDefaultThreads = 0;
#endif
#else
constexpr int kDefaultThreads = 0;
#endif

// Samples sent whose picture never came out (dropped by the decoder) are
// forgotten once this many are waiting.
constexpr size_t kMaxPending = 512;

void put16(std::vector<uint8_t>& v, size_t n) {
  v.push_back(uint8_t(n >> 8));
  v.push_back(uint8_t(n));
}

// The decoder configuration record that libavcodec reads as extradata, built
// from the stored parameter sets and the NAL length size.
std::vector<uint8_t> makeFormat(const kvn_track* t) {
  int ls = t->length_size > 0 ? t->length_size : 4;
  std::vector<uint8_t> v;
  if (t->codec == kvn_codec_h264) {
    std::vector<const kvn_param*> sps, pps;
    for (int32_t i = 0; i < t->param_count; i++) {
      const kvn_param& p = t->params[size_t(i)];
      (p.nal_type == 7 ? sps : pps).push_back(&p);
    }
    const kvn_param* first = sps.empty() ? nullptr : sps.front();
    auto profileByte = [&](size_t i) { return first && first->bytes.size() > i ? first->bytes[i] : uint8_t(0); };
    v = {1, profileByte(1), profileByte(2), profileByte(3), uint8_t(0xFC | (ls - 1)),
         uint8_t(0xE0 | (sps.size() & 0x1F))};
    for (const kvn_param* p : sps) {
      put16(v, p->bytes.size());
      v.insert(v.end(), p->bytes.begin(), p->bytes.end());
    }
    v.push_back(uint8_t(pps.size()));
    for (const kvn_param* p : pps) {
      put16(v, p->bytes.size());
      v.insert(v.end(), p->bytes.begin(), p->bytes.end());
    }
  } else {
    v.assign(23, 0);
    v[0] = 1;
    v[21] = uint8_t(0x0C | (ls - 1));
    // Consecutive parameter sets of one NAL type form one array.
    uint8_t arrays = 0;
    for (int32_t i = 0; i < t->param_count;) {
      int32_t type = t->params[size_t(i)].nal_type;
      int32_t j = i;
      while (j < t->param_count && t->params[size_t(j)].nal_type == type) j++;
      v.push_back(uint8_t(0x80 | (type & 0x3F)));
      put16(v, size_t(j - i));
      for (; i < j; i++) {
        const kvn_param& p = t->params[size_t(i)];
        put16(v, p.bytes.size());
        v.insert(v.end(), p.bytes.begin(), p.bytes.end());
      }
      arrays++;
    }
    v[22] = arrays;
  }
  return v;
}

int swsColorspace(AVColorSpace cs) {
  switch (cs) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    default: return SWS_CS_ITU601;
  }
}

// Converts the decoder's frame to a BGRA image from the decoder's pool; null
// when the size does not fit or the conversion fails.
kvn_image_ref convert(kvn_vt* vt, const AVFrame* f) {
  SwsContext* sws = sws_getCachedContext(vt->sws, f->width, f->height, AVPixelFormat(f->format), f->width, f->height,
                                         AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!sws) {
    vt->sws = nullptr;  // sws_getCachedContext freed the old one
    return nullptr;
  }
  // The colour tables are set up again only when the context or the frame's
  // colour description changed (a new setup per picture costs a table rebuild).
  const int cs = swsColorspace(f->colorspace);
  const int srcFull = f->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
  if (sws != vt->sws || cs != vt->sws_colorspace || srcFull != vt->sws_full_range) {
    sws_setColorspaceDetails(sws, sws_getCoefficients(cs), srcFull, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0,
                             1 << 16, 1 << 16);
    vt->sws_colorspace = cs;
    vt->sws_full_range = srcFull;
  }
  vt->sws = sws;
  kvn_image_ref image = kvn_image_from_pool(vt->pool, f->width, f->height);
  if (!image) return nullptr;
  uint8_t* dst[4] = {image->data, nullptr, nullptr, nullptr};
  int dstStride[4] = {int(image->stride), 0, 0, 0};
  if (sws_scale(vt->sws, f->data, f->linesize, 0, f->height, dst, dstStride) != f->height) return nullptr;
  return image;
}

// Moves every picture the decoder has ready into `out`. Returns the decoder's
// status: 0 when it wants more input (or has ended), else its error.
// Stops once `max` pictures were appended; `*ended` tells whether the decoder
// had no more to give.
int receive(kvn_vt* vt, std::vector<kvn_picture>* out, int* appended, int max = INT32_MAX,
            bool* ended = nullptr) {
  while (*appended < max) {
    int r = avcodec_receive_frame(vt->session, vt->frame);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) {
      if (ended) *ended = true;
      return 0;
    }
    if (r < 0) return r;
    int64_t key = vt->frame->pts;
    kvn_picture pic;
    bool known = false;
    if (key != AV_NOPTS_VALUE) {
      for (auto it = vt->pending.begin(); it != vt->pending.end(); ++it) {
        if (it->key == key) {
          pic.pts = it->pts;
          pic.duration = it->duration;
          pic.sample = it->sample;
          vt->pending.erase(it);
          known = true;
          break;
        }
      }
    }
    // A picture that cannot be placed in time is of no use to a player.
    if (known && !(pic.pts + kvn_time_tolerance < vt->skip_before)) {
      // The decoder lets go of its last picture first: when nothing else holds it, its
      // buffer (still in the processor's caches) takes this one.
      vt->image.reset();
      pic.image = convert(vt, vt->frame);
      if (pic.image) {
        vt->image = pic.image;
        if (out) out->push_back(std::move(pic));
        (*appended)++;
      }
    }
    av_frame_unref(vt->frame);
  }
  return 0;
}

// Picture buffers of at least this size are placed on whole 2 MiB pages, which the
// kernel may back with huge pages: a fresh 1080p picture then costs four page faults
// instead of about two thousand, and writing it misses the TLB far less.
constexpr size_t kHugePage = size_t(2) << 20;

// A picture buffer of `bytes` (at least 1), freed with std::free; null when memory runs out.
uint8_t* allocatePicture(int64_t bytes) {
  const size_t n = size_t(bytes);
  void* p = nullptr;
  if (n >= kHugePage) {
    const size_t rounded = (n + kHugePage - 1) / kHugePage * kHugePage;
    if (posix_memalign(&p, kHugePage, rounded) != 0) return nullptr;
    madvise(p, rounded, MADV_HUGEPAGE);  // a hint: without huge pages the buffer works as well
  } else if (posix_memalign(&p, 64, n) != 0) {
    return nullptr;
  }
  return static_cast<uint8_t*>(p);
}

}  // namespace

kvn_image::~kvn_image() { std::free(data); }

kvn_image_pool::~kvn_image_pool() {
  for (uint8_t* p : free) std::free(p);
}

namespace {

// Hands a picture's buffer back to its pool, or frees it when the pool is gone,
// holds buffers of another size or has enough.
struct ReturnToPool {
  std::weak_ptr<kvn_image_pool> pool;
  void operator()(kvn_image* image) const noexcept {
    if (image->data) {
      if (auto p = pool.lock()) {
        std::lock_guard<std::mutex> lk(p->lock);
        if (p->bytes == image->bytes && p->free.size() < kvn_image_pool::kKeep) {
          try {
            p->free.push_back(image->data);
            image->data = nullptr;
          } catch (const std::bad_alloc&) {
          }
        }
      }
    }
    delete image;  // frees a buffer that was not kept
  }
};

}  // namespace

kvn_image_ref kvn_image_from_pool(const std::shared_ptr<kvn_image_pool>& pool, int32_t width, int32_t height) {
  int64_t stride = 0, bytes = 0;
  if (kvn_image_layout(width, height, &stride, &bytes) != kvn_ok) return nullptr;
  uint8_t* data = nullptr;
  std::vector<uint8_t*> stale;
  if (pool) {
    std::lock_guard<std::mutex> lk(pool->lock);
    if (pool->bytes != bytes) {
      // A new picture size: buffers of the old one are of no more use.
      stale.swap(pool->free);
      pool->bytes = bytes;
    } else if (!pool->free.empty()) {
      data = pool->free.back();
      pool->free.pop_back();
    }
  }
  for (uint8_t* p : stale) std::free(p);
  if (!data) data = allocatePicture(bytes);
  if (!data) return nullptr;
  kvn_image* image = new (std::nothrow) kvn_image;
  if (!image) {
    std::free(data);
    return nullptr;
  }
  image->data = data;
  image->width = width;
  image->height = height;
  image->stride = stride;
  image->bytes = bytes;
  try {
    return kvn_image_ref(image, ReturnToPool{pool});
  } catch (const std::bad_alloc&) {
    // shared_ptr has called the deleter already.
    return nullptr;
  }
}

int kvn_image_layout(int64_t width, int64_t height, int64_t* stride, int64_t* bytes) {
  if (width < 1 || height < 1) return kvn_error;
  if (width > kvn_image_max_bytes / 4) return kvn_error;
  int64_t s = width * 4;
  if (height > kvn_image_max_bytes / s) return kvn_error;
  if (stride) *stride = s;
  if (bytes) *bytes = s * height;
  return kvn_ok;
}

kvn_vt* kvn_vt_create(const kvn_track* track, char* msg, size_t msgSize) {
  if (!track || track->param_count <= 0) {
    setMessage(msg, msgSize, "vt: no parameter sets");
    return nullptr;
  }
  auto* vt = new (std::nothrow) kvn_vt;
  if (!vt) {
    setMessage(msg, msgSize, "vt: session failed (0)");
    return nullptr;
  }
  vt->codec = track->codec;
  int formatStatus = 0;
  if (track->codec == kvn_codec_h264 || track->codec == kvn_codec_hevc) {
    try {
      vt->format = makeFormat(track);
    } catch (const std::bad_alloc&) {
      formatStatus = AVERROR(ENOMEM);
    }
  } else {
    formatStatus = AVERROR_DECODER_NOT_FOUND;
  }
  vt->frame = av_frame_alloc();
  vt->packet = av_packet_alloc();
  if (formatStatus != 0 || !vt->frame || !vt->packet || kvn_vt_make_session(vt) != kvn_ok) {
    char text[64];
    std::snprintf(text, sizeof text, "vt: session failed (%d)", formatStatus);
    setMessage(msg, msgSize, text);
    kvn_vt_free(vt);
    return nullptr;
  }
  return vt;
}

int kvn_vt_make_session(kvn_vt* vt) {
  if (!vt) return kvn_error;
  avcodec_free_context(&vt->session);
  vt->pending.clear();
  vt->draining = false;
  const AVCodec* codec =
      avcodec_find_decoder(vt->codec == kvn_codec_hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  if (!codec || vt->format.empty()) return kvn_error;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  if (!c) return kvn_error;
  c->extradata = static_cast<uint8_t*>(av_mallocz(vt->format.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!c->extradata) {
    avcodec_free_context(&c);
    return kvn_error;
  }
  std::memcpy(c->extradata, vt->format.data(), vt->format.size());
  c->extradata_size = int(vt->format.size());
  c->thread_count = vt->threads > 0 ? vt->threads : kDefaultThreads;
  c->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  if (avcodec_open2(c, codec, nullptr) < 0) {
    avcodec_free_context(&c);
    return kvn_error;
  }
  vt->session = c;
  return kvn_ok;
}

void kvn_vt_reset(kvn_vt* vt) {
  if (!vt) return;
  if (vt->session) avcodec_flush_buffers(vt->session);
  vt->draining = false;
  vt->pending.clear();
  vt->image.reset();
  vt->status = -1;
  vt->skip_before = -std::numeric_limits<double>::infinity();
}

int kvn_vt_decode(kvn_vt* vt, const uint8_t* bytes, uint32_t count, bool sync, double pts, double duration,
                  int32_t sample, int32_t* status, std::vector<kvn_picture>* out) {
  if (status) *status = -1;
  if (!vt || !vt->session || !bytes || count <= 4) return -1;
  vt->status = -1;
  if (vt->draining) {
    // A drain left unfinished: the pictures it still held are dropped.
    avcodec_flush_buffers(vt->session);
    vt->pending.clear();
    vt->draining = false;
  }
  AVPacket* pkt = vt->packet;
  av_packet_unref(pkt);
  if (count > uint32_t(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) || av_new_packet(pkt, int(count)) < 0) {
    vt->status = AVERROR(ENOMEM);
    if (status) *status = vt->status;
    return -1;
  }
  std::memcpy(pkt->data, bytes, count);
  const int64_t key = vt->next_key++;
  pkt->pts = key;
  pkt->dts = AV_NOPTS_VALUE;
  if (sync) pkt->flags |= AV_PKT_FLAG_KEY;
  if (vt->pending.size() >= kMaxPending) vt->pending.pop_front();
  vt->pending.push_back({key, pts, duration, sample});

  int appended = 0;
  int r = avcodec_send_packet(vt->session, pkt);
  if (r == AVERROR(EAGAIN)) {
    // Output is full: take the pictures that are ready, then send again.
    r = receive(vt, out, &appended);
    if (r == 0) r = avcodec_send_packet(vt->session, pkt);
  }
  av_packet_unref(pkt);
  if (r < 0) {
    vt->pending.pop_back();
    vt->status = r;
    if (status) *status = r;
    return -1;
  }
  r = receive(vt, out, &appended);
  vt->status = r;
  if (status) *status = r;
  return r < 0 ? -1 : appended;
}

int kvn_vt_drain(kvn_vt* vt, int32_t* status, std::vector<kvn_picture>* out, int max) {
  if (status) *status = -1;
  if (!vt || !vt->session) return -1;
  int appended = 0;
  int r = 0;
  bool ended = false;
  if (!vt->draining) {
    r = avcodec_send_packet(vt->session, nullptr);
    if (r == AVERROR_EOF) r = 0;
    vt->draining = r == 0;
  }
  if (r == 0) r = receive(vt, out, &appended, max > 0 ? max : 1, &ended);
  if (r < 0 || ended) {
    // After the end of input the decoder takes samples again only once flushed.
    avcodec_flush_buffers(vt->session);
    vt->pending.clear();
    vt->draining = false;
  }
  vt->status = r;
  if (status) *status = r;
  return r < 0 ? -1 : appended;
}

void kvn_vt_free(kvn_vt* vt) {
  if (!vt) return;
  avcodec_free_context(&vt->session);
  av_frame_free(&vt->frame);
  av_packet_free(&vt->packet);
  sws_freeContext(vt->sws);
  delete vt;
}

namespace {

// One attempt of kvn_vt_picture_at from `start`. Returns 1 when the target
// came out, 0 when it did not (not decodable from there), and leaves in
// `*next` the sample after the last one decoded.
int decodeFrom(kvn_vt* vt, const kvn_track* t, kvn_read_fn read, void* context, int32_t start, int32_t target,
               kvn_picture* picture, int32_t* next, std::vector<kvn_picture>* later) {
  const double targetPts = t->samples[size_t(target)].pts;
  kvn_vt_reset(vt);
  vt->skip_before = targetPts;
  std::vector<uint8_t> bytes;
  std::vector<kvn_picture> pics;
  bool found = false, past = false;
  auto take = [&]() {
    for (kvn_picture& p : pics) {
      if (!found && p.sample == target) {
        *picture = std::move(p);
        found = true;
      } else if (p.pts > targetPts) {
        // Pictures come out in presentation order: once a later one is out
        // without the target, the target will not come.
        past = true;
        if (found && later) later->push_back(std::move(p));
      }
    }
    pics.clear();
  };
  int32_t i = start;
  for (; i < t->sample_count && !found && !past; i++) {
    const kvn_sample& s = t->samples[size_t(i)];
    // A sample that cannot be read or decoded is stepped over, as in playback.
    if (kvn_read_sample(t, i, read, context, &bytes) != kvn_ok) continue;
    // A picture shown before the target that nothing refers to is left out of the pre-roll.
    if (i != target && s.pts + kvn_time_tolerance < targetPts &&
        kvn_sample_unreferenced(t->codec, bytes.data(), uint32_t(bytes.size()), t->length_size))
      continue;
    kvn_vt_decode(vt, bytes.data(), uint32_t(bytes.size()), s.sync_kind != 0, s.pts, s.duration, i, nullptr,
                  &pics);
    take();
  }
  if (!found && !past) {
    kvn_vt_drain(vt, nullptr, &pics);
    take();
  }
  vt->skip_before = -std::numeric_limits<double>::infinity();
  *next = i;
  return found ? 1 : 0;
}

// How many earlier start points are tried when the decoder does not give the
// picture from the chosen one (a recovery point whose pre-roll, counted in
// reference frames, ends later than its sample count suggests).
constexpr int kMaxEarlierStarts = 4;

}  // namespace

int kvn_vt_picture_at(kvn_vt* vt, const kvn_track* t, kvn_read_fn read, void* context, double time,
                      kvn_picture* picture, int32_t* nextSample, std::vector<kvn_picture>* later, char* msg,
                      size_t msgSize) {
  if (!vt || !vt->session || !t || !picture) {
    setMessage(msg, msgSize, "decode: no decoder");
    return kvn_error;
  }
  const int32_t target = kvn_track_frame_index(t, time);
  if (target < 0) {
    setMessage(msg, msgSize, "decode: empty track");
    return kvn_error;
  }
  int32_t start = kvn_track_sync_index(t, time);
  for (int attempt = 0; attempt <= kMaxEarlierStarts; attempt++) {
    int32_t next = 0;
    if (later) later->clear();
    if (decodeFrom(vt, t, read, context, start, target, picture, &next, later) == 1) {
      if (nextSample) *nextSample = next;
      return kvn_ok;
    }
    int32_t earlier = start - 1;
    while (earlier >= 0 && t->samples[size_t(earlier)].sync_kind == kvn_sync_none) earlier--;
    if (earlier < 0) break;
    start = earlier;
  }
  setMessage(msg, msgSize, "decode: no picture at that time");
  return kvn_error;
}
