/*
 * Decides what program a plugin process runs, and checks the other values a start request carries.
 * A page's launch hint is parsed by parseLaunchSpec. loadSignedLaunch reads and verifies the
 * installed package's archive and signature, picks the signed launch for this platform and
 * capability, checks its native.execute grant and requires any requested launch to equal it.
 * buildCommand then turns the chosen spec into an absolute argv and checks that its files exist.
 * The address, host, pipe and telemetry checks validate further start parameters,
 * errorCodeForFailure maps the failure texts made here to reply codes, and joinCommandLine quotes
 * an argv as one command line.
 */
#include "plugins/launch_policy.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>

#include "base/json_util.h"
#include "base/paths.h"
#include "plugins/manifest_check.h"

namespace plugins {

using nlohmann::json;

namespace {

// Keys a launch object may carry. The signed-launch check searches all but the last one, so a
// signed launch can never name legacySystemInterpreter.
constexpr std::array<const char*, 7> kLaunchFields = {"executable", "interpreter", "kind", "script",
                                                      "args",       "transport",   "legacySystemInterpreter"};

// Logs a non-empty failure text and passes it through, so callers can write return rejected(...).
// An empty text means success and is not logged.
std::string rejected(const std::string& text) {
  if (!text.empty()) logLaunchRejected(text);
  return text;
}

// The transport used when a spec names none. Any other capability gets an empty text, but every
// caller rejects unknown capabilities before it asks.
std::string defaultTransport(const std::string& capability) {
  if (capability == "decode") return "stdio";
  if (capability == "realtime") return "ws";
  return "";
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string toLowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The package keeps its files at their archive paths with "/" separators
// (the store writes backslash-separated names that way), so a package path
// joined to the version folder uses "/" throughout.
std::string joinPackagePath(const std::string& folder, std::string relative) {
  std::replace(relative.begin(), relative.end(), '\\', '/');
  return folder + "/" + relative;
}

// Fields may be left partly filled when a failure is returned; parseLaunchSpec clears them.
std::string parseLaunchSpecImpl(const std::string& payload, LaunchSpec& spec) {
  auto parsed = kvn::json::parse(payload);
  if (!parsed) return "launch spec invalid: payload is not valid JSON";
  const json& p = *parsed;
  const json* launch = kvn::json::getObject(p, "launch");
  // Checked before the missing-launch case, so such a payload maps to launch_spec_invalid rather
  // than launch_missing in errorCodeForFailure.
  if (p.is_object() && p.contains("executable") && !launch) return "path rejected";
  if (!launch) return "launch missing: decode/start payload has no launch object";

  // platform is optional, but when present it must be the string kPlatformName; a number fails as
  // well as another name.
  if (auto it = p.find("platform"); it != p.end() && !(it->is_string() && *it == kPlatformName))
    return "platform rejected";
  // Unknown keys fail the whole spec rather than being ignored. This test runs before the type
  // checks, so a spec with both problems reports the unknown field.
  for (auto it = launch->begin(); it != launch->end(); ++it)
    if (std::find(kLaunchFields.begin(), kLaunchFields.end(), it.key()) == kLaunchFields.end())
      return "launch spec invalid: launch hint contains an unsupported field";
  for (const char* f : {"executable", "interpreter", "kind", "script", "transport", "legacySystemInterpreter"})
    if (auto it = launch->find(f); it != launch->end() && !it->is_string())
      return "launch spec invalid: executable/interpreter/kind/script/transport/legacy hint must be strings";
  // Only the array type is checked here; each element's type is checked while copying below.
  const json* args = kvn::json::member(*launch, "args");
  if (args && !args->is_array()) return "argument rejected";
  auto legacy = kvn::json::getString(*launch, "legacySystemInterpreter");
  // The legacy hint carries no path: its only allowed value is "python", and spec keeps just
  // whether it was present.
  if (legacy && *legacy != "python") return "launch spec invalid: legacy interpreter must be python";

  spec.executable = kvn::json::getString(*launch, "executable").value_or("");
  spec.interpreter = kvn::json::getString(*launch, "interpreter").value_or("");
  spec.kind = kvn::json::getString(*launch, "kind").value_or("");
  spec.script = kvn::json::getString(*launch, "script").value_or("");
  spec.transport = kvn::json::getString(*launch, "transport").value_or("");
  spec.legacySystemInterpreter = legacy.has_value();
  if (args) {
    for (const auto& a : *args) {
      if (!a.is_string()) return "argument rejected";
      spec.args.push_back(a.get<std::string>());
    }
  }
  return "";
}

// A missing member or a non-array yields false, so an absent capabilities or platforms list leads
// to a rejection.
bool arrayHasText(const json* array, const std::string& text) {
  if (!array || !array->is_array()) return false;
  return std::any_of(array->begin(), array->end(), [&](const json& v) { return v.is_string() && v == text; });
}

// Reads <plugin dir>/<version>.zip and <version>.signature.json, verifies the manifest against the
// archive and the expected hash, then selects and checks the signed launch. out is written only on
// success.
std::string loadSignedLaunchImpl(const InstalledPackage& package, const std::string& capability,
                                 const LaunchSpec* requested, LaunchSpec& out) {
  // Id and version are validated before they are joined into a file path.
  if (!isValidPluginId(package.pluginId) || !isValidVersion(package.version)) return "package signature missing";
  const std::string base = pluginDirectory(package.pluginId) + "/" + package.version;
  std::string archive, signature;
  if (!kvn::readFile(base + ".zip", archive) || !kvn::readFile(base + ".signature.json", signature))
    return "package signature missing";
  auto manifest = kvn::json::parse(signature);
  if (!manifest) return "package signature invalid";
  std::string failure =
      verifySignedManifest(package.pluginId, package.version, package.packageSha256, archive, *manifest);
  if (!failure.empty()) return failure;
  const json& m = *manifest;

  if ((capability != "decode" && capability != "realtime") || !arrayHasText(kvn::json::member(m, "capabilities"), capability))
    return "capability rejected";
  if (!arrayHasText(kvn::json::member(m, "platforms"), kPlatformName)) return "platform rejected";

  json launch;
  // With a launch table the spec comes from launch[platform][capability]. Without one, the
  // manifest's entry becomes the only executable.
  if (m.contains("launch")) {
    const json* platformLaunch = kvn::json::getObject(m["launch"], kPlatformName);
    const json* selected = platformLaunch ? kvn::json::member(*platformLaunch, capability.c_str()) : nullptr;
    if (!selected) return "launch spec invalid: signed launch does not declare this platform/capability";
    if (!selected->is_object() || selected->contains("legacySystemInterpreter"))
      return "launch spec invalid: signed launch is not an object or contains a legacy override";
    for (auto it = selected->begin(); it != selected->end(); ++it)
      if (std::find(kLaunchFields.begin(), kLaunchFields.end() - 1, it.key()) == kLaunchFields.end() - 1)
        return "launch spec invalid: signed launch contains an unsupported field";
    launch = *selected;
  } else {
    const std::string entry = kvn::json::getString(m, "entry").value_or("");
    // e.g. entry "main.py" is rejected, while "bin/tool" becomes {"executable":"bin/tool"}.
    if (entry.size() >= 3 && endsWith(entry, ".py"))
      return "launch spec invalid: system Python inference requires a historical manifest without platforms";
    launch = json{{"executable", entry}};
  }

  LaunchSpec signedSpec;
  std::string parseFailure;
  // The selected object is wrapped as {"launch": ...} and sent through parseLaunchSpec, so the
  // signed launch gets the same field and type checks as a page's request.
  signedSpec = parseLaunchSpec(kvn::json::dump(json{{"launch", launch}}), &parseFailure);
  if (!parseFailure.empty()) return parseFailure;
  // Defaulted here so that both the comparison below and the returned spec name a transport.
  if (signedSpec.transport.empty()) signedSpec.transport = defaultTransport(capability);

  // A manifest that declares permissions needs a native.execute grant under this capability
  // listing the program as a resource. A manifest without a permissions key skips this check.
  if (m.contains("permissions")) {
    // The program compared is the package-relative path from the spec, not the joined absolute
    // path, so grant resources must match that relative form.
    const std::string program = signedSpec.legacySystemInterpreter ? signedSpec.script
                                : !signedSpec.executable.empty() ? signedSpec.executable
                                                                 : signedSpec.interpreter;
    bool granted = false;
    if (const json* grants = kvn::json::getArray(m["permissions"], capability.c_str())) {
      for (const auto& g : *grants) {
        if (kvn::json::getString(g, "kind") == "native.execute" &&
            arrayHasText(kvn::json::getArray(g, "resources"), program)) {
          granted = true;
          break;
        }
      }
    }
    if (!granted) return "launch permission denied: signed native.execute does not grant the selected program";
  }

  // The request's transport is defaulted first, so a realtime request that omits transport matches
  // a signed "ws" launch. Any other difference fails, including a different argument order.
  if (requested) {
    LaunchSpec r = *requested;
    if (r.transport.empty()) r.transport = defaultTransport(capability);
    if (r.executable != signedSpec.executable || r.interpreter != signedSpec.interpreter ||
        r.kind != signedSpec.kind || r.script != signedSpec.script || r.args != signedSpec.args ||
        r.transport != signedSpec.transport || r.legacySystemInterpreter != signedSpec.legacySystemInterpreter)
      return "signed launch mismatch";
  }
  out = std::move(signedSpec);
  return "";
}

}  // namespace

// Bytes are read unsigned, so UTF-8 bytes at 0x80 and above pass; only bytes below 0x20 and 0x7F
// fail.
std::string checkArguments(const std::vector<std::string>& args) {
  if (args.size() > 16) return "argument rejected";
  for (const auto& a : args) {
    if (a.empty() || a.size() > 256) return "argument rejected";
    for (unsigned char c : a)
      if (c < 0x20 || c == 0x7F) return "argument rejected";
  }
  return "";
}

// Exceptions from the JSON library, such as reading a wrong type, are reported as invalid JSON.
// Any failure resets spec to empty, so callers never get half a spec. The failure is logged only
// when the caller asks for its text.
LaunchSpec parseLaunchSpec(const std::string& payload, std::string* failure) {
  LaunchSpec spec;
  std::string text;
  try {
    text = parseLaunchSpecImpl(payload, spec);
  } catch (...) {
    text = "launch spec invalid: payload is not valid JSON";
  }
  if (!text.empty()) spec = LaunchSpec{};
  if (failure) {
    *failure = text;
    rejected(text);
  }
  return spec;
}

std::string loadSignedLaunch(const InstalledPackage& package, const std::string& capability,
                             const LaunchSpec* requested, LaunchSpec& out) {
  std::lock_guard<std::mutex> lk(storeMutex());
  return loadSignedLaunchLocked(package, capability, requested, out);
}

// Exceptions while reading or verifying count as an invalid signature. Every non-empty result is
// logged.
std::string loadSignedLaunchLocked(const InstalledPackage& package, const std::string& capability,
                                   const LaunchSpec* requested, LaunchSpec& out) {
  std::string failure;
  try {
    failure = loadSignedLaunchImpl(package, capability, requested, out);
  } catch (...) {
    failure = "package signature invalid";
  }
  return rejected(failure);
}

// Resolves the spec's package-relative paths under versionFolder. On failure, error is set and
// argv is empty, though transport may already be filled.
LaunchCommand buildCommand(const std::string& versionFolder, const LaunchSpec& spec, const std::string& capability,
                           const std::string& systemInterpreter) {
  LaunchCommand cmd;
  auto fail = [&](const char* text) {
    cmd.error = text;
    cmd.argv.clear();
    return cmd;
  };
  if (capability != "decode" && capability != "realtime") return fail("capability rejected");
  cmd.transport = spec.transport.empty() ? defaultTransport(capability) : spec.transport;
  if (capability == "decode" && cmd.transport != "stdio") return fail("decode transport");
  if (capability == "realtime" && cmd.transport != "ws" && cmd.transport != "stdio") return fail("transport rejected");

  // Exactly one mode must hold: an executable, or an interpreter (the package python or the legacy
  // system one) with a script. Both or neither gives "launch rejected".
  const bool executableMode = !spec.executable.empty();
  const bool interpreterMode = !spec.interpreter.empty() || spec.legacySystemInterpreter;
  if (executableMode == interpreterMode) return fail("launch rejected");
  if (interpreterMode && spec.script.empty()) return fail("launch rejected");
  if (!checkArguments(spec.args).empty()) return fail("argument rejected");

  if (executableMode) {
    if (!checkPackagePath(spec.executable)) return fail("path rejected");
    // A .py executable is not run directly and is reported as missing.
    if (endsWith(spec.executable, ".py")) return fail("executable missing");
    cmd.argv = {joinPackagePath(versionFolder, spec.executable)};
  } else {
    if (!spec.legacySystemInterpreter && spec.interpreter != "python") return fail("launch rejected");
    if (!checkPackagePath(spec.script)) return fail("path rejected");
    std::string program;
    if (spec.legacySystemInterpreter) {
      if (systemInterpreter.empty()) return fail("interpreter missing");
      program = systemInterpreter;
    } else {
      if (!checkPackagePath(spec.interpreter)) return fail("path rejected");
      program = joinPackagePath(versionFolder, spec.interpreter);
    }
    // Python's -E ignores PYTHON* environment variables and -B stops it writing bytecode. e.g.
    // folder /p/1.0, interpreter python, script main.py and args [--x] give /p/1.0/python -E -B
    // /p/1.0/main.py --x.
    cmd.argv = {program, "-E", "-B", joinPackagePath(versionFolder, spec.script)};
  }
  cmd.argv.insert(cmd.argv.end(), spec.args.begin(), spec.args.end());

  // Existence is checked only after argv is built; in interpreter mode argv[3] is the script. A
  // missing system interpreter reports "interpreter missing", which errorCodeForFailure maps to
  // plugin_update_required.
  if (!isRegularFile(cmd.argv[0])) return fail(spec.legacySystemInterpreter ? "interpreter missing" : "executable missing");
  if (interpreterMode && !isRegularFile(cmd.argv[3])) return fail("executable missing");
  return cmd;
}

bool isValidConsoleAddress(std::string_view a) {
  if (a.size() > 64 || a.find_first_of("/%:") != std::string_view::npos) return false;
  int values[4];
  size_t part = 0, pos = 0;
  while (true) {
    size_t end = a.find('.', pos);
    std::string_view digits = a.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // The part >= 4 test stops a fifth part before it is stored, which keeps the writes inside
    // values.
    if (part >= 4 || digits.empty() || digits.size() > 3) return false;
    int v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    values[part++] = v;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return part == 4 && values[0] >= 1 && values[0] <= 223 && values[3] != 255;
}

bool isValidHostName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(h.front()) || !alnum(h.back())) return false;
  for (char c : h)
    if (!alnum(c) && c != '-' && c != '.' && c != '_') return false;
  // Four labels of digits read as an IPv4 address and must be a usable one.
  size_t labels = 0, pos = 0;
  bool allDigits = true;
  while (true) {
    size_t end = h.find('.', pos);
    std::string_view label = h.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    ++labels;
    if (label.empty() || !std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; }))
      allDigits = false;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  if (labels == 4 && allDigits) return isValidConsoleAddress(h);
  return true;
}

// Decodes UTF-8 by hand and allows at most 128 code points, with no control characters, slash or
// backslash.
bool isValidPipeName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  size_t count = 0, i = 0;
  while (i < name.size()) {
    uint8_t b = static_cast<uint8_t>(name[i]);
    char32_t cp;
    size_t len;
    // Lead bytes C0, C1 and F5 and above are refused, which rules out overlong two-byte forms. The
    // check after decoding catches overlong three- and four-byte forms, values above U+10FFFF and
    // surrogates.
    if (b < 0x80) cp = b, len = 1;
    else if (b >= 0xC2 && b <= 0xDF) cp = b & 0x1F, len = 2;
    else if (b >= 0xE0 && b <= 0xEF) cp = b & 0x0F, len = 3;
    else if (b >= 0xF0 && b <= 0xF4) cp = b & 0x07, len = 4;
    else return false;
    if (i + len > name.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      uint8_t c = static_cast<uint8_t>(name[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      // e.g. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, so "é" counts as one code point.
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    // The C1 controls 0x80 to 0x9F are refused as well as C0 and DEL.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == '/' || cp == '\\') return false;
    if (++count > 128) return false;
    i += len;
  }
  return true;
}

std::string checkConsoleHost(std::string_view host) {
  return host.empty() || isValidConsoleAddress(host) ? "" : "E_GT7_CONSOLE_IP";
}

// Only the telemetry plugin under realtime may carry a URL, and an empty URL always passes. The
// accepted form is the prefix, a host, one backslash and a pipe name.
std::string checkTelemetryUrl(std::string_view url, std::string_view capability, std::string_view pluginId) {
  if (url.empty()) return "";
  const std::string bad = "E_BMS_TELEMETRY_URL";
  if (capability != "realtime" || pluginId != kTelemetryPluginId) return bad;
  // 17 is the shortest form: the 14-character prefix, a one-character host, the separator and a
  // one-character name.
  if (url.size() < 17 || url.size() > 780 || url.substr(0, kTelemetryAddressPrefix.size()) != kTelemetryAddressPrefix)
    return bad;
  std::string_view rest = url.substr(kTelemetryAddressPrefix.size());
  size_t sep = rest.find('\\');
  if (sep == std::string_view::npos || sep == 0) return bad;
  std::string_view host = rest.substr(0, sep), name = rest.substr(sep + 1);
  if (name.find('\\') != std::string_view::npos) return bad;
  return isValidHostName(host) && isValidPipeName(name) ? "" : bad;
}

// Logs the text, then tries the rules in order and stops at the first match. Vendor and license
// texts are searched in a lowercased copy, while launch texts must match exactly or by prefix in
// their original case.
std::pair<std::string, std::string> errorCodeForFailure(const std::string& t) {
  rejected(t);
  const std::string l = toLowerAscii(t);
  auto has = [&](const char* s) { return l.find(s) != std::string::npos; };
  auto begins = [&](const char* s) { return t.rfind(s, 0) == 0; };
  auto is = [&](std::initializer_list<const char*> list) {
    return std::any_of(list.begin(), list.end(), [&](const char* s) { return t == s; });
  };
  std::string code;
  std::string message = t;
  // A license-like text maps to a license code only when it also mentions dae or pds.
  const bool vendor = has("dae") || has("pds");
  if (has("\"error\":\"bms_live_link\"")) code = "bms_live_link";
  else if (has("bms_no_time_axis")) code = "bms_no_time_axis";
  else if (has("bms_no_channels")) code = "bms_no_channels";
  else if (vendor && (has("0x80040112") || has("class_e_notlicensed") || has("\"error\":\"dae_license\"")))
    code = "pi_license_missing";
  else if (vendor && (has("license timeout") || has("difficulty checking your license")))
    code = "pi_license_unavailable";
  else if (t == "interpreter missing") {
    // The message is replaced as well, so the reply names the missing interpreter instead of
    // repeating the internal text.
    code = "plugin_update_required";
    message = "system Python was not found via the py launcher or the registry";
  } else if (is({"launch rejected", "argument rejected", "path rejected", "decode transport", "transport rejected"}) ||
             begins("launch spec invalid:"))
    code = "launch_spec_invalid";
  else if (begins("launch missing:") || t == "manifest has no launch") code = "launch_missing";
  else if (t == "permission rejected" || begins("launch permission denied:")) code = "launch_permission_denied";
  else if (is({"package manifest mismatch", "package manifest invalid"})) code = "package_manifest_mismatch";
  else if (begins("package signature") || is({"package hash mismatch", "package tampered"}))
    code = "package_signature_invalid";
  else if (t == "platform rejected") code = "platform_rejected";
  else if (t == "signed launch mismatch") code = "launch_manifest_mismatch";
  else if (t == "capability rejected") code = "launch_capability_denied";
  else if (t == "executable missing") code = "launch_executable_missing";
  return {code, message};
}

// Quotes only arguments that are empty or contain a space, tab or double quote. e.g. [a b\]
// becomes "a b\\" and [say "hi"] becomes "say \"hi\"".
std::string joinCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    const std::string& a = args[i];
    if (a.empty()) {
      out += "\"\"";
      continue;
    }
    if (a.find_first_of(" \t\"") == std::string::npos) {
      out += a;
      continue;
    }
    out += '"';
    size_t backslashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++backslashes;
      } else if (c == '"') {
        // n backslashes before a quote become 2n+1: the 2n stand for themselves and one escapes
        // the quote. Backslashes followed by any other character stay as they are.
        out.append(backslashes * 2 + 1, '\\');
        out += '"';
        backslashes = 0;
      } else {
        out.append(backslashes, '\\');
        out += c;
        backslashes = 0;
      }
    }
    out.append(backslashes * 2, '\\');
    out += '"';
  }
  return out;
}

}  // namespace plugins
