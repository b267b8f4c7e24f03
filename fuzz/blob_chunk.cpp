// Fuzz target for the page's blob answers: one binary message as the bridge
// receives it is classified by the page frame header table; a BlobChunkFrame's
// payload is then handed to a waiting blob read as the answer to its request (and
// under the frame's own request id), and the read must deliver at most the bytes
// asked for, exactly the answer's first bytes, or fail. Nothing may crash, hang,
// throw or trip a sanitizer.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/page_frame.h"
#include "media/blob_source.h"

using namespace kvn::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const kvn::bridge::PageFrame frame = kvn::bridge::classifyPageFrame(message);
  if (frame.payloadOffset > size) __builtin_trap();
  const auto* blob = std::get_if<kvn::bridge::BlobChunkFrame>(&frame.header);
  if (!blob) return 0;
  if (size < 12 || frame.payloadOffset != 12) __builtin_trap();
  const std::string_view payload = message.substr(frame.payloadOffset);

  // The asked length comes from the frame's player id, so answers come longer,
  // shorter and equal.
  const uint32_t asked = 1 + (blob->playerID % 4096);
  BlobReader* self = nullptr;
  BlobReader reader(
      7,
      [&](std::string) {
        self->accept(blob->reqId, payload);  // usually another request's id: dropped
        self->accept(KVNNextBlobRequestId() - 1, payload);
      },
      std::chrono::milliseconds(0));
  self = &reader;
  std::vector<uint8_t> out(asked + 16, 0xA5);
  const int64_t n = reader.read(0, out.data(), asked);
  if (n == 0 || n > int64_t(asked)) __builtin_trap();
  if (n > 0 && (size_t(n) > payload.size() || std::memcmp(out.data(), payload.data(), size_t(n)) != 0))
    __builtin_trap();
  for (size_t i = asked; i < out.size(); ++i)
    if (out[i] != 0xA5) __builtin_trap();
  return 0;
}
