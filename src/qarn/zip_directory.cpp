// Zip directory lookups. See zip_directory.h.

#include "qarn/zip_directory.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "base/bytes.h"
#include "qarn/zran.h"

namespace {

constexpr uint32_t kSigEnd = 0x06054b50;          // end of central directory
constexpr uint32_t kSigZip64End = 0x06064b50;     // ZIP64 end of central directory record
constexpr uint32_t kSigZip64Locator = 0x07064b50; // ZIP64 end of central directory locator
constexpr uint32_t kSigCentral = 0x02014b50;
constexpr uint32_t kSigLocal = 0x04034b50;
constexpr uint64_t kEndTail = 65558;       // 22-byte end record + the longest comment
constexpr uint64_t kLocalTail = 65566;     // how far back the local header scan looks
constexpr uint64_t kMaxCentral = 8u * 1024 * 1024;
constexpr uint32_t kU32Max = 0xFFFFFFFFu;

using kvn::readLE16;
using kvn::readLE32;
using kvn::readLE64;

bool fileSize(int fd, uint64_t* size) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool readExact(int fd, std::vector<uint8_t>& out, uint64_t length, uint64_t offset) {
  out.resize(static_cast<size_t>(length));
  ssize_t n = KVNQarnReadFull(fd, out.data(), out.size(), offset);
  return n >= 0 && static_cast<uint64_t>(n) == length;
}

// Reads the whole central directory, through the ZIP64 records when the end record
// says so.
bool readCentralDirectory(int fd, uint64_t size, std::vector<uint8_t>& central) {
  if (size < 22) return false;
  uint64_t tailLength = std::min<uint64_t>(size, kEndTail);
  uint64_t tailStart = size - tailLength;
  std::vector<uint8_t> tail;
  if (!readExact(fd, tail, tailLength, tailStart)) return false;
  uint64_t endPos = 0;
  bool found = false;
  for (uint64_t i = tailLength - 22 + 1; i-- > 0;) {
    if (readLE32(&tail[i]) == kSigEnd) {
      endPos = i;
      found = true;
      break;
    }
  }
  if (!found) return false;
  uint64_t centralSize = readLE32(&tail[endPos + 12]);
  uint64_t centralOffset = readLE32(&tail[endPos + 16]);
  if (centralSize == kU32Max || centralOffset == kU32Max) {
    uint64_t endAbs = tailStart + endPos;
    if (endAbs < 20) return false;
    std::vector<uint8_t> locator;
    if (!readExact(fd, locator, 20, endAbs - 20) || readLE32(&locator[0]) != kSigZip64Locator) return false;
    uint64_t recordOffset = readLE64(&locator[8]);
    if (recordOffset > size || size - recordOffset < 56) return false;
    std::vector<uint8_t> record;
    if (!readExact(fd, record, 56, recordOffset) || readLE32(&record[0]) != kSigZip64End) return false;
    centralSize = readLE64(&record[40]);
    centralOffset = readLE64(&record[48]);
  }
  if (centralSize < 46 || centralSize > kMaxCentral) return false;
  if (centralOffset > size || centralSize > size - centralOffset) return false;
  return readExact(fd, central, centralSize, centralOffset);
}

struct CentralRecord {
  const uint8_t* name = nullptr;
  uint16_t nameLength = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t localOffset = 0;
  bool localOffsetUsable = true;
  bool sizesUsable = true;
};

// Resolves the values a central record leaves to its ZIP64 extra block (id 1): the
// uncompressed size, the compressed size and the local header offset, in that
// order, each present only when the record's own field is 0xFFFFFFFF.
void applyZip64Extra(CentralRecord& r, const uint8_t* extra, uint16_t extraLength, bool usizeFromExtra,
                     bool csizeFromExtra, bool offsetFromExtra) {
  if (!usizeFromExtra && !csizeFromExtra && !offsetFromExtra) return;
  if (offsetFromExtra) r.localOffsetUsable = false;
  if (usizeFromExtra || csizeFromExtra) r.sizesUsable = false;
  size_t pos = 0;
  while (extraLength - pos >= 4) {
    uint16_t id = readLE16(extra + pos);
    uint16_t blockLength = readLE16(extra + pos + 2);
    if (blockLength > extraLength - pos - 4) return;  // the block runs past the extra field
    if (id == 1) {
      const uint8_t* block = extra + pos + 4;
      size_t at = 0;
      bool sizesOk = true;
      if (usizeFromExtra) {
        if (blockLength - at < 8) sizesOk = false;
        else r.uncompressedSize = readLE64(block + at), at += 8;
      }
      if (csizeFromExtra && sizesOk) {
        if (blockLength - at < 8) sizesOk = false;
        else r.compressedSize = readLE64(block + at), at += 8;
      }
      r.sizesUsable = sizesOk;
      if (offsetFromExtra && sizesOk && blockLength - at >= 8) {
        r.localOffset = readLE64(block + at);
        r.localOffsetUsable = true;
      }
      return;
    }
    pos += 4 + static_cast<size_t>(blockLength);
  }
}

// Calls `visit` for every central record until it returns true; true when it did.
bool walkCentral(const std::vector<uint8_t>& central, const std::function<bool(const CentralRecord&)>& visit) {
  size_t pos = 0;
  const size_t size = central.size();
  while (size - pos >= 46) {
    const uint8_t* rec = central.data() + pos;
    if (readLE32(rec) != kSigCentral) break;
    uint16_t nameLength = readLE16(rec + 28);
    uint16_t extraLength = readLE16(rec + 30);
    uint16_t commentLength = readLE16(rec + 32);
    size_t recordLength = 46 + static_cast<size_t>(nameLength) + extraLength + commentLength;
    if (recordLength > size - pos) break;  // a record may not run past the directory
    CentralRecord r;
    r.flags = readLE16(rec + 8);
    r.method = readLE16(rec + 10);
    r.crc = readLE32(rec + 16);
    r.compressedSize = readLE32(rec + 20);
    r.uncompressedSize = readLE32(rec + 24);
    r.localOffset = readLE32(rec + 42);
    r.name = rec + 46;
    r.nameLength = nameLength;
    applyZip64Extra(r, rec + 46 + nameLength, extraLength, readLE32(rec + 24) == kU32Max, readLE32(rec + 20) == kU32Max,
                    readLE32(rec + 42) == kU32Max);
    if (visit(r)) return true;
    pos += recordLength;
  }
  return false;
}

// The data offset of the entry whose local header is at `localOffset`, from that
// header's own name and extra lengths (they may differ from the central record's).
bool localDataOffset(int fd, uint64_t size, uint64_t localOffset, uint64_t* dataOffset) {
  if (localOffset > size || size - localOffset < 30) return false;
  uint8_t header[30];
  if (KVNQarnReadFull(fd, header, sizeof header, localOffset) != 30) return false;
  if (readLE32(header) != kSigLocal) return false;
  uint64_t offset = localOffset + 30 + readLE16(header + 26) + readLE16(header + 28);
  if (offset > size) return false;
  *dataOffset = offset;
  return true;
}

// The entry's local header ending exactly at `dataOffset`, found by scanning back;
// the last such header wins. Copies its 30 fixed bytes to `header`.
bool localHeaderBefore(int fd, uint64_t dataOffset, uint8_t header[30]) {
  uint64_t length = std::min<uint64_t>(dataOffset, kLocalTail);
  std::vector<uint8_t> bytes;
  if (length < 30 || !readExact(fd, bytes, length, dataOffset - length)) return false;
  bool found = false;
  for (size_t i = 0; i + 30 <= bytes.size(); ++i) {
    if (readLE32(&bytes[i]) != kSigLocal) continue;
    size_t headerLength = 30 + static_cast<size_t>(readLE16(&bytes[i + 26])) + readLE16(&bytes[i + 28]);
    if (headerLength == bytes.size() - i) {
      std::memcpy(header, &bytes[i], 30);
      found = true;
    }
  }
  return found;
}

bool crcFromLocalHeader(int fd, uint64_t dataOffset, uint32_t* crc) {
  uint8_t header[30];
  if (!localHeaderBefore(fd, dataOffset, header)) return false;
  *crc = readLE32(header + 14);
  return true;
}

// The central record whose local header ends exactly at `dataOffset`.
bool centralRecordAt(int fd, uint64_t size, uint64_t dataOffset, const std::vector<uint8_t>& central,
                     CentralRecord* out) {
  return walkCentral(central, [&](const CentralRecord& r) {
    if (!r.localOffsetUsable || r.localOffset >= dataOffset) return false;
    // A local header is 30 bytes plus two 16-bit lengths: anything farther
    // away cannot be this entry's header.
    if (dataOffset - r.localOffset > 30 + 2 * 65535) return false;
    uint64_t found = 0;
    if (!localDataOffset(fd, size, r.localOffset, &found) || found != dataOffset) return false;
    *out = r;
    return true;
  });
}

}  // namespace

int KVNQarnZipEntryCRC(int fd, uint64_t dataOffset, uint32_t* crcOut) {
  uint32_t dummy = 0;
  if (!crcOut) crcOut = &dummy;
  *crcOut = 0;
  if (fd < 0 || dataOffset < 30) return kKVNQarnZipCRCNotFound;
  uint64_t size = 0;
  if (!fileSize(fd, &size)) return kKVNQarnZipCRCNotFound;

  std::vector<uint8_t> central;
  CentralRecord record;
  if (readCentralDirectory(fd, size, central) && centralRecordAt(fd, size, dataOffset, central, &record)) {
    *crcOut = record.crc;
    return kKVNQarnZipCRCFound;
  }
  uint32_t crc = 0;
  if (crcFromLocalHeader(fd, dataOffset, &crc)) {
    *crcOut = crc;
    return kKVNQarnZipCRCFound;
  }
  return kKVNQarnZipCRCNotFound;
}

bool KVNQarnZipFindEntry(int fd, const std::string& name, KVNQarnZipEntry* entryOut) {
  if (fd < 0 || !entryOut) return false;
  uint64_t size = 0;
  std::vector<uint8_t> central;
  if (!fileSize(fd, &size) || !readCentralDirectory(fd, size, central)) return false;
  KVNQarnZipEntry entry;
  bool found = walkCentral(central, [&](const CentralRecord& r) {
    if (r.nameLength != name.size() || std::memcmp(r.name, name.data(), name.size()) != 0) return false;
    if (!r.localOffsetUsable || !r.sizesUsable) return false;
    uint64_t dataOffset = 0;
    if (!localDataOffset(fd, size, r.localOffset, &dataOffset)) return false;
    if (r.compressedSize > size - dataOffset) return false;
    entry.name = name;
    entry.dataOffset = dataOffset;
    entry.compressedSize = r.compressedSize;
    entry.uncompressedSize = r.uncompressedSize;
    entry.crc = r.crc;
    entry.method = r.method;
    entry.flags = r.flags;
    return true;
  });
  if (found) *entryOut = entry;
  return found;
}

bool KVNQarnZipEntryAt(int fd, uint64_t dataOffset, KVNQarnZipEntry* entryOut) {
  if (fd < 0 || !entryOut || dataOffset < 30) return false;
  uint64_t size = 0;
  if (!fileSize(fd, &size) || dataOffset > size) return false;
  uint8_t header[30];
  if (!localHeaderBefore(fd, dataOffset, header)) return false;
  KVNQarnZipEntry entry;
  entry.dataOffset = dataOffset;
  entry.flags = readLE16(header + 6);
  entry.method = readLE16(header + 8);
  std::vector<uint8_t> central;
  CentralRecord record;
  if (readCentralDirectory(fd, size, central) && centralRecordAt(fd, size, dataOffset, central, &record)) {
    // The header the central record points at is the one that ends here; both must
    // agree on how the data is stored.
    if (!record.sizesUsable || record.method != entry.method) return false;
    entry.name.assign(reinterpret_cast<const char*>(record.name), record.nameLength);
    entry.flags = record.flags;
    entry.crc = record.crc;
    entry.compressedSize = record.compressedSize;
    entry.uncompressedSize = record.uncompressedSize;
  } else {
    // No directory names this entry: only a local header that carries its own sizes
    // (no data descriptor, no ZIP64) can say where the entry ends.
    if ((entry.flags & 8) != 0) return false;
    entry.crc = readLE32(header + 14);
    entry.compressedSize = readLE32(header + 18);
    entry.uncompressedSize = readLE32(header + 22);
    if (entry.compressedSize == kU32Max || entry.uncompressedSize == kU32Max) return false;
  }
  if (entry.compressedSize > size - dataOffset) return false;
  *entryOut = entry;
  return true;
}
