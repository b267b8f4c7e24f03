#pragma once
// Persistent cache of deflate checkpoint indexes. The zip directory lookups that
// identify an entry (its CRC-32 names the cache file) are in zip_directory.h.
//
// Cache files ("KVNZRAN1", little-endian) live in <Caches>/Korvane/qarn-zran, are
// named by the SHA-256 of the container's identity and are trimmed to 16 files and
// 256 MiB after every save. A file is the header (magic, version, entry length, entry
// CRC-32, point count), the points (each with its window) and, last, the CRC-32 of
// every byte before it. A file of another version is refused and built again.

#include <cstdint>
#include <filesystem>
#include <string>

#include "qarn/zran.h"

constexpr uint32_t kKVNQarnCacheVersion = 2;
constexpr uint32_t kKVNQarnCacheMaxPoints = 1000000;
constexpr size_t kKVNQarnCacheMaxFiles = 16;
constexpr uint64_t kKVNQarnCacheMaxBytes = 256ull * 1024 * 1024;

// Writes `index` (the caller's; only read) to `path` (created or truncated) and
// flushes it to the disk. kKVNQarnOK, or kKVNQarnFailed after deleting the file.
[[nodiscard]] int KVNQarnIndexWriteCache(const char* path, const KVNQarnIndex* index, uint32_t entryCrc);

// Reads a cache file. Every field and the closing checksum are checked before use; a
// file that is damaged, foreign, of another version, stale (another CRC), larger than
// the folder's 256 MiB or inconsistent with the entry is refused with kKVNQarnFailed (*indexOut null, nothing to free). When `expectedLength` is nonzero
// the stored length must equal it; when `compressedSize` is nonzero every point must
// lie inside that much compressed data. kKVNQarnOK: *indexOut holds the index, which
// the caller owns (KVNQarnIndexFree).
[[nodiscard]] int KVNQarnIndexReadCache(const char* path, uint32_t expectedCrc, KVNQarnIndex** indexOut,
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

// Writes `index` to "<cachePath>.tmp", moves it to `cachePath` (the folder flushed
// to the disk after the move), then trims the folder that holds it.
KVNQarnCacheSaveResult KVNQarnIndexCacheSave(const KVNQarnIndex* index, uint32_t entryCrc,
                                             const std::filesystem::path& cachePath);

// Trims the cache folder (or `folder`) to at most 16 ".zran" files and 256 MiB,
// deleting the oldest first. Removes the temporary files of saves that were killed
// (".zran.tmp", untouched for a minute).
void KVNQarnIndexCacheTrim();
void KVNQarnIndexCacheTrimFolder(const std::filesystem::path& folder);
