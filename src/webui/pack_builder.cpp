/*
 * Builds web UI pack files and gathers a folder's files into pack entries. KVNCollectPackFolder
 * produces sorted entries that KVNBuildWebPack serialises as a little-endian header, one index
 * record per entry, and then the concatenated entry bytes. Version 1 stores those bytes as they
 * are; version 2 compresses them into one raw DEFLATE stream. In version 1 the index offsets count
 * from the start of the file; in version 2 they count from the start of the decompressed payload.
 */
#include "webui/pack_builder.h"

#include <zlib.h>

#include <algorithm>

#include "base/bytes.h"
#include "base/paths.h"
#include "webui/asset_store.h"

namespace {

using kvn::appendLE16;
using kvn::appendLE32;
using kvn::appendLE64;

// Window bits of -15 select a raw DEFLATE stream with no zlib header or checksum. The output is
// sized to deflateBound first so that one Z_FINISH call can end the stream. Success means only
// Z_STREAM_END, and out is trimmed to the bytes actually written.
bool deflateRaw(const std::string& in, std::string& out) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out.resize(deflateBound(&zs, in.size()));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}

}  // namespace

std::optional<std::string> KVNBuildWebPack(const std::vector<KVNPackBuildEntry>& entries, int version,
                                           std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<std::string> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (version != 1 && version != 2) return fail("version must be 1 or 2");
  uint64_t indexSize = 0;
  uint64_t payloadSize = 0;
  for (const auto& e : entries) {
    if (e.path.size() > 0xFFFF || e.mime.size() > 0xFFFF) return fail("path or MIME type too long: " + e.path);
    // Each index record is 20 fixed bytes (two 16-bit lengths, a 64-bit offset and a 64-bit size)
    // plus the path and MIME bytes.
    indexSize += 20 + e.path.size() + e.mime.size();
    payloadSize += e.data.size();
  }
  if (version == 2 && (payloadSize == 0 || payloadSize > KVNWebAssetStore::kMaxDecodedSize)) {
    return fail("a version-2 payload must hold 1 byte to 512 MiB");
  }
  // The version 1 header is an 8-byte magic, the version, a zero word and the entry count (20
  // bytes); version 2 adds the 64-bit uncompressed payload size (28). Example: one entry "a.js"
  // with MIME "text/javascript" gives indexSize 39, so in version 1 its data starts at base 59.
  const uint64_t headerSize = version == 1 ? 20 : 28;
  const uint64_t base = version == 1 ? headerSize + indexSize : 0;

  std::string out;
  out += version == 1 ? "KVNPACK1" : "KVNPACK2";
  appendLE32(out, static_cast<uint32_t>(version));
  appendLE32(out, 0);
  appendLE32(out, static_cast<uint32_t>(entries.size()));
  if (version == 2) appendLE64(out, payloadSize);
  uint64_t offset = 0;
  for (const auto& e : entries) {
    // These 16-bit casts cannot truncate, because lengths over 0xFFFF were rejected above.
    appendLE16(out, static_cast<uint16_t>(e.path.size()));
    out += e.path;
    appendLE16(out, static_cast<uint16_t>(e.mime.size()));
    out += e.mime;
    appendLE64(out, base + offset);
    appendLE64(out, e.data.size());
    offset += e.data.size();
  }
  std::string payload;
  payload.reserve(payloadSize);
  for (const auto& e : entries) payload += e.data;
  if (version == 1) {
    out += payload;
  } else {
    std::string packed;
    if (!deflateRaw(payload, packed)) return fail("deflate failed");
    out += packed;
  }
  return out;
}

bool KVNCollectPackFolder(const std::filesystem::path& dir, std::vector<KVNPackBuildEntry>& out, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    if (error) *error = "not a folder: " + dir.string();
    return false;
  }
  std::vector<KVNPackBuildEntry> entries;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // is_regular_file follows links, so it is the is_symlink test that keeps links to files out.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    KVNPackBuildEntry e;
    e.path = fs::relative(it->path(), dir, ec).generic_string();
    // The break leaves ec set, so this failure is reported as a listing error below.
    if (ec) break;
    e.mime = KVNWebAssetStore::guessMime(e.path);
    if (!kvn::readFile(it->path(), e.data)) {
      if (error) *error = "cannot read " + it->path().string();
      return false;
    }
    entries.push_back(std::move(e));
  }
  if (ec) {
    if (error) *error = "cannot list " + dir.string() + ": " + ec.message();
    return false;
  }
  // Sorting by path makes the entry order, and so the pack bytes, independent of directory listing
  // order. out is replaced only on success.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  out = std::move(entries);
  return true;
}
