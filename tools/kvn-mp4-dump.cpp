// kvn-mp4-dump: shows how the MP4 reader core sees a file, for debugging a file
// that will not play.
//
//   kvn-mp4-dump FILE
//     prints one JSON object: codec, size, timescale, sample count, duration
//     and, per sample in decode order, its decode and presentation time, size,
//     sync flag and random-access class.
//   kvn-mp4-dump FILE --frame-at SECONDS --out FILE.ppm
//     decodes the picture shown at that presentation time through the core,
//     writes it as a binary PPM (P6) and prints one JSON object about it.
//
// Exit status: 0 success, 1 the file could not be read or decoded (the core's
// message on standard error), 2 bad arguments.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "media/mp4_decoder.h"
#include "media/mp4_reader.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: kvn-mp4-dump FILE [--frame-at SECONDS --out FILE.ppm]\n");
  return 2;
}

int fail(const char* text) {
  std::fprintf(stderr, "kvn-mp4-dump: %s\n", text && *text ? text : "failed");
  return 1;
}

const char* codecName(int32_t codec) {
  switch (codec) {
    case kvn_codec_h264: return "h264";
    case kvn_codec_hevc: return "hevc";
    default: return "none";
  }
}

bool writePpm(const std::string& path, const kvn_image& img) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << "P6\n" << img.width << " " << img.height << "\n255\n";
  std::vector<char> row(size_t(img.width) * 3);
  for (int32_t y = 0; y < img.height; y++) {
    const uint8_t* src = img.data + int64_t(y) * img.stride;
    for (int32_t x = 0; x < img.width; x++) {
      row[size_t(x) * 3 + 0] = char(src[x * 4 + 2]);
      row[size_t(x) * 3 + 1] = char(src[x * 4 + 1]);
      row[size_t(x) * 3 + 2] = char(src[x * 4 + 0]);
    }
    out.write(row.data(), std::streamsize(row.size()));
  }
  out.flush();
  return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
  std::string path, outPath;
  bool frameAt = false;
  double seconds = 0;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--frame-at" && i + 1 < argc) {
      char* end = nullptr;
      errno = 0;
      seconds = std::strtod(argv[++i], &end);
      if (errno != 0 || !end || *end != '\0' || !std::isfinite(seconds)) return usage();
      frameAt = true;
    } else if (a == "--out" && i + 1 < argc) {
      outPath = argv[++i];
    } else if (a.rfind("--", 0) == 0 || !path.empty()) {
      return usage();
    } else {
      path = a;
    }
  }
  if (path.empty() || frameAt != !outPath.empty()) return usage();

  char msg[256] = {0};
  kvn_file file;
  if (kvn_file_open(path.c_str(), &file, msg, sizeof msg) != 0) return fail(msg);
  kvn_track track;
  if (kvn_mp4_open(kvn_file_read, &file, file.size, &track, msg, sizeof msg) != 0) {
    kvn_file_close(&file);
    return fail(msg[0] ? msg : "mp4 open failed");
  }

  int rc = 0;
  if (!frameAt) {
    nlohmann::json samples = nlohmann::json::array();
    for (const kvn_sample& s : track.samples) {
      nlohmann::json j = {{"dts", s.dts},
                          {"pts", s.pts},
                          {"size", s.size},
                          {"sync", s.sync_kind != 0},
                          {"class", s.sync_kind}};
      if (s.recovery_frames != 0) j["recovery_frames"] = s.recovery_frames;
      samples.push_back(std::move(j));
    }
    nlohmann::json doc = {{"codec", codecName(track.codec)},
                          {"width", track.width},
                          {"height", track.height},
                          {"timescale", track.timescale},
                          {"sample_count", track.sample_count},
                          {"duration", track.duration},
                          {"edit_offset", track.edit_offset},
                          {"samples", std::move(samples)}};
    std::cout << doc.dump() << "\n";
  } else {
    kvn_vt* vt = kvn_vt_create(&track, msg, sizeof msg);
    if (!vt) {
      rc = fail(msg[0] ? msg : "decoder failed");
    } else {
      kvn_picture pic;
      if (kvn_vt_picture_at(vt, &track, kvn_file_read, &file, seconds, &pic, nullptr, nullptr, msg, sizeof msg) !=
          0) {
        rc = fail(msg);
      } else if (!writePpm(outPath, *pic.image)) {
        rc = fail("cannot write the picture");
      } else {
        nlohmann::json doc = {{"time", seconds},
                              {"pts", pic.pts},
                              {"sample", pic.sample},
                              {"width", pic.image->width},
                              {"height", pic.image->height},
                              {"out", outPath}};
        std::cout << doc.dump() << "\n";
      }
      kvn_vt_free(vt);
    }
  }
  kvn_track_free(&track);
  kvn_file_close(&file);
  return rc;
}
