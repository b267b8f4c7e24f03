/*
 * Checks the on-disk plugin store end to end. A stage request carries an id, version, archive
 * hash, base64 archive and signed manifest; stagePackage either returns an empty string after
 * storing it, or returns a failure text that it also logs. A stored version leaves a version
 * folder with the archive, a .files.json hash list and a .signature.json copy beside it, while
 * versions.json lists the kept versions in order; packagePresent and verifyInstalledFiles read
 * that layout back. Other tests cover retention, restoring tampered files, the start-up sweep,
 * name rules, lenient base64 and archive limits, on the home, root and pluginDir the StoreTest
 * fixture provides.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "fixtures.h"
#include "plugins/package_store.h"

using namespace kvn::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string kId = "com.example.plugin";

// Sends the request as serialised text, through the same entry point a raw request uses.
std::string stage(const json& request) { return plugins::stagePackage(request.dump()); }

json readJson(const fs::path& p) { return json::parse(slurp(p)); }

// The subclass gives these tests the PackageStore suite name on top of the shared StoreTest setup.
class PackageStore : public StoreTest {};

}  // namespace

TEST_F(PackageStore, StagesVerifiedPackageWithItsFilesAndRecords) {
  // The second entry is named with a backslash, which must land as a nested folder; its bytes
  // include a zero, showing that content is stored as binary.
  Package p = makePackage(kId, "1.0.0", {{"bin/run", "#!/bin/sh\necho hi\n"}, {"lib\\data.bin", std::string("\0\1\2", 3)}});
  testing::internal::CaptureStdout();
  // Success prints nothing; the rejection cases below are the ones that log.
  ASSERT_EQ(stage(p.stageRequest()), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  fs::path dir = pluginDir(kId);
  EXPECT_EQ(root(), home_.path() / ".local/share/Korvane/plugins");
  EXPECT_EQ(slurp(dir / "1.0.0/bin/run"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(slurp(dir / "1.0.0/lib/data.bin"), std::string("\0\1\2", 3));  // backslash became a folder
  EXPECT_EQ(slurp(dir / "1.0.0.zip"), p.archive);
  EXPECT_EQ(slurp(dir / "versions.json"), R"(["1.0.0"])");
  json files = readJson(dir / "1.0.0.files.json");
  EXPECT_EQ(files["files"]["lib/data.bin"], plugins::sha256Hex(std::string("\0\1\2", 3)));
  // Three entries, one more than the two files passed here.
  EXPECT_EQ(files["files"].size(), 3u);
  EXPECT_EQ(readJson(dir / "1.0.0.signature.json"), p.manifest);

  plugins::InstalledPackage found;
  // Lookup goes by archive hash, so a digest of 64 'a' digits, matching no stored archive, is not
  // found.
  ASSERT_TRUE(plugins::packagePresent(kId, p.sha, found));
  EXPECT_EQ(found.version, "1.0.0");
  EXPECT_EQ(found.versionDirectory, (dir / "1.0.0").string());
  EXPECT_EQ(plugins::verifyInstalledFiles(found), "");
  EXPECT_FALSE(plugins::packagePresent(kId, std::string(64, 'a'), found));
}

TEST_F(PackageStore, RefusesEveryBadStageRequest) {
  Package p = makePackage(kId, "1.0.0", {{"bin/run", "x"}});
  Package other = makePackage(kId, "1.0.0", {{"bin/run", "y"}});
  json noPlatforms = basePluginJson(kId, "1.0.0");
  noPlatforms.erase("platforms");
  Package windowsOnly = makePackage(kId, "1.0.0", {{"bin/run", "x"}}, noPlatforms);
  json pythonRuntime = basePluginJson(kId, "1.0.0");
  pythonRuntime["runtime"] = "python";
  Package runtime = makePackage(kId, "1.0.0", {{"bin/run", "x"}}, pythonRuntime);

  // Malformed id, version or hash text all report a hash mismatch. A non-text id, non-JSON text
  // and every manifest or signature problem report an invalid signature.
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    const char* failure;
  } cases[] = {
      {"bad id", [](json& r) { r["pluginId"] = "Com.Upper"; }, "package hash mismatch"},
      {"bad version", [](json& r) { r["version"] = ".."; }, "package hash mismatch"},
      {"upper-case sha", [&](json& r) { r["packageSha256"] = kvn::test::json(p.sha).get<std::string>().replace(0, 1, "A"); },
       "package hash mismatch"},
      {"id of wrong type", [](json& r) { r["pluginId"] = 7; }, "package signature invalid"},
      {"base64 length", [](json& r) { r["zipBase64"] = r["zipBase64"].get<std::string>() + "A"; }, "package zip invalid"},
      {"no manifest", [](json& r) { r.erase("signedManifest"); }, "package signature missing"},
      {"sha of another archive", [&](json& r) { r["zipBase64"] = kvn::base64Encode(other.archive); },
       "package signature invalid"},
      {"manifest for other version", [](json& r) { r["signedManifest"]["version"] = "2.0"; }, "package signature invalid"},
      {"signature broken", [](json& r) { r["signedManifest"]["name"] = "Changed"; }, "package signature invalid"},
      {"signature not 64 bytes", [](json& r) { r["signedManifest"]["signature"] = "AAAA"; }, "package signature invalid"},
      {"sigVersion 2", [](json& r) { r["signedManifest"]["sigVersion"] = 2; }, "package signature invalid"},
      {"signed by another key", [&](json& r) { r["signedManifest"] = signManifest(p.manifest, "other"); },
       "package signature invalid"},
      {"no platforms", [&](json& r) { r = windowsOnly.stageRequest(); }, "platform rejected"},
      {"request platform", [](json& r) { r["platform"] = "macos"; }, "platform rejected"},
      {"runtime", [&](json& r) { r = runtime.stageRequest(); }, "package runtime rejected"},
      {"not json", [](json& r) { r = "{"; }, "package signature invalid"},
  };
  // Every case starts from a valid request and changes one thing. Each rejection must log exactly
  // one "launch rejected" line with the same text and must leave no versions.json, showing that
  // nothing was stored.
  for (const auto& c : cases) {
    json r = p.stageRequest();
    c.change(r);
    testing::internal::CaptureStdout();
    // The "not json" case turns the request into the text "{", which is sent as it is.
    std::string failure = r.is_string() ? plugins::stagePackage(r.get<std::string>()) : stage(r);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(failure, c.failure) << c.what;
    EXPECT_EQ(out, std::string("[plugin] launch rejected: ") + c.failure + "\n") << c.what;
    EXPECT_FALSE(fs::exists(pluginDir(kId) / "versions.json")) << c.what;
  }
  // Naming platform "linux" is accepted, unlike "macos" above.
  json r = p.stageRequest();
  r["platform"] = "linux";
  EXPECT_EQ(stage(r), "");
}

// Large requests take the archive text straight from the request when it needs no
// unescaping; every other spelling must read exactly as the JSON parser reads it.
TEST_F(PackageStore, ArchiveTextIsReadAsTheJsonParserReadsIt) {
  // Nine thousand bytes of varied filler make the request large and its archive text long.
  std::string filler(9000, '\0');
  for (size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<char>(i * 7919 % 251);
  Package p = makePackage(kId, "1.0.0", {{"bin/run", "x"}, {"data.bin", filler}});
  json rest = p.stageRequest();
  const std::string good = rest["zipBase64"];
  rest.erase("zipBase64");
  const std::string tail = rest.dump().substr(1);  // the other members and the closing brace
  std::string escaped, wrapped;
  for (size_t i = 0; i < good.size(); ++i) {
    // escaped spells each "/" as "\/", and wrapped adds an escaped CR LF after every 76
    // characters; both must decode to the same archive as the plain text.
    escaped += good[i] == '/' ? std::string("\\/") : std::string(1, good[i]);
    wrapped += good[i];
    if (i % 76 == 75) wrapped += "\\r\\n";
  }
  // Without a "/" in the base64 text, the escaped-slash case would be identical to the plain one
  // and would test nothing.
  ASSERT_NE(escaped, good);
  const std::string q = "\"";
  struct Case {
    const char* what;
    std::string members;  // placed before the other members
    const char* failure;
  } cases[] = {
      {"plain", "\"zipBase64\":" + q + good + q + ",", ""},
      {"spaced", " \"zipBase64\" :\n " + q + good + q + " ,", ""},
      {"escaped slashes", "\"zipBase64\":" + q + escaped + q + ",", ""},
      {"escaped line breaks", "\"zipBase64\":" + q + wrapped + q + ",", ""},
      {"raw non-ASCII dropped", "\"zipBase64\":" + q + good.substr(0, 8) + "\xc3\xa9" + good.substr(8) + q + ",", ""},
      {"escaped key", "\"zip\\u0042ase64\":" + q + good + q + ",", ""},
      {"last of two wins", "\"zipBase64\":\"AAA\",\"zipBase64\":" + q + good + q + ",", ""},
      {"later bad one wins", "\"zipBase64\":" + q + good + q + ",\"zipBase64\":\"AAA\",", "package zip invalid"},
      {"later escaped key wins", "\"zipBase64\":" + q + good + q + ",\"zip\\u0042ase64\":\"AAA\",",
       "package zip invalid"},
      {"nested one ignored", "\"pad\":{\"zipBase64\":\"AAA\"},\"zipBase64\":" + q + good + q + ",", ""},
      {"later number", "\"zipBase64\":" + q + good + q + ",\"zipBase64\":7,", "package signature invalid"},
      {"invalid UTF-8", "\"zipBase64\":" + q + good.substr(0, 8) + "\xff" + good.substr(8) + q + ",",
       "package signature invalid"},
      {"raw control character", "\"zipBase64\":" + q + good.substr(0, 8) + "\t" + good.substr(8) + q + ",",
       "package signature invalid"},
      {"unterminated", "\"zipBase64\":" + q + good + ",", "package signature invalid"},
      {"missing colon", "\"zipBase64\" " + q + good + q + ",", "package signature invalid"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    // The case members go right after "{", and the shared tail closes the object.
    EXPECT_EQ(plugins::stagePackage("{" + c.members + tail), c.failure) << c.what;
    // Output is captured only to keep the rejection log lines out of the test output.
    testing::internal::GetCapturedStdout();
  }
  testing::internal::CaptureStdout();
  // Text after the closing brace makes the whole request invalid, even though every member in it
  // is good.
  EXPECT_EQ(plugins::stagePackage("{" + tail.substr(0, tail.size() - 1) + ",\"zipBase64\":" + q + good + q + "}x"),
            "package signature invalid");
  testing::internal::GetCapturedStdout();
  // The archive left stored is the one from the accepted cases, byte for byte.
  EXPECT_EQ(slurp(pluginDir(kId) / "1.0.0.zip"), p.archive);
}

TEST_F(PackageStore, ArchiveMustMatchItsSignedManifest) {
  // plugin.json inside the archive differs from what was signed.
  json inner = basePluginJson(kId, "1.0.0");
  Package p = makePackage(kId, "1.0.0", {{"bin/run", "x"}}, inner);
  json signedOther = basePluginJson(kId, "1.0.0");
  signedOther["name"] = "Other Name";
  signedOther["sha256"] = p.sha;
  json r = p.stageRequest();
  r["signedManifest"] = signManifest(signedOther);
  // The archive hash and the signature both check out, so the refusal comes only from comparing
  // the archive's plugin.json with the signed fields.
  EXPECT_EQ(stage(r), "package manifest mismatch");

  // No plugin.json at all.
  std::string bare = makeZip({{"bin/run", "x"}});
  json m = basePluginJson(kId, "1.0.0");
  m["sha256"] = plugins::sha256Hex(bare);
  json req{{"pluginId", kId},
           {"version", "1.0.0"},
           {"packageSha256", plugins::sha256Hex(bare)},
           {"zipBase64", kvn::base64Encode(bare)},
           {"signedManifest", signManifest(m)}};
  // The hash and signature match, but with no plugin.json in the archive there is no manifest to
  // read.
  EXPECT_EQ(stage(req), "package manifest invalid");
}

TEST_F(PackageStore, KeepsTwoNewestVersionsAndMovesARestoredVersionLast) {
  Package v1 = makePackage(kId, "1.0", {{"bin/run", "1"}});
  Package v2 = makePackage(kId, "2.0", {{"bin/run", "2"}});
  Package v3 = makePackage(kId, "3.0", {{"bin/run", "3"}});
  ASSERT_EQ(stage(v1.stageRequest()), "");
  ASSERT_EQ(stage(v2.stageRequest()), "");
  // Storing an already listed version again moves it to the end.
  ASSERT_EQ(plugins::storePackage(kId, "1.0", v1.sha, v1.archive), "");
  EXPECT_EQ(slurp(pluginDir(kId) / "versions.json"), R"(["2.0","1.0"])");
  ASSERT_EQ(stage(v3.stageRequest()), "");
  // Trace: after staging 1.0 and 2.0 the list is ["1.0","2.0"]. Storing 1.0 again moves it last,
  // giving ["2.0","1.0"]. Staging 3.0 appends it and drops the first entry, 2.0, leaving
  // ["1.0","3.0"].
  EXPECT_EQ(slurp(pluginDir(kId) / "versions.json"), R"(["1.0","3.0"])");
  // Dropping a version removes its folder and all three files beside it.
  for (const char* gone : {"2.0", "2.0.zip", "2.0.files.json", "2.0.signature.json"})
    EXPECT_FALSE(fs::exists(pluginDir(kId) / gone)) << gone;
  EXPECT_TRUE(fs::exists(pluginDir(kId) / "1.0.zip"));
  plugins::InstalledPackage found;
  EXPECT_FALSE(plugins::packagePresent(kId, v2.sha, found));
  EXPECT_TRUE(plugins::packagePresent(kId, v3.sha, found));
}

TEST_F(PackageStore, RestagingAnIntactVersionRewritesOnlyItsSignature) {
  Package p = makePackage(kId, "1.0", {{"bin/run", "1"}});
  ASSERT_EQ(stage(p.stageRequest()), "");
  fs::remove(pluginDir(kId) / "1.0.files.json");
  fs::remove(pluginDir(kId) / "1.0.signature.json");
  ASSERT_EQ(stage(p.stageRequest()), "");
  // Staging a listed version whose files check out skips the store step, so the removed hash list
  // stays removed, while the signature copy is written again from the request.
  EXPECT_FALSE(fs::exists(pluginDir(kId) / "1.0.files.json"));  // not stored again
  EXPECT_EQ(readJson(pluginDir(kId) / "1.0.signature.json"), p.manifest);
}

TEST_F(PackageStore, TamperedFilesAreRestoredAndReportedOnce) {
  Package p = makePackage(kId, "1.0", {{"bin/run", "original"}, {"lib/a.txt", "a"}});
  plugins::InstalledPackage pkg;
  // storePackage fills pkg directly, with no signature step, which gives the test a version folder
  // to tamper with.
  ASSERT_EQ(plugins::storePackage(kId, "1.0", p.sha, p.archive, &pkg), "");
  fs::path dir = pkg.versionDirectory;
  struct Case {
    const char* what;
    std::function<void()> tamper;
  } cases[] = {
      {"added file", [&] { spit(dir / "extra", "x"); }},
      {"changed file", [&] { spit(dir / "bin/run", "evil"); }},
      {"missing file", [&] { fs::remove(dir / "lib/a.txt"); }},
      {"file replaced by a link", [&] {
         fs::remove(dir / "lib/a.txt");
         // A link in place of a listed file counts as tampering.
         fs::create_symlink("/etc/hostname", dir / "lib/a.txt");
       }},
      {"missing folder", [&] { fs::remove_all(dir); }},
  };
  // The cases run in order on the same folder. Each tamper must be reported once, and the restore
  // it triggers must leave the next call clean and bin/run back to its original text.
  for (const auto& c : cases) {
    c.tamper();
    EXPECT_EQ(plugins::verifyInstalledFiles(pkg), "package tampered") << c.what;
    EXPECT_EQ(plugins::verifyInstalledFiles(pkg), "") << c.what;
    EXPECT_EQ(slurp(dir / "bin/run"), "original");
  }
  // A changed stored archive cannot restore anything.
  spit(pluginDir(kId) / "1.0.zip", "garbage");
  EXPECT_EQ(plugins::verifyInstalledFiles(pkg), "package tampered");
}

TEST_F(PackageStore, StagingATamperedVersionStoresItAgain) {
  Package p = makePackage(kId, "1.0", {{"bin/run", "original"}});
  ASSERT_EQ(stage(p.stageRequest()), "");
  spit(pluginDir(kId) / "1.0/bin/run", "evil");
  ASSERT_EQ(stage(p.stageRequest()), "");
  // Staging a listed version again brings its changed file back.
  EXPECT_EQ(slurp(pluginDir(kId) / "1.0/bin/run"), "original");
}

TEST_F(PackageStore, RemovalDeletesThePluginFolder) {
  Package p = makePackage(kId, "1.0", {{"bin/run", "1"}});
  ASSERT_EQ(stage(p.stageRequest()), "");
  EXPECT_EQ(plugins::removePackage(kId), "");
  EXPECT_FALSE(fs::exists(pluginDir(kId)));
  // Removing an id that was never staged is not a failure; an invalid or empty id is refused as a
  // path.
  EXPECT_EQ(plugins::removePackage("never.staged"), "");
  EXPECT_EQ(plugins::removePackage("../x"), "path rejected");
  EXPECT_EQ(plugins::removePackage(""), "path rejected");
}

// Writes of the store's files cut short by a kill leave "<file>.tmp-<12 hex>" beside them;
// the start-up sweep removes exactly those, directly in plugin folders, and nothing else.
TEST_F(PackageStore, LeftoversOfCutShortWritesAreRemovedAndNothingElse) {
  // The package itself holds a file of a leftover's name: package content is never touched.
  Package p = makePackage(kId, "1.0", {{"bin/run", "1"}, {"1.0.zip.tmp-0123456789ab", "mine"}});
  ASSERT_EQ(stage(p.stageRequest()), "");
  const fs::path dir = pluginDir(kId);
  // Not_An_Id breaks the id rules (upper case and underscore), so its folder is not a plugin
  // folder, and the leftover inside it must stay.
  fs::create_directories(root() / "Not_An_Id");
  struct Case {
    fs::path path;
    bool removed;
  } cases[] = {
      {dir / "1.0.zip.tmp-0123456789ab", true},  // a whole package copy
      {dir / "versions.json.tmp-aaaaaaaaaaaa", true},
      {dir / "1.0.files.json.tmp-00000000000f", true},
      {dir / "2.0.signature.json.tmp-bbbbbbbbbbbb", true},
      {dir / "notes.txt.tmp-0123456789ab", false},  // not one of the store's files
      {dir / "1.0.zip.tmp-0123456789", false},      // too short
      {dir / "1.0.zip.tmp-0123456789AB", false},    // not the store's hex
      {dir / "1.0.zip.tmp-0123456789ab.x", false},
      {root() / "versions.json.tmp-cccccccccccc", false},  // not in a plugin folder
      {root() / "Not_An_Id" / "versions.json.tmp-cccccccccccc", false},
  };
  // Every leftover holds the archive's bytes, so only a file's name and place decide whether it
  // goes.
  for (const auto& c : cases) spit(c.path, p.archive);
  // A folder of that name is no temporary: it is named as a version, one the store does not
  // list, so it goes as such.
  fs::create_directory(dir / "3.0.zip.tmp-dddddddddddd");
  spit(home_.path() / "outside", "outside");
  // A link named like a leftover must stay, and the file outside the store that it points to must
  // be left as it is.
  fs::create_symlink(home_.path() / "outside", dir / "4.0.zip.tmp-eeeeeeeeeeee");

  testing::internal::CaptureStdout();
  plugins::removeStoreLeftovers();
  const std::string log = testing::internal::GetCapturedStdout();
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), !c.removed) << c.path;
  EXPECT_NE(log.find("[plugin] removed " + (dir / "1.0.zip.tmp-0123456789ab").string()), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(dir / "3.0.zip.tmp-dddddddddddd"));
  EXPECT_TRUE(fs::is_symlink(dir / "4.0.zip.tmp-eeeeeeeeeeee"));
  EXPECT_EQ(slurp(home_.path() / "outside"), "outside");
  // The installed version is still listed, found and intact.
  EXPECT_EQ(slurp(dir / "versions.json"), R"(["1.0"])");
  plugins::InstalledPackage found;
  ASSERT_TRUE(plugins::packagePresent(kId, p.sha, found));
  EXPECT_EQ(plugins::verifyInstalledFiles(found), "");
  EXPECT_EQ(slurp(dir / "1.0/1.0.zip.tmp-0123456789ab"), "mine");
}

// A store cut short before "versions.json" listed its version leaves that version's folder
// and files: a start removes them, keeps the listed versions, and keeps everything of a
// plugin whose list cannot be read.
TEST_F(PackageStore, VersionsTheStoreDoesNotListAreRemovedAtStart) {
  Package p = makePackage(kId, "1.0", {{"bin/run", "1"}});
  ASSERT_EQ(stage(p.stageRequest()), "");
  const fs::path dir = pluginDir(kId);
  const fs::path unreadable = root() / "com.example.unreadable";
  const fs::path firstStore = root() / "com.example.first";  // cut short before its first list
  struct Case {
    fs::path path;
    bool removed;
  } cases[] = {
      {dir / "2.0" / "bin" / "run", true},
      {dir / "2.0.zip", true},
      {dir / "2.0.files.json", true},
      {firstStore / "1.0" / "bin" / "run", true},
      {firstStore / "1.0.zip", true},
      {dir / "notes.txt", false},           // not a store entry
      {dir / "1.0.zip.part", false},        // not a version's file
      {unreadable / "versions.json", false},
      {unreadable / "3.0" / "bin" / "run", false},
      {unreadable / "3.0.zip", false},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.path.parent_path());
    spit(c.path, "x");
  }
  spit(unreadable / "versions.json", R"(["3.0")");  // cut off: cannot be read as a list

  testing::internal::CaptureStdout();
  plugins::removeStoreLeftovers();
  const std::string log = testing::internal::GetCapturedStdout();
  // firstStore has no versions.json, so all its version entries go, while the plugin with an
  // unreadable list keeps every entry.
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), !c.removed) << c.path;
  EXPECT_FALSE(fs::exists(dir / "2.0"));
  // Unlisted version folders are logged with this reason text after their path.
  EXPECT_NE(log.find("[plugin] removed " + (dir / "2.0").string() + " of a version the store does not list"),
            std::string::npos)
      << log;
  plugins::InstalledPackage found;
  ASSERT_TRUE(plugins::packagePresent(kId, p.sha, found));
  EXPECT_EQ(plugins::verifyInstalledFiles(found), "");
  EXPECT_TRUE(fs::exists(dir / "1.0.zip"));
  EXPECT_TRUE(fs::exists(dir / "1.0.signature.json"));
}

TEST_F(PackageStore, NoRootMeansNoStore) {
  Package p = makePackage(kId, "1.0", {{"bin/run", "1"}});
  // With neither variable set, no default root can be worked out.
  unsetenv("HOME");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(plugins::pluginsRoot(), "");
  // Without a root, storing fails as a missing package and removing fails as a rejected path.
  EXPECT_EQ(plugins::storePackage(kId, "1.0", p.sha, p.archive), "package missing");
  EXPECT_EQ(plugins::removePackage(kId), "path rejected");
  // An override root is used in place of the home-based one, and the id folder is made under it.
  plugins::setPluginsRootOverride((home_.path() / "override").string());
  EXPECT_EQ(plugins::storePackage(kId, "1.0", p.sha, p.archive), "");
  EXPECT_TRUE(fs::exists(home_.path() / "override" / kId / "1.0.zip"));
  plugins::setPluginsRootOverride("");
}

TEST_F(PackageStore, VersionsNamedLikeStoreFilesCannotReachOtherVersions) {
  Package v1 = makePackage(kId, "1.0", {{"bin/run", "1"}});
  ASSERT_EQ(stage(v1.stageRequest()), "");
  // Each name is what another version's archive, hash list or signature copy, or the version list
  // itself, is called. Both entry points refuse such versions as a hash mismatch, leaving the
  // stored 1.0 as it was.
  for (const char* bad : {"1.0.zip", "versions.json", "1.0.files.json", "1.0.signature.json"}) {
    Package evil = makePackage(kId, bad, {{"bin/run", "evil"}});
    EXPECT_EQ(stage(evil.stageRequest()), "package hash mismatch") << bad;
    EXPECT_EQ(plugins::storePackage(kId, bad, evil.sha, evil.archive), "package hash mismatch") << bad;
  }
  EXPECT_EQ(slurp(pluginDir(kId) / "1.0.zip"), v1.archive);
  EXPECT_EQ(slurp(pluginDir(kId) / "versions.json"), R"(["1.0"])");
  plugins::InstalledPackage found;
  ASSERT_TRUE(plugins::packagePresent(kId, v1.sha, found));
  EXPECT_EQ(plugins::verifyInstalledFiles(found), "");
}

TEST(PackageIds, IdentifierRules) {
  // Ids take lower-case letters, digits, dots and hyphens, up to 64 characters. "." and ".."
  // alone, upper case, "/", "_" and spaces are refused.
  EXPECT_TRUE(plugins::isValidPluginId("com.kvn.decoder-1"));
  EXPECT_TRUE(plugins::isValidPluginId(std::string(64, 'a')));
  for (const char* bad : {"", ".", "..", "Com", "a/b", "a_b", "a b"}) EXPECT_FALSE(plugins::isValidPluginId(bad)) << bad;
  EXPECT_FALSE(plugins::isValidPluginId(std::string(65, 'a')));
  // Versions may hold "+" and "_", and merely containing "zip" or "files.json" is fine. Names
  // ending like the store's own files (".zip", ".files.json", ".signature.json" or
  // "versions.json") are refused.
  for (const char* good : {"1.0.0", "2.0-beta+build_7", "zip", "a.zipx", "files.json.bak"})
    EXPECT_TRUE(plugins::isValidVersion(good)) << good;
  for (const char* bad : {"", ".", "..", "1/0", "1 0", "v.zip", "versions.json", "x.files.json", "x.signature.json"})
    EXPECT_FALSE(plugins::isValidVersion(bad)) << bad;
  // Only lower-case hex of exactly 64 digits passes.
  EXPECT_TRUE(plugins::isValidSha256(std::string(64, 'f')));
  EXPECT_FALSE(plugins::isValidSha256(std::string(64, 'F')));
  EXPECT_FALSE(plugins::isValidSha256(std::string(63, 'f')));
  EXPECT_EQ(plugins::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PackageBase64, LenientDecoding) {
  // Line breaks, spaces and tabs are skipped, and the URL-safe "-" and "_" read as "+" and "/". An
  // "=" before the end of a group reads like "A", as the "=AAA" and "a=Gk" checks show.
  EXPECT_EQ(plugins::decodeBase64("aGVs\nbG8=\r\n"), "hello");
  EXPECT_EQ(plugins::decodeBase64("-_-_"), plugins::decodeBase64("+/+/"));
  EXPECT_EQ(plugins::decodeBase64(""), "");
  EXPECT_EQ(plugins::decodeBase64("aGk="), "hi");
  EXPECT_EQ(plugins::decodeBase64("aA=="), "h");
  EXPECT_EQ(plugins::decodeBase64("=AAA"), std::string(3, '\0'));
  EXPECT_EQ(plugins::decodeBase64("a=Gk"), plugins::decodeBase64("aAGk"));
  // Seven characters leave an incomplete group, and a lone character after padding starts a group
  // that never completes; both fail.
  EXPECT_FALSE(plugins::decodeBase64("aGVsbG8"));
  EXPECT_FALSE(plugins::decodeBase64("aGVsbG8=A"));
  // Groups split by dropped characters at every offset, padding between groups.
  EXPECT_EQ(plugins::decodeBase64("a GVsbG8gd29y bGQh"), "hello world!");
  EXPECT_EQ(plugins::decodeBase64("aGVsb G8gd2\n9ybGQh"), "hello world!");
  EXPECT_EQ(plugins::decodeBase64("aGVsbG8gd29ybG\tQh"), "hello world!");
  // Padded groups may follow one another, each adding its own bytes.
  EXPECT_EQ(plugins::decodeBase64("aGk=aGk=aGVsbG8="), "hihihello");
}

TEST(PackageBase64, DecodedArchiveSizeLimitIsInclusive) {
  // 67,108,864 = 3 * 22,369,621 + 1: full groups of "A" (zero bytes) and one final
  // group holding one byte ("AA==") or two ("AAA=").
  const std::string groups(22369621u * 4, 'A');
  auto decoded = plugins::decodePackageArchive(groups + "AA==");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), plugins::kMaxPackageArchiveBytes);
  // "AAA=" yields two bytes, one past the limit, so the archive is refused.
  EXPECT_FALSE(plugins::decodePackageArchive(groups + "AAA="));
}

TEST_F(PackageStore, InstallsOneExecutableAsItsOwnPackage) {
  fs::path local = home_.path() / "tool.sh";
  spit(local, "#!/bin/sh\nexit 0\n");
  plugins::InstalledPackage pkg;
  // The local file is packed alone at the given path inside the archive and stored as version 0.1,
  // and the archive's hash is reported in pkg.
  ASSERT_EQ(plugins::installExecutable(kId, "0.1", local.string(), "bin/tool", pkg), "");
  EXPECT_EQ(slurp(fs::path(pkg.versionDirectory) / "bin/tool"), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(plugins::sha256Hex(slurp(pluginDir(kId) / "0.1.zip")), pkg.packageSha256);
  EXPECT_EQ(plugins::verifyInstalledFiles(pkg), "");
  // A target path leaving the version folder and a missing source file each fail with their own
  // text.
  EXPECT_EQ(plugins::installExecutable(kId, "0.1", local.string(), "../tool", pkg), "path rejected");
  EXPECT_EQ(plugins::installExecutable(kId, "0.1", (home_.path() / "none").string(), "bin/tool", pkg),
            "executable missing");
}

// ---- archive listing and extraction against hostile archives ----

TEST(PackageArchive, ListingAndExtractionRefuseHostileArchives) {
  // Three hundred bytes give the deflate cases something to compress and leave room for size lies
  // of ten bytes either way.
  std::string big(300, 'x');
  struct Case {
    const char* what;
    json spec;
    bool listed;          // readPackageZip result (with file hashes)
    const char* extract;  // extractPackage result
  } cases[] = {
      {"plain", {{"entries", {{{"name", "a/b.txt"}, {"text", "b"}, {"deflate", true}}, {{"name", "dir/"}}}}}, true, ""},
      {"backslash separators", {{"entries", {{{"name", "a\\b.txt"}, {"text", "b"}}}}}, true, ""},
      {"dot-dot", {{"entries", {{{"name", "../evil"}, {"text", "x"}}}}}, false, "path rejected"},
      {"dot-dot behind backslash", {{"entries", {{{"name", "a\\..\\..\\evil"}, {"text", "x"}}}}}, false, "path rejected"},
      {"absolute", {{"entries", {{{"name", "/tmp/evil"}, {"text", "x"}}}}}, false, "path rejected"},
      {"leading backslash", {{"entries", {{{"name", "\\evil"}, {"text", "x"}}}}}, false, "path rejected"},
      {"drive colon", {{"entries", {{{"name", "C:evil"}, {"text", "x"}}}}}, false, "path rejected"},
      {"empty component", {{"entries", {{{"name", "a//b"}, {"text", "x"}}}}}, false, "path rejected"},
      {"dot component", {{"entries", {{{"name", "a/./b"}, {"text", "x"}}}}}, false, "path rejected"},
      {"case duplicates", {{"entries", {{{"name", "Bin/Run"}, {"text", "1"}}, {{"name", "bin/run"}, {"text", "2"}}}}}, false, ""},
      {"crc lie", {{"entries", {{{"name", "a"}, {"text", big}}}}, {"lie", {{"index", 0}, {"bad_crc", true}}}}, false,
       "package zip invalid"},
      {"crc lie deflated",
       {{"entries", {{{"name", "a"}, {"text", big}, {"deflate", true}}}}, {"lie", {{"index", 0}, {"bad_crc", true}}}},
       false, "package zip invalid"},
      {"size smaller than content",
       {{"entries", {{{"name", "a"}, {"text", big}, {"deflate", true}}}}, {"lie", {{"index", 0}, {"size_delta", -10}}}},
       false, "package zip invalid"},
      {"size larger than content",
       {{"entries", {{{"name", "a"}, {"text", big}, {"deflate", true}}}}, {"lie", {{"index", 0}, {"size_delta", 10}}}},
       false, "package zip invalid"},
      {"declared total above 512 MiB",
       {{"entries", {{{"name", "a"}, {"text", big}, {"deflate", true}}}},
        {"lie", {{"index", 0}, {"size_delta", 512 * 1024 * 1024}}}},
       false, "package zip invalid"},
  };
  // Listing and extraction are checked separately. Where listing succeeds, its hashes must equal
  // those reported by extraction and the hashes of the files actually written. The "case
  // duplicates" case fails listing yet extracts without a failure text.
  for (const auto& c : cases) {
    std::string zip = makeHostileZip(c.spec);
    plugins::FileHashes hashes;
    EXPECT_EQ(plugins::readPackageZip(zip, nullptr, &hashes), c.listed) << c.what;
    // A fresh TempHome per case keeps each extraction apart, so the check below sees only this
    // case's output.
    TempHome home;
    fs::path dir = home.path() / "v";
    plugins::FileHashes extracted;
    EXPECT_EQ(plugins::extractPackage(zip, dir.string(), extracted), c.extract) << c.what;
    if (c.listed) {
      EXPECT_EQ(hashes, extracted) << c.what;
      for (const auto& [name, hex] : extracted) EXPECT_EQ(plugins::sha256Hex(slurp(dir / name)), hex) << name;
    }
    // Nothing is ever written beside the version folder.
    for (const auto& e : fs::directory_iterator(home.path()))
      EXPECT_EQ(e.path().filename(), "v") << c.what;
  }
}

// The link entry is written as a plain file holding the link text, so link/passwd then needs a
// folder where a file stands, and extraction fails.
TEST(PackageArchive, LinkEntriesBecomeRegularFiles) {
  std::string zip = makeHostileZip(
      {{"entries", {{{"name", "link"}, {"text", "/etc"}, {"symlink", true}}, {{"name", "link/passwd"}, {"text", "x"}}}}});
  TempHome home;
  fs::path dir = home.path() / "v";
  plugins::FileHashes hashes;
  EXPECT_EQ(plugins::extractPackage(zip, dir.string(), hashes), "package zip invalid");
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(slurp(dir / "link"), "/etc");
}

TEST(PackageArchive, ListingLimits) {
  json pj{{"id", "x"}};
  std::string withPlugin = makeZip({{"plugin.json", pj.dump()}, {"a", "1"}});
  json parsed;
  plugins::FileHashes hashes;
  // When plugin.json is asked for, the listing parses it, and the hashes cover it along with the
  // other entry.
  ASSERT_TRUE(plugins::readPackageZip(withPlugin, &parsed, &hashes));
  EXPECT_EQ(parsed, pj);
  EXPECT_EQ(hashes.size(), 2u);
  json none;
  // Asking for plugin.json fails when the archive has none, or when its text cannot be parsed.
  EXPECT_FALSE(plugins::readPackageZip(makeZip({{"a", "1"}}), &none, nullptr));
  EXPECT_FALSE(plugins::readPackageZip(makeZip({{"plugin.json", "{not json"}}), &none, nullptr));
  // bigJson is kMaxPluginJsonBytes + 1 bytes long (the limit minus one letters, plus two quotes),
  // so it is refused.
  std::string bigJson = "\"" + std::string(plugins::kMaxPluginJsonBytes - 1, 'a') + "\"";
  EXPECT_FALSE(plugins::readPackageZip(makeZip({{"plugin.json", bigJson}}), &none, nullptr));
  // Dropping the last quote and turning the final letter into a quote gives exactly
  // kMaxPluginJsonBytes bytes, which is still accepted.
  bigJson.pop_back();
  bigJson.back() = '"';
  EXPECT_TRUE(plugins::readPackageZip(makeZip({{"plugin.json", bigJson}}), &none, nullptr));
  EXPECT_FALSE(plugins::readPackageZip("not a zip", nullptr, nullptr));
  // An empty archive lists without failure when neither plugin.json nor hashes are asked for.
  EXPECT_TRUE(plugins::readPackageZip(makeZip({}), nullptr, nullptr));

  std::vector<Entry> many;
  // 8192 entries are accepted, and one more is refused.
  for (int i = 0; i < 8192; ++i) many.push_back({"f" + std::to_string(i), ""});
  EXPECT_TRUE(plugins::readPackageZip(makeZip(many), nullptr, nullptr));
  many.push_back({"one-more", ""});
  EXPECT_FALSE(plugins::readPackageZip(makeZip(many), nullptr, nullptr));
}
