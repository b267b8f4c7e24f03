#pragma once
// Who may use the bridge: the check of an upgrade request (Host and Origin) and of the
// page hello that admits a page connection.

#include <cstdint>
#include <string>

namespace kvn::bridge {

// Result of the upgrade check.
enum class UpgradeDecision {
  reject,        // answered 403 and closed
  acceptPage,    // a page connection: it must say hello with the bridge token first
  acceptPlugin,  // no Origin header: a plugin socket
};
// `host` and `origin` are the values of the last Host and Origin headers ("" when absent);
// `port` is the listener's port (0 before it is ready: then a Host header is refused).
[[nodiscard]] UpgradeDecision checkUpgrade(const std::string& host, const std::string& origin, uint16_t port,
                                           const std::string& webHost, const std::string& siteHost);

// True for a page hello that carries exactly `token` (compared in constant time). An
// empty `token` (the random source failed) admits nobody.
[[nodiscard]] bool isValidPageHello(const std::string& message, const std::string& token);

}  // namespace kvn::bridge
