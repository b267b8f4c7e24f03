/*
 * Entry points that turn page dictionaries into calls on the plugin store, the launch supervisor
 * and the realtime token authority. Each dictionary is first written back to JSON text, and an
 * empty text makes the entry point answer with its own fixed failure text. Failures are plain
 * texts. KVNPluginErrorResult maps them through errorCodeForFailure into a fallback answer of the
 * form {"ok":false,"fallback":true,...}. Arming a token records the grant and sends the rotated
 * token to the plugin's live session, if it has one. Native decode checks member types, the launch
 * spec and the local library, then runs one decode job and wraps its JSON output.
 */
#include "plugins/plugin_host.h"

#include "base/json_util.h"
#include "bridge/registry.h"
#include "plugins/launch.h"
#include "plugins/launch_policy.h"
#include "plugins/local_libraries.h"
#include "plugins/package_store.h"
#include "plugins/stdio.h"
#include "plugins/supervisor.h"
#include "realtime/authority.h"
#include "realtime/sessions.h"
#include "realtime/tokens.h"

using nlohmann::json;

namespace {

// The id must be 1 to 64 characters of lower-case letters, digits, "." and "-". For example,
// "acme.tool-2" passes, and "Acme" fails on its upper-case letter.
bool isPluginIdText(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
  return true;
}

// A member that must be a text when present: nullopt for another type.
std::optional<std::string> optionalText(const json& obj, const char* key) {
  const json* v = kvn::json::member(obj, key);
  // An absent member counts as the empty text, so absence and "" are not told apart. Only a
  // present member that is not a text yields nullopt.
  if (!v) return std::string();
  if (!v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Unlike optionalText, a member of another type reads as "" here instead of being refused, so
// callers see it as missing.
std::string nonEmptyText(const json& obj, const char* key) {
  const json* v = kvn::json::member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

// Both a non-object and a value that dump cannot write give "". Every caller below takes that as a
// refused request.
std::string KVNJSONStringFromDictionary(const json& dictionary) {
  if (!dictionary.is_object()) return "";
  try {
    return dictionary.dump();
  } catch (const std::exception&) {
    return "";  // not representable as JSON text (invalid UTF-8)
  }
}

std::string KVNPluginApplyRevocations(const json& dictionary) {
  const std::string text = KVNJSONStringFromDictionary(dictionary);
  // A list that cannot be written as text is answered with the token signature code. So is a
  // failed apply that brings no code of its own.
  if (text.empty()) return realtime::kTokenSignature;
  realtime::RevocationResult r = realtime::applyRevocationList(text);
  if (r.ok) return "";
  return r.code.empty() ? std::string(realtime::kTokenSignature) : r.code;
}

std::string KVNPluginArmRpc(const json& dictionary) {
  const json* id = kvn::json::member(dictionary, "pluginId");
  const json* sha = kvn::json::member(dictionary, "packageSha256");
  const json* token = kvn::json::member(dictionary, "token");
  // Any missing or non-text member fails with the token signature code. So do a malformed id, a
  // hash that is not 64 lower-case hex characters, or an empty token, all before anything is
  // armed.
  if (!id || !sha || !token || !id->is_string() || !sha->is_string() || !token->is_string())
    return realtime::kTokenSignature;
  const std::string pluginId = id->get<std::string>();
  const std::string packageSha256 = sha->get<std::string>();
  const std::string tokenText = token->get<std::string>();
  if (!isPluginIdText(pluginId) || !realtime::isLowerHex(packageSha256, 64) || tokenText.empty())
    return realtime::kTokenSignature;

  realtime::ArmResult armed = realtime::armPluginToken(pluginId, packageSha256, tokenText);
  if (!armed.error.empty()) return armed.error;
  // A clock value of zero or below is recorded as 0, so the unsigned cast cannot wrap around.
  const int64_t now = realtime::tokenClockSeconds(realtime::systemNowMs());
  plugins::notePluginGrant(pluginId, now > 0 ? static_cast<uint64_t>(now) : 0);

  // A live session of the plugin gets its rotated token.
  if (!armed.message.empty() && !armed.connectionId.empty()) {
    // The socket is looked up under the bridge lock. The text is sent only after the lock is
    // released.
    BridgeConnectionPtr target;
    {
      std::lock_guard<std::mutex> lk(bridgeLock());
      for (const auto& socket : pluginSockets())
        if (KVNBridgeConnectionId(socket) == armed.connectionId) {
          target = socket;
          break;
        }
    }
    if (target) KVNBridgeSendText(target, armed.message);
  }
  return "";
}

std::string KVNPluginUnstagePackage(const std::string& pluginId) {
  (void)plugins::stopPlugin(pluginId);
  return plugins::removePackage(pluginId);
}

std::string KVNPluginStagePackage(const json& dictionary) {
  const std::string text = KVNJSONStringFromDictionary(dictionary);
  // An unwritable request is reported to the store caller as "package zip invalid".
  if (text.empty()) return "package zip invalid";
  return plugins::stagePackage(text);
}

std::string KVNPluginStartRealtime(const json& dictionary) {
  const std::string text = KVNJSONStringFromDictionary(dictionary);
  if (text.empty()) return "launch rejected";
  return plugins::startPlugin(text);
}

void KVNPluginStopRealtime(const std::string& pluginId) {
  if (!pluginId.empty()) plugins::stopPlugin(pluginId);
}

json KVNPluginFallbackResult(const std::string& error, const std::string& code) {
  json r = {{"ok", false}, {"fallback", true}, {"error", error}};
  if (!code.empty()) r["code"] = code;
  return r;
}

json KVNPluginErrorResult(const std::string& failure) {
  // errorCodeForFailure splits the failure text into the page code and the message shown.
  auto [code, message] = plugins::errorCodeForFailure(failure);
  return KVNPluginFallbackResult(message, code);
}

json KVNPluginDecodeNative(const json& dictionary) {
  // The request must be representable as JSON text; the launch is parsed from it.
  const std::string text = KVNJSONStringFromDictionary(dictionary);
  if (text.empty() || !kvn::json::parse(text)) return KVNPluginErrorResult("launch rejected");
  // Members read with a fixed type refuse another type.
  const json* enable = kvn::json::member(dictionary, "enableLocalLibraryDecode");
  if (enable && !enable->is_boolean()) return KVNPluginErrorResult("launch rejected");
  const auto fileName = optionalText(dictionary, "fileName");
  const auto pluginId = optionalText(dictionary, "pluginId");
  const auto packageSha256 = optionalText(dictionary, "packageSha256");
  const auto libraryRoot = optionalText(dictionary, "localLibraryRoot");
  if (!fileName || !pluginId || !packageSha256 || !libraryRoot) return KVNPluginErrorResult("launch rejected");

  // Off unless asked for.
  if (!enable || !enable->get<bool>()) return KVNPluginFallbackResult("native decode disabled", "");

  // The decoder request: a path or the bytes, nothing else.
  json decoderRequest = {{"op", "decode"}, {"fileName", *fileName}};
  // A non-empty path wins over b64. An empty or non-text member counts as absent.
  if (std::string path = nonEmptyText(dictionary, "path"); !path.empty()) decoderRequest["path"] = path;
  else if (std::string b64 = nonEmptyText(dictionary, "b64"); !b64.empty()) decoderRequest["b64"] = b64;
  else return KVNPluginFallbackResult("missing path", "");

  // Without a launch there is nothing to run; the answer says what the page should do.
  const json* launch = kvn::json::getObject(dictionary, "launch");
  // With a plugin id, the answer is always that an update is required. Without one, the local
  // library is looked up by file name with an empty root: if none is found the answer is "not
  // configured", otherwise "update required".
  if (!launch) {
    if (!pluginId->empty()) return KVNPluginFallbackResult("manifest has no launch", "plugin_update_required");
    plugins::LocalLibrary found;
    if (!plugins::findLocalLibrary(*fileName, "", found))
      return KVNPluginFallbackResult("local library directory is not configured", "local_library_not_configured");
    return KVNPluginFallbackResult("manifest has no launch", "plugin_update_required");
  }

  // The launch request.
  plugins::LaunchRequest request;
  request.pluginId = *pluginId;
  request.packageSha256 = *packageSha256;
  request.capability = "decode";
  const json* settings = kvn::json::getObject(dictionary, "pluginSettings");
  // Settings default to the empty object "{}" when the member is absent or not an object.
  request.pluginSettings = settings ? kvn::json::dump(*settings) : "{}";
  std::string failure;
  // The launch spec is parsed from the whole request text, and any failure text goes through the
  // error mapping.
  request.spec = plugins::parseLaunchSpec(text, &failure);
  if (!failure.empty()) return KVNPluginErrorResult(failure);

  // A decode needs the vendor library it was asked to use.
  if (!plugins::findLocalLibrary(request, *fileName, *libraryRoot))
    return KVNPluginFallbackResult("local library directory is not configured", "local_library_not_configured");

  // The job.
  std::string output;
  failure = plugins::runDecodeJob(request, KVNJSONStringFromDictionary(decoderRequest), output);
  if (!failure.empty()) return KVNPluginErrorResult(failure);

  // Any JSON value is a result.
  auto parsed = kvn::json::parse(output);
  if (!parsed) return KVNPluginFallbackResult("decoder returned no JSON", "");
  // libraryId and version are read from the request after findLocalLibrary has filled it in.
  return json{{"ok", true},
              {"result", *parsed},
              {"provenance", "verified"},
              {"libraryId", request.localLibraryRoot},
              {"version", request.localLibraryVersion}};
}
