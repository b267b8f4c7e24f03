#pragma once
// Zip directory lookups that identify an entry of a QARN container: the CRC-32 of
// the entry whose data starts at a given offset (it names the entry's index cache
// file), and entries by name or by data offset.
//
// Every function reads the archive through `fd` with positioned reads only (the
// descriptor stays the caller's; its file position is never used or moved) and
// checks every offset and length it reads against the buffer and the file before
// using it. No state is kept between calls.

#include <cstdint>
#include <string>

// Results of KVNQarnZipEntryCRC.
inline constexpr int kKVNQarnZipCRCFound = 1;     // *crcOut holds the entry's CRC-32
inline constexpr int kKVNQarnZipCRCNotFound = 0;  // no entry found there; *crcOut is 0

// The CRC-32 of the zip entry whose data starts at `dataOffset`, from the central
// directory, else from the entry's local header. `crcOut` may be null.
[[nodiscard]] int KVNQarnZipEntryCRC(int fd, uint64_t dataOffset, uint32_t* crcOut);

// An entry found in a zip archive's directory.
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
// no readable central directory or no such entry (*entryOut is then untouched).
[[nodiscard]] bool KVNQarnZipFindEntry(int fd, const std::string& name, KVNQarnZipEntry* entryOut);

// The entry whose data starts at `dataOffset`: a local header must end exactly
// there. Method, flags, CRC and sizes come from the central record that points at
// that header (its method must match the header's), else from the local header
// itself when it carries them (no data descriptor, no ZIP64 sizes). The compressed
// data must end within the file. False when no such entry is found (*entryOut is
// then untouched).
[[nodiscard]] bool KVNQarnZipEntryAt(int fd, uint64_t dataOffset, KVNQarnZipEntry* entryOut);
