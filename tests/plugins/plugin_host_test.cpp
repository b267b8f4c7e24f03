// The plugin host entry points: decode requests end to end with real decoder
// processes, their fallback results, and the input checks of arming and revocations.

#include <fstream>

#include "plugin_fixture.h"
#include "plugins/plugin_host.h"

namespace plugintest {
namespace {

using namespace std::chrono_literals;

// Stages the decoder package armed with a decode token, and builds a library directory with a bin
// file and a version.txt that request() points at.
class DecodeTest : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    pkg = makeTestPackage("com.test.decoder", "stdio");
    stageAndArm(pkg, "decode");
    library = fs::path(home_.path()) / "vendor";
    fs::create_directories(library / "bin");
    std::ofstream(library / "bin" / "bmsapi.dll") << "x";
    // version.txt carries trailing spaces and CRLF, and DecoderAnswers expects "2.1.0", so only
    // the trimmed text may be reported.
    std::ofstream(library / "version.txt") << "2.1.0  \r\n";
  }
  json request(const std::string& mode) {
    return {{"enableLocalLibraryDecode", true},
            {"fileName", "lap.bmsbin"},
            {"path", "/data/lap.bmsbin"},
            {"launch", {{"interpreter", "python"}, {"script", "main.py"}}},
            {"pluginId", pkg.id},
            {"packageSha256", pkg.sha},
            {"pluginSettings", {{"mode", mode}}},
            {"localLibraryRoot", library.string()}};
  }
  kvn::test::Package pkg;
  fs::path library;
};

TEST_F(DecodeTest, DecoderAnswers) {
  // The expected answer reports the library root as libraryId, the trimmed version and verified
  // provenance, with the decoder's own reply under result.
  const json r = KVNPluginDecodeNative(request("decode-answer"));
  const json want = {{"ok", true},
                     {"provenance", "verified"},
                     {"libraryId", library.string()},
                     {"version", "2.1.0"},
                     {"result",
                      {{"decoded", {{"fileName", "lap.bmsbin"}, {"op", "decode"}, {"path", "/data/lap.bmsbin"}}},
                       {"library", library.string()}}}};
  EXPECT_EQ(r, want);
}

TEST_F(DecodeTest, DecoderOutcomes) {
  // The job timeout is raised to 20 s, yet every case must finish under 10 s, so no case can pass
  // by running into the deadline.
  plugins::setDecodeJobTimeoutForTesting(20s);
  struct Case {
    const char* mode;
    json want;  // "result" of a success, or the whole fallback result
    bool ok;
    int64_t maxMs;
  } cases[] = {
      {"decode-number", 42, true, 10000},  // a bare number without a line feed, then exit
      {"decode-silent", KVNPluginFallbackResult("decoder returned no JSON", ""), false, 10000},
      // A line, then the decoder keeps running: killed as soon as the line is there.
      {"decode-stay", {{"partial", true}}, true, 10000},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    const json r = KVNPluginDecodeNative(request(c.mode));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // A success is compared only on its result member; a fallback is compared as the whole object.
    if (c.ok) EXPECT_EQ(r.value("result", json()), c.want) << c.mode << " " << r;
    else EXPECT_EQ(r, c.want) << c.mode;
    EXPECT_LT(took, c.maxMs) << c.mode;
  }
}

TEST_F(DecodeTest, HangingDecoderThatNeverReadsIsKilledAtTheDeadline) {
  plugins::setDecodeJobTimeoutForTesting(1500ms);
  json req = request("decode-hang");
  req.erase("path");
  // One MiB is sent inline in place of a path. The decoder never reads it, so the write blocks and
  // only the 1.5 s deadline ends the job.
  req["b64"] = std::string(1 << 20, 'A');  // far more than a pipe holds, never read
  const auto start = Clock::now();
  const json r = KVNPluginDecodeNative(req);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_EQ(r, KVNPluginFallbackResult("decoder returned no JSON", ""));
  // The 1400 ms lower bound shows the job waited for the 1500 ms deadline rather than failing
  // early.
  EXPECT_GE(took, 1400);
  EXPECT_LT(took, 20000);  // far below the real 60 s deadline, roomy for sanitizers
}

TEST_F(DecodeTest, FallbackResults) {
  auto without = [&](json r, const char* key) {
    r.erase(key);
    return r;
  };
  auto with = [&](json r, const char* key, json v) {
    r[key] = std::move(v);
    return r;
  };
  const json base = request("decode-answer");
  // noLaunch is a complete request apart from launch. The "no library" case reuses it with
  // pluginId also removed.
  const json noLaunch = without(base, "launch");
  struct Case {
    const char* what;
    json request;
    json want;
  } cases[] = {
      {"not enabled", without(base, "enableLocalLibraryDecode"),
       KVNPluginFallbackResult("native decode disabled", "")},
      {"enabled as text", with(base, "enableLocalLibraryDecode", "true"),
       KVNPluginFallbackResult("launch rejected", "launch_spec_invalid")},
      {"no path or b64", without(with(base, "b64", ""), "path"), KVNPluginFallbackResult("missing path", "")},
      {"plugin without launch", noLaunch,
       KVNPluginFallbackResult("manifest has no launch", "plugin_update_required")},
      {"no plugin, no launch, no library", without(noLaunch, "pluginId"),
       KVNPluginFallbackResult("local library directory is not configured", "local_library_not_configured")},
      {"file name of another type", with(base, "fileName", 7),
       KVNPluginFallbackResult("launch rejected", "launch_spec_invalid")},
      {"launch with an unknown field", with(base, "launch", {{"interpreter", "python"}, {"cwd", "/"}}),
       KVNPluginFallbackResult("launch spec invalid: launch hint contains an unsupported field", "launch_spec_invalid")},
      {"not a library file type", with(base, "fileName", "lap.pds"),
       KVNPluginFallbackResult("local library directory is not configured", "local_library_not_configured")},
      {"launch that the signer did not sign", with(base, "launch", {{"interpreter", "python"}, {"script", "other.py"}}),
       KVNPluginFallbackResult("signed launch mismatch", "launch_manifest_mismatch")},
  };
  // Each case changes one member of a request that would otherwise decode, so its reason and code
  // show which check refused it. The flag given as the text "true" is refused as a launch error,
  // not treated as disabled.
  for (const auto& c : cases) EXPECT_EQ(KVNPluginDecodeNative(c.request), c.want) << c.what;
  // No "code" member at all when there is no code.
  EXPECT_FALSE(KVNPluginDecodeNative(without(base, "enableLocalLibraryDecode")).contains("code"));
}

TEST_F(PluginTest, ArmRefusesMalformedIdentitiesBeforeAnyTokenCheck) {
  // The good request uses 64 lowercase hex characters for the package hash.
  const std::string sha(64, 'a');
  // Each request carries a token validly signed for exactly its own identity, so only
  // the identity check can refuse it.
  auto request = [&](const std::string& id, const std::string& pkg) {
    return json{{"pluginId", id},
                {"packageSha256", pkg},
                {"token", sign("capability", capabilityClaims(id, pkg, "realtime"))}};
  };
  const json good = request("com.test.arm", sha);
  EXPECT_EQ(KVNPluginArmRpc(good), "");
  // The refused identities are a capitalized id, a 65-character id, a 63-character hash and an
  // uppercase hash.
  const json cases[] = {request("Plugin", sha), request(std::string(65, 'a'), sha),
                        request("com.test.arm", std::string(63, 'a')), request("com.test.arm", std::string(64, 'A'))};
  for (const auto& c : cases) {
    EXPECT_EQ(KVNPluginArmRpc(c), "E_TOKEN_SIGNATURE") << c;
    // The token check alone would have armed it or refused it with another code.
    const auto alone = realtime::armPluginToken(c["pluginId"].get<std::string>(), c["packageSha256"].get<std::string>(),
                                                c["token"].get<std::string>());
    EXPECT_NE(alone.error, "E_TOKEN_SIGNATURE") << c;
  }
  // An empty token and a non-string token get the same code as a bad identity.
  for (const json& token : {json(""), json(5)}) {
    json c = good;
    c["token"] = token;
    EXPECT_EQ(KVNPluginArmRpc(c), "E_TOKEN_SIGNATURE") << c;
  }
  // Wrongly shaped input to revocations, staging and realtime start each gets its own fixed
  // refusal text.
  EXPECT_EQ(KVNPluginApplyRevocations(json::array()), "E_TOKEN_SIGNATURE");
  EXPECT_EQ(KVNPluginApplyRevocations(json{{"kid", "rpc-cap"}}), "E_TOKEN_SIGNATURE");
  EXPECT_EQ(KVNPluginStagePackage(json::array()), "package zip invalid");
  EXPECT_EQ(KVNPluginStartRealtime(json::array()), "launch rejected");
}

}  // namespace
}  // namespace plugintest
