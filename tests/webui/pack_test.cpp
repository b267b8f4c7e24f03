// Web UI packs: the reader's checks, path normalisation, folder mode, overlays.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pack_fixture.h"
#include "webui/asset_store.h"
#include "webui/pack_builder.h"

using namespace kvn::test;
namespace fs = std::filesystem;

namespace {

// Turns a missing asset into the marker "<nil>", so lookups compare as plain strings. When mime is
// given, it is passed on to the store to be filled in.
std::string lookup(const KVNWebAssetStore& store, const std::string& path, std::string* mime = nullptr) {
  auto b = store.dataForRelativePath(path, mime);
  return b ? b->str() : std::string("<nil>");
}

// A v1 pack with one entry whose offset/length are given, padded to `total` bytes.
std::string v1WithRange(uint64_t offset, uint64_t length, size_t total) {
  RawEntry e{"a.txt", "text/plain", offset, length};
  std::string s = rawHeader("KVNPACK1", 1, 1) + rawEntry(e);
  // The header plus this entry come to 55 bytes. The max only pads with 'x' up to total and never
  // cuts the entry short.
  s.resize(std::max(total, s.size()), 'x');
  return s;
}

// loads is the expected result of loadPackAtPath. badMagicError marks the cases that must fill in
// the error object; every other case must leave it untouched.
struct PackCase {
  const char* name;
  std::string bytes;
  bool loads;
  bool badMagicError;
};

std::vector<PackCase> packCases() {
  // The file is 71 bytes: the 20-byte header, the entry's fixed 20, 5 for a.txt, 10 for
  // text/plain, then 16 data bytes at offset 55. A range of 55+16 ends exactly at the end and
  // loads. 55+17 and offset 72 are refused. UINT64_MAX+2 wraps around to 1 and 1+UINT64_MAX
  // overflows, and both are refused.
  const size_t v1Len = 20 + 20 + 5 + 10 + 16;  // header, entry, 16 data bytes
  std::string shortIndex = rawHeader("KVNPACK1", 1, 1) + rawEntry({"a.txt", "text/plain", 20, 0});
  shortIndex.pop_back();  // the entry's length field is one byte short
  // The header promises two entries but the index holds only one, so the reader runs out of bytes.
  std::string countTooHigh = rawHeader("KVNPACK1", 1, 2) + rawEntry({"a.txt", "", 0, 1});
  // The first entry has an empty path and a range far past the end of the file. The case expects
  // the load to succeed, so that entry is dropped rather than failing the whole pack.
  std::string emptyPathWild = rawHeader("KVNPACK1", 1, 2) + rawEntry({"", "", UINT64_MAX - 3, 999}) +
                              rawEntry({"ok.txt", "text/plain", 0, 4});
  // The path is not valid UTF-8 and the range is impossible. The case still expects a successful
  // load, without that entry.
  std::string badUtf8Path = rawHeader("KVNPACK1", 1, 1) + rawEntry({"\xff\xfe.js", "", UINT64_MAX, UINT64_MAX});
  std::string payload = "hello world, payload of a version-2 pack";
  std::string v2Index = rawEntry({"a.txt", "text/plain", 0, payload.size()});
  std::string v2ok = rawHeader("KVNPACK2", 2, 1, payload.size()) + v2Index + deflateRaw(payload);
  // Declares one byte more than the deflated payload inflates to.
  std::string v2short = rawHeader("KVNPACK2", 2, 1, payload.size() + 1) + v2Index + deflateRaw(payload);
  // A declared size of 0 is refused even though a stream follows it.
  std::string v2zero = rawHeader("KVNPACK2", 2, 0, 0) + deflateRaw("x");
  // Declares one byte above the store's decode limit.
  std::string v2huge = rawHeader("KVNPACK2", 2, 0, KVNWebAssetStore::kMaxDecodedSize + 1) + deflateRaw("x");
  // Offset 1 plus the full payload length ends one byte past the decoded size.
  std::string v2rangePast =
      rawHeader("KVNPACK2", 2, 1, payload.size()) + rawEntry({"a.txt", "", 1, payload.size()}) + deflateRaw(payload);
  // A correct header and index followed by 40 bytes that are not a deflate stream.
  std::string v2garbage = rawHeader("KVNPACK2", 2, 1, payload.size()) + v2Index + std::string(40, '\x07');
  // The 19-byte case is one byte short of a version-1 header, and the KVNPACK2 case is 27 bytes,
  // one short of 28. The version field must match the magic, and the magic is compared case for
  // case. Only the two wrong-magic cases expect an error object.
  return {
      {"19 bytes", std::string("KVNPACK1\1\0\0\0\0\0\0\0\0\0\0", 19), false, false},
      {"empty file", "", false, false},
      {"v1 count 0", rawHeader("KVNPACK1", 1, 0), true, false},
      {"KVNPACK1 with version 2", rawHeader("KVNPACK1", 2, 0), false, false},
      {"KVNPACK2 with version 1", rawHeader("KVNPACK2", 1, 0, 1) + deflateRaw("x"), false, false},
      {"KVNPACK2 shorter than 28", rawHeader("KVNPACK2", 2, 0) + "1234567", false, false},
      {"bad magic", rawHeader("KVNPACKX", 1, 0), false, true},
      {"lower-case magic", rawHeader("kvnpack1", 1, 0), false, true},
      {"index one byte short", shortIndex, false, false},
      {"count above the entries present", countTooHigh, false, false},
      {"v1 range ends at file length", v1WithRange(v1Len - 16, 16, v1Len), true, false},
      {"v1 range one past file length", v1WithRange(v1Len - 16, 17, v1Len), false, false},
      {"v1 offset past file length", v1WithRange(v1Len + 1, 0, v1Len), false, false},
      {"v1 offset+length wraps around", v1WithRange(UINT64_MAX, 2, v1Len), false, false},
      {"v1 length near 2^64", v1WithRange(1, UINT64_MAX, v1Len), false, false},
      {"empty path with wild range skipped", emptyPathWild, true, false},
      {"invalid UTF-8 path skipped", badUtf8Path, true, false},
      {"v2 valid", v2ok, true, false},
      {"v2 stream shorter than declared", v2short, false, false},
      {"v2 declared size 0", v2zero, false, false},
      {"v2 declared size over 512 MiB", v2huge, false, false},
      {"v2 range past decoded size", v2rangePast, false, false},
      {"v2 payload not deflate", v2garbage, false, false},
  };
}

}  // namespace

// Each case starts from a store that already serves good.pack. A refused file must leave that pack
// in place, while an accepted one replaces the whole index.
TEST(WebPack, LoadCasesAndFailedLoadsKeepEarlierPack) {
  ScratchDir dir;
  const std::string good = dir.write("good.pack", packV1({{"keep.txt", "text/plain", "kept"}}));
  for (const auto& c : packCases()) {
    SCOPED_TRACE(c.name);
    KVNWebAssetStore store;
    ASSERT_TRUE(store.loadPackAtPath(good));
    const std::string path = dir.write(std::string("case.pack"), c.bytes);
    // The sentinel domain shows whether the loader wrote to the error object at all.
    kvn::Error err{"unset", -1, ""};
    EXPECT_EQ(store.loadPackAtPath(path, &err), c.loads);
    if (c.badMagicError) {
      EXPECT_EQ(err.domain, "KVNWebPack");
      EXPECT_EQ(err.code, 1);
      EXPECT_EQ(err.message, "bad magic");
    } else {
      EXPECT_EQ(err.domain, "unset") << "no error object expected";
    }
    auto snap = store.snapshot();
    if (c.loads) {
      EXPECT_EQ(snap.packPath, path);
      // keep.txt exists only in good.pack, so it disappears once the case pack takes over.
      EXPECT_EQ(lookup(store, "keep.txt"), "<nil>");
    } else {
      EXPECT_EQ(snap.packPath, good);
      EXPECT_EQ(lookup(store, "keep.txt"), "kept");
    }
    // The overlay reader applies the same checks and never reports an error object.
    KVNWebAssetStore overlayStore;
    // The overlay loader gets the same bytes over a fresh base, and it must accept exactly the
    // cases the base loader accepts.
    ASSERT_TRUE(overlayStore.loadPackAtPath(good));
    EXPECT_EQ(overlayStore.loadOverlayPackAtPath(path), c.loads);
  }
}

TEST(WebPack, EmptyPackLogsCountZero) {
  ScratchDir dir;
  const std::string path = dir.write("empty.pack", rawHeader("KVNPACK1", 1, 0));
  KVNWebAssetStore store;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(store.loadPackAtPath(path));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[KVN-PACK] loaded 0 assets from " + path + "\n"), std::string::npos) << log;
  EXPECT_EQ(store.snapshot().indexCount, 0u);
  // The empty path resolves to index.html, which this pack lacks, so nothing is served.
  EXPECT_EQ(lookup(store, "index.html"), "<nil>");
}

TEST(WebPack, ReadErrorIsPassedThrough) {
  KVNWebAssetStore store;
  kvn::Error err;
  EXPECT_FALSE(store.loadPackAtPath("/nonexistent/kvn/web.pack", &err));
  // The errno from the failed file read comes back as the error code.
  EXPECT_EQ(err.code, ENOENT);
  EXPECT_FALSE(err.message.empty());
}

TEST(WebPack, EntriesMimeDuplicatesAndAliases) {
  ScratchDir dir;
  // The entries cover a "./" prefix, a repeated path, an empty mime, a mime that is not valid
  // UTF-8, and an index page whose mime carries a charset.
  const std::string path = dir.write(
      "p.pack", packV1({{"./app.js", "text/javascript", "alias"},
                        {"dup.css", "text/css", "first"},
                        {"dup.css", "text/css", "second"},
                        {"noMime.bin", "", "b"},
                        {"badMime.bin", "\xc3\x28", "c"},
                        {"index.html", "text/html; charset=utf-8", "<html>"}}));
  KVNWebAssetStore store;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(store.loadPackAtPath(path));
  std::string log = testing::internal::GetCapturedStderr();
  // Six entries, one duplicate, one "./" alias: six keys.
  EXPECT_NE(log.find("[KVN-PACK] loaded 6 assets from " + path), std::string::npos) << log;

  // All three spellings find the "./app.js" entry, because lookups strip a leading "/" or "./" and
  // the entry is also stored without its "./".
  for (const char* req : {"app.js", "/app.js", "./app.js"}) EXPECT_EQ(lookup(store, req), "alias") << req;
  // When a path repeats, the later entry wins.
  EXPECT_EQ(lookup(store, "dup.css"), "second");
  std::string mime;
  // An empty mime and a mime that is not valid UTF-8 both come back as application/octet-stream.
  EXPECT_EQ(lookup(store, "noMime.bin", &mime), "b");
  EXPECT_EQ(mime, "application/octet-stream");
  EXPECT_EQ(lookup(store, "badMime.bin", &mime), "c");
  EXPECT_EQ(mime, "application/octet-stream");
  // The empty path is served as index.html, and its stored mime is returned unchanged, charset
  // included.
  EXPECT_EQ(lookup(store, "", &mime), "<html>");
  EXPECT_EQ(mime, "text/html; charset=utf-8");
  EXPECT_EQ(lookup(store, "/"), "<html>");
  // Any path that holds "..", even inside a name as in a..b.js, is refused rather than resolved.
  EXPECT_EQ(lookup(store, "x/../index.html"), "<nil>");
  EXPECT_EQ(lookup(store, "a..b.js"), "<nil>");
}

TEST(WebPack, LaterAliasAndLaterEntryReplaceEachOther) {
  ScratchDir dir;
  // "./a.js" is entered under both names right after; a later "a.js" replaces the alias.
  const std::string p1 = dir.write("p1.pack", packV1({{"./a.js", "", "dot"}, {"a.js", "", "plain"}}));
  const std::string p2 = dir.write("p2.pack", packV1({{"a.js", "", "plain"}, {"./a.js", "", "dot"}}));
  KVNWebAssetStore store;
  ASSERT_TRUE(store.loadPackAtPath(p1));
  EXPECT_EQ(lookup(store, "a.js"), "plain");
  ASSERT_TRUE(store.loadPackAtPath(p2));
  // In p2 the order is reversed: the alias added for "./a.js" comes last and overwrites the plain
  // entry. The second load also replaced p1's index entirely.
  EXPECT_EQ(lookup(store, "a.js"), "dot");
}

TEST(WebPack, Version2ServesDecodedPayload) {
  ScratchDir dir;
  std::string big(300000, '\0');
  // 300000 varied bytes, NULs included, so a large inflated payload is checked byte for byte.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  const std::string path =
      dir.write("v2.pack", packV2({{"index.html", "text/html", "<p>hi</p>"}, {"big.bin", "", big}}));
  KVNWebAssetStore store;
  ASSERT_TRUE(store.loadPackAtPath(path));
  EXPECT_EQ(lookup(store, "index.html"), "<p>hi</p>");
  EXPECT_EQ(lookup(store, "big.bin"), big);
}

TEST(WebPack, BuilderOutputLoadsInBothVersions) {
  ScratchDir dir;
  std::vector<KVNPackBuildEntry> entries = {{"index.html", "text/html; charset=utf-8", "<html></html>"},
                                            {"js/app.js", "text/javascript; charset=utf-8", "let a = 1;"},
                                            {"empty.txt", "text/plain", ""}};
  for (int version : {1, 2}) {
    // The same three entries, one of them empty, are built in each format and must read back with
    // their mimes unchanged.
    auto bytes = KVNBuildWebPack(entries, version);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->substr(0, 8), version == 1 ? "KVNPACK1" : "KVNPACK2");
    KVNWebAssetStore store;
    ASSERT_TRUE(store.loadPackAtPath(dir.write("b.pack", *bytes)));
    std::string mime;
    EXPECT_EQ(lookup(store, "js/app.js", &mime), "let a = 1;");
    EXPECT_EQ(mime, "text/javascript; charset=utf-8");
    // An empty asset is served as an empty body, which differs from the "<nil>" returned for a
    // missing one.
    EXPECT_EQ(lookup(store, "empty.txt"), "");
  }
  EXPECT_FALSE(KVNBuildWebPack({{"e.txt", "", ""}}, 2));  // a version-2 payload may not be empty
}

TEST(WebPack, NormalizeRelPath) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"", "index.html"},          {"/", "index.html"},       {"./", "index.html"},
      {"/./", "index.html"},       {"app.js", "app.js"},      {"/app.js", "app.js"},
      {"./app.js", "app.js"},      {"/./app.js", "app.js"},   {"//app.js", "/app.js"},
      {"././app.js", "./app.js"},  {"x/../index.html", nullptr}, {"a..b.js", nullptr},
      {"..", nullptr},             {"/../etc/passwd", nullptr},
  };
  // The cases show that one leading "/" and then one "./" are stripped, an empty result becomes
  // index.html, and any ".." refuses the path. So "//app.js" keeps one slash and "././app.js"
  // keeps one "./".
  for (const auto& c : cases) {
    auto r = KVNWebAssetStore::normalizeRelPath(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      EXPECT_FALSE(r) << c.in;
    }
  }
  // A path with an embedded NUL byte is refused; the explicit length keeps the NUL in the string.
  EXPECT_FALSE(KVNWebAssetStore::normalizeRelPath(std::string("a\0b", 3)));
}

TEST(WebPack, GuessMime) {
  std::pair<const char*, const char*> cases[] = {
      {"main.css", "text/css; charset=utf-8"}, {"a/b/INDEX.HTML", "text/html; charset=utf-8"},
      {"x.mjs", "text/javascript; charset=utf-8"}, {"m.map", "application/json"},
      {"f.woff2", "font/woff2"},                   {"p.JPG", "image/jpeg"},
      {"data.bin", "application/octet-stream"},    {"noext", "application/octet-stream"},
      {"dir.css/file", "application/octet-stream"}, {"w.wasm", "application/wasm"},
  };
  // Extensions match case-insensitively and only on the last path part, so dir.css/file has none.
  // Text types gain "; charset=utf-8", while images, fonts, wasm and source maps do not. Unknown
  // or missing extensions fall back to application/octet-stream.
  for (auto [in, out] : cases) EXPECT_EQ(KVNWebAssetStore::guessMime(in), out) << in;
}

TEST(WebPack, FolderModeServesInsideAndRefusesEscapes) {
  ScratchDir dir;
  const fs::path root = dir.path() / "dist";
  dir.write("dist/index.html", "<html>folder</html>");
  dir.write("dist/main.css", "body{}");
  dir.write("dist/data.bin", "\x01\x02");
  dir.write("dist/sub/inner.js", "inner");
  dir.write("secret.txt", "secret");
  // dist2's name starts with "dist", so escaping into it catches a containment test that compares
  // only string prefixes.
  dir.write("dist2/other.txt", "other");
  // leak.txt points at a file outside the root, up points at the folder above the root, and
  // alias.css points at a file inside it. Only alias.css may be served.
  fs::create_symlink(dir.path() / "secret.txt", root / "leak.txt");
  fs::create_directory_symlink(dir.path(), root / "up");
  fs::create_symlink(root / "main.css", root / "alias.css");

  KVNWebAssetStore store;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(store.loadDirectoryAtPath(root.string()));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[KVN-PACK] directory mode: " + root.string()), std::string::npos);

  std::string mime;
  EXPECT_EQ(lookup(store, "main.css", &mime), "body{}");
  // The mime is derived from the extension and equals guessMime's value for .css.
  EXPECT_EQ(mime, "text/css; charset=utf-8");
  EXPECT_EQ(lookup(store, "data.bin", &mime), std::string("\x01\x02"));
  EXPECT_EQ(mime, "application/octet-stream");
  EXPECT_EQ(lookup(store, "/"), "<html>folder</html>");
  EXPECT_EQ(lookup(store, "sub/inner.js"), "inner");
  EXPECT_EQ(lookup(store, "alias.css"), "body{}");  // a link that stays inside is fine
  // Parent steps, links leading out, a doubled leading slash, a sibling folder, a directory and a
  // missing file all return nothing.
  for (const char* escape : {"../secret.txt", "sub/../../secret.txt", "leak.txt", "up/secret.txt",
                             "//etc/passwd", "../dist2/other.txt", "sub", "missing.txt"}) {
    EXPECT_EQ(lookup(store, escape), "<nil>") << escape;
  }
}

TEST(WebPack, FolderModeRefusals) {
  ScratchDir dir;
  dir.write("noindex/app.js", "x");
  const std::string file = dir.write("plain.txt", "x");
  KVNWebAssetStore store;
  // A folder without index.html is refused, as are a missing path and a plain file. None of these
  // attempts records a folder.
  EXPECT_FALSE(store.loadDirectoryAtPath((dir.path() / "noindex").string()));
  EXPECT_FALSE(store.loadDirectoryAtPath((dir.path() / "missing").string()));
  EXPECT_FALSE(store.loadDirectoryAtPath(file));
  EXPECT_FALSE(store.snapshot().dirPath);
}

TEST(WebPack, OverlayWinsAndIgnoresDotAliases) {
  ScratchDir dir;
  const std::string base = dir.write("base.pack", packV1({{"app.js", "text/javascript", "base-app"},
                                                           {"logo.png", "image/png", "PNG"},
                                                           {"./only-base.js", "", "b"}}));
  const std::string overlay =
      dir.write("ota.pack", packV2({{"app.js", "text/javascript", "overlay-app"}, {"./new.js", "", "n"}}));
  KVNWebAssetStore store;
  ASSERT_TRUE(store.loadPackAtPath(base));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(store.loadOverlayPackAtPath(overlay));
  std::string log = testing::internal::GetCapturedStderr();
  // The logged count is the number of entries read, 2, even though the "./new.js" entry is not
  // served.
  EXPECT_NE(log.find("[KVN-PACK] OTA overlay 2 entries from " + overlay), std::string::npos) << log;
  // Overlay entries replace matching base keys, and base keys the overlay does not name stay
  // served.
  EXPECT_EQ(lookup(store, "app.js"), "overlay-app");
  EXPECT_EQ(lookup(store, "logo.png"), "PNG");
  EXPECT_EQ(lookup(store, "only-base.js"), "b");
  // An overlay entry whose path starts with "./" is not served under any spelling, unlike the same
  // prefix in a base pack.
  for (const char* req : {"new.js", "./new.js", "/new.js"}) EXPECT_EQ(lookup(store, req), "<nil>") << req;
  // The overlay leaves the recorded base pack path unchanged.
  EXPECT_EQ(store.snapshot().packPath, base);

  // A new base load drops the overlay; bytes handed out earlier stay valid.
  auto held = store.dataForRelativePath("app.js");
  ASSERT_TRUE(held);
  ASSERT_TRUE(store.loadPackAtPath(base));
  EXPECT_EQ(lookup(store, "app.js"), "base-app");
  EXPECT_EQ(held->str(), "overlay-app");
  EXPECT_FALSE(store.snapshot().hasOverlay);
}

// A loader thread swaps packs while this thread reads "x". Each read must return body and mime
// from the same pack: never a mix, and never nothing, since both packs hold "x".
TEST(WebPack, LoadsAndLookupsDoNotInterleave) {
  ScratchDir dir;
  const std::string a = dir.write("a.pack", packV1({{"x", "text/a", "AAAA"}, {"y", "", "1"}}));
  const std::string b = dir.write("b.pack", packV2({{"x", "text/b", "BBBBBBBB"}}));
  KVNWebAssetStore store;
  ASSERT_TRUE(store.loadPackAtPath(a));
  std::atomic<bool> done{false};
  std::thread loader([&] {
    for (int i = 0; i < 200; ++i) {
      // Odd rounds load a and even rounds load b, and every third round lays b over the current
      // base. b over a still reads as BBBBBBBB with text/b.
      store.loadPackAtPath(i % 2 ? a : b);
      if (i % 3 == 0) store.loadOverlayPackAtPath(b);
    }
    done = true;
  });
  int mismatches = 0;
  // done is atomic, so this loop sees the loader finish; reads keep running for as long as loads
  // do.
  while (!done) {
    std::string mime;
    auto bytes = store.dataForRelativePath("x", &mime);
    if (!bytes) {
      ++mismatches;
      continue;
    }
    const std::string s = bytes->str();
    if (!((s == "AAAA" && mime == "text/a") || (s == "BBBBBBBB" && mime == "text/b"))) ++mismatches;
  }
  loader.join();
  EXPECT_EQ(mismatches, 0);
}

TEST(WebPack, ToolPacksAFolderAndTheDefaultWebUIIsBuilt) {
  ScratchDir dir;
  dir.write("site/index.html", "<html></html>");
  dir.write("site/css/a.css", "a{}");
  // KVN_BUILD_DIR comes from the build and locates both the packing tool and the built resources.
  const fs::path tool = fs::path(KVN_BUILD_DIR) / "kvn-webpack";
  for (const char* flag : {"--v1", "--v2"}) {
    const fs::path out = dir.path() / (std::string("site") + flag + ".pack");
    // Runs the tool as flag, source, output, with its stdout discarded. It must exit with status
    // 0.
    const std::string cmd = tool.string() + " " + flag + " " + (dir.path() / "site").string() + " " + out.string() +
                            " >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    KVNWebAssetStore store;
    ASSERT_TRUE(store.loadPackAtPath(out.string())) << flag;
    std::string mime;
    EXPECT_EQ(lookup(store, "css/a.css", &mime), "a{}");
    // The tool stores a UTF-8 charset mime for .css, matching guessMime.
    EXPECT_EQ(mime, "text/css; charset=utf-8");
  }
  // A source folder that does not exist must give a non-zero exit status.
  EXPECT_NE(std::system((tool.string() + " /nonexistent/folder /tmp/x.pack 2>/dev/null").c_str()), 0);

  // The build packs resources/web into resources/web.pack (version 2).
  KVNWebAssetStore store;
  const fs::path pack = fs::path(KVN_BUILD_DIR) / "resources" / "web.pack";
  std::string bytes;
  ASSERT_TRUE(kvn::readFile(pack, bytes));
  EXPECT_EQ(bytes.substr(0, 8), "KVNPACK2");
  ASSERT_TRUE(store.loadPackAtPath(pack.string()));
  std::string mime;
  const std::string html = lookup(store, "", &mime);
  EXPECT_EQ(mime, "text/html; charset=utf-8");
  // The built index page links app.js and style.css, and app.js contains the name __KVN_BRIDGE__.
  EXPECT_NE(html.find("app.js"), std::string::npos);
  EXPECT_NE(html.find("style.css"), std::string::npos);
  EXPECT_NE(lookup(store, "app.js").find("__KVN_BRIDGE__"), std::string::npos);
  EXPECT_NE(lookup(store, "style.css"), "<nil>");
}
