// Fuzzes the index cache reader and the zip entry lookups with arbitrary files.
// The first byte picks the target: even = cache file, odd = zip archive. For a cache
// file, bit 1 of that byte makes its closing checksum match the bytes before it, so
// that the reader's field checks see damaged files that pass the checksum.

#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/bytes.h"
#include "qarn/zip_directory.h"
#include "qarn/zran.h"
#include "qarn/zran_cache.h"

namespace {

int memFile(const uint8_t* data, size_t size) {
  int fd = memfd_create("qarn-fuzz", MFD_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return fd;
}

int discard(const uint8_t*, size_t, void*) { return 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool zip = data[0] & 1;
  const bool sealed = data[0] & 2;
  data += 1;
  size -= 1;
  std::string resealed;
  if (!zip && sealed && size >= 4) {
    resealed.assign(reinterpret_cast<const char*>(data), size);
    const uLong crc = ::crc32(0, data, static_cast<uInt>(size - 4));
    for (int i = 0; i < 4; ++i) resealed[size - 4 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
    data = reinterpret_cast<const uint8_t*>(resealed.data());
  }
  int fd = memFile(data, size);
  if (fd < 0) return 0;
  if (!zip) {
    // Present the stored CRC as the expected one so that the rest of the file is read.
    uint32_t crc = size >= 24 ? kvn::readLE32(data + 20) : 0;
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    KVNQarnIndex* index = nullptr;
    if (KVNQarnIndexReadCache(path.c_str(), crc, &index) == 0) {
      // Whatever was accepted must be safe to use: resume inflation from its
      // points over the file's own bytes taken as compressed data.
      char err[256];
      for (uint64_t i = 0; i < index->count && i < 4; ++i) {
        uint64_t start = index->points[i].uncompressedOffset;
        (void)KVNQarnIndexExtract(fd, 0, size, index, start, start + 512, nullptr, discard, nullptr, err, sizeof err);
      }
      KVNQarnIndexFree(index);
    }
  } else {
    uint64_t dataOffset = size >= 4 ? kvn::readLE32(data) % (size + 64) : 0;
    uint32_t crc = 0;
    (void)KVNQarnZipEntryCRC(fd, dataOffset, &crc);
    KVNQarnZipEntry entry;
    (void)KVNQarnZipFindEntry(fd, "video.mp4", &entry);
    KVNQarnZipEntry located;
    if (KVNQarnZipEntryAt(fd, dataOffset, &located) && located.compressedSize > size - dataOffset) __builtin_trap();
  }
  close(fd);
  return 0;
}
