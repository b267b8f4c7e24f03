/*
 * Builds web UI pack files byte by byte, so tests can make both well-formed and deliberately
 * broken packs, and gives each test a temporary folder that is deleted with it. A pack is a
 * header, then a run of index entries, then the file data. In version 1 the data is raw and entry
 * offsets count from the start of the file. In version 2 the data is one deflated payload and
 * offsets point into the inflated bytes. packV1 and packV2 put these pieces together, and
 * ScratchDir writes the result to disk for the loaders under test.
 */
#pragma once
// Pack bytes laid out by hand, and a scratch folder, for the web UI tests.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

#include "base/paths.h"

namespace kvn::test {

// Appends the low `bytes` bytes of v, least significant first, and drops any higher bits; for
// example, 0x1234 with bytes=1 appends only 0x34.
inline void le(std::string& s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

struct RawEntry {
  std::string path;
  std::string mime;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// With the 8-byte magics used here, the header is 20 bytes: the version, four zero bytes and the
// count. Passing decoded adds an 8-byte size, making 28.
inline std::string rawHeader(const std::string& magic, uint32_t version, uint32_t count,
                             std::optional<uint64_t> decoded = std::nullopt) {
  std::string s = magic;
  le(s, version, 4);
  le(s, 0, 4);
  le(s, count, 4);
  if (decoded) le(s, *decoded, 8);
  return s;
}

inline std::string rawEntry(const RawEntry& e) {
  std::string s;
  le(s, e.path.size(), 2);
  s += e.path;
  le(s, e.mime.size(), 2);
  s += e.mime;
  le(s, e.offset, 8);
  le(s, e.length, 8);
  return s;
}

// Matches what rawEntry writes: two 2-byte lengths plus two 8-byte fields make up the fixed 20.
inline size_t entrySize(const RawEntry& e) { return 20 + e.path.size() + e.mime.size(); }

inline std::string deflateRaw(const std::string& in) {
  z_stream zs{};
  // Window bits of -15 produce a bare deflate stream with no zlib header or checksum.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The buffer is sized from deflateBound, so the single Z_FINISH call below has room for the
  // whole stream.
  std::string out(deflateBound(&zs, in.size()) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A version-1 pack of (path, mime, data) with the data after the index.
inline std::string packV1(const std::vector<std::vector<std::string>>& files) {
  size_t indexSize = 0;
  for (const auto& f : files) indexSize += 20 + f[0].size() + f[1].size();
  std::string s = rawHeader("KVNPACK1", 1, static_cast<uint32_t>(files.size()));
  // The data starts after the 20-byte header and the whole index. One entry with path a.txt and
  // mime text/plain has a 35-byte index, so its data sits at offset 55.
  uint64_t off = 20 + indexSize;
  std::string data;
  for (const auto& f : files) {
    s += rawEntry({f[0], f[1], off + data.size(), f[2].size()});
    data += f[2];
  }
  return s + data;
}

// A version-2 pack of (path, mime, data).
inline std::string packV2(const std::vector<std::vector<std::string>>& files) {
  std::string payload, index;
  for (const auto& f : files) {
    index += rawEntry({f[0], f[1], payload.size(), f[2].size()});
    payload += f[2];
  }
  return rawHeader("KVNPACK2", 2, static_cast<uint32_t>(files.size()), payload.size()) + index + deflateRaw(payload);
}

class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/kvn-webui-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& path() const { return root_; }
  std::string write(const std::string& rel, const std::string& bytes) const {
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    kvn::writeFileAtomic(p, bytes);
    return p.string();
  }

 private:
  std::filesystem::path root_;
};

}  // namespace kvn::test
