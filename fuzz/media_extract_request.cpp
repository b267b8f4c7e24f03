// Fuzzes the audio extraction request: the payload reader, the source
// resolution and a whole extraction whose "virtual video" bytes are the fuzz
// input itself, read through the extraction's own I/O callbacks. Nothing may
// crash, throw or trip a sanitizer; a refusal always carries a code and a
// message, and a reply's PCM is a whole number of frames within the cap.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "media/media_probe.h"

using namespace kvn::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  nlohmann::json payload = nlohmann::json::parse(text, nullptr, false);
  if (payload.is_discarded()) payload = nlohmann::json(text);

  const KVNAudioExtractRequest req = KVNAudioParseExtractRequest(payload);
  for (const std::string& ref : {req.source, text}) {
    const KVNMediaSourceRef r = KVNMediaResolveSource(ref);
    const bool badPath = r.path.empty() || r.path[0] != '/' || r.path.find('\0') != std::string::npos;
    if (r.kind == KVNMediaSourceRef::file && badPath) __builtin_trap();
  }

  // The same input as media bytes, over a short range so each run stays quick.
  const double start = req.startSec;
  const double end = start < 0.5 ? 0.5 : start + 0.5;
  KVNMediaSourceOpener opener = [&](const std::string&, KVNMediaSourceAccess& out, std::string&) {
    out.size = size;
    out.read = [&](uint64_t off, uint8_t* buf, size_t n, std::string&) -> int64_t {
      if (off >= size) return 0;
      const size_t k = n < size - off ? n : size_t(size - off);
      std::memcpy(buf, data + off, k);
      return int64_t(k);
    };
    return true;
  };
  KVNMediaReply r = extractAudioNative(
      nlohmann::json{{"url", "__qarn_video__/fuzz"}, {"startSec", start}, {"endSec", end}}, opener);
  if (!r.ok && (r.code.empty() || r.message.empty())) __builtin_trap();
  if (r.ok) {
    const uint64_t bytes = r.reply["byteLength"].get<uint64_t>();
    const uint64_t ch = r.reply["channels"].get<uint64_t>();
    if (bytes > kKVNAudioMaxPcmBytes || (ch != 1 && ch != 2) || bytes % (ch * 2) != 0) __builtin_trap();
  }
  return 0;
}
