#include "bridge/page_frame.h"

#include <bit>

namespace kvn::bridge {

namespace {
// Callers have checked that `off + 4` (or `off + 8`) bytes exist.
uint32_t readLE32(std::string_view s, size_t off) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + off;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

double readLEDouble(std::string_view s, size_t off) {
  uint64_t bits = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + off;
  for (int i = 7; i >= 0; --i) bits = bits << 8 | p[i];
  return std::bit_cast<double>(bits);
}

// Header sizes, tag included.
constexpr size_t kExportAudioHeader = 16;
constexpr size_t kExportVideoHeader = 20;
constexpr size_t kBlobChunkHeader = 12;
constexpr size_t kOldBlobChunkHeader = 8;
}  // namespace

PageFrame classifyPageFrame(std::string_view m) {
  const size_t n = m.size();
  if (n < 4) return {IgnoredFrame{}, 0};
  const uint32_t tag = readLE32(m, 0);
  if (tag == kExportAudioTag && n >= kExportAudioHeader)
    return {ExportAudioFrame{readLE32(m, 4), readLE32(m, 8), readLE32(m, 12)}, kExportAudioHeader};
  if (tag == kExportVideoTag && n >= kExportVideoHeader)
    return {ExportVideoFrame{readLE32(m, 4), readLE32(m, 8), readLEDouble(m, 12)}, kExportVideoHeader};
  if (tag == kBlobChunkTag && n >= kBlobChunkHeader)
    return {BlobChunkFrame{readLE32(m, 4), readLE32(m, 8)}, kBlobChunkHeader};
  if (tag == kBlobChunkTag && n >= kOldBlobChunkHeader) return {OldBlobChunkFrame{readLE32(m, 4)}, kOldBlobChunkHeader};
  return {JsonFrame{}, 0};
}

}  // namespace kvn::bridge
