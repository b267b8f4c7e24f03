#pragma once
// Persistent cache of deflate checkpoint indexes, and the zip directory lookups
// that identify an entry (its CRC-32, or its location by name).
//
// Cache files ("KVNZRAN1", little-endian) live in <Caches>/Korvane/qarn-zran, are
// named by the SHA-256 of the container's identity and are trimmed to 16 files and
// 256 MiB after every save.

#include <cstdint>
#include <filesystem>
#include <string>

#include "qarn/zran.h"

constexpr uint32_t kKVNQarnCacheVersion = 1;
constexpr uint32_t kKVNQarnCacheMaxPoints = 1000000;
constexpr size_t kKVNQarnCacheMaxFiles = 16;
constexpr uint64_t kKVNQarnCacheMaxBytes = 256ull * 1024 * 1024;

// Returns 1 with the CRC-32 of the zip entry whose data starts at `dataOffset`
// (from the central directory, else from the entry's local header), else 0 with
// *crcOut 0.
int KVNQarnZipEntryCRC(int fd, uint64_t dataOffset, uint32_t* crcOut);

// An entry found by name in a zip archive's central directory.
struct KVNQarnZipEntry {
  std::string name;
  uint64_t dataOffset = 0;  // file offset of the entry's data (after its local header)
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint32_t crc = 0;
  uint16_t method = 0;  // 0 stored, 8 deflate
  uint16_t flags = 0;
};

// Finds the entry named `name` through the central directory (ZIP64 aware); the
// data offset comes from the entry's own local header. False when the archive has
// no readable central directory or no such entry.
bool KVNQarnZipFindEntry(int fd, const std::string& name, KVNQarnZipEntry* entryOut);

// The entry whose data starts at `dataOffset`: a local header must end exactly
// there. Method, flags, CRC and sizes come from the central record that points at
// that header (its method must match the header's), else from the local header
// itself when it carries them (no data descriptor, no ZIP64 sizes). The compressed
// data must end within the file. False when no such entry is found.
bool KVNQarnZipEntryAt(int fd, uint64_t dataOffset, KVNQarnZipEntry* entryOut);

// Writes `index` to `path` (created or truncated); a failure deletes the file.
int KVNQarnIndexWriteCache(const char* path, const KVNQarnIndex* index, uint32_t entryCrc);

// Reads a cache file. Every field is checked before use; a file that is damaged,
// foreign, stale (another CRC) or inconsistent with the entry is refused with -1.
// When `expectedLength` is nonzero the stored length must equal it; when
// `compressedSize` is nonzero every point must lie inside that much compressed data.
// On success *indexOut owns the index (KVNQarnIndexFree).
int KVNQarnIndexReadCache(const char* path, uint32_t expectedCrc, KVNQarnIndex** indexOut,
                          uint64_t expectedLength = 0, uint64_t compressedSize = 0);

// <Caches>/Korvane/qarn-zran, created (with intermediate folders) on every call.
std::filesystem::path KVNQarnIndexCacheFolder();

// The text hashed into a cache file's name.
std::string KVNQarnIndexCacheKey(const std::string& sourcePath, uint64_t sourceSize, int64_t sourceModifiedMs,
                                 uint64_t dataOffset, uint64_t compressedSize, uint64_t uncompressedSize,
                                 uint32_t entryCrc);

// The cache file of an entry: <folder>/<sha256 of the key, hex>.zran. The first form
// uses KVNQarnIndexCacheFolder().
std::filesystem::path KVNQarnIndexCachePath(const std::string& sourcePath, uint64_t sourceSize,
                                            int64_t sourceModifiedMs, uint64_t dataOffset, uint64_t compressedSize,
                                            uint64_t uncompressedSize, uint32_t entryCrc);
std::filesystem::path KVNQarnIndexCachePathIn(const std::filesystem::path& folder, const std::string& sourcePath,
                                              uint64_t sourceSize, int64_t sourceModifiedMs, uint64_t dataOffset,
                                              uint64_t compressedSize, uint64_t uncompressedSize, uint32_t entryCrc);

enum class KVNQarnCacheSaveResult {
  WriteFailed,  // the temporary file could not be written (nothing left behind)
  MoveFailed,   // the temporary file could not be moved into place (it was removed)
  Saved,        // the file is in place and its folder trimmed
};

// Writes `index` to "<cachePath>.tmp", moves it to `cachePath`, then trims the
// folder that holds it.
KVNQarnCacheSaveResult KVNQarnIndexCacheSave(const KVNQarnIndex* index, uint32_t entryCrc,
                                             const std::filesystem::path& cachePath);

// Trims the cache folder (or `folder`) to at most 16 ".zran" files and 256 MiB,
// deleting the oldest first.
void KVNQarnIndexCacheTrim();
void KVNQarnIndexCacheTrimFolder(const std::filesystem::path& folder);
