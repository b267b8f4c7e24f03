#pragma once
// A small MP4 box builder for tests: builds ftyp + mdat + moov files with one
// (or more) tracks whose tables can be replaced box by box to craft broken
// files, and an in-memory byte source for the reader.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "media/mp4_reader.h"

namespace mp4test {

using Bytes = std::vector<uint8_t>;

inline void put8(Bytes& b, uint64_t v) { b.push_back(uint8_t(v)); }
inline void put16(Bytes& b, uint64_t v) {
  put8(b, v >> 8);
  put8(b, v);
}
inline void put32(Bytes& b, uint64_t v) {
  put16(b, v >> 16);
  put16(b, v);
}
inline void put64(Bytes& b, uint64_t v) {
  put32(b, v >> 32);
  put32(b, v);
}
inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

inline Bytes box(const char* type, const Bytes& payload) {
  Bytes b;
  put32(b, payload.size() + 8);
  b.insert(b.end(), type, type + 4);
  append(b, payload);
  return b;
}
// A box with the 64-bit size form (size field 1, then a u64 size).
inline Bytes box64(const char* type, const Bytes& payload) {
  Bytes b;
  put32(b, 1);
  b.insert(b.end(), type, type + 4);
  put64(b, payload.size() + 16);
  append(b, payload);
  return b;
}
inline Bytes fullPayload(int version, const Bytes& rest) {
  Bytes b;
  put8(b, uint64_t(version));
  put8(b, 0);
  put16(b, 0);
  append(b, rest);
  return b;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) append(b, p);
  return b;
}

// Length-prefixed (4 bytes) access units.
inline Bytes nal(const Bytes& unit) {
  Bytes b;
  put32(b, unit.size());
  append(b, unit);
  return b;
}
// H.264 units: IDR slice, non-IDR I slice (slice_type 7), P slice (slice_type
// 0), recovery-point SEI with the given recovery_frame_cnt (0..6).
inline Bytes idr(size_t pad = 8) {
  Bytes u{0x65, 0x88};
  u.resize(2 + pad, 0x11);
  return nal(u);
}
inline Bytes islice(size_t pad = 8) {
  Bytes u{0x41, 0x88};
  u.resize(2 + pad, 0x11);
  return nal(u);
}
inline Bytes pslice(size_t pad = 8) {
  Bytes u{0x41, 0xC0};
  u.resize(2 + pad, 0x11);
  return nal(u);
}
inline Bytes recoverySei(int frames) {
  // ue(v) of 0..6 fits in 5 bits: codes 1, 010, 011, 00100, 00101, 00110, 00111.
  static const uint8_t codes[] = {0x80, 0x40, 0x60, 0x20, 0x28, 0x30, 0x38};
  return nal({0x06, 0x06, 0x01, codes[frames], 0x80});
}

struct Track {
  std::string handler = "vide";
  std::string entry = "avc1";  // sample entry type
  std::string config = "avcC";
  uint32_t timescale = 1000;
  uint32_t movieTimescale = 1000;
  int mdhdVersion = 0;
  std::vector<Bytes> samples;
  std::vector<uint32_t> deltas;  // per sample; default 40 each
  std::optional<std::vector<int32_t>> ctts;  // per-sample offsets
  int cttsVersion = 0;
  std::optional<std::vector<uint32_t>> stss;  // 1-based numbers
  std::optional<std::vector<std::pair<int64_t, int64_t>>> elst;  // (segment, media time)
  bool co64 = false;
  bool uniformSize = false;
  uint32_t samplesPerChunk = 1;
  // Replaces (or, when empty, removes) a box of stbl/mdia by type.
  std::map<std::string, std::optional<Bytes>> replace;
};

inline Bytes avcC() {
  Bytes sps{0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xBF};
  Bytes pps{0x68, 0xCE, 0x3C, 0x80};
  Bytes p{1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1};
  put16(p, sps.size());
  append(p, sps);
  put8(p, 1);
  put16(p, pps.size());
  append(p, pps);
  return p;
}
inline Bytes hvcC() {
  Bytes p(23, 0);
  p[0] = 1;
  p[21] = 0x0F;
  p[22] = 3;
  for (uint8_t type : {32, 33, 34}) {
    put8(p, type);
    put16(p, 1);
    put16(p, 4);
    append(p, {uint8_t(type << 1), 0x01, 0xAA, 0xBB});
  }
  return p;
}

inline Bytes sampleEntry(const Track& t) {
  Bytes e(78, 0);  // 6 reserved + data_reference_index + visual fields
  e[7] = 1;
  e[24] = 0x00;
  e[25] = 160;  // width at entry offset 32 (payload offset 24)
  e[26] = 0x00;
  e[27] = 90;  // height
  append(e, box(t.config.c_str(), t.config == "hvcC" ? hvcC() : avcC()));
  return box(t.entry.c_str(), e);
}

// Builds the trak box; `offsets` are the absolute file offsets of the samples.
inline Bytes trak(const Track& t, const std::vector<uint64_t>& offsets) {
  auto pick = [&](const char* type, const Bytes& made) -> Bytes {
    auto it = t.replace.find(type);
    if (it == t.replace.end()) return made;
    return it->second ? box(type, *it->second) : Bytes{};
  };
  const size_t n = t.samples.size();
  Bytes stsd;
  put32(stsd, 1);
  append(stsd, sampleEntry(t));
  Bytes stts;
  put32(stts, n);
  for (size_t i = 0; i < n; i++) {
    put32(stts, 1);
    put32(stts, i < t.deltas.size() ? t.deltas[i] : 40);
  }
  size_t chunks = (n + t.samplesPerChunk - 1) / t.samplesPerChunk;
  Bytes stsc;
  put32(stsc, 1);
  put32(stsc, 1);
  put32(stsc, t.samplesPerChunk);
  put32(stsc, 1);
  Bytes stsz;
  if (t.uniformSize) {
    put32(stsz, n ? t.samples[0].size() : 0);
    put32(stsz, n);
  } else {
    put32(stsz, 0);
    put32(stsz, n);
    for (const Bytes& s : t.samples) put32(stsz, s.size());
  }
  Bytes co;
  put32(co, chunks);
  for (size_t c = 0; c < chunks; c++) {
    if (t.co64)
      put64(co, offsets[c * t.samplesPerChunk]);
    else
      put32(co, offsets[c * t.samplesPerChunk]);
  }
  Bytes stbl = cat({pick("stsd", box("stsd", fullPayload(0, stsd))), pick("stts", box("stts", fullPayload(0, stts))),
                    pick("stsc", box("stsc", fullPayload(0, stsc))), pick("stsz", box("stsz", fullPayload(0, stsz))),
                    t.co64 ? pick("co64", box("co64", fullPayload(0, co))) : pick("stco", box("stco", fullPayload(0, co)))});
  if (t.stss) {
    Bytes s;
    put32(s, t.stss->size());
    for (uint32_t v : *t.stss) put32(s, v);
    append(stbl, pick("stss", box("stss", fullPayload(0, s))));
  }
  if (t.ctts) {
    Bytes c;
    put32(c, t.ctts->size());
    for (int32_t v : *t.ctts) {
      put32(c, 1);
      put32(c, uint32_t(v));
    }
    append(stbl, pick("ctts", box("ctts", fullPayload(t.cttsVersion, c))));
  }
  Bytes mdhd;
  if (t.mdhdVersion == 1) {
    put64(mdhd, 0);
    put64(mdhd, 0);
    put32(mdhd, t.timescale);
    put64(mdhd, 0);
    put32(mdhd, 0);
  } else {
    put32(mdhd, 0);
    put32(mdhd, 0);
    put32(mdhd, t.timescale);
    put32(mdhd, 0);
    put32(mdhd, 0);
  }
  Bytes hdlr;
  put32(hdlr, 0);
  hdlr.insert(hdlr.end(), t.handler.begin(), t.handler.end());
  hdlr.resize(hdlr.size() + 13, 0);
  Bytes minf = box("minf", pick("stbl", box("stbl", stbl)));
  Bytes mdia = box("mdia", cat({pick("mdhd", box("mdhd", fullPayload(t.mdhdVersion, mdhd))),
                                box("hdlr", fullPayload(0, hdlr)), pick("minf", minf)}));
  Bytes edts;
  if (t.elst) {
    Bytes e;
    put32(e, t.elst->size());
    for (auto [segment, media] : *t.elst) {
      put32(e, uint64_t(segment));
      put32(e, uint64_t(uint32_t(int32_t(media))));
      put32(e, 0x00010000);
    }
    edts = box("edts", box("elst", fullPayload(0, e)));
  }
  return box("trak", cat({edts, mdia}));
}

struct FileOptions {
  bool moov64 = false;     // moov with the 64-bit size form
  size_t moovPad = 0;      // bytes of a "free" child added to moov
  Bytes trailer;           // bytes after moov
};

// ftyp + mdat (the samples of every track) + moov.
inline Bytes file(const std::vector<Track>& tracks, const FileOptions& o = {}) {
  Bytes out = box("ftyp", {'i', 's', 'o', 'm', 0, 0, 2, 0});
  Bytes data;
  std::vector<std::vector<uint64_t>> offsets(tracks.size());
  const uint64_t dataStart = out.size() + 8;
  for (size_t k = 0; k < tracks.size(); k++)
    for (const Bytes& s : tracks[k].samples) {
      offsets[k].push_back(dataStart + data.size());
      append(data, s);
    }
  append(out, box("mdat", data));
  Bytes mvhd(100, 0);
  mvhd[12] = uint8_t(tracks.empty() ? 0 : tracks[0].movieTimescale >> 24);
  mvhd[13] = uint8_t(tracks.empty() ? 0 : tracks[0].movieTimescale >> 16);
  mvhd[14] = uint8_t(tracks.empty() ? 0 : tracks[0].movieTimescale >> 8);
  mvhd[15] = uint8_t(tracks.empty() ? 0 : tracks[0].movieTimescale);
  Bytes children = box("mvhd", mvhd);
  for (size_t k = 0; k < tracks.size(); k++) append(children, trak(tracks[k], offsets[k]));
  if (o.moovPad >= 8) {
    Bytes pad(o.moovPad - 8, 0);
    append(children, box("free", pad));
  }
  append(out, o.moov64 ? box64("moov", children) : box("moov", children));
  append(out, o.trailer);
  return out;
}

// In-memory byte source; `chunk` limits how much one read delivers.
struct MemSource {
  Bytes data;
  uint32_t chunk = 0xFFFFFFFF;
  uint64_t reads = 0;
  static int64_t read(void* ctx, uint64_t offset, uint8_t* dst, uint32_t count) {
    auto* m = static_cast<MemSource*>(ctx);
    m->reads++;
    if (offset >= m->data.size()) return 0;
    uint64_t n = std::min<uint64_t>({count, m->chunk, m->data.size() - offset});
    std::memcpy(dst, m->data.data() + offset, size_t(n));
    return int64_t(n);
  }
};

}  // namespace mp4test
