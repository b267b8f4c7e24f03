#pragma once
// Zip archives and raw deflate streams made by code for the qarn tests.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace qarn_fixture {

// Text-like data of uneven compressibility, deterministic for a seed.
inline std::string sampleData(size_t size, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(size + 64);
  static const char* words[] = {"lap", "speed", "rpm", "gear", "throttle", "brake", "steer", "sector", "turn", "delta"};
  while (out.size() < size) {
    uint32_t r = rng();
    if (r % 7 == 0) {
      // a run of noise
      for (int i = 0; i < 40; ++i) out.push_back(static_cast<char>(rng() & 0xFF));
    } else {
      out += words[r % 10];
      out += '=';
      out += std::to_string(rng() % 100000);
      out += (r & 16) ? '\n' : ' ';
    }
  }
  out.resize(size);
  return out;
}

// Raw deflate (no zlib header) with a block ended after every `blockBytes` of
// input (Z_BLOCK: not byte aligned, so block ends fall on every bit position).
// blockBytes 0 means one deflate call with Z_FINISH.
inline std::string rawDeflate(const std::string& data, size_t blockBytes = 0, int level = 6) {
  z_stream s{};
  if (deflateInit2(&s, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out;
  std::vector<unsigned char> buf(1 << 16);
  size_t pos = 0;
  auto run = [&](size_t n, int flush) {
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
    s.avail_in = static_cast<uInt>(n);
    pos += n;
    int ret;
    do {
      s.next_out = buf.data();
      s.avail_out = static_cast<uInt>(buf.size());
      ret = deflate(&s, flush);
      out.append(reinterpret_cast<char*>(buf.data()), buf.size() - s.avail_out);
    } while (s.avail_out == 0 || (flush == Z_FINISH && ret != Z_STREAM_END));
  };
  if (blockBytes > 0) {
    // Vary the block length a little so that block ends fall on every bit position.
    size_t k = 0;
    while (data.size() - pos > blockBytes) run(std::min(blockBytes + (k++ * 37) % 1024, data.size() - pos), Z_BLOCK);
  }
  run(data.size() - pos, Z_FINISH);
  deflateEnd(&s);
  return out;
}

inline uint32_t crc32Of(const std::string& data) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

inline void put16(std::string& o, uint32_t v) {
  o.push_back(static_cast<char>(v & 0xFF));
  o.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& o, uint32_t v) {
  put16(o, v & 0xFFFF);
  put16(o, v >> 16);
}
inline void put64(std::string& o, uint64_t v) {
  put32(o, static_cast<uint32_t>(v));
  put32(o, static_cast<uint32_t>(v >> 32));
}

struct Entry {
  std::string name;
  std::string data;           // uncompressed content
  int method = 8;             // 0 stored, 8 deflate
  size_t blockBytes = 0;      // deflate block size (see rawDeflate)
  bool dataDescriptor = false;  // CRC and sizes 0 in the local header, written after the data
  std::string localExtra;     // extra field of the local header
  std::string centralExtra;   // extra field of the central record
  bool zip64Offset = false;   // central record's local offset 0xFFFFFFFF, real value in a ZIP64 extra
  bool zip64Sizes = false;    // and its sizes too
};

inline Entry makeEntry(std::string name, std::string data, int method = 8, size_t blockBytes = 0) {
  Entry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.method = method;
  e.blockBytes = blockBytes;
  return e;
}

struct Located {
  uint64_t dataOffset = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint32_t crc = 0;
  std::string compressed;
};

struct Options {
  bool zip64End = false;      // ZIP64 end record and locator, with 0xFFFFFFFF in the end record
  std::string prefix;         // bytes before the first entry (a self-extractor stub, say)
  std::string comment;        // archive comment
};

inline Options zip64Options() {
  Options o;
  o.zip64End = true;
  return o;
}

struct Archive {
  std::string bytes;
  std::vector<Located> entries;
  uint64_t centralOffset = 0;  // where the central directory starts
};

inline Archive buildZip(const std::vector<Entry>& entries, const Options& opt = {}) {
  Archive a;
  a.bytes = opt.prefix;
  std::string central;
  for (const Entry& e : entries) {
    Located loc;
    loc.crc = crc32Of(e.data);
    loc.uncompressedSize = e.data.size();
    loc.compressed = e.method == 8 ? rawDeflate(e.data, e.blockBytes) : e.data;
    loc.compressedSize = loc.compressed.size();
    uint64_t localOffset = a.bytes.size();
    uint16_t flags = e.dataDescriptor ? 8 : 0;
    std::string& o = a.bytes;
    put32(o, 0x04034b50);
    put16(o, 20);
    put16(o, flags);
    put16(o, static_cast<uint32_t>(e.method));
    put16(o, 0);
    put16(o, 0x21);
    put32(o, e.dataDescriptor ? 0 : loc.crc);
    put32(o, e.dataDescriptor ? 0 : static_cast<uint32_t>(loc.compressedSize));
    put32(o, e.dataDescriptor ? 0 : static_cast<uint32_t>(loc.uncompressedSize));
    put16(o, static_cast<uint32_t>(e.name.size()));
    put16(o, static_cast<uint32_t>(e.localExtra.size()));
    o += e.name;
    o += e.localExtra;
    loc.dataOffset = o.size();
    o += loc.compressed;
    if (e.dataDescriptor) {
      put32(o, 0x08074b50);
      put32(o, loc.crc);
      put32(o, static_cast<uint32_t>(loc.compressedSize));
      put32(o, static_cast<uint32_t>(loc.uncompressedSize));
    }
    std::string extra;
    if (e.zip64Offset || e.zip64Sizes) {
      std::string block;
      if (e.zip64Sizes) {
        put64(block, loc.uncompressedSize);
        put64(block, loc.compressedSize);
      }
      if (e.zip64Offset) put64(block, localOffset);
      put16(extra, 0x5455);  // an unrelated block first: the walk must skip it
      put16(extra, 5);
      extra += std::string("\x01\x00\x00\x00\x00", 5);
      put16(extra, 1);
      put16(extra, static_cast<uint32_t>(block.size()));
      extra += block;
    }
    extra += e.centralExtra;
    std::string& c = central;
    put32(c, 0x02014b50);
    put16(c, 0x031e);
    put16(c, e.zip64Offset || e.zip64Sizes ? 45 : 20);
    put16(c, flags);
    put16(c, static_cast<uint32_t>(e.method));
    put16(c, 0);
    put16(c, 0x21);
    put32(c, loc.crc);
    put32(c, e.zip64Sizes ? 0xFFFFFFFFu : static_cast<uint32_t>(loc.compressedSize));
    put32(c, e.zip64Sizes ? 0xFFFFFFFFu : static_cast<uint32_t>(loc.uncompressedSize));
    put16(c, static_cast<uint32_t>(e.name.size()));
    put16(c, static_cast<uint32_t>(extra.size()));
    put16(c, 0);
    put16(c, 0);
    put16(c, 0);
    put32(c, 0);
    put32(c, e.zip64Offset ? 0xFFFFFFFFu : static_cast<uint32_t>(localOffset));
    c += e.name;
    c += extra;
    a.entries.push_back(loc);
  }
  a.centralOffset = a.bytes.size();
  a.bytes += central;
  if (opt.zip64End) {
    uint64_t recordOffset = a.bytes.size();
    std::string& o = a.bytes;
    put32(o, 0x06064b50);
    put64(o, 44);
    put16(o, 45);
    put16(o, 45);
    put32(o, 0);
    put32(o, 0);
    put64(o, entries.size());
    put64(o, entries.size());
    put64(o, central.size());
    put64(o, a.centralOffset);
    put32(o, 0x07064b50);
    put32(o, 0);
    put64(o, recordOffset);
    put32(o, 1);
  }
  std::string& o = a.bytes;
  put32(o, 0x06054b50);
  put16(o, 0);
  put16(o, 0);
  put16(o, opt.zip64End ? 0xFFFF : static_cast<uint32_t>(entries.size()));
  put16(o, opt.zip64End ? 0xFFFF : static_cast<uint32_t>(entries.size()));
  put32(o, opt.zip64End ? 0xFFFFFFFFu : static_cast<uint32_t>(central.size()));
  put32(o, opt.zip64End ? 0xFFFFFFFFu : static_cast<uint32_t>(a.centralOffset));
  put16(o, static_cast<uint32_t>(opt.comment.size()));
  o += opt.comment;
  return a;
}

// A temporary folder removed at the end of its scope.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kvn-qarn-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readWhole(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A read-only descriptor closed at the end of its scope.
class Fd {
 public:
  explicit Fd(const std::filesystem::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace qarn_fixture
