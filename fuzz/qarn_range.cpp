// Fuzzes the Range header parser of the QARN media answers, and the file-name and
// token texts that end up in headers. The first 8 bytes are the body size, the rest
// the header. A usable range must lie inside the size; nothing may crash or trip a
// sanitizer, and a Content-Disposition value stays printable ASCII.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "qarn/qarn_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8 || size > 8192) return 0;
  uint64_t bodySize = 0;
  std::memcpy(&bodySize, data, 8);
  const std::string header(reinterpret_cast<const char*>(data) + 8, size - 8);

  uint64_t start = 0, last = 0;
  const int r = KVNQarnParseRange(&header, bodySize, &start, &last);
  if (r < -1 || r > 1) __builtin_trap();
  if (r == 0 && !header.empty()) __builtin_trap();
  if (r == 1 && (start > last || last >= bodySize)) __builtin_trap();

  for (char c : KVNQarnContentDisposition(header))
    if (c < 0x20 || c > 0x7E) __builtin_trap();
  KVNQarnTokenAfterMarker(header, "__qarn_video__/");
  KVNQarnPercentDecode(header);
  return 0;
}
