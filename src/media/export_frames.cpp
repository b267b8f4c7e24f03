// Export frame headers: see export_frames.h.

#include "media/export_frames.h"

#include <cstring>

#include "base/log.h"

namespace kvn::media {

namespace {

// Little-endian whatever the host order is; the caller makes sure four bytes are there.
uint32_t readU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

double readF64(const uint8_t* p) {
  uint64_t bits = 0;
  // Bytes are taken from p[7] down, so p[0] ends up least significant; memcpy then reinterprets
  // the bits without an unaligned or aliasing load.
  for (int i = 7; i >= 0; i--) bits = bits << 8 | p[i];
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// A null `error` is allowed and just drops the text.
void setError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

}  // namespace

// The tag alone is not enough: an 18-byte message with the video tag is `none`, because the
// 20-byte header is not all there.
ExportFrameKind exportFrameKind(const uint8_t* data, size_t size) {
  if (!data || size < 4) return ExportFrameKind::none;
  const uint32_t tag = readU32(data);
  if (tag == kExportVideoTag && size >= kExportVideoHeaderBytes) return ExportFrameKind::video;
  if (tag == kExportAudioTag && size >= kExportAudioHeaderBytes) return ExportFrameKind::audio;
  return ExportFrameKind::none;
}

int parseExportVideoFrame(const uint8_t* data, size_t size, ExportVideoFrame* out, std::string* error) {
  if (exportFrameKind(data, size) != ExportFrameKind::video) {
    setError(error, "not an export video frame");
    return -1;
  }
  ExportVideoFrame f;
  // A u32 above INT32_MAX turns negative here, and exportVideoPayloadMatches refuses it through
  // its lower-bound check.
  f.width = int32_t(readU32(data + 4));
  f.height = int32_t(readU32(data + 8));
  f.timestampMicros = readF64(data + 12);
  // The kind check guarantees size >= the header size, so this cannot wrap.
  f.pixelBytes = uint64_t(size - kExportVideoHeaderBytes);
  f.pixels = f.pixelBytes ? data + kExportVideoHeaderBytes : nullptr;
  if (out) *out = f;
  return 0;
}

bool exportVideoPayloadMatches(const ExportVideoFrame& frame) {
  if (frame.width < 1 || frame.height < 1 || frame.width > kExportMaxSide || frame.height > kExportMaxSide)
    return false;
  // Example: 1920 x 1080 needs 8294400 bytes. With both sides at most 8192, the product stays at
  // or below 268435456.
  return uint64_t(frame.width) * uint64_t(frame.height) * 4u == frame.pixelBytes;
}

int checkExportAudioPayload(uint32_t sampleRate, uint32_t channels, uint64_t payloadBytes, uint64_t byteLength,
                            std::string* error) {
  // The length mismatch is reported before the range checks.
  if (payloadBytes != byteLength) {
    setError(error, KVNFormat("audio payload is %llu bytes, header says %llu", (unsigned long long)payloadBytes,
                              (unsigned long long)byteLength));
    return -1;
  }
  if (sampleRate == 0 || sampleRate > kExportMaxSampleRate) {
    setError(error, KVNFormat("audio sample rate %u out of range", sampleRate));
    return -1;
  }
  if (channels == 0 || channels > kExportMaxChannels) {
    setError(error, KVNFormat("audio channel count %u out of range", channels));
    return -1;
  }
  if (byteLength == 0) {
    setError(error, "empty audio payload");
    return -1;
  }
  return 0;
}

int parseExportAudioFrame(const uint8_t* data, size_t size, ExportAudioFrame* out, std::string* error) {
  if (exportFrameKind(data, size) != ExportFrameKind::audio) {
    setError(error, "not an export audio frame");
    return -1;
  }
  ExportAudioFrame f;
  f.sampleRate = readU32(data + 4);
  f.channels = readU32(data + 8);
  f.byteLength = readU32(data + 12);
  const uint64_t payload = uint64_t(size - kExportAudioHeaderBytes);
  if (checkExportAudioPayload(f.sampleRate, f.channels, payload, f.byteLength, error) != 0) return -1;
  f.samples = data + kExportAudioHeaderBytes;
  // Example: byteLength 4096 with 2 channels gives 512 frames; trailing bytes of a partial frame
  // are dropped by the division. The channel count was already checked to be non-zero.
  f.frames = uint64_t(f.byteLength) / (uint64_t(f.channels) * 4u);
  if (out) *out = f;
  return 0;
}

}  // namespace kvn::media
