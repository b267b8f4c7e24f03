#pragma once
// Decoder core: H.264/HEVC samples of a kvn_track decoded with libavcodec and
// converted to BGRA with libswscale.
//
// Decoders hold pictures back to put them in presentation order (B-frames), so
// one sample in gives zero or more pictures out, each with the presentation
// time it was given with; kvn_vt_drain releases the ones still held at the end.
// A kvn_vt is used by one thread at a time.
//
// How a player drives it: a seek is kvn_vt_picture_at (it gives the picture
// for the time, the next sample to feed and any later pictures that came out
// with it); playback feeds samples in decode order from there and shows the
// pictures in the order they come out, by their times; at the last sample
// kvn_vt_drain gives the pictures still held back; a step back is a seek to
// the previous picture's time.

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "media/mp4_reader.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

// Largest BGRA picture buffer, in bytes: sizes are computed in 64 bits and a
// picture whose buffer would not fit in a signed 32-bit length is refused.
inline constexpr int64_t kvn_image_max_bytes = 2147483647;

// Row stride and byte size of a BGRA picture of width x height, computed in
// 64 bits. kvn_ok, or kvn_error when a side is below 1 or the size does not fit.
[[nodiscard]] int kvn_image_layout(int64_t width, int64_t height, int64_t* stride, int64_t* bytes);

// One BGRA picture; shared, immutable once made. A decoder's pictures draw
// their buffers from its kvn_image_pool: the buffer goes back to the pool when
// the last reference to the picture goes, so it is never written again while
// anything still reads it.
struct kvn_image {
  int32_t width = 0;
  int32_t height = 0;
  int64_t stride = 0;  // bytes per row
  int64_t bytes = 0;   // stride * height
  uint8_t* data = nullptr;  // owned (std::free), unless cleared before the image goes
  kvn_image() = default;
  kvn_image(const kvn_image&) = delete;
  kvn_image& operator=(const kvn_image&) = delete;
  ~kvn_image();
};
using kvn_image_ref = std::shared_ptr<const kvn_image>;

// Picture buffers of one size that no picture holds any more, kept for the
// next pictures of the same size so that a picture costs no fresh allocation
// (an 8 MB buffer is mapped anew and faulted in page by page otherwise).
// Pictures may be let go of on any thread: the free list has its own lock,
// held only to take or put one buffer.
struct kvn_image_pool {
  // Buffers kept; the rest of those handed back are freed.
  static constexpr size_t kKeep = 4;
  std::mutex lock;
  int64_t bytes = 0;  // size of the buffers kept
  std::vector<uint8_t*> free;
  kvn_image_pool() = default;
  kvn_image_pool(const kvn_image_pool&) = delete;
  kvn_image_pool& operator=(const kvn_image_pool&) = delete;
  ~kvn_image_pool();
};

// A BGRA picture of width x height whose buffer comes from `pool` (taken from
// its free list, else newly allocated) and returns to it when the last
// reference goes (or is freed when the pool is gone by then). The pixels are
// not cleared. Null when the size does not fit (kvn_image_layout) or memory
// runs out.
kvn_image_ref kvn_image_from_pool(const std::shared_ptr<kvn_image_pool>& pool, int32_t width, int32_t height);

// A decoded picture with the time it is presented at.
struct kvn_picture {
  kvn_image_ref image;
  double pts = 0;       // seconds, as given with its sample
  double duration = 0;  // seconds, as given with its sample
  int32_t sample = -1;  // the sample index given with its sample
};

// The decoder handle.
struct kvn_vt {
  AVCodecContext* session = nullptr;  // the libavcodec decoder
  std::vector<uint8_t> format;        // decoder configuration (avcC/hvcC record) from the parameter sets
  kvn_image_ref image;                // the last picture delivered (none while the next is made)
  int32_t status = -1;                // status of the last decode call; -1 before one
  int32_t codec = 0;
  int32_t threads = 0;  // decoder threads for the next session; 0 = automatic
  // Pictures presented before this time are dropped without conversion
  // (pre-roll of a seek).
  double skip_before = -std::numeric_limits<double>::infinity();

  // Internal: the times of samples sent and not yet out as pictures.
  struct Pending {
    int64_t key;
    double pts;
    double duration;
    int32_t sample;
  };
  std::deque<Pending> pending;
  int64_t next_key = 0;
  bool draining = false;  // the end of input was sent and pictures may still come
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* sws = nullptr;
  // The colour conversion `sws` was last set up for (-1: none yet).
  int sws_colorspace = -1;
  int sws_full_range = -1;
  std::shared_ptr<kvn_image_pool> pool = std::make_shared<kvn_image_pool>();
};

// Makes a decoder for the track, owned by the caller (kvn_vt_free): "vt: no
// parameter sets" without parameter sets, "vt: session failed (%d)" when the decoder
// cannot be made (null then).
[[nodiscard]] kvn_vt* kvn_vt_create(const kvn_track* track, char* msg, size_t msg_size);
// Drops any decoder and makes a fresh one with the same configuration. kvn_ok or
// kvn_error.
[[nodiscard]] int kvn_vt_make_session(kvn_vt* vt);
// Flushes the decoder (every seek): pictures held back are dropped, `image`
// is released, `status` is -1 and `skip_before` is cleared.
void kvn_vt_reset(kvn_vt* vt);
// Decodes one sample (length-prefixed NAL units). Appends the pictures that
// come out, in presentation order. Returns how many were appended, or -1 when
// the sample was refused (`status` then holds the decoder's error; pictures
// that came out before the error are still appended).
int kvn_vt_decode(kvn_vt* vt, const uint8_t* bytes, uint32_t count, bool sync, double pts, double duration,
                  int32_t sample, int32_t* status, std::vector<kvn_picture>* out);
// End of input: appends the pictures still held back, at most `max` per call
// (a caller that shows them one by one takes one at a time, so that they do not
// all hold a buffer at once); once none is left the decoder is readied for more
// samples. With the default every one comes in one call. Returns how many were
// appended (0 when none was left), or -1. A sample decoded before the last
// picture was taken drops the rest.
int kvn_vt_drain(kvn_vt* vt, int32_t* status, std::vector<kvn_picture>* out, int max = INT32_MAX);
void kvn_vt_free(kvn_vt* vt);

// Decodes the picture shown at `time` (kvn_track_frame_index): resets the
// decoder, decodes from kvn_track_sync_index and stops at that picture. H.264
// pictures shown before it that no picture refers to (nal_ref_idc 0) are not
// decoded.
// On success `*picture` holds it and, when given, `*next_sample` the next
// sample to decode to go on from there and `later` the pictures after it that
// came out with it. kvn_ok, or kvn_error with a message.
[[nodiscard]] int kvn_vt_picture_at(kvn_vt* vt, const kvn_track* track, kvn_read_fn read, void* context, double time,
                      kvn_picture* picture, int32_t* next_sample, std::vector<kvn_picture>* later, char* msg,
                      size_t msg_size);
