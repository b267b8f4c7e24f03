// kvn-zran: random access into a zip entry through its deflate checkpoint index.
//
//   kvn-zran [--cache-dir DIR] [--stats] ZIPFILE ENTRYNAME OFFSET LENGTH
//
// Finds ENTRYNAME in ZIPFILE, builds the entry's checkpoint index (or, with
// --cache-dir, loads it from and saves it to an index cache in DIR) and writes
// exactly LENGTH bytes of the entry's uncompressed content starting at OFFSET to
// standard output (fewer at the end of the entry). --stats prints the checkpoint
// count and the build time on standard error. Exit status: 0 success, 1 failure,
// 2 usage.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qarn/zran.h"
#include "qarn/zip_directory.h"
#include "qarn/zran_cache.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: kvn-zran [--cache-dir DIR] [--stats] ZIPFILE ENTRYNAME OFFSET LENGTH\n");
  return 2;
}

bool parseU64(const char* text, uint64_t* out) {
  if (!text || !*text || *text == '-' || *text == '+') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || !end || *end != '\0') return false;
  *out = v;
  return true;
}

int writeOut(const uint8_t* data, size_t length, void*) {
  while (length > 0) {
    ssize_t n = ::write(STDOUT_FILENO, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cacheDir;
  bool stats = false;
  std::vector<const char*> positional;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--stats") == 0) {
      stats = true;
    } else if (std::strcmp(argv[i], "--cache-dir") == 0) {
      if (i + 1 >= argc) return usage();
      cacheDir = argv[++i];
    } else if (std::strncmp(argv[i], "--", 2) == 0 && argv[i][2] != '\0') {
      return usage();
    } else {
      positional.push_back(argv[i]);
    }
  }
  uint64_t offset = 0, length = 0;
  if (positional.size() != 4 || !parseU64(positional[2], &offset) || !parseU64(positional[3], &length))
    return usage();
  const char* zipPath = positional[0];
  const std::string entryName = positional[1];

  int fd = ::open(zipPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "kvn-zran: cannot open %s: %s\n", zipPath, std::strerror(errno));
    return 1;
  }
  KVNQarnZipEntry entry;
  if (!KVNQarnZipFindEntry(fd, entryName, &entry)) {
    std::fprintf(stderr, "kvn-zran: no entry %s in %s\n", entryName.c_str(), zipPath);
    ::close(fd);
    return 1;
  }
  uint64_t end = offset + length < offset ? UINT64_MAX : offset + length;
  char error[256] = {0};
  int rc = kKVNQarnOK;

  if (entry.method == 0) {
    rc = KVNQarnStoreRead(fd, entry.dataOffset, entry.uncompressedSize, offset, end, nullptr, writeOut, nullptr,
                          error, sizeof error);
    if (stats) std::fprintf(stderr, "checkpoints 0 build_ms 0.0 source stored\n");
  } else if (entry.method == 8) {
    KVNQarnIndex* index = nullptr;
    std::filesystem::path cachePath;
    const char* source = "built";
    auto began = std::chrono::steady_clock::now();
    if (!cacheDir.empty()) {
      struct stat st;
      ::fstat(fd, &st);
      int64_t modifiedMs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
      uint32_t crc = 0;
      // An entry without a CRC keeps 0, which names its cache file just as well.
      (void)KVNQarnZipEntryCRC(fd, entry.dataOffset, &crc);
      std::error_code ec;
      std::filesystem::create_directories(cacheDir, ec);
      std::string identity = std::filesystem::absolute(zipPath, ec).lexically_normal().string();
      cachePath = KVNQarnIndexCachePathIn(cacheDir, identity, static_cast<uint64_t>(st.st_size), modifiedMs,
                                          entry.dataOffset, entry.compressedSize, entry.uncompressedSize, crc);
      if (KVNQarnIndexReadCache(cachePath.c_str(), crc, &index, entry.uncompressedSize, entry.compressedSize) ==
          kKVNQarnOK) {
        source = "cache";
      } else {
        entry.crc = crc;
      }
    }
    if (!index) {
      rc = KVNQarnIndexBuild(fd, entry.dataOffset, entry.compressedSize, entry.uncompressedSize, 0, nullptr,
                             nullptr, nullptr, nullptr, nullptr, &index, error, sizeof error);
      if (rc == kKVNQarnOK && !cachePath.empty() &&
          KVNQarnIndexCacheSave(index, entry.crc, cachePath) != KVNQarnCacheSaveResult::Saved)
        std::fprintf(stderr, "kvn-zran: cannot save the index cache %s\n", cachePath.c_str());
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    if (rc == kKVNQarnOK) {
      if (stats)
        std::fprintf(stderr, "checkpoints %" PRIu64 " build_ms %.1f source %s\n", index->count, ms, source);
      rc = KVNQarnIndexExtract(fd, entry.dataOffset, entry.compressedSize, index, offset, end, nullptr, writeOut,
                               nullptr, error, sizeof error);
      // A cached index that does not inflate is not trusted again: the next run
      // builds it anew.
      if (rc == kKVNQarnFailed && std::strcmp(source, "cache") == 0) {
        std::error_code ec;
        std::filesystem::remove(cachePath, ec);
      }
    }
    KVNQarnIndexFree(index);
  } else {
    std::snprintf(error, sizeof error, "compression method %u is not supported", entry.method);
    rc = kKVNQarnFailed;
  }
  ::close(fd);
  if (rc != kKVNQarnOK) {
    std::fprintf(stderr, "kvn-zran: %s\n", error[0] ? error : "read failed");
    return 1;
  }
  return 0;
}
