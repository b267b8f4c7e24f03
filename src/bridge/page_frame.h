#pragma once
// The binary header table of page messages. A page sends JSON requests and, as binary
// messages, export frames and blob chunks; a little-endian u32 tag at offset 0 tells
// them apart, and each kind carries a fixed header before its payload.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

namespace kvn::bridge {

// Binary frame tags (little-endian u32 at offset 0).
inline constexpr uint32_t kExportAudioTag = 0x4B564E41;  // "KVNA"
inline constexpr uint32_t kExportVideoTag = 0x4B564E46;  // "KVNF"
inline constexpr uint32_t kBlobChunkTag = 0x4B564E42;    // "KVNB"

// Fewer than 4 bytes: no tag, nothing to route.
struct IgnoredFrame {};
// "KVNA", sampleRate u32, channels u32, byteLength u32, then the PCM bytes.
struct ExportAudioFrame {
  uint32_t sampleRate = 0;
  uint32_t channels = 0;
  uint32_t byteLength = 0;  // what the page says the payload holds
};
// "KVNF", width u32, height u32, timestamp f64 (microseconds), then the RGBA pixels.
struct ExportVideoFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  double timestampMicros = 0;
};
// "KVNB", playerID u32, reqId u32, then the chunk.
struct BlobChunkFrame {
  uint32_t playerID = 0;
  uint32_t reqId = 0;
};
// The older blob form (8 to 11 bytes): "KVNB", reqId u32, then the chunk.
struct OldBlobChunkFrame {
  uint32_t reqId = 0;
};
// Anything else: the message is read as JSON.
struct JsonFrame {};

// How the receive loop classifies one message of an authenticated page.
struct PageFrame {
  std::variant<IgnoredFrame, ExportAudioFrame, ExportVideoFrame, BlobChunkFrame, OldBlobChunkFrame, JsonFrame>
      header;
  size_t payloadOffset = 0;  // where the payload starts (0 for JSON and ignored messages)
};
[[nodiscard]] PageFrame classifyPageFrame(std::string_view message);

}  // namespace kvn::bridge
