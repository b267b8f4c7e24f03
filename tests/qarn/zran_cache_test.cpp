// Index cache files: round trip, damaged files, saving, trimming, naming.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "qarn/zran.h"
#include "qarn/zran_cache.h"
#include "support/temp_home.h"
#include "zip_fixture.h"

using namespace qarn_fixture;
namespace fs = std::filesystem;

namespace {

// A built index over a deflated entry, kept with its data for checking reads.
struct Built {
  // Holds the entry file and any cache files a test writes beside it, all removed with the folder.
  TempDir dir;
  std::string plain, compressed;
  fs::path file;
  // Stays null if the build fails; each test checks this with ASSERT_NE before using it.
  KVNQarnIndex* index = nullptr;
  // With the defaults, 400000 plain bytes are deflated in 3000-byte blocks and points sit at least
  // 20000 bytes apart, so the index holds at most 20 points.
  explicit Built(size_t size = 400000, uint64_t span = 20000) {
    plain = sampleData(size, 77);
    compressed = rawDeflate(plain, 3000);
    file = dir.path() / "entry.bin";
    writeFile(file, compressed);
    Fd fd(file);
    char err[256] = {0};
    // The file holds only the compressed bytes, so the data offset is 0. EXPECT_EQ is used because
    // a fatal assertion cannot leave a constructor; callers test index for null instead.
    EXPECT_EQ(KVNQarnIndexBuild(fd.get(), 0, compressed.size(), plain.size(), span, nullptr, nullptr, nullptr,
                                nullptr, nullptr, &index, err, sizeof err),
              kKVNQarnOK)
        << err;
  }
  // Also runs when the build failed and index is null; KVNQarnIndexFree(nullptr) is accepted, as
  // the other test file checks.
  ~Built() { KVNQarnIndexFree(index); }
};

// Extraction sink that appends each piece to the std::string passed as ctx; returning 1 lets the
// read go on, while 0 would stop it.
int appendToString(const uint8_t* d, size_t n, void* ctx) {
  static_cast<std::string*>(ctx)->append(reinterpret_cast<const char*>(d), n);
  return 1;
}

// Writes v little-endian: byte i gets bits 8i to 8i+7, so setU32(s, 8, 3) stores 03 00 00 00 at
// offsets 8 to 11.
void setU32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void setU64(std::string& s, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Reads 8 bytes little-endian by folding from the highest-addressed byte down; it is the inverse
// of setU64.
uint64_t getU64(const std::string& s, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

// Makes the closing checksum (the file's last 4 bytes) match the bytes before it.
void reseal(std::string& s) {
  // The "empty file" case is sealed by default and reaches this point with no bytes, so it stays
  // empty.
  if (s.size() < 4) return;
  const size_t body = s.size() - 4;
  // The CRC-32 of every byte before the last four is stored in those four, little-endian. A
  // 20-byte "truncated header" therefore gets the CRC of its first 16 bytes in bytes 16 to 19.
  setU32(s, body, static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(body))));
}

// Backdates the modification time, which is what trimming orders files by.
void setAge(const fs::path& p, int secondsAgo) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(secondsAgo));
}

}  // namespace

TEST(QarnCache, RoundTripServesTheSameBytes) {
  Built b;
  ASSERT_NE(b.index, nullptr);
  // With more than five points, the file holds points with windows and nonzero bit offsets, so a
  // faithful round trip is meaningful.
  ASSERT_GT(b.index->count, 5u);
  auto path = b.dir.path() / "idx.zran";
  ASSERT_EQ(KVNQarnIndexWriteCache(path.c_str(), b.index, 0xCAFEBABE), 0);
  KVNQarnIndex* back = nullptr;
  // Passing the entry's plain and compressed sizes lets the reader also check the stored length
  // and offsets against the entry; the calls at the end of the test and in the save test leave
  // them out.
  ASSERT_EQ(KVNQarnIndexReadCache(path.c_str(), 0xCAFEBABE, &back, b.plain.size(), b.compressed.size()), 0);
  ASSERT_EQ(back->count, b.index->count);
  EXPECT_EQ(back->length, b.index->length);
  // Only nonempty windows are compared by content, because the first point carries none.
  for (uint64_t i = 0; i < back->count; ++i) {
    const KVNQarnPoint& x = back->points[i];
    const KVNQarnPoint& y = b.index->points[i];
    EXPECT_EQ(x.uncompressedOffset, y.uncompressedOffset);
    EXPECT_EQ(x.compressedOffset, y.compressedOffset);
    EXPECT_EQ(x.bits, y.bits);
    ASSERT_EQ(x.windowLength, y.windowLength);
    if (x.windowLength) {
      EXPECT_EQ(0, std::memcmp(x.window, y.window, x.windowLength));
    }
  }
  Fd fd(b.file);
  std::string got;
  char err[256] = {0};
  // The range 123456 to 300000 (176544 bytes) starts past several points, so it can only come out
  // right if the read-back windows and bit offsets match the built ones.
  ASSERT_EQ(KVNQarnIndexExtract(fd.get(), 0, b.compressed.size(), back, 123456, 300000, nullptr, appendToString, &got, err,
                                sizeof err),
            0);
  EXPECT_EQ(got, b.plain.substr(123456, 300000 - 123456));
  KVNQarnIndexFree(back);

  // Without the optional entry checks, and with CRC 0 standing for "none found".
  ASSERT_EQ(KVNQarnIndexWriteCache(path.c_str(), b.index, 0), 0);
  // The CRC must match the one written, here 0 on both sides.
  ASSERT_EQ(KVNQarnIndexReadCache(path.c_str(), 0, &back), 0);
  KVNQarnIndexFree(back);
}

// Every field of a cache file is checked, and so is the checksum over all of it: a
// damaged or hostile file is refused as a whole (the caller then builds the index
// again). Field edits are resealed, so that the field's own check is what refuses them.
TEST(QarnCache, DamagedFilesAreRefused) {
  Built b;
  ASSERT_NE(b.index, nullptr);
  ASSERT_GT(b.index->count, 3u);
  auto path = b.dir.path() / "idx.zran";
  ASSERT_EQ(KVNQarnIndexWriteCache(path.c_str(), b.index, 1234), 0);
  const std::string good = readWhole(path);
  // Layout used by these edits: the version u32 at 8, the length u64 at 12, the point count u32 at
  // 24, and the points from 28. Each point has 24 bytes (uncompressed u64, compressed u64, bits
  // u32, window length u32) followed by its window, and the file ends in the 4-byte checksum.
  const size_t p0 = 28;                  // first point
  const size_t p1 = p0 + 24;             // second point (first has no window)
  const uint32_t w1 = b.index->points[1].windowLength;
  // For example, with w1 = 32768, p2 = 28 + 24 + 24 + 32768 = 32844.
  const size_t p2 = p1 + 24 + w1;        // third point
  // Copying u1 into the third point makes two uncompressed offsets equal, which is not ascending.
  const uint64_t u1 = b.index->points[1].uncompressedOffset;
  using Edit = std::function<void(std::string&)>;
  struct Case {
    const char* name;
    Edit edit;
    // This is the CRC the file was written with; only the "stale CRC" case reads with another.
    uint32_t crc = 1234;
    // A sealed edit gets a fresh checksum so that only the field's own check can refuse it.
    // Unsealed cases (window bytes, the checksum itself, an unsealed offset) are caught by the
    // checksum alone.
    bool sealed = true;
  };
  // "more points than the file holds" sets the count one above the real count, so the reader runs
  // out of bytes.
  std::vector<Case> cases = {
      {"magic", [](std::string& s) { s[3] = 'X'; }},
      {"later version", [](std::string& s) { setU32(s, 8, 3); }},
      // What the format before the checksum wrote: version 1, the points, nothing after.
      {"version 1", [](std::string& s) { setU32(s, 8, 1); s.resize(s.size() - 4); }, 1234, false},
      {"a zeroed window", [&](std::string& s) { std::fill_n(s.begin() + p1 + 24, w1, '\0'); }, 1234, false},
      {"a flipped window byte", [&](std::string& s) { s[p2 - 10] ^= 0x01; }, 1234, false},
      {"a flipped checksum byte", [](std::string& s) { s.back() ^= 0x80; }, 1234, false},
      {"compressed offset one further, unsealed", [&](std::string& s) { setU64(s, p1 + 8, getU64(s, p1 + 8) + 1); },
       1234, false},
      {"checksum cut off", [](std::string& s) { s.resize(s.size() - 4); }, 1234, false},
      {"stale CRC", [](std::string&) {}, 1235},
      {"length zero", [](std::string& s) { setU64(s, 12, 0); }},
      {"length other than the entry's", [](std::string& s) { setU64(s, 12, getU64(s, 12) + 1); }},
      {"no points", [](std::string& s) { setU32(s, 24, 0); }},
      {"too many points", [](std::string& s) { setU32(s, 24, 1000001); }},
      {"more points than the file holds", [&](std::string& s) { setU32(s, 24, static_cast<uint32_t>(b.index->count + 1)); }},
      {"first point not at offset 0", [&](std::string& s) { setU64(s, p0, 1); }},
      {"first point not at compressed 0", [&](std::string& s) { setU64(s, p0 + 8, 1); }},
      {"first point with bits", [&](std::string& s) { setU32(s, p0 + 16, 1); }},
      {"first point with a window", [&](std::string& s) { setU32(s, p0 + 20, 1); }},
      {"bits above 7", [&](std::string& s) { setU32(s, p1 + 16, 8); }},
      {"huge bits", [&](std::string& s) { setU32(s, p1 + 16, 0xFFFFFFFFu); }},
      {"uncompressed offsets not ascending", [&](std::string& s) { setU64(s, p2, u1); }},
      {"compressed offsets not ascending", [&](std::string& s) { setU64(s, p2 + 8, getU64(s, p1 + 8)); setU32(s, p2 + 16, 7); }},
      {"compressed offset 0 after the first point", [&](std::string& s) { setU64(s, p1 + 8, 0); }},
      {"compressed offset beyond the entry", [&](std::string& s) { setU64(s, p1 + 8, b.compressed.size()); }},
      {"point beyond the length", [&](std::string& s) {
         // The last point's 24-byte header starts before its window and the 4-byte checksum. Its
         // uncompressed offset becomes the stored length plus one.
         setU64(s, s.size() - 4 - 24 - b.index->points[b.index->count - 1].windowLength, getU64(s, 12) + 1);
       }},
      {"window length other than the output before the point", [&](std::string& s) { setU32(s, p1 + 20, w1 - 1); }},
      {"window longer than 32 KiB", [&](std::string& s) { setU32(s, p1 + 20, 40000); }},
      {"truncated header", [](std::string& s) { s.resize(20); }},
      {"truncated point", [](std::string& s) { s.resize(s.size() - 1); }},
      {"trailing bytes", [](std::string& s) { s.push_back('x'); }},
      {"empty file", [](std::string& s) { s.clear(); }},
  };
  // Each case starts from the good bytes, so edits never pile up across cases.
  for (const Case& c : cases) {
    std::string bytes = good;
    c.edit(bytes);
    if (c.sealed) reseal(bytes);
    writeFile(path, bytes);
    // Preset to a non-null value, so the check below shows that a refused read sets the output to
    // nullptr rather than leaving it untouched.
    KVNQarnIndex* idx = reinterpret_cast<KVNQarnIndex*>(0x1);
    EXPECT_EQ(KVNQarnIndexReadCache(path.c_str(), c.crc, &idx, b.plain.size(), b.compressed.size()), -1) << c.name;
    EXPECT_EQ(idx, nullptr) << c.name;
  }
  // Restoring the good bytes and reading them successfully shows that each refusal came from its
  // edit.
  writeFile(path, good);
  KVNQarnIndex* idx = nullptr;
  EXPECT_EQ(KVNQarnIndexReadCache(path.c_str(), 1234, &idx, b.plain.size(), b.compressed.size()), 0);
  KVNQarnIndexFree(idx);
  EXPECT_EQ(KVNQarnIndexReadCache((b.dir.path() / "missing.zran").c_str(), 1234, &idx), -1);
  EXPECT_EQ(KVNQarnIndexReadCache(b.dir.path().c_str(), 1234, &idx), -1);  // a folder
  // Larger than the whole folder may hold (sparse): refused before anything is read.
  fs::resize_file(path, kKVNQarnCacheMaxBytes + 1);
  // No entry sizes are given, so only the file-level checks apply.
  EXPECT_EQ(KVNQarnIndexReadCache(path.c_str(), 1234, &idx), -1);
}

TEST(QarnCache, WriteFailuresLeaveNoFile) {
  Built b;
  ASSERT_NE(b.index, nullptr);
  auto path = b.dir.path() / "w.zran";
  // A new index of length 10 has no points, and writing such an index is refused.
  KVNQarnIndex* empty = KVNQarnIndexNew(10);
  EXPECT_EQ(KVNQarnIndexWriteCache(nullptr, b.index, 0), -1);
  EXPECT_EQ(KVNQarnIndexWriteCache(path.c_str(), nullptr, 0), -1);
  EXPECT_EQ(KVNQarnIndexWriteCache(path.c_str(), empty, 0), -1);
  // None of the three refused calls leaves a file at the path.
  EXPECT_FALSE(fs::exists(path));
  KVNQarnIndexFree(empty);
  // A point that cannot be written faithfully fails the write and deletes the file.
  KVNQarnPoint& p = b.index->points[2];
  uint32_t saved = p.windowLength;
  // One past 32768, the largest window length that AppendPoint accepts in the other test file.
  p.windowLength = 32769;
  EXPECT_EQ(KVNQarnIndexWriteCache(path.c_str(), b.index, 0), -1);
  EXPECT_FALSE(fs::exists(path));
  // Restored so that the next write and the destructor see a whole index again.
  p.windowLength = saved;
  uint8_t* window = p.window;
  // A null window with a nonzero length cannot be written.
  p.window = nullptr;
  EXPECT_EQ(KVNQarnIndexWriteCache(path.c_str(), b.index, 0), -1);
  EXPECT_FALSE(fs::exists(path));
  p.window = window;
  // The folder is missing, so the file cannot be created and the call returns -1.
  EXPECT_EQ(KVNQarnIndexWriteCache((b.dir.path() / "no-such-folder" / "x.zran").c_str(), b.index, 0), -1);
}

TEST(QarnCache, SaveMovesIntoPlaceAndReportsEachOutcome) {
  // Redirects the home folder so that KVNQarnIndexCacheFolder resolves inside a temporary folder;
  // see FolderAndFileNames.
  kvn::test::TempHome home;
  Built b;
  ASSERT_NE(b.index, nullptr);
  fs::path folder = KVNQarnIndexCacheFolder();
  fs::path target = folder / "a.zran";
  // Saved means the move replaced this older file under the target name.
  writeFile(target, "an older file under the same name");
  EXPECT_EQ(KVNQarnIndexCacheSave(b.index, 9, target), KVNQarnCacheSaveResult::Saved);
  KVNQarnIndex* back = nullptr;
  // The target now reads back as an index with CRC 9, so it is no longer the old text.
  EXPECT_EQ(KVNQarnIndexReadCache(target.c_str(), 9, &back), 0);
  KVNQarnIndexFree(back);
  // The save writes to the target name plus ".tmp" first; none is left after a successful move.
  EXPECT_FALSE(fs::exists(folder / "a.zran.tmp"));

  // The temporary file cannot be created in a missing folder, so the result is WriteFailed and no
  // move is tried.
  EXPECT_EQ(KVNQarnIndexCacheSave(b.index, 9, folder / "missing" / "b.zran"), KVNQarnCacheSaveResult::WriteFailed);
  EXPECT_FALSE(fs::exists(folder / "missing" / "b.zran.tmp"));
  // The target is a folder that cannot be removed: the move fails and the
  // temporary file is removed.
  fs::create_directories(folder / "c.zran" / "inside");
  EXPECT_EQ(KVNQarnIndexCacheSave(b.index, 9, folder / "c.zran"), KVNQarnCacheSaveResult::MoveFailed);
  EXPECT_FALSE(fs::exists(folder / "c.zran.tmp"));
}

TEST(QarnCache, TrimKeepsTheNewestSixteenFiles) {
  TempDir d;
  // Ages run from 1000 s for f0 down to 830 s for f17; the files total 1800 bytes, so only the
  // count limit can remove any.
  for (int i = 0; i < 18; ++i) {
    auto p = d.path() / ("f" + std::to_string(i) + ".zran");
    writeFile(p, std::string(100, 'x'));
    setAge(p, 1000 - i * 10);  // f0 is the oldest
  }
  // Not a .zran file: it is kept even though it is older than all the others.
  writeFile(d.path() / "other.bin", "not a cache file");
  setAge(d.path() / "other.bin", 5000);
  // A folder with the cache suffix is neither counted nor removed.
  fs::create_directories(d.path() / "dir.zran");
  // What a killed save left behind goes; a save's file being written now stays.
  writeFile(d.path() / "killed.zran.tmp", std::string(100, 'x'));
  setAge(d.path() / "killed.zran.tmp", 3600);
  writeFile(d.path() / "writing.zran.tmp", std::string(100, 'x'));
  KVNQarnIndexCacheTrimFolder(d.path());
  EXPECT_FALSE(fs::exists(d.path() / "killed.zran.tmp"));
  EXPECT_TRUE(fs::exists(d.path() / "writing.zran.tmp"));
  // 18 files with a limit of 16 means the two oldest go.
  EXPECT_FALSE(fs::exists(d.path() / "f0.zran"));
  EXPECT_FALSE(fs::exists(d.path() / "f1.zran"));
  for (int i = 2; i < 18; ++i) EXPECT_TRUE(fs::exists(d.path() / ("f" + std::to_string(i) + ".zran"))) << i;
  EXPECT_TRUE(fs::exists(d.path() / "other.bin"));
  EXPECT_TRUE(fs::exists(d.path() / "dir.zran"));
}

TEST(QarnCache, TrimKeepsTheTotalWithin256MiB) {
  TempDir d;
  // Sparse files: their apparent sizes count, their disk use does not.
  auto make = [&](const char* name, uint64_t size, int age) {
    auto p = d.path() / name;
    writeFile(p, "");
    fs::resize_file(p, size);
    setAge(p, age);
    return p;
  };
  // 3 × 100 MiB = 300 MiB is over 256 MiB; removing the oldest leaves 200 MiB, which fits.
  auto oldest = make("a.zran", 100u << 20, 300);
  auto middle = make("b.zran", 100u << 20, 200);
  auto newest = make("c.zran", 100u << 20, 100);
  KVNQarnIndexCacheTrimFolder(d.path());
  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_TRUE(fs::exists(middle));
  EXPECT_TRUE(fs::exists(newest));
  // A single file above the limit goes, even the newest.
  auto huge = make("d.zran", (256u << 20) + 1, 0);
  KVNQarnIndexCacheTrimFolder(d.path());
  EXPECT_FALSE(fs::exists(middle));
  EXPECT_FALSE(fs::exists(newest));
  EXPECT_FALSE(fs::exists(huge));
}

TEST(QarnCache, FolderAndFileNames) {
  kvn::test::TempHome home;
  fs::path folder = KVNQarnIndexCacheFolder();
  // Without XDG_CACHE_HOME the folder sits under the home's .cache, and the call creates it.
  EXPECT_EQ(folder, home.path() / ".cache" / "Korvane" / "qarn-zran");
  EXPECT_TRUE(fs::is_directory(folder));
  // Set after the first call, so the passing check shows the folder is looked up again on each
  // call.
  setenv("XDG_CACHE_HOME", (home.path() / "xc").c_str(), 1);
  EXPECT_EQ(KVNQarnIndexCacheFolder(), home.path() / "xc" / "Korvane" / "qarn-zran");
  EXPECT_TRUE(fs::is_directory(home.path() / "xc" / "Korvane" / "qarn-zran"));

  fs::path p = KVNQarnIndexCachePath("/data/s.qarn", 1000, 1700000000123, 64, 500, 900, 0xABCDEF01);
  EXPECT_EQ(p.parent_path(), KVNQarnIndexCacheFolder());
  // The key joins the seven arguments with '|' in order, with numbers in decimal: 0xABCDEF01
  // appears as 2882400001.
  std::string key = "/data/s.qarn|1000|1700000000123|64|500|900|2882400001";
  EXPECT_EQ(KVNQarnIndexCacheKey("/data/s.qarn", 1000, 1700000000123, 64, 500, 900, 0xABCDEF01), key);
  // The file name is the SHA-256 hex of the key plus ".zran", so the key's text decides the name.
  EXPECT_EQ(p.filename().string(), kvn::sha256Hex(key) + ".zran");
  // An empty path and a negative third value still form a key: it starts with the separator and
  // keeps the minus sign.
  EXPECT_EQ(KVNQarnIndexCachePath("", 0, -5, 0, 0, 0, 0).filename().string(), kvn::sha256Hex("|0|-5|0|0|0|0") + ".zran");
  // Another path, size, time or entry location: another file.
  std::vector<fs::path> others = {
      KVNQarnIndexCachePath("/data/copy.qarn", 1000, 1700000000123, 64, 500, 900, 0xABCDEF01),
      KVNQarnIndexCachePath("/data/s.qarn", 1001, 1700000000123, 64, 500, 900, 0xABCDEF01),
      KVNQarnIndexCachePath("/data/s.qarn", 1000, 1700000000124, 64, 500, 900, 0xABCDEF01),
      KVNQarnIndexCachePath("/data/s.qarn", 1000, 1700000000123, 65, 500, 900, 0xABCDEF01),
      KVNQarnIndexCachePath("/data/s.qarn", 1000, 1700000000123, 64, 500, 900, 0),
  };
  // Changing any one argument gives a different file name.
  for (const auto& o : others) EXPECT_NE(o, p);
  // The same arguments always give the same path, so a later run finds the saved file.
  EXPECT_EQ(KVNQarnIndexCachePath("/data/s.qarn", 1000, 1700000000123, 64, 500, 900, 0xABCDEF01), p);
}
