/*
 * Keeps the HubPort handed over at start-up in a process-wide slot and wraps each of its entries,
 * so that callers get a fixed answer when the wiring left an entry empty. Each wrapper fetches the
 * current port with hubPort() once and uses that one object for both the emptiness check and the
 * call.
 */
#include "plugins/hub_port.h"

#include <ctime>

#include "base/shared_port.h"

namespace plugins {

void setHubPort(HubPort port) { kvn::sharedPort<HubPort>().set(std::move(port)); }

std::shared_ptr<const HubPort> hubPort() { return kvn::sharedPort<HubPort>().get(); }

uint64_t tokenClockNow(const HubPort& port) {
  // An empty clock entry falls back to time(nullptr), whole seconds of the system clock.
  if (port.tokenClockSeconds) return port.tokenClockSeconds();
  return static_cast<uint64_t>(std::time(nullptr));
}

namespace hub {

uint64_t tokenClockNow() { return plugins::tokenClockNow(*hubPort()); }

std::string pluginToken(const std::string& pluginId) {
  const auto port = hubPort();
  // The entry yields the pair (port text, token text); only the second member, the token, is
  // returned.
  return port->pluginEnvironment ? port->pluginEnvironment(pluginId).second : std::string();
}

realtime::TokenResult authorizePublish(const std::string& token, const realtime::Principal& principal) {
  const auto port = hubPort();
  if (port->authorizePublish) return port->authorizePublish(token, principal);
  realtime::TokenResult refused;
  // With no authority, every publish is refused with the audience code.
  refused.code = realtime::kTokenAudience;
  return refused;
}

bool grantIsOffline(const std::string& token) {
  const auto port = hubPort();
  // The && short-circuits, so an empty entry reads as "not offline".
  return port->grantIsOffline && port->grantIsOffline(token);
}

void revokeGrant(const std::string& pluginId, const std::string& expected) {
  const auto port = hubPort();
  if (port->revokeGrant) port->revokeGrant(pluginId, expected);
}

void clearGrants() {
  const auto port = hubPort();
  if (port->clearGrants) port->clearGrants();
}

realtime::PublishResult publish(const realtime::Claims& claims, bool verified, const nlohmann::json& message,
                                uint64_t generation) {
  const auto port = hubPort();
  if (port->publish) return port->publish(claims, verified, message, generation);
  realtime::PublishResult refused;
  // With no hub, every publish is refused as scope-denied.
  refused.error = realtime::kScopeDenied;
  return refused;
}

void removeSource(const std::string& pluginId) {
  const auto port = hubPort();
  if (port->removeSource) port->removeSource(pluginId);
}

}  // namespace hub

}  // namespace plugins
