#pragma once
// The port through which the plugin code reaches the capability authority and the
// realtime hub. realtime sits below plugins, so its types are used here directly; its
// process-wide objects are reached only through the functions the wiring hands over.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "realtime/hub.h"
#include "realtime/tokens.h"

namespace plugins {

// What the plugin code calls in the capability authority and the realtime hub, handed
// over once by the wiring at start-up (setHubPort). Empty entries stand for "no such
// module": no launch or publish is authorised ("E_TOKEN_AUDIENCE"), the port and token
// are empty, no grant is offline, revocations and source removals do nothing, and the
// clock is the system clock in seconds.
struct HubPort {
  // ---- capability authority ----
  // (pluginId, packageSha256, capability, platform, now) -> error code, "" when authorised.
  std::function<std::string(const std::string&, const std::string&, const std::string&, const std::string&, uint64_t)>
      authorizeLaunch;
  // pluginId -> (KVN_RPC_PORT text, KVN_RPC_CAP_TOKEN text).
  std::function<std::pair<std::string, std::string>(const std::string&)> pluginEnvironment;
  // The token clock's current seconds.
  std::function<uint64_t()> tokenClockSeconds;
  // A publish (or restart) by the holder of an armed grant's token.
  std::function<realtime::TokenResult(const std::string& token, const realtime::Principal& principal)>
      authorizePublish;
  // The offline flag of the grant holding this token.
  std::function<bool(const std::string& token)> grantIsOffline;
  // Removes the plugin's grant; with a non-empty `expected` only when that is its token.
  std::function<void(const std::string& pluginId, const std::string& expected)> revokeGrant;
  // Removes every grant.
  std::function<void()> clearGrants;
  // ---- hub ----
  std::function<realtime::PublishResult(const realtime::Claims& claims, bool verified, const nlohmann::json& message,
                                        uint64_t generation)>
      publish;
  // Forgets the plugin's stream and its pending messages.
  std::function<void(const std::string& pluginId)> removeSource;
};
void setHubPort(HubPort port);
// The port as last handed over (a snapshot; safe from any thread).
std::shared_ptr<const HubPort> hubPort();

// The token clock through the port; the system clock without one.
uint64_t tokenClockNow(const HubPort& port);

// The port's entries with their answers for an empty entry. Called qualified
// (hub::publish), so realtime's functions of the same names never compete.
namespace hub {
uint64_t tokenClockNow();
std::string pluginToken(const std::string& pluginId);  // the token KVN_RPC_CAP_TOKEN carries
realtime::TokenResult authorizePublish(const std::string& token, const realtime::Principal& principal);
bool grantIsOffline(const std::string& token);
void revokeGrant(const std::string& pluginId, const std::string& expected = "");
void clearGrants();
realtime::PublishResult publish(const realtime::Claims& claims, bool verified, const nlohmann::json& message,
                                uint64_t generation);
void removeSource(const std::string& pluginId);
}  // namespace hub

}  // namespace plugins
