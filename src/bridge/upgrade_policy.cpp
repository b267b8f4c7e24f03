/*
 * Decides who may use the bridge: checkUpgrade sorts an upgrade request by its Host and Origin
 * values, and isValidPageHello admits a page connection only when its hello carries the bridge
 * token.
 */
#include "bridge/upgrade_policy.h"

#include "base/crypto.h"
#include "base/json_util.h"

namespace kvn::bridge {

bool isValidPageHello(const std::string& message, const std::string& token) {
  if (token.empty()) return false;
  auto parsed = kvn::json::parse(message);
  if (!parsed || !parsed->is_object()) return false;
  auto type = kvn::json::getString(*parsed, "type");
  if (!type || *type != "hello") return false;
  const nlohmann::json* payload = kvn::json::getObject(*parsed, "payload");
  if (!payload) return false;
  auto given = kvn::json::getString(*payload, "token");
  // Any missing piece (a JSON object, type "hello", a payload object, a string token) fails before
  // the token is compared.
  return given && kvn::constantTimeEquals(*given, token);
}

UpgradeDecision checkUpgrade(const std::string& host, const std::string& origin, uint16_t port,
                             const std::string& webHost, const std::string& siteHost) {
  if (!host.empty()) {
    if (port == 0 || host != "127.0.0.1:" + std::to_string(port)) return UpgradeDecision::reject;
  }
  // With no Origin header the socket is a plugin's; the literal origin "null" counts as a page.
  if (origin.empty()) return UpgradeDecision::acceptPlugin;
  if (origin == "null") return UpgradeDecision::acceptPage;
  // A missing host setting allows nothing rather than the bare scheme.
  if (!webHost.empty() && origin == "kvn://" + webHost) return UpgradeDecision::acceptPage;
  if (!siteHost.empty() && (origin == "kvn://" + siteHost || origin == "https://" + siteHost))
    return UpgradeDecision::acceptPage;
  return UpgradeDecision::reject;
}

}  // namespace kvn::bridge
