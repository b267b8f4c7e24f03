/*
 * Tests the path helpers, the JSON-backed UserDefaults store, the InfoPlist reader and the log
 * functions. The path and store tests run under a TempHome, the home directory that the path
 * helpers resolve against. UserDefaults writes each set or remove to its file, so a new instance
 * over the same path sees the change. It keeps value types apart, and it reads a malformed or
 * overly nested file as empty and then overwrites it. The log tests capture stderr to check the
 * exact line written.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/paths.h"
#include "base/settings.h"
#include "support/temp_home.h"

using namespace kvn;
namespace fs = std::filesystem;

TEST(Paths, FollowXdgAndHome) {
  test::TempHome home;
  EXPECT_EQ(paths::applicationSupport(), home.path() / ".local/share");
  EXPECT_EQ(paths::caches(), home.path() / ".cache");
  EXPECT_EQ(paths::config(), home.path() / ".config");
  // An absolute XDG_DATA_HOME replaces the default, while a relative one is ignored and the home
  // default returns.
  setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  EXPECT_EQ(paths::applicationSupport(), home.path() / "data");
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  EXPECT_EQ(paths::applicationSupport(), home.path() / ".local/share");
}

TEST(UserDefaults, RoundTripAcrossInstancesAndKeepsTypes) {
  test::TempHome home;
  fs::path file = paths::config() / "Korvane" / "defaults.json";
  {
    UserDefaults d(file);
    EXPECT_FALSE(d.string("KVNHostInstallationId"));
    // The scope ends before the next instance is made, so the reads below see only what reached
    // the file.
    EXPECT_TRUE(d.set("KVNHostInstallationId", "ABCDEF0123456789"));
    EXPECT_TRUE(d.set("flag", true));
    EXPECT_TRUE(d.set("n", 42));
  }
  UserDefaults again(file);
  EXPECT_EQ(again.string("KVNHostInstallationId"), "ABCDEF0123456789");
  EXPECT_EQ(again.boolean("flag"), true);
  EXPECT_EQ(again.number("n"), 42);
  EXPECT_FALSE(again.string("flag"));  // a bool is not read as a string
  EXPECT_TRUE(again.remove("flag"));
  UserDefaults third(file);
  EXPECT_FALSE(third.boolean("flag"));
  // No temporary files are left behind.
  int files = 0;
  // Only defaults.json remains in the directory, so writes leave no temporary file beside it.
  for (auto& e : fs::directory_iterator(file.parent_path())) { (void)e; ++files; }
  EXPECT_EQ(files, 1);
}

TEST(UserDefaults, ConcurrentWritersLoseNothing) {
  test::TempHome home;
  UserDefaults d(home.path() / "d.json");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Four threads set 25 distinct keys each on one instance, and a fresh instance must read all
      // 100, so no write drops another thread's keys.
      for (int i = 0; i < 25; ++i) d.set("k" + std::to_string(t) + "_" + std::to_string(i), i);
    });
  for (auto& t : threads) t.join();
  UserDefaults fresh(home.path() / "d.json");
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 25; ++i) EXPECT_EQ(fresh.number("k" + std::to_string(t) + "_" + std::to_string(i)), i);
}

TEST(UserDefaults, MalformedFileReadsAsEmpty) {
  test::TempHome home;
  fs::path file = home.path() / "bad.json";
  // An unterminated array is malformed, so reads find nothing and the next set replaces the file
  // with valid JSON.
  std::ofstream(file) << "[1,2";
  UserDefaults d(file);
  EXPECT_FALSE(d.string("x"));
  EXPECT_TRUE(d.set("x", "y"));
  EXPECT_EQ(UserDefaults(file).string("x"), "y");
}

TEST(UserDefaults, DeeplyNestedFileReadsAsEmpty) {
  test::TempHome home;
  fs::path file = home.path() / "deep.json";
  // 200000 nested arrays exceed the JSON depth limit, so the whole file is ignored, including the
  // shallow "x" key.
  std::ofstream(file) << R"({"x":"kept?","deep":)" << std::string(200000, '[') << std::string(200000, ']') << "}";
  UserDefaults d(file);
  EXPECT_FALSE(d.string("x"));
  EXPECT_TRUE(d.set("x", "y"));
  EXPECT_EQ(UserDefaults(file).string("x"), "y");
}

TEST(InfoPlist, ReadsTypedKeysFromResources) {
  test::TempHome home;
  fs::path res = home.path() / "res";
  fs::create_directories(res);
  std::ofstream(res / "Info.json") << R"({"KVNWebMode":"remote","KVNAppBoundDomainsEnabled":true,"n":3})";
  paths::setResources(res);
  InfoPlist::shared().loadFrom(res / "Info.json");
  EXPECT_EQ(InfoPlist::shared().string("KVNWebMode"), "remote");
  EXPECT_EQ(InfoPlist::shared().boolean("KVNAppBoundDomainsEnabled"), true);
  // A bool is not read as a string here either.
  EXPECT_FALSE(InfoPlist::shared().string("KVNAppBoundDomainsEnabled"));
  EXPECT_EQ(InfoPlist::shared().number("n"), 3);
  EXPECT_TRUE(InfoPlist::shared().value("missing").is_null());
  // Resetting the resources path keeps this directory from leaking into later tests.
  paths::setResources({});
}

TEST(Log, WritesOneLineAndBlanksInvalidUtf8) {
  testing::internal::CaptureStderr();
  KVNLog("[KVN] port %u %s", 5u, "ok");
  KVNLog("%s", "bad \xC0\xAF text");
  std::string out = testing::internal::GetCapturedStderr();
  // The line with invalid UTF-8 is written as an empty line, hence the two newlines.
  EXPECT_EQ(out, "[KVN] port 5 ok\n\n");
}

TEST(Log, EscapeKeepsOutsideTextOnOneLine) {
  struct Case { std::string in; std::string out; } cases[] = {
      {"plain é €", "plain é €"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"bad \xC0\xAF\xFF", "bad \\xc0\\xaf\\xff"},
      {"sep\xE2\x80\xA8x\xC2\x85y\xE2\x80\xAEz", "sep\\u{2028}x\\u{0085}y\\u{202e}z"},
      {std::string(2000, 'a'), std::string(kLogTextMaxChars, 'a') + "..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KVNLogEscape(c.in), c.out) << c.in;
    testing::internal::CaptureStderr();
    KVNLog("[KVN] channel %s", KVNLogEscape(c.in).c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[KVN] channel " + c.out + "\n");
  }
}
