#pragma once
// MP4 reader core: the sample table of the first H.264/HEVC video track of an
// MP4 file, the samples at which decoding may start, and the sample from which
// to decode for a presentation time.
//
// Free functions over plain records. Functions that can fail return kvn_ok or
// kvn_error and write their message (cut at the buffer's size) into the caller's
// buffer; the callers always give 256 bytes. A null buffer or a size of 0 gets no
// message. Nothing here keeps global state; one track is used by one thread at a
// time. The caller owns every record it passes in (kvn_track, kvn_file) and the
// read context; the core keeps no pointer to them after a call returns.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/unique_fd.h"

// Reads up to `count` bytes at `offset` into `dst`. Returns the number of bytes
// delivered (1..count); a result below 1 means failure or end of data. May
// deliver fewer bytes than asked for; the core then asks again for the rest.
using kvn_read_fn = int64_t (*)(void* context, uint64_t offset, uint8_t* dst, uint32_t count);

// Results of the functions that can fail (see each function for what they leave behind).
inline constexpr int kvn_ok = 0;      // done
inline constexpr int kvn_error = -1;  // failed; the message says why

// Largest moov box the reader accepts (64 MiB, header included).
inline constexpr uint64_t kvn_mp4_max_moov = 67108864;
// Largest number of samples in a track.
inline constexpr int32_t kvn_mp4_max_samples = 5000000;
// How much of a sample the random-access scan looks at.
inline constexpr uint32_t kvn_classify_prefix = 1024;
// Times within this many seconds before a picture's time select that picture.
inline constexpr double kvn_time_tolerance = 0.0005;

// Random-access classes of a sample (`kvn_sample::sync_kind`).
enum : int32_t {
  kvn_sync_none = 0,      // decoding may not start here
  kvn_sync_idr = 1,       // H.264 IDR slice, or HEVC IRAP picture (NAL type 19, 20, 21)
  kvn_sync_intra = 2,     // H.264 I slice, or listed in stss without a better class
  kvn_sync_recovery = 3,  // H.264 SEI recovery point; needs `recovery_frames` of pre-roll
};

struct kvn_sample {
  uint64_t offset = 0;   // absolute file offset
  uint32_t size = 0;     // bytes
  double pts = 0;        // presentation time, seconds (edit list's initial offset applied)
  double dts = 0;        // decode time, seconds (same offset; shifted so that dts <= pts)
  double duration = 0;   // seconds, from stts
  int32_t sync_kind = 0;        // kvn_sync_*
  int32_t recovery_frames = 0;  // for kvn_sync_recovery: recovery_frame_cnt of the SEI
};

struct kvn_param {
  std::vector<uint8_t> bytes;  // the track's own copy of the NAL unit
  int32_t length = 0;
  int32_t nal_type = 0;  // H.264: first byte & 0x1F; HEVC: the array's NAL unit type
};

struct kvn_track {
  int32_t codec = 0;        // 1 = H.264 (avcC), 2 = HEVC (hvcC), 0 = none
  int32_t width = 0;        // visual sample entry fields; 0 when the entry is short
  int32_t height = 0;
  int32_t length_size = 0;  // bytes of the NAL length prefix, 1..4
  double duration = 0;      // seconds: sum of the stts deltas / timescale
  double fps = 0;           // sample_count / duration when both are meaningful
  uint32_t timescale = 0;   // from mdhd, never 0 in an open track
  int32_t sample_count = 0;
  std::vector<kvn_sample> samples;  // decode order
  std::array<kvn_param, 8> params;  // in the order of the configuration record
  int32_t param_count = 0;
  // Seconds added to every decode/composition time by the edit list (an
  // initial empty edit minus the first edit's media time); 0 without edits.
  double edit_offset = 0;
  // True when decode order is also presentation order (no reordered pictures).
  bool presentation_ordered = true;
};

enum : int32_t { kvn_codec_none = 0, kvn_codec_h264 = 1, kvn_codec_hevc = 2 };

// Opens the first video track of the file behind `read`. kvn_ok: the track holds
// the sample table, which the caller frees with kvn_track_free. kvn_error: the track
// holds nothing that needs freeing.
[[nodiscard]] int kvn_mp4_open(kvn_read_fn read, void* context, uint64_t file_size, kvn_track* track, char* msg,
                 size_t msg_size);

// Frees the samples and parameter sets and zeroes every field.
void kvn_track_free(kvn_track* track);

// Index of the sample whose picture is shown for `time` (seconds, clamped to
// >= 0): the sample with the smallest presentation time at or after `time`
// (less the tolerance); the latest picture when `time` is past the end.
// -1 for an empty or missing track.
int32_t kvn_track_frame_index(const kvn_track* track, double time);

// Index of the sample from which to decode so that the picture shown for
// `time` comes out right: the nearest random-access sample at or before that
// picture in decode order that it does not lead (its own presentation time is
// not after the picture's) and, for a recovery point, whose pre-roll ends by
// then. 0 for an empty or missing track, or when there is no such sample.
int32_t kvn_track_sync_index(const kvn_track* track, double time);

// Random-access class (0..3) of a sample from its first bytes; writes the
// recovery count of a recovery-point SEI (0 when there is none) when
// `recovery` is given. Only NAL units wholly inside the bytes are examined.
int32_t kvn_sample_classify(int32_t codec, const uint8_t* bytes, uint32_t count, int32_t length_size,
                            int32_t* recovery);

// True when no other picture refers to the picture of an H.264 sample: the
// sample (length-prefixed NAL units, `length_size` 1..4) walks whole and holds
// at least one coded slice, and every slice has nal_ref_idc 0. False for HEVC,
// for anything that does not walk, and for a reference picture.
bool kvn_sample_unreferenced(int32_t codec, const uint8_t* bytes, uint32_t count, int32_t length_size);

// Unsigned Exp-Golomb value at *bitpos (most significant bit first), or -1;
// a position at or past the end gives 0.
int64_t kvn_read_ue(const uint8_t* bytes, size_t count, size_t* bitpos);

// Payload of the first child box of `type` in a box payload, or null.
const uint8_t* kvn_find_box(const uint8_t* payload, size_t length, const char type[4], size_t* out_length);

// Reads the first avc1/hvc1/hev1 sample entry of an stsd payload into the
// track (size, NAL length size, parameter sets). kvn_ok or kvn_error.
[[nodiscard]] int kvn_parse_sample_entry(const uint8_t* stsd, size_t length, kvn_track* track);

// Reads exactly `count` bytes at `offset`, asking `read` again for the rest
// of a short read. kvn_ok or kvn_error.
[[nodiscard]] int kvn_read_full(kvn_read_fn read, void* context, uint64_t offset, uint8_t* dst, uint32_t count);

// Reads sample `index` whole into `out`. kvn_ok, or kvn_error for a bad index, a
// size outside 1..max_size bytes, or a failed read.
[[nodiscard]] int kvn_read_sample(const kvn_track* track, int32_t index, kvn_read_fn read, void* context,
                    std::vector<uint8_t>* out, uint32_t max_size = 16777216);

// A local file as a byte source (pread on a close-on-exec descriptor). The record
// owns its descriptor: kvn_file_close (or the record's end) closes it.
struct kvn_file {
  kvn::UniqueFd fd;
  uint64_t size = 0;
};
// kvn_ok: `file` owns a descriptor of the regular file at `path`. kvn_error
// ("cannot open source"): `file` holds nothing.
[[nodiscard]] int kvn_file_open(const char* path, kvn_file* file, char* msg, size_t msg_size);
void kvn_file_close(kvn_file* file);
// kvn_read_fn over a kvn_file given as the context.
int64_t kvn_file_read(void* context, uint64_t offset, uint8_t* dst, uint32_t count);
