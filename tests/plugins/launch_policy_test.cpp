/*
 * Exercises the launch policy from several sides: parsing launch specs out of JSON payloads, the
 * rules for arguments and package-relative paths, and building an argv inside a package version
 * directory. It also covers the console host and telemetry URL checks, mapping failure texts to
 * error codes, and Windows command-line quoting. Finally it picks the signed launch out of an
 * installed package's manifest. Refusals come back as short failure texts, and several tests
 * capture stdout to prove each one is also printed once behind "[plugin] launch rejected: ". The
 * SignedLaunch fixture installs packages built from basePluginJson with a per-case edit, so every
 * case starts from the same manifest.
 */
#include <gtest/gtest.h>

#include <functional>

#include "fixtures.h"
#include "plugins/launch_policy.h"

using namespace kvn::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Plugin id for every package SignedLaunch installs; removePackage is called with it between cases
// so each reinstall of version 1.0 starts from nothing.
const std::string kPolicyPluginId = "com.example.launch";

// Passing a non-null failure pointer is what makes parseLaunchSpec print its refusal; this helper
// keeps only the returned text so the caller can also check stdout.
std::string parseFailure(const std::string& payload) {
  std::string failure;
  plugins::parseLaunchSpec(payload, &failure);
  return failure;
}

}  // namespace

// The argument "x y" stays one element because args come from a JSON array, not a split string;
// legacySystemInterpreter is a JSON string but ends up as a bool.
TEST(LaunchSpec, ParsesTheLaunchObject) {
  std::string failure;
  plugins::LaunchSpec s = plugins::parseLaunchSpec(
      R"({"platform":"linux","launch":{"executable":"bin/run","kind":"k","args":["-v","x y"],"transport":"stdio"}})",
      &failure);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(s.executable, "bin/run");
  EXPECT_EQ(s.kind, "k");
  EXPECT_EQ(s.args, (std::vector<std::string>{"-v", "x y"}));
  EXPECT_EQ(s.transport, "stdio");
  EXPECT_FALSE(s.legacySystemInterpreter);
  // The second parse passes no failure pointer, and legacySystemInterpreter holding "python" sets
  // the flag while script is kept as given.
  s = plugins::parseLaunchSpec(R"({"launch":{"interpreter":"python","script":"m.py","legacySystemInterpreter":"python"}})");
  EXPECT_TRUE(s.legacySystemInterpreter);
  EXPECT_EQ(s.script, "m.py");
}

// A top-level executable is refused as "path rejected" even when launch is a non-object string,
// while {"launch":[]} gives "launch missing", so the stray top-level field is caught before the
// launch object's type matters.
TEST(LaunchSpec, RefusalsAreLoggedOnce) {
  struct Case {
    const char* payload;
    const char* failure;
  } cases[] = {
      {"{", "launch spec invalid: payload is not valid JSON"},
      {R"({"executable":"bin/run"})", "path rejected"},
      {R"({"executable":"bin/run","launch":"x"})", "path rejected"},
      {R"({"launch":{},"platform":"macos"})", "platform rejected"},
      {R"({"launch":{},"platform":7})", "platform rejected"},
      {R"({"launch":{"cwd":"/"}})", "launch spec invalid: launch hint contains an unsupported field"},
      {R"({"launch":{"executable":1}})",
       "launch spec invalid: executable/interpreter/kind/script/transport/legacy hint must be strings"},
      {R"({"launch":{"legacySystemInterpreter":true}})",
       "launch spec invalid: executable/interpreter/kind/script/transport/legacy hint must be strings"},
      {R"({"launch":{"args":"-v"}})", "argument rejected"},
      {R"({"launch":{"args":["-v",2]}})", "argument rejected"},
      {R"({"launch":{"legacySystemInterpreter":"python3"}})", "launch spec invalid: legacy interpreter must be python"},
      {R"({"launch":[]})", "launch missing: decode/start payload has no launch object"},
      {R"([1])", "launch missing: decode/start payload has no launch object"},
  };
  // Comparing the whole captured stdout, rather than searching it, proves the refusal is printed
  // exactly once per parse.
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(parseFailure(c.payload), c.failure) << c.payload;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("[plugin] launch rejected: ") + c.failure + "\n");
  }
  // Without a wanted failure text nothing is written.
  testing::internal::CaptureStdout();
  // Invalid JSON without a failure pointer still fails, but silently.
  plugins::parseLaunchSpec("{");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Arguments allow at most 16 entries, each 1 to 256 bytes, with no tab or DEL byte. Paths must be
// relative, with no leading slash or backslash, no "c:" prefix, no empty, "." or ".." segment
// under either separator, and no trailing separator. "x..y" passes because only whole segments are
// checked, and 513 bytes is refused.
TEST(LaunchPolicy, ArgumentAndPathRules) {
  EXPECT_EQ(plugins::checkArguments(std::vector<std::string>(16, "a")), "");
  EXPECT_EQ(plugins::checkArguments(std::vector<std::string>(17, "a")), "argument rejected");
  EXPECT_EQ(plugins::checkArguments({std::string(256, 'a')}), "");
  for (std::string bad : {std::string(257, 'a'), std::string(""), std::string("a\tb"), std::string("a\x7f")})
    EXPECT_EQ(plugins::checkArguments({bad}), "argument rejected");
  for (const char* good : {"bin/run", "a\\b", "python", "x..y"}) EXPECT_TRUE(plugins::checkPackagePath(good)) << good;
  for (const char* bad : {"", "/bin/run", "\\run", "c:run", "a//b", "./a", "a/..", "a\\..\\b", "a/"})
    EXPECT_FALSE(plugins::checkPackagePath(bad)) << bad;
  EXPECT_FALSE(plugins::checkPackagePath(std::string(513, 'a')));
  // requirePackagePath returns the failure text instead of a bool, so callers can pass its result
  // straight through.
  EXPECT_EQ(plugins::requirePackagePath("../x"), "path rejected");
}

// Lays out bin/run, python, main.py, bin/run.py and lib/x under <home>/v, so "lib" exists only as
// a directory and "bin/run.py" exists as a regular file.
class CommandBuilding : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"bin/run", "python", "main.py", "bin/run.py", "lib/x"}) spit(home_.path() / "v" / f, "x");
  }
  // Returned without a trailing slash; the expected argv entries are dir() + "/...", so
  // buildCommand joins with a single '/'.
  std::string dir() const { return (home_.path() / "v").string(); }
  TempHome home_;
};

// The executable argv is the absolute package path followed by the spec's args, and transport
// falls back to "ws" for realtime when the spec leaves it empty.
TEST_F(CommandBuilding, BuildsExecutableAndPackagePythonCommands) {
  plugins::LaunchSpec exe;
  exe.executable = "bin/run";
  exe.args = {"--fast"};
  plugins::LaunchCommand c = plugins::buildCommand(dir(), exe, "realtime", "");
  EXPECT_EQ(c.error, "");
  EXPECT_EQ(c.argv, (std::vector<std::string>{dir() + "/bin/run", "--fast"}));
  EXPECT_EQ(c.transport, "ws");

  plugins::LaunchSpec py;
  py.interpreter = "python";
  py.script = "main.py";
  py.transport = "stdio";
  // A non-legacy python launch runs the package's own python file with -E -B, and the
  // "/usr/bin/python3" passed in goes unused.
  c = plugins::buildCommand(dir(), py, "realtime", "/usr/bin/python3");
  EXPECT_EQ(c.error, "");
  EXPECT_EQ(c.argv, (std::vector<std::string>{dir() + "/python", "-E", "-B", dir() + "/main.py"}));
  EXPECT_EQ(c.transport, "stdio");
  // Decode with an explicit stdio transport keeps stdio.
  c = plugins::buildCommand(dir(), py, "decode", "");
  EXPECT_EQ(c.transport, "stdio");

  plugins::LaunchSpec backslash;
  // A backslash in the executable path becomes '/' in argv, so "bin\\run" resolves to
  // <dir>/bin/run.
  backslash.executable = "bin\\run";
  EXPECT_EQ(plugins::buildCommand(dir(), backslash, "realtime", "").argv[0], dir() + "/bin/run");

  plugins::LaunchSpec legacy;
  legacy.legacySystemInterpreter = true;
  legacy.script = "main.py";
  // In legacy mode the interpreter path passed in becomes argv[0] verbatim ("/bin/sh" here),
  // followed by the same -E -B flags and the package script.
  c = plugins::buildCommand(dir(), legacy, "decode", "/bin/sh");
  EXPECT_EQ(c.argv, (std::vector<std::string>{"/bin/sh", "-E", "-B", dir() + "/main.py"}));
}

// Each case fills a fresh spec and expects both the error text and an empty argv. "decode over ws"
// has its own text, and bin/run.py, an absent file, a directory and an absent script all share
// "executable missing".
TEST_F(CommandBuilding, RefusesBadCommands) {
  struct Case {
    const char* what;
    std::function<void(plugins::LaunchSpec&)> set;
    const char* capability;
    const char* interpreterPath;
    const char* error;
  } cases[] = {
      {"capability", [](auto& s) { s.executable = "bin/run"; }, "render", "", "capability rejected"},
      {"decode over ws", [](auto& s) { s.executable = "bin/run"; s.transport = "ws"; }, "decode", "", "decode transport"},
      {"unknown transport", [](auto& s) { s.executable = "bin/run"; s.transport = "tcp"; }, "realtime", "",
       "transport rejected"},
      {"both modes", [](auto& s) { s.executable = "bin/run"; s.interpreter = "python"; s.script = "main.py"; },
       "realtime", "", "launch rejected"},
      {"no mode", [](auto&) {}, "realtime", "", "launch rejected"},
      {"no script", [](auto& s) { s.interpreter = "python"; }, "realtime", "", "launch rejected"},
      {"other interpreter", [](auto& s) { s.interpreter = "node"; s.script = "main.py"; }, "realtime", "",
       "launch rejected"},
      {"17 args", [](auto& s) { s.executable = "bin/run"; s.args.assign(17, "a"); }, "realtime", "",
       "argument rejected"},
      {"tab arg", [](auto& s) { s.executable = "bin/run"; s.args = {"a\tb"}; }, "realtime", "", "argument rejected"},
      {"escaping executable", [](auto& s) { s.executable = "../bin/run"; }, "realtime", "", "path rejected"},
      {"escaping script", [](auto& s) { s.interpreter = "python"; s.script = "/etc/x.py"; }, "realtime", "",
       "path rejected"},
      {"python executable", [](auto& s) { s.executable = "bin/run.py"; }, "realtime", "", "executable missing"},
      {"absent executable", [](auto& s) { s.executable = "bin/none"; }, "realtime", "", "executable missing"},
      {"folder as executable", [](auto& s) { s.executable = "lib"; }, "realtime", "", "executable missing"},
      {"absent script", [](auto& s) { s.interpreter = "python"; s.script = "none.py"; }, "realtime", "",
       "executable missing"},
      {"legacy without system python", [](auto& s) { s.legacySystemInterpreter = true; s.script = "main.py"; },
       "decode", "", "interpreter missing"},
      {"legacy python absent", [](auto& s) { s.legacySystemInterpreter = true; s.script = "main.py"; }, "decode",
       "/nonexistent/python3", "interpreter missing"},
  };
  // A new spec per case keeps one case's fields from leaking into the next.
  for (const auto& c : cases) {
    plugins::LaunchSpec spec;
    c.set(spec);
    plugins::LaunchCommand cmd = plugins::buildCommand(dir(), spec, c.capability, c.interpreterPath);
    EXPECT_EQ(cmd.error, c.error) << c.what;
    EXPECT_TRUE(cmd.argv.empty()) << c.what;
  }
  // With the package's python file deleted, a python launch fails even though a system interpreter
  // path is supplied, so that path never stands in for the packaged interpreter.
  fs::remove(home_.path() / "v" / "python");
  plugins::LaunchSpec py;
  py.interpreter = "python";
  py.script = "main.py";
  EXPECT_EQ(plugins::buildCommand(dir(), py, "realtime", "/usr/bin/python3").error, "executable missing");
}

TEST(LaunchPolicy, ConsoleHostAndTelemetryAddress) {
  for (const char* good : {"", "192.168.1.20", "010.1.1.1", "1.0.0.0", "223.255.255.254"})
    EXPECT_EQ(plugins::checkConsoleHost(good), "") << good;
  for (const char* bad : {"0.1.2.3", "224.0.0.1", "10.0.0.255", "1.2.3", "1.2.3.4.5", "1.2.3.4x", "console.local",
                          "1.2.3.256", "1..2.3", "1.2.3.4/24", "1.2.3.0004", " 1.2.3.4"})
    EXPECT_EQ(plugins::checkConsoleHost(bad), "E_GT7_CONSOLE_IP") << bad;

  // Non-empty telemetry URLs are accepted only for this plugin id and the realtime capability;
  // url() builds \\.\Telemetry\<host>\<name>.
  const std::string id = "com.kvn.decoder.bmsapi";
  auto url = [](const std::string& host, const std::string& name) { return "\\\\.\\Telemetry\\" + host + "\\" + name; };
  // An empty value passes whatever the capability and plugin.
  EXPECT_EQ(plugins::checkTelemetryUrl("", "decode", "other"), "");
  EXPECT_EQ(plugins::checkTelemetryUrl(url("pc-1.lan", "live"), "realtime", id), "");
  // A name with a two-byte UTF-8 sequence is accepted, unlike the C1 control and overlong forms
  // below.
  EXPECT_EQ(plugins::checkTelemetryUrl(url("192.168.1.5", "caf\xC3\xA9"), "realtime", id), "");
  // Each bad case breaks one rule: capability, plugin, total length, prefix segment, empty host,
  // extra separator, leading hyphen, "..", slash, control bytes, malformed UTF-8, a numeric host
  // that is not a valid address, and a 129-byte name.
  struct Case {
    std::string value, capability, plugin;
  } bad[] = {
      {url("pc", "live"), "decode", id},
      {url("pc", "live"), "realtime", "com.other"},
      {url(std::string(253, 'h'), std::string(100, 'n')) + std::string(500, 'x'), "realtime", id},  // above 780 bytes
      {"\\\\.\\Other\\pc\\live", "realtime", id},
      {url("", "livefeed"), "realtime", id},
      {url("pc", "a\\b"), "realtime", id},
      {url("-pc", "live"), "realtime", id},
      {url("pc", ".."), "realtime", id},
      {url("pc", "a/b"), "realtime", id},
      {url("pc", "a\x01z"), "realtime", id},
      {url("pc", "\xC2\x85zz"), "realtime", id},      // U+0085
      {url("pc", "\xC0\xAFzz"), "realtime", id},      // overlong
      {url("10.0.0.255", "live"), "realtime", id},    // four digit labels must be an address
      {url("pc", std::string(129, 'n')), "realtime", id},
  };
  for (const auto& c : bad) EXPECT_EQ(plugins::checkTelemetryUrl(c.value, c.capability, c.plugin), "E_BMS_TELEMETRY_URL") << c.value;
  // 128 bytes is the longest pipe name that passes, against 129 refused above; host names allow
  // '_' and '-' but no space, and 254 bytes is too long.
  EXPECT_TRUE(plugins::isValidPipeName(std::string(128, 'n')));
  EXPECT_TRUE(plugins::isValidHostName("a_b-c.d"));
  EXPECT_FALSE(plugins::isValidHostName(std::string(254, 'a')));
  EXPECT_FALSE(plugins::isValidHostName("a b"));
}

// Codes are found inside the failure text, so "x bms_no_channels" still matches, and the bms codes
// come back lower-cased from upper-case input. The license code 0x80040112 needs a DAE or pds
// marker, and "Launch Rejected" maps to nothing, so the launch texts match case-sensitively.
TEST(LaunchPolicy, ErrorCodes) {
  struct Case {
    std::string failure, code;
  } cases[] = {
      {R"(decoder said {"error":"bms_live_link"})", "bms_live_link"},
      {"BMS_NO_TIME_AXIS", "bms_no_time_axis"},
      {"x bms_no_channels", "bms_no_channels"},
      {"DAE failed 0x80040112", "pi_license_missing"},
      {"pds: CLASS_E_NOTLICENSED", "pi_license_missing"},
      {R"(pds {"error":"dae_license"})", "pi_license_missing"},
      {"0x80040112 without vendor", ""},
      {"DAE: license timeout", "pi_license_unavailable"},
      {"pds had difficulty checking your license", "pi_license_unavailable"},
      {"launch rejected", "launch_spec_invalid"},
      {"argument rejected", "launch_spec_invalid"},
      {"path rejected", "launch_spec_invalid"},
      {"decode transport", "launch_spec_invalid"},
      {"transport rejected", "launch_spec_invalid"},
      {"launch spec invalid: anything", "launch_spec_invalid"},
      {"launch missing: decode/start payload has no launch object", "launch_missing"},
      {"manifest has no launch", "launch_missing"},
      {"permission rejected", "launch_permission_denied"},
      {"launch permission denied: signed native.execute does not grant the selected program", "launch_permission_denied"},
      {"package manifest mismatch", "package_manifest_mismatch"},
      {"package manifest invalid", "package_manifest_mismatch"},
      {"package signature missing", "package_signature_invalid"},
      {"package hash mismatch", "package_signature_invalid"},
      {"package tampered", "package_signature_invalid"},
      {"platform rejected", "platform_rejected"},
      {"signed launch mismatch", "launch_manifest_mismatch"},
      {"capability rejected", "launch_capability_denied"},
      {"executable missing", "launch_executable_missing"},
      {"E_GT7_CONSOLE_IP", ""},
      {"Launch Rejected", ""},
  };
  // Every call prints the failure, even when no code is found, and the message returned equals the
  // input.
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    auto [code, message] = plugins::errorCodeForFailure(c.failure);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[plugin] launch rejected: " + c.failure + "\n");
    EXPECT_EQ(code, c.code) << c.failure;
    EXPECT_EQ(message, c.failure);
  }
  // "interpreter missing" is the one case shown where the message is swapped for a user-facing
  // text and the code asks for a plugin update.
  auto [code, message] = plugins::errorCodeForFailure("interpreter missing");
  EXPECT_EQ(code, "plugin_update_required");
  EXPECT_EQ(message, "system Python was not found via the py launcher or the registry");
}

// Arguments without a space, tab or quote pass unchanged, backslashes included, and an empty one
// becomes "". Backslashes are doubled only before a quote or the closing quote: "C:\Program
// Files\x\" ends in two backslashes before the closing quote. In a\\"b, two backslashes plus an
// escape give five before the quote.
TEST(LaunchPolicy, JoinsCommandLinesWithWindowsQuoting) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"a", "b"}, "a b"},
      {{""}, "\"\""},
      {{"a b"}, "\"a b\""},
      {{"C:\\Program Files\\x\\"}, "\"C:\\Program Files\\x\\\\\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"a\\\\\"b"}, "\"a\\\\\\\\\\\"b\""},
      {{"back\\slash"}, "back\\slash"},
      {{"tab\there"}, "\"tab\there\""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(plugins::joinCommandLine(c.args), c.line) << c.line;
}

// ---- signed launch selection against staged packages ----

namespace {

// viaStage installs through stagePackage and then looks the package up by sha. Otherwise
// storePackage writes the archive and the test writes 1.0.signature.json from the package manifest
// itself.
class SignedLaunch : public StoreTest {
 protected:
  // Stages a package whose plugin.json is the base one changed by `edit`; returns
  // its installed identity.
  plugins::InstalledPackage install(const std::function<void(json&)>& edit, bool viaStage = true) {
    json pj = basePluginJson(kPolicyPluginId, "1.0");
    edit(pj);
    // bin/run and python are shell scripts and main.py is empty, enough for the path and
    // permission checks to find real files.
    Package p = makePackage(kPolicyPluginId, "1.0", {{"bin/run", "#!/bin/sh\n"}, {"python", "#!/bin/sh\n"}, {"main.py", ""}}, pj);
    plugins::InstalledPackage pkg;
    if (viaStage) {
      EXPECT_EQ(plugins::stagePackage(p.stageRequest().dump()), "");
      EXPECT_TRUE(plugins::packagePresent(kPolicyPluginId, p.sha, pkg));
    } else {
      EXPECT_EQ(plugins::storePackage(kPolicyPluginId, "1.0", p.sha, p.archive, &pkg), "");
      spit(pluginDir(kPolicyPluginId) / "1.0.signature.json", p.manifest.dump());
    }
    return pkg;
  }
};

// Wraps a bare launch object as {"launch": ...} and parses it without a failure pointer, so bad
// specs here print nothing.
plugins::LaunchSpec spec(const std::string& launchJson) {
  return plugins::parseLaunchSpec(R"({"launch":)" + launchJson + "}");
}

}  // namespace

// With no requested spec, loadSignedLaunch fills out from the manifest's linux realtime entry.
// With one, the requested spec must match exactly: args, kind, transport or launch mode differing
// gives "signed launch mismatch", while an explicit "ws" equals the defaulted one.
TEST_F(SignedLaunch, SelectsTheSignedLaunchAndRequiresAnExactMatch) {
  plugins::InstalledPackage pkg = install([](json&) {});
  plugins::LaunchSpec out;
  EXPECT_EQ(plugins::loadSignedLaunch(pkg, "realtime", nullptr, out), "");
  EXPECT_EQ(out.executable, "bin/run");
  EXPECT_EQ(out.transport, "ws");

  plugins::LaunchSpec same = spec(R"({"executable":"bin/run"})");
  EXPECT_EQ(plugins::loadSignedLaunch(pkg, "realtime", &same, out), "");  // transport defaults on both sides
  plugins::LaunchSpec explicitWs = spec(R"({"executable":"bin/run","transport":"ws"})");
  EXPECT_EQ(plugins::loadSignedLaunch(pkg, "realtime", &explicitWs, out), "");
  for (const char* differing : {R"({"executable":"bin/run","args":["-x"]})", R"({"executable":"bin/run","kind":"k"})",
                                R"({"executable":"bin/run","transport":"stdio"})",
                                R"({"interpreter":"python","script":"main.py"})"}) {
    plugins::LaunchSpec r = spec(differing);
    EXPECT_EQ(plugins::loadSignedLaunch(pkg, "realtime", &r, out), "signed launch mismatch") << differing;
  }
  // The base manifest has no decode launch.
  EXPECT_EQ(plugins::loadSignedLaunch(pkg, "decode", nullptr, out),
            "launch spec invalid: signed launch does not declare this platform/capability");
  // An undeclared capability is refused before the launch table is consulted, with a different
  // text than a declared capability lacking an entry.
  EXPECT_EQ(plugins::loadSignedLaunch(pkg, "render", nullptr, out), "capability rejected");
}

// Cases cover the capability list, platforms, the launch table's shape and fields, the
// python-entry fallback, native.execute permissions and signed args. Only the two platform cases
// install without staging.
TEST_F(SignedLaunch, RefusesManifestsThatDoNotAllowTheLaunch) {
  struct Case {
    const char* what;
    std::function<void(json&)> edit;
    const char* failure;
    bool viaStage = true;
  } cases[] = {
      {"capability not declared", [](json& m) { m["capabilities"] = json::array({"decode"}); }, "capability rejected"},
      {"no platforms", [](json& m) { m.erase("platforms"); }, "platform rejected", false},
      {"other platform only", [](json& m) { m["platforms"] = json::array({"macos"}); }, "platform rejected", false},
      {"launch for macos only", [](json& m) { m["launch"] = {{"macos", {{"realtime", {{"executable", "bin/run"}}}}}}; },
       "launch spec invalid: signed launch does not declare this platform/capability"},
      {"legacy override", [](json& m) { m["launch"]["linux"]["realtime"]["legacySystemInterpreter"] = "python"; },
       "launch spec invalid: signed launch is not an object or contains a legacy override"},
      {"launch not object", [](json& m) { m["launch"]["linux"]["realtime"] = "bin/run"; },
       "launch spec invalid: signed launch is not an object or contains a legacy override"},
      {"unsupported field", [](json& m) { m["launch"]["linux"]["realtime"]["cwd"] = "/"; },
       "launch spec invalid: signed launch contains an unsupported field"},
      {"python entry without launch", [](json& m) { m.erase("launch"); m["entry"] = "main.py"; },
       "launch spec invalid: system Python inference requires a historical manifest without platforms"},
      {"permission for another program", [](json& m) { m["permissions"]["realtime"][0]["resources"] = {"bin/other"}; },
       "launch permission denied: signed native.execute does not grant the selected program"},
      {"permission of another kind", [](json& m) { m["permissions"]["realtime"][0]["kind"] = "net.connect"; },
       "launch permission denied: signed native.execute does not grant the selected program"},
      {"permissions not object", [](json& m) { m["permissions"] = json::array(); },
       "launch permission denied: signed native.execute does not grant the selected program"},
      {"bad signed args", [](json& m) { m["launch"]["linux"]["realtime"]["args"] = {1}; }, "argument rejected"},
  };
  // Removing first lets each case reinstall version 1.0 from its own edited manifest.
  for (const auto& c : cases) {
    plugins::removePackage(kPolicyPluginId);
    plugins::InstalledPackage pkg = install(c.edit, c.viaStage);
    plugins::LaunchSpec out;
    testing::internal::CaptureStdout();
    EXPECT_EQ(plugins::loadSignedLaunch(pkg, "realtime", nullptr, out), c.failure) << c.what;
    std::string printed = testing::internal::GetCapturedStdout();
    // The text is searched for rather than compared, so other output printed during loading does
    // not fail the case.
    EXPECT_NE(printed.find(std::string("[plugin] launch rejected: ") + c.failure + "\n"), std::string::npos) << c.what;
  }
}

TEST_F(SignedLaunch, EntryAndInterpreterLaunches) {
  // With the launch table removed, the base manifest still yields bin/run for realtime.
  plugins::InstalledPackage pkg = install([](json& m) { m.erase("launch"); });
  plugins::LaunchSpec out;
  EXPECT_EQ(plugins::loadSignedLaunch(pkg, "realtime", nullptr, out), "");
  EXPECT_EQ(out.executable, "bin/run");

  plugins::removePackage(kPolicyPluginId);
  pkg = install([](json& m) {
    m["launch"]["linux"]["realtime"] = {{"interpreter", "python"}, {"script", "main.py"}, {"transport", "stdio"}};
    // An interpreter launch needs native.execute to grant the package's "python" file, not the
    // script.
    m["permissions"]["realtime"][0]["resources"] = {"python"};
  });
  EXPECT_EQ(plugins::loadSignedLaunch(pkg, "realtime", nullptr, out), "");
  EXPECT_EQ(out.interpreter, "python");
  // An empty system interpreter path is enough here because the packaged python is used.
  plugins::LaunchCommand cmd = plugins::buildCommand(pkg.versionDirectory, out, "realtime", "");
  EXPECT_EQ(cmd.error, "");
  EXPECT_EQ(cmd.argv, (std::vector<std::string>{pkg.versionDirectory + "/python", "-E", "-B",
                                                pkg.versionDirectory + "/main.py"}));

  // The signature file is read on each call: deleting it gives "package signature missing" and
  // unparsable content gives "package signature invalid".
  fs::remove(pluginDir(kPolicyPluginId) / "1.0.signature.json");
  EXPECT_EQ(plugins::loadSignedLaunch(pkg, "realtime", nullptr, out), "package signature missing");
  spit(pluginDir(kPolicyPluginId) / "1.0.signature.json", "{");
  EXPECT_EQ(plugins::loadSignedLaunch(pkg, "realtime", nullptr, out), "package signature invalid");
}
