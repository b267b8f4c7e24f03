// Zip entry CRC lookup and entry location, on archives made by code and by other
// zip writers (libzip, Python's zipfile, Info-ZIP zip).

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qarn/zran.h"
#include "qarn/zip_directory.h"
#include "qarn/zran_cache.h"
#include "zip_fixture.h"

using namespace qarn_fixture;

namespace {

// found holds what KVNQarnZipEntryCRC returned (the tests expect 1 for a hit and 0 for a miss),
// and crc holds what it wrote back.
struct Lookup {
  int found;
  uint32_t crc;
};

// Each lookup opens its own descriptor. crc starts nonzero so that a miss can be seen to reset it:
// the checks on misses expect 0.
Lookup crcAt(const std::filesystem::path& file, uint64_t dataOffset) {
  Fd fd(file);
  uint32_t crc = 0xDEADBEEF;
  int found = KVNQarnZipEntryCRC(fd.get(), dataOffset, &crc);
  return {found, crc};
}

// A zip extra-field block is a little-endian 16-bit id, a 16-bit body length and then the body, so
// a block is always 4 bytes longer than its body.
std::string extraBlock(uint16_t id, const std::string& body) {
  std::string o;
  put16(o, id);
  put16(o, static_cast<uint32_t>(body.size()));
  return o + body;
}

// Sink for the read and extract calls: each chunk is appended to the std::string passed as ctx,
// and 1 is returned for every chunk.
int appendSink(const uint8_t* d, size_t n, void* ctx) {
  static_cast<std::string*>(ctx)->append(reinterpret_cast<const char*>(d), n);
  return 1;
}

// The entry's whole content through the index (deflate) or a stored read.
std::string readEntry(int fd, const KVNQarnZipEntry& e) {
  std::string out;
  char err[256] = {0};
  // A stored entry's bytes are the content itself, so the whole range 0..uncompressedSize is read
  // from dataOffset with no index.
  if (e.method == 0) {
    EXPECT_EQ(KVNQarnStoreRead(fd, e.dataOffset, e.uncompressedSize, 0, e.uncompressedSize, nullptr, appendSink, &out,
                               err, sizeof err),
              0)
        << err;
    return out;
  }
  // A deflated entry is first indexed with a 65536-byte span and then extracted in full through
  // that index.
  KVNQarnIndex* idx = nullptr;
  EXPECT_EQ(KVNQarnIndexBuild(fd, e.dataOffset, e.compressedSize, e.uncompressedSize, 65536, nullptr, nullptr, nullptr,
                              nullptr, nullptr, &idx, err, sizeof err),
            0)
      << err;
  // If the build failed, an empty string is returned and the caller's content comparison fails for
  // that case.
  if (!idx) return out;
  EXPECT_EQ(KVNQarnIndexExtract(fd, e.dataOffset, e.compressedSize, idx, 0, e.uncompressedSize, nullptr, appendSink,
                                &out, err, sizeof err),
            0)
      << err;
  KVNQarnIndexFree(idx);
  return out;
}

}  // namespace

// For each archive shape, both entries' CRCs must be found by data offset, nearby offsets must
// miss, and when a central directory exists the second entry must be found by name and read back
// intact.
TEST(QarnZipCrc, ArchiveShapesMadeByCode) {
  std::string d1 = sampleData(50000, 1), d2 = sampleData(30000, 2);
  const std::string localUt = extraBlock(0x5455, std::string("\x03\x01\x02\x03\x04\x05\x06\x07\x08", 9));
  const std::string centralUt = extraBlock(0x5455, std::string("\x03\x01\x02\x03\x04", 5));
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    Options options;
    bool cutCentral;        // archive cut before its central directory
    uint32_t expectSecond;  // expected CRC of the second entry (index 1)
  };
  // The first entry is deflated in 4000-byte blocks. The second starts as stored, and the variants
  // below change its method, its descriptor, its extras or its ZIP64 fields.
  Entry a = makeEntry("a.bin", d1, 8, 4000);
  Entry b = makeEntry("video.mp4", d2, 0);
  Entry bDesc = b;
  bDesc.method = 8;
  bDesc.dataDescriptor = true;
  Entry bExtras = bDesc;
  bExtras.localExtra = localUt;
  bExtras.centralExtra = centralUt;
  Entry bZip64 = b;
  bZip64.zip64Offset = true;
  bZip64.zip64Sizes = true;
  Options zip64End;
  zip64End.zip64End = true;
  Options framed;
  // The prefix moves every offset by 5004 bytes and holds a local-header signature that is not
  // followed by a real entry.
  framed.prefix = std::string(5000, 'S') + "PK\x03\x04";  // a stray signature before the entries
  framed.comment = "session 12, recorded by the logger";
  const uint32_t crc2 = crc32Of(d2);
  std::vector<Case> cases = {
      {"plain", {a, b}, {}, false, crc2},
      {"data descriptor: the central directory has the CRC", {a, bDesc}, {}, false, crc2},
      {"local and central extras differ", {a, bExtras}, {}, false, crc2},
      {"ZIP64 end record", {a, b}, zip64End, false, crc2},
      {"ZIP64 local header offset and sizes", {a, bZip64}, zip64End, false, crc2},
      {"prefix and comment", {a, bExtras}, framed, false, crc2},
      {"no central directory: local header", {a, b}, {}, true, crc2},
      {"no central directory, data descriptor: CRC 0", {a, bDesc}, {}, true, 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    Archive ar = buildZip(c.entries, c.options);
    // Cutting at centralOffset removes the directory and the end records, so only the local
    // headers remain. A data-descriptor entry then has CRC 0 in its local header, which is why the
    // last case expects 0.
    std::string bytes = c.cutCentral ? ar.bytes.substr(0, ar.centralOffset) : ar.bytes;
    auto path = dir.path() / "case.zip";
    writeFile(path, bytes);
    Lookup first = crcAt(path, ar.entries[0].dataOffset);
    EXPECT_EQ(first.found, 1) << c.name;
    EXPECT_EQ(first.crc, crc32Of(d1)) << c.name;
    Lookup second = crcAt(path, ar.entries[1].dataOffset);
    EXPECT_EQ(second.found, 1) << c.name;
    EXPECT_EQ(second.crc, c.expectSecond) << c.name;
    // Offsets that are no entry's data offset.
    for (uint64_t off : {ar.entries[1].dataOffset - 1, ar.entries[1].dataOffset + 1, uint64_t(10)}) {
      Lookup none = crcAt(path, off);
      EXPECT_EQ(none.found, 0) << c.name << " offset " << off;
      EXPECT_EQ(none.crc, 0u) << c.name;
    }
    // Lookup by name is only checked when the central directory is present.
    if (!c.cutCentral) {
      Fd fd(path);
      KVNQarnZipEntry e;
      ASSERT_TRUE(KVNQarnZipFindEntry(fd.get(), c.entries[1].name, &e)) << c.name;
      EXPECT_EQ(e.dataOffset, ar.entries[1].dataOffset) << c.name;
      EXPECT_EQ(e.compressedSize, ar.entries[1].compressedSize) << c.name;
      EXPECT_EQ(e.uncompressedSize, d2.size()) << c.name;
      EXPECT_EQ(readEntry(fd.get(), e), d2) << c.name;
      EXPECT_FALSE(KVNQarnZipFindEntry(fd.get(), "missing", &e));
    }
  }
}

// A descriptor of -1 yields 0 and clears crc. In "a.zip" the data of entry "a" starts at 31
// (30-byte local header plus a 1-byte name), so 29 falls inside the header. "tiny" holds only an
// end-record signature.
TEST(QarnZipCrc, RefusesBadArguments) {
  TempDir dir;
  Archive ar = buildZip({makeEntry("a", sampleData(1000, 3), 0)});
  writeFile(dir.path() / "a.zip", ar.bytes);
  uint32_t crc = 5;
  EXPECT_EQ(KVNQarnZipEntryCRC(-1, ar.entries[0].dataOffset, &crc), 0);
  EXPECT_EQ(crc, 0u);
  EXPECT_EQ(crcAt(dir.path() / "a.zip", 29).found, 0);
  writeFile(dir.path() / "tiny", "PK\x05\x06");
  EXPECT_EQ(crcAt(dir.path() / "tiny", 31).found, 0);
}

// Damaged or hostile directories: never read outside what was read, never loop,
// and still find the entry through its local header when the directory is unusable.
TEST(QarnZipCrc, HostileDirectoriesAreSurvived) {
  std::string d = sampleData(20000, 5);
  Archive base = buildZip({makeEntry("a.bin", sampleData(3000, 4), 8), makeEntry("v.mp4", d, 8, 3000)});
  const uint64_t dataOffset = base.entries[1].dataOffset;
  // With no comment, the end-of-central-directory record is the last 22 bytes. Its directory size
  // sits at +12 and its directory offset at +16.
  const uint64_t endPos = base.bytes.size() - 22;
  auto patch16 = [](std::string s, size_t at, uint16_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
    return s;
  };
  // Values are patched little-endian by chaining 16-bit writes, so patch64 writes the low 32 bits
  // first.
  auto patch32 = [&](std::string s, size_t at, uint32_t v) { return patch16(patch16(s, at, v & 0xFFFF), at + 2, v >> 16); };
  auto patch64 = [&](std::string s, size_t at, uint64_t v) {
    return patch32(patch32(s, at, static_cast<uint32_t>(v)), at + 4, static_cast<uint32_t>(v >> 32));
  };
  // Inside the first central record, the name length is at +28, the extra length at +30 and the
  // local header offset at +42.
  const size_t c0 = base.centralOffset;
  Archive z64 = buildZip({makeEntry("a.bin", sampleData(3000, 4), 8), makeEntry("v.mp4", d, 8, 3000)}, zip64Options());
  // The ZIP64 end record is 56 bytes and is followed by the 20-byte locator and the 22-byte end
  // record. Inside it, the directory size is at +40 and the directory offset at +48. The locator's
  // record offset is at +8, and zeroing the locator's first four bytes removes its signature.
  const size_t recordAt = z64.bytes.size() - 22 - 20 - 56;
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"name length runs past the directory", patch16(base.bytes, c0 + 28, 0xFFFF)},
      {"extra length runs past the directory", patch16(base.bytes, c0 + 30, 0xFFF0)},
      {"directory offset past the file", patch32(base.bytes, endPos + 16, 0xFFFFFFF0u)},
      {"directory size past the file", patch32(base.bytes, endPos + 12, 0x100000u)},
      {"directory too small", patch32(base.bytes, endPos + 12, 10)},
      {"ZIP64 record offset wraps", patch64(z64.bytes, z64.bytes.size() - 22 - 20 + 8, ~0ull - 10)},
      {"ZIP64 directory offset + size wraps",
       patch64(patch64(z64.bytes, recordAt + 48, ~0ull - 100), recordAt + 40, 200)},
      {"ZIP64 locator missing", patch32(z64.bytes, z64.bytes.size() - 22 - 20, 0)},
      {"local header offset wraps", patch32(base.bytes, c0 + 42, 0xFFFFFFF0u)},
  };
  TempDir dir;
  // Every damaged directory must still give the right CRC for the second entry's data offset,
  // which means a fallback to that entry's local header.
  for (const Case& c : cases) {
    writeFile(dir.path() / "h.zip", c.bytes);
    Lookup l = crcAt(dir.path() / "h.zip", dataOffset);
    EXPECT_EQ(l.found, 1) << c.name;
    EXPECT_EQ(l.crc, crc32Of(d)) << c.name;
  }
  // A ZIP64 extra block that claims more than the extra field holds leaves the
  // offset unusable rather than reading past the record.
  Entry bad = makeEntry("v.mp4", d, 8, 3000);
  bad.zip64Offset = true;
  Archive zb = buildZip({bad});
  // The central extra field begins after the 46-byte fixed record and the 5-byte name. Its first
  // block is the unrelated one (4 + 5 = 9 bytes), so the ZIP64 block's length is at +11. Setting
  // it to 0x4000 claims far more than the 8-byte block.
  size_t extraAt = zb.centralOffset + 46 + 5;  // name "v.mp4"
  // The second block's length (after the 9-byte unrelated block).
  std::string broken = patch16(zb.bytes, extraAt + 9 + 2, 0x4000);
  writeFile(dir.path() / "x.zip", broken);
  Fd fd(dir.path() / "x.zip");
  KVNQarnZipEntry e;
  // With the offset unusable, lookup by name fails, but the CRC is still found through the local
  // header.
  EXPECT_FALSE(KVNQarnZipFindEntry(fd.get(), "v.mp4", &e));
  Lookup l = crcAt(dir.path() / "x.zip", zb.entries[0].dataOffset);
  EXPECT_EQ(l.found, 1);  // through the local header
}

// Archives written by other zip writers: the entry is found by name, its CRC
// looked up by data offset, and its content read back through the index.
TEST(QarnZipCrc, ArchivesFromOtherWriters) {
  TempDir dir;
  const std::string big = sampleData(700000, 17);
  const std::string small = "telemetry header\n";
  writeFile(dir.path() / "video.mp4", big);
  writeFile(dir.path() / "meta.txt", small);

  std::vector<std::filesystem::path> archives;
  // libzip: one deflated and one stored entry.
  {
    // zip_source_buffer is given freep 0, so libzip does not free big or small, and both outlive
    // zip_close, which does the writing.
    auto path = dir.path() / "libzip.zip";
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    zip_source_t* s1 = zip_source_buffer(z, big.data(), big.size(), 0);
    zip_int64_t i1 = zip_file_add(z, "video.mp4", s1, ZIP_FL_ENC_UTF_8);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i1), ZIP_CM_DEFLATE, 6);
    zip_source_t* s2 = zip_source_buffer(z, small.data(), small.size(), 0);
    zip_int64_t i2 = zip_file_add(z, "meta.txt", s2, ZIP_FL_ENC_UTF_8);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i2), ZIP_CM_STORE, 0);
    ASSERT_EQ(zip_close(z), 0);
    archives.push_back(path);
  }
  // Python's zipfile (deflated, stored) and Info-ZIP zip (plain, ZIP64 forced,
  // streamed to a pipe so that it writes data descriptors).
  std::string d = dir.path().string();
  std::string py = "/usr/bin/python3 -c \"import zipfile,sys; d=sys.argv[1]; "
                   "z=zipfile.ZipFile(d+'/python.zip','w'); "
                   "z.write(d+'/video.mp4','video.mp4',zipfile.ZIP_DEFLATED); "
                   "z.write(d+'/meta.txt','meta.txt',zipfile.ZIP_STORED); z.close()\" " + d;
  ASSERT_EQ(std::system(py.c_str()), 0);
  archives.push_back(dir.path() / "python.zip");
  // Info-ZIP is run three ways: plain, with -fz to force ZIP64 records, and written to stdout
  // through a pipe.
  ASSERT_EQ(std::system(("cd " + d + " && zip -q infozip.zip video.mp4 meta.txt").c_str()), 0);
  archives.push_back(dir.path() / "infozip.zip");
  ASSERT_EQ(std::system(("cd " + d + " && zip -q -fz infozip64.zip video.mp4 meta.txt").c_str()), 0);
  archives.push_back(dir.path() / "infozip64.zip");
  ASSERT_EQ(std::system(("cd " + d + " && zip -q - video.mp4 meta.txt | cat > streamed.zip").c_str()), 0);
  archives.push_back(dir.path() / "streamed.zip");

  // For each writer and each entry, libzip's own view of the file (CRC, both sizes, method) is the
  // reference that KVNQarnZipFindEntry and KVNQarnZipEntryCRC must match.
  for (const auto& path : archives) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(z, nullptr) << path;
    Fd fd(path);
    for (const char* name : {"video.mp4", "meta.txt"}) {
      zip_stat_t st;
      zip_stat_init(&st);
      ASSERT_EQ(zip_stat(z, name, 0, &st), 0) << path << " " << name;
      KVNQarnZipEntry e;
      ASSERT_TRUE(KVNQarnZipFindEntry(fd.get(), name, &e)) << path << " " << name;
      EXPECT_EQ(e.crc, st.crc) << path << " " << name;
      EXPECT_EQ(e.uncompressedSize, st.size) << path << " " << name;
      EXPECT_EQ(e.compressedSize, st.comp_size) << path << " " << name;
      EXPECT_EQ(e.method, st.comp_method) << path << " " << name;
      uint32_t crc = 0;
      EXPECT_EQ(KVNQarnZipEntryCRC(fd.get(), e.dataOffset, &crc), 1) << path << " " << name;
      EXPECT_EQ(crc, st.crc) << path << " " << name;
      // The content is read back by the stored or the deflate path, chosen by the method that was
      // found, and must equal the source file.
      EXPECT_EQ(readEntry(fd.get(), e), std::string(name) == "video.mp4" ? big : small) << path << " " << name;
    }
    zip_close(z);
  }
}
