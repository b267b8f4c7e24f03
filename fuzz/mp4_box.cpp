// Fuzz target: the MP4 reader's box walk and table reading over arbitrary
// bytes, read through a byte source that delivers short reads, then the
// start-sample search and the random-access scan of the samples it found, and
// the scans of a sample's NAL units on the raw bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>

#include "media/mp4_reader.h"

namespace {

struct Source {
  const uint8_t* data;
  size_t size;
};

int64_t readShort(void* ctx, uint64_t offset, uint8_t* dst, uint32_t count) {
  auto* s = static_cast<Source*>(ctx);
  if (offset >= s->size) return 0;
  // Odd-sized short reads exercise the read loop.
  uint64_t n = std::min<uint64_t>({count, s->size - offset, 4093});
  std::memcpy(dst, s->data + offset, size_t(n));
  return int64_t(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Source src{data, size};
  kvn_track track;
  char msg[256];
  if (kvn_mp4_open(readShort, &src, size, &track, msg, sizeof msg) == 0) {
    for (double t : {-1.0, 0.0, 0.5, track.duration / 2, track.duration, 1e12}) {
      int32_t frame = kvn_track_frame_index(&track, t);
      int32_t start = kvn_track_sync_index(&track, t);
      if (frame < 0 || frame >= track.sample_count || start < 0 || start > frame) __builtin_trap();
    }
    kvn_track_free(&track);
  }
  // The sample scan on the raw bytes too, with every length size.
  for (int32_t ls = 1; ls <= 4; ls++) {
    int32_t rec = 0;
    kvn_sample_classify(kvn_codec_h264, data, uint32_t(std::min<size_t>(size, 1024)), ls, &rec);
    kvn_sample_classify(kvn_codec_hevc, data, uint32_t(std::min<size_t>(size, 1024)), ls, &rec);
    kvn_sample_unreferenced(kvn_codec_h264, data, uint32_t(std::min<size_t>(size, 1u << 20)), ls);
  }
  return 0;
}
