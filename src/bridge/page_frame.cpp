/*
 * Sorts one page message into a header variant and the offset where its payload starts. It reads
 * the little-endian u32 tag at offset 0 and then each header field from its fixed offset. A known
 * tag whose message is too short for its header falls through to JSON. The receive loop then
 * routes the message by which alternative the variant holds.
 */
#include "bridge/page_frame.h"

#include <bit>

#include "base/bytes.h"

namespace kvn::bridge {

namespace {
// Callers have checked that `off + 4` (or `off + 8`) bytes exist.
const uint8_t* at(std::string_view s, size_t off) { return reinterpret_cast<const uint8_t*>(s.data()) + off; }
uint32_t readLE32(std::string_view s, size_t off) { return kvn::readLE32(at(s, off)); }
// Takes the eight little-endian bytes bit for bit as a double, with no numeric conversion.
double readLEDouble(std::string_view s, size_t off) { return std::bit_cast<double>(kvn::readLE64(at(s, off))); }

// Header sizes, tag included.
constexpr size_t kExportAudioHeader = 16;
constexpr size_t kExportVideoHeader = 20;
constexpr size_t kBlobChunkHeader = 12;
constexpr size_t kOldBlobChunkHeader = 8;
}  // namespace

// The order of tests matters: the newer blob form is tried first. A blob message of 12 or more
// bytes always reads as BlobChunkFrame, and only one of 8 to 11 bytes reads as the older form.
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
  // A 10-byte message with the audio tag also ends up here.
  return {JsonFrame{}, 0};
}

}  // namespace kvn::bridge
