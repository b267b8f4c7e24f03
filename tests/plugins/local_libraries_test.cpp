// Local decoder library lookups on folders made at test time under a temporary HOME.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "plugins/launch.h"
#include "plugins/local_libraries.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;

// Missing parent folders are created first, so callers can name a file deep inside a fresh tree.
// The default text "x" keeps the file non-empty, and binary mode writes the text byte for byte,
// including the CR and invalid bytes the version cases rely on.
void touch(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Each test gets its own TempHome, held for the whole test, so folders made by one test never
// reach another.
class LocalLibraries : public ::testing::Test {
 protected:
  fs::path home() const { return home_.path(); }
  kvn::test::TempHome home_;
};

TEST_F(LocalLibraries, DecodeLookupByExtensionAndFolder) {
  const fs::path configured = home() / "vendor";
  // This one file under lib is what marks the configured root as holding a library; no version
  // file is written, so a found library reports "unknown".
  touch(configured / "lib" / "BMSAPI.exe");
  struct Case {
    const char* what;
    std::string fileName, root;
    bool found;
    std::string foundRoot;
  } cases[] = {
      {"lower-case extension", "run.bmsbin", configured, true, configured},
      {"upper-case extension", "RUN.BMSBIN", configured, true, configured},
      {"pds never", "run.pds", configured, false, ""},
      {"no extension", "bmsbin", configured, false, ""},
      {"relative root ignored, no default folder", "run.bmsbin", "vendor", false, ""},
      {"root without a library", "run.bmsbin", (home() / "empty").string(), false, ""},
  };
  // A fresh LaunchRequest per case stops fields set by an earlier case from passing for a later
  // one; when nothing is found, the root must stay empty.
  for (const auto& c : cases) {
    plugins::LaunchRequest req;
    EXPECT_EQ(plugins::findLocalLibrary(req, c.fileName, c.root), c.found) << c.what;
    EXPECT_EQ(req.localLibraryRoot, c.foundRoot) << c.what;
    if (c.found) {
      EXPECT_EQ(req.localLibraryKind, "bmsapi") << c.what;
      EXPECT_EQ(req.localLibraryVersion, "unknown") << c.what;
    }
  }
}

TEST_F(LocalLibraries, DefaultFoldersApplicationSupportBeforeDotLocal) {
  // At first only the .local/PDS library exists, so the default search that replaces the relative
  // root must end there.
  touch(home() / ".local" / "PDS" / "bmsapi.dll");
  plugins::LocalLibrary lib;
  // A relative configured root is ignored and the default folders are searched.
  ASSERT_TRUE(plugins::findLocalLibrary("a.bmsbin", "relative/root", lib));
  EXPECT_EQ(lib.root, (home() / ".local" / "PDS").string());
  // Once a library also sits under .local/share/Korvane/local-decoders/bin, the same search
  // returns that folder instead, and the reported root is the folder above bin.
  touch(home() / ".local" / "share" / "Korvane" / "local-decoders" / "bin" / "bmsapi.dll");
  // An empty configured root falls back to the default folders, just as a relative one does.
  ASSERT_TRUE(plugins::findLocalLibrary("a.bmsbin", "", lib));
  EXPECT_EQ(lib.root, (home() / ".local" / "share" / "Korvane" / "local-decoders").string());
  // Sixteen default folders are expected; the first lies under .local/share and the ninth directly
  // under .local.
  const auto folders = plugins::defaultDecodeSearchFolders();
  ASSERT_EQ(folders.size(), 16u);
  EXPECT_EQ(folders[0], (home() / ".local" / "share" / "BMSAPI").string());
  EXPECT_EQ(folders[8], (home() / ".local" / "BMSAPI").string());
}

// Only the first line counts and trailing spaces and CR are cut. An empty version.txt gives way to
// VERSION, each invalid byte becomes a U+FFFD sequence, and with neither file the result is
// "unknown".
TEST_F(LocalLibraries, VersionText) {
  const std::string longVersion = std::string(79, 'v') + "\xC3\xA9\xC3\xA9\n";
  struct Case {
    const char* what;
    const char* versionTxt;  // nullptr = absent
    const char* versionFile;
    std::string want;
  } cases[] = {
      {"trailing spaces and CR", "2.1.0   \r\nsecond line\n", nullptr, "2.1.0"},
      {"empty version.txt falls to VERSION", "", "3.0\n", "3.0"},
      {"cut to 80", nullptr, nullptr, ""},
      // 79 ASCII bytes and then two-byte characters: a cut at 80 bytes would split one.
      {"80 characters, not bytes", longVersion.c_str(), nullptr,
       std::string(79, 'v') + "\xC3\xA9"},
      {"not UTF-8", "1.\xFF\xFE" "2\n", nullptr, "1.\xEF\xBF\xBD\xEF\xBF\xBD" "2"},
      {"nothing", nullptr, nullptr, "unknown"},
  };
  // Each case gets its own folder (v0, v1, ...), so a VERSION file written for one case cannot
  // answer for another.
  int n = 0;
  // The loop takes cases by non-const reference because the length case fills in want while
  // looping.
  for (auto& c : cases) {
    const fs::path dir = home() / ("v" + std::to_string(n++));
    fs::create_directories(dir);
    if (c.versionTxt) touch(dir / "version.txt", c.versionTxt);
    if (c.versionFile) touch(dir / "VERSION", c.versionFile);
    // An empty want marks the length case: VERSION gets 100 digits, and only the first 80 are
    // expected back.
    if (c.want.empty()) {
      touch(dir / "VERSION", std::string(100, '7'));
      c.want = std::string(80, '7');
    }
    EXPECT_EQ(plugins::readLibraryVersion(dir.string()), c.want) << c.what;
  }
}

// The root passed in is reported, not its bin or lib subfolder. A PDS pair counts only when both
// files share one folder, and a BMS library together with a PDS pair gives the kind "both".
TEST_F(LocalLibraries, RealtimeSelection) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    bool found;
    std::string kind;
  } cases[] = {
      {"DAE alone selects nothing", {"DAE.dll"}, false, ""},
      {"PDS pair", {"bin/DAE.dll", "bin/PiDataAccess.dll"}, true, "pds"},
      {"PDS pair split across folders", {"bin/DAE.dll", "lib/PiDataAccess.dll"}, false, ""},
      {"BMS in lib", {"lib/BMS2API.dll"}, true, "bmsapi"},
      {"both", {"BMS2API.dll", "lib/DAE.dll", "lib/PiDataAccess.dll"}, true, "both"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path root = home() / ("rt" + std::to_string(n++));
    fs::create_directories(root);
    for (const auto& f : c.files) touch(root / f);
    plugins::LaunchRequest req;
    plugins::selectRealtimeLibrary(req, root.string());
    EXPECT_EQ(req.localLibraryRoot, c.found ? root.string() : "") << c.what;
    EXPECT_EQ(req.localLibraryKind, c.kind) << c.what;
    EXPECT_EQ(req.localLibraryVersion, c.found ? "unknown" : "") << c.what;
  }
  // On this platform the converter only yields this fixed message.
  EXPECT_EQ(plugins::pdsPackConverterUnavailable(), "PDS pack converter requires Windows");

  // The page chooses the folder: its name is escaped in the log line.
  const fs::path odd = home() / "sdk\nforged line";
  touch(odd / "BMS2API.dll");
  plugins::LocalLibrary lib;
  // Stdout is captured because the selection is reported there, and the test expects exactly one
  // line.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(plugins::selectRealtimeLibrary(odd.string(), lib));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[plugin] realtime SDK selected: " + (home() / "sdk\\nforged line").string() + "\n");
}

}  // namespace
