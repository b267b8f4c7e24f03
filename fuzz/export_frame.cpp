// Fuzz target for the export frame headers (pictures and audio the page
// streams to the export).
//
// The input is one binary message as the bridge hands it over. Every accepted
// frame's payload is read in full (and audio is remixed to mono and stereo),
// so a length check that lets a header point past the message trips the
// address sanitizer. Nothing may crash, throw or trip a sanitizer.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/export_frames.h"
#include "media/export_writer.h"

using namespace kvn::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  volatile uint32_t sink = 0;
  switch (exportFrameKind(data, size)) {
    case ExportFrameKind::video: {
      ExportVideoFrame f;
      if (parseExportVideoFrame(data, size, &f, nullptr) != 0) __builtin_trap();
      if (f.pixels + f.pixelBytes != data + size && f.pixelBytes != 0) __builtin_trap();
      if (exportVideoPayloadMatches(f)) {
        if (uint64_t(f.width) * uint64_t(f.height) * 4u != f.pixelBytes) __builtin_trap();
        for (uint64_t i = 0; i < f.pixelBytes; i++) sink = sink + f.pixels[i];
      }
      break;
    }
    case ExportFrameKind::audio: {
      ExportAudioFrame f;
      if (parseExportAudioFrame(data, size, &f, nullptr) != 0) break;
      if (f.channels == 0 || f.channels > kExportMaxChannels || f.sampleRate == 0) __builtin_trap();
      if (f.frames * f.channels * 4u > f.byteLength || f.samples + f.byteLength != data + size) __builtin_trap();
      std::vector<float> in(size_t(f.frames) * f.channels);
      if (!in.empty()) std::memcpy(in.data(), f.samples, in.size() * sizeof(float));
      for (uint32_t out : {1u, 2u}) {
        std::vector<float> mixed(size_t(f.frames) * out);
        KVNExportRemix(in.data(), f.channels, mixed.data(), out, f.frames);
      }
      break;
    }
    default: {
      ExportVideoFrame v;
      ExportAudioFrame a;
      if (parseExportVideoFrame(data, size, &v, nullptr) == 0 || parseExportAudioFrame(data, size, &a, nullptr) == 0)
        __builtin_trap();
      break;
    }
  }
  (void)sink;
  return 0;
}
