// Index cache files and the cache folder.

#include "qarn/zran_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/unique_fd.h"

namespace fs = std::filesystem;

namespace {

constexpr char kMagic[8] = {'K', 'V', 'N', 'Z', 'R', 'A', 'N', '1'};
constexpr size_t kHeaderSize = 28;
constexpr size_t kPointHeaderSize = 24;
// The file ends with the CRC-32 of every byte before it.
constexpr size_t kChecksumSize = 4;
// The folder of this application under the user's Caches directory.
constexpr const char* kApplicationFolder = "Korvane";
constexpr const char* kCacheSubfolder = "qarn-zran";
// A save writes its temporary file in 1 MiB pieces, so one untouched for this long
// belongs to no save any more (a killed one left it behind).
constexpr std::chrono::seconds kAbandonedTemporaryAge{60};

using kvn::appendLE32;
using kvn::appendLE64;
using kvn::readLE32;
using kvn::readLE64;

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// zlib's CRC-32 of `size` bytes, continuing `crc`.
uint32_t crc32Of(uint32_t crc, const void* data, size_t size) {
  return static_cast<uint32_t>(::crc32_z(crc, static_cast<const Bytef*>(data), size));
}

// Sequential reads of a cache file through a descriptor, with the CRC-32 of every
// byte read so far.
struct Reader {
  int fd;
  uint64_t position = 0;
  uint32_t crc = 0;
  bool read(void* out, size_t size) {
    ssize_t n = KVNQarnReadFull(fd, out, size, position);
    if (n < 0 || static_cast<size_t>(n) != size) return false;
    position += size;
    crc = crc32Of(crc, out, size);
    return true;
  }
};

// Flushes a folder's entries (a file just renamed into it) to the disk.
void syncFolder(const fs::path& folder) {
  kvn::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

}  // namespace

int KVNQarnIndexWriteCache(const char* path, const KVNQarnIndex* index, uint32_t entryCrc) {
  if (!path || !*path || !index || index->count == 0 || !index->points) return kKVNQarnFailed;
  if (index->count > UINT32_MAX) return kKVNQarnFailed;
  kvn::UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return kKVNQarnFailed;
  auto fail = [&] {
    fd.reset();
    ::unlink(path);
    return kKVNQarnFailed;
  };

  std::string out;
  out.reserve(1u << 20);
  uint32_t crc = 0;
  out.append(kMagic, sizeof kMagic);
  appendLE32(out, kKVNQarnCacheVersion);
  appendLE64(out, index->length);
  appendLE32(out, entryCrc);
  appendLE32(out, static_cast<uint32_t>(index->count));
  for (uint64_t i = 0; i < index->count; ++i) {
    const KVNQarnPoint& p = index->points[i];
    if (p.windowLength > kKVNQarnWindowSize || (p.windowLength > 0 && !p.window)) return fail();
    appendLE64(out, p.uncompressedOffset);
    appendLE64(out, p.compressedOffset);
    appendLE32(out, p.bits);
    appendLE32(out, p.windowLength);
    if (p.windowLength > 0) out.append(reinterpret_cast<const char*>(p.window), p.windowLength);
    if (out.size() >= (1u << 20)) {
      crc = crc32Of(crc, out.data(), out.size());
      if (!writeAll(fd.get(), out.data(), out.size())) return fail();
      out.clear();
    }
  }
  crc = crc32Of(crc, out.data(), out.size());
  appendLE32(out, crc);
  if (!writeAll(fd.get(), out.data(), out.size())) return fail();
  // On the disk before it is renamed into place: a crash never leaves a named file
  // whose blocks were not written yet.
  if (::fsync(fd.get()) != 0) return fail();
  if (fd.close() != 0) return fail();
  return kKVNQarnOK;
}

int KVNQarnIndexReadCache(const char* path, uint32_t expectedCrc, KVNQarnIndex** indexOut, uint64_t expectedLength,
                          uint64_t compressedSize) {
  if (indexOut) *indexOut = nullptr;
  if (!path || !*path || !indexOut) return kKVNQarnFailed;
  const kvn::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return kKVNQarnFailed;
  struct stat st;
  // A file larger than the whole folder may hold was never kept by a save.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size < static_cast<off_t>(kHeaderSize + kChecksumSize) ||
      static_cast<uint64_t>(st.st_size) > kKVNQarnCacheMaxBytes)
    return kKVNQarnFailed;
  // The points end where the closing checksum begins.
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size) - kChecksumSize;
  Reader reader{fd.get()};
  KVNQarnIndex* index = nullptr;
  auto fail = [&]() {
    KVNQarnIndexFree(index);
    return kKVNQarnFailed;
  };

  uint8_t header[kHeaderSize];
  if (!reader.read(header, sizeof header)) return fail();
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return fail();
  if (readLE32(header + 8) != kKVNQarnCacheVersion) return fail();
  const uint64_t length = readLE64(header + 12);
  const uint32_t storedCrc = readLE32(header + 20);
  const uint32_t count = readLE32(header + 24);
  if (storedCrc != expectedCrc) return fail();
  if (count < 1 || count > kKVNQarnCacheMaxPoints) return fail();
  if (length == 0 || (expectedLength != 0 && length != expectedLength)) return fail();
  // Every point needs at least its fixed part: a count the file cannot hold is
  // refused before anything is allocated for it.
  if ((fileSize - kHeaderSize) / kPointHeaderSize < count) return fail();

  index = KVNQarnIndexNew(length);
  if (!index) return fail();
  index->points = static_cast<KVNQarnPoint*>(std::calloc(count, sizeof(KVNQarnPoint)));
  if (!index->points) return fail();

  uint64_t previousOut = 0;
  uint64_t previousBit = 0;  // bit position in the compressed data: offset * 8 - bits
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t raw[kPointHeaderSize];
    if (!reader.read(raw, sizeof raw)) return fail();
    KVNQarnPoint p{};
    p.uncompressedOffset = readLE64(raw);
    p.compressedOffset = readLE64(raw + 8);
    p.bits = readLE32(raw + 16);
    p.windowLength = readLE32(raw + 20);
    if (p.bits > 7) return fail();
    if (i == 0) {
      // Inflation of an entry always starts with a clean inflater at its beginning.
      if (p.uncompressedOffset != 0 || p.compressedOffset != 0 || p.bits != 0 || p.windowLength != 0) return fail();
    } else {
      if (p.compressedOffset == 0 || p.compressedOffset > UINT64_MAX / 8) return fail();
      uint64_t bit = p.compressedOffset * 8 - p.bits;
      if (p.uncompressedOffset <= previousOut || bit <= previousBit) return fail();
      if (p.uncompressedOffset > length) return fail();
      if (compressedSize != 0 && p.compressedOffset >= compressedSize) return fail();
      // The window is the output just before the point, as much of it as exists.
      if (p.windowLength != std::min<uint64_t>(kKVNQarnWindowSize, p.uncompressedOffset)) return fail();
      previousOut = p.uncompressedOffset;
      previousBit = bit;
    }
    if (p.windowLength > 0) {
      if (fileSize - reader.position < p.windowLength) return fail();
      p.window = static_cast<uint8_t*>(std::malloc(p.windowLength));
      if (!p.window) return fail();
      if (!reader.read(p.window, p.windowLength)) {
        std::free(p.window);
        return fail();
      }
    }
    index->points[i] = p;
    index->count = i + 1;
  }
  // A file with bytes beyond its last point is not one this code wrote.
  if (reader.position != fileSize) return fail();
  // Every byte read must be the one written: a block that a crash left zeroed, or
  // any other damage, refuses the whole file (it is then built again).
  const uint32_t computed = reader.crc;
  uint8_t stored[kChecksumSize];
  if (!reader.read(stored, sizeof stored) || readLE32(stored) != computed) return fail();
  *indexOut = index;
  return kKVNQarnOK;
}

fs::path KVNQarnIndexCacheFolder() {
  std::error_code ec;
  fs::path base = kvn::paths::caches();
  if (base.empty()) base = fs::temp_directory_path(ec);
  if (base.empty()) base = "/tmp";
  fs::path folder = base / kApplicationFolder / kCacheSubfolder;
  fs::create_directories(folder, ec);
  return folder;
}

std::string KVNQarnIndexCacheKey(const std::string& sourcePath, uint64_t sourceSize, int64_t sourceModifiedMs,
                                 uint64_t dataOffset, uint64_t compressedSize, uint64_t uncompressedSize,
                                 uint32_t entryCrc) {
  return sourcePath + KVNFormat("|%" PRIu64 "|%" PRId64 "|%" PRIu64 "|%" PRIu64 "|%" PRIu64 "|%" PRIu32, sourceSize,
                                sourceModifiedMs, dataOffset, compressedSize, uncompressedSize, entryCrc);
}

fs::path KVNQarnIndexCachePathIn(const fs::path& folder, const std::string& sourcePath, uint64_t sourceSize,
                                 int64_t sourceModifiedMs, uint64_t dataOffset, uint64_t compressedSize,
                                 uint64_t uncompressedSize, uint32_t entryCrc) {
  std::string key = KVNQarnIndexCacheKey(sourcePath, sourceSize, sourceModifiedMs, dataOffset, compressedSize,
                                         uncompressedSize, entryCrc);
  return folder / (kvn::sha256Hex(key) + ".zran");
}

fs::path KVNQarnIndexCachePath(const std::string& sourcePath, uint64_t sourceSize, int64_t sourceModifiedMs,
                               uint64_t dataOffset, uint64_t compressedSize, uint64_t uncompressedSize,
                               uint32_t entryCrc) {
  return KVNQarnIndexCachePathIn(KVNQarnIndexCacheFolder(), sourcePath, sourceSize, sourceModifiedMs, dataOffset,
                                 compressedSize, uncompressedSize, entryCrc);
}

KVNQarnCacheSaveResult KVNQarnIndexCacheSave(const KVNQarnIndex* index, uint32_t entryCrc, const fs::path& cachePath) {
  fs::path tmp = cachePath;
  tmp += ".tmp";
  if (KVNQarnIndexWriteCache(tmp.c_str(), index, entryCrc) != kKVNQarnOK) return KVNQarnCacheSaveResult::WriteFailed;
  std::error_code ec;
  fs::remove(cachePath, ec);
  if (::rename(tmp.c_str(), cachePath.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return KVNQarnCacheSaveResult::MoveFailed;
  }
  syncFolder(cachePath.parent_path());
  KVNQarnIndexCacheTrimFolder(cachePath.parent_path());
  return KVNQarnCacheSaveResult::Saved;
}

void KVNQarnIndexCacheTrim() { KVNQarnIndexCacheTrimFolder(KVNQarnIndexCacheFolder()); }

void KVNQarnIndexCacheTrimFolder(const fs::path& folder) {
  struct Item {
    fs::path path;
    uint64_t size;
    fs::file_time_type modified;
  };
  std::vector<Item> items;
  uint64_t total = 0;
  std::error_code ec;
  const fs::file_time_type now = fs::file_time_type::clock::now();
  fs::directory_iterator it(folder, ec), endIt;
  for (; !ec && it != endIt; it.increment(ec)) {
    const fs::path& p = it->path();
    std::error_code e2;
    if (p.extension() == ".tmp" && p.stem().extension() == ".zran") {
      if (!fs::is_regular_file(it->symlink_status(e2)) || e2) continue;
      const fs::file_time_type written = it->last_write_time(e2);
      if (!e2 && written < now - kAbandonedTemporaryAge) fs::remove(p, e2);
      continue;
    }
    if (p.extension() != ".zran") continue;
    if (!fs::is_regular_file(it->symlink_status(e2)) || e2) continue;
    uint64_t size = it->file_size(e2);
    if (e2) size = 0;
    fs::file_time_type modified = it->last_write_time(e2);
    if (e2) modified = fs::file_time_type::min();
    items.push_back({p, size, modified});
    total += size;
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.modified != b.modified) return a.modified < b.modified;
    return a.path < b.path;
  });
  size_t next = 0;
  size_t left = items.size();
  while (next < items.size() && (left > kKVNQarnCacheMaxFiles || total > kKVNQarnCacheMaxBytes)) {
    std::error_code e3;
    fs::remove(items[next].path, e3);
    total = items[next].size > total ? 0 : total - items[next].size;
    --left;
    ++next;
  }
}
