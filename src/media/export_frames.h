#pragma once
// Export frames: the binary messages in which the page streams an export's
// pictures and audio to native code, and the checks every one of them passes
// before anything is queued.
//
//   ExportVideoFrame  tag 0x4B564E46 | u32 width | u32 height | f64 timestampMicros | RGBA pixels
//   ExportAudioFrame  tag 0x4B564E41 | u32 sampleRate | u32 channels | u32 byteLength | f32 samples
//
// All fields are little-endian and the f64 is not aligned. Every size derived
// from a header (width x height x 4, channels x 4, frame counts) is computed in
// 64 bits and compared with the bytes really present, so a header can never
// make a reader run past its message or overflow a length.

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvn::media {

inline constexpr uint32_t kExportVideoTag = 0x4B564E46;  // "KVNF"
inline constexpr uint32_t kExportAudioTag = 0x4B564E41;  // "KVNA"
inline constexpr size_t kExportVideoHeaderBytes = 20;
inline constexpr size_t kExportAudioHeaderBytes = 16;

// Largest picture side an export accepts (start and every picture).
inline constexpr int32_t kExportMaxSide = 8192;
// Audio limits of one chunk: more channels or a higher rate than this is not
// audio any page renders, and refusing them keeps channels x 4 and the
// resampler's sizes small.
inline constexpr uint32_t kExportMaxChannels = 64;
inline constexpr uint32_t kExportMaxSampleRate = 768000;

enum class ExportFrameKind { none, video, audio };

// Which export frame a binary message is by its tag and minimum length
// (20 bytes for video, 16 for audio); `none` for anything else.
ExportFrameKind exportFrameKind(const uint8_t* data, size_t size);

// The header of an ExportVideoFrame. `pixels` points into the message
// (borrowed, valid as long as the message is) and `pixelBytes` is the number
// of bytes after the header.
struct ExportVideoFrame {
  int32_t width = 0;  // the u32 field read as a signed value
  int32_t height = 0;
  double timestampMicros = 0;
  const uint8_t* pixels = nullptr;
  uint64_t pixelBytes = 0;
};

// The header of an ExportAudioFrame. `samples` points into the message
// (borrowed); `frames` = byteLength / (channels x 4), computed in 64 bits.
struct ExportAudioFrame {
  uint32_t sampleRate = 0;
  uint32_t channels = 0;
  uint32_t byteLength = 0;
  const uint8_t* samples = nullptr;
  uint64_t frames = 0;
};

// Reads the header of a video frame message (tag included). Returns 0 when the
// header is readable; the pixel count is NOT checked here (the writer checks it
// against the export's size, see exportVideoPayloadMatches). -1 with a message
// when the message is shorter than the header or the tag is wrong.
int parseExportVideoFrame(const uint8_t* data, size_t size, ExportVideoFrame* out, std::string* error);

// True when the picture is well formed on its own: both sides 1 to
// kExportMaxSide and exactly width x height x 4 pixel bytes (64-bit product).
bool exportVideoPayloadMatches(const ExportVideoFrame& frame);

// Reads and checks an audio frame message (tag included). Returns 0 when it
// can be queued: the bytes after the header are exactly byteLength, sampleRate
// is 1..kExportMaxSampleRate and channels 1..kExportMaxChannels. -1 with a
// message otherwise (the caller drops the frame and reads on).
int parseExportAudioFrame(const uint8_t* data, size_t size, ExportAudioFrame* out, std::string* error);

// The checks of parseExportAudioFrame on fields already split out (the bridge
// may hand the payload and header fields separately). 0 or -1 with a message.
int checkExportAudioPayload(uint32_t sampleRate, uint32_t channels, uint64_t payloadBytes, uint64_t byteLength,
                            std::string* error);

}  // namespace kvn::media
