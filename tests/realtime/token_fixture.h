#pragma once
// Shared set-up for the token tests: an authority with the test issuer key, a fixed
// install identity, and valid capability / viewer claims to modify case by case.

#include <string>

#include <nlohmann/json.hpp>

#include "base/ed25519.h"
#include "realtime/authority.h"
#include "realtime/tokens.h"
#include "support/test_signer.h"

namespace tokentest {

using nlohmann::json;

inline constexpr int64_t kNow = 1'800'000'000;
inline const std::string kInstall = "INSTALL0123456789abcdef";
inline const std::string kSession = "0123456789abcdef0123456789abcdef";
inline const std::string kAudience = "kvn-install:" + kInstall + "/" + kSession;
inline const std::string kPkg = std::string(64, 'a');
inline const std::string kPkg2 = std::string(64, 'b');
inline const std::string kJti = "0123456789abcdef0123456789abcdef";

inline std::string jti(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

inline kvn::Ed25519PublicKey issuerKey() { return *kvn::ed25519KeyFromHex(kvn::test::testPublicKeyHex("issuer")); }

inline json capClaims(const std::string& pluginId = "p1", const std::string& cap = "realtime",
                      const std::string& id = kJti) {
  json c = {{"iss", kvn::test::kTestIssuerOrigin},
            {"aud", kAudience},
            {"sub", "user:u1/plugin:" + pluginId},
            {"pkg", kPkg},
            {"nbf", kNow - 10},
            {"exp", kNow + 600},
            {"jti", id},
            {"cap", cap}};
  c["scope"] = cap == "decode" ? json::array({"decode.job:" + pluginId}) : json::array({"rt.publish:" + pluginId});
  return c;
}

inline json viewerClaims(const std::string& id = kJti) {
  return {{"iss", kvn::test::kTestIssuerOrigin},
          {"cap", "view"},
          {"aud", kAudience},
          {"sub", "user:alice"},
          {"nbf", kNow - 10},
          {"exp", kNow + 600},
          {"iat", kNow - 10},
          {"jti", id},
          {"scope", json::array({"live.subscribe"})}};
}

// Claims JSON text with member `key` replaced by a raw JSON literal (numbers beyond
// what a JavaScript number holds exactly).
inline std::string withRawMember(json claims, const std::string& key, const std::string& literal) {
  claims[key] = "@RAW@";
  std::string text = claims.dump();
  auto at = text.find("\"@RAW@\"");
  return text.replace(at, 7, literal);
}

inline json with(json c, const std::string& key, json value) {
  c[key] = std::move(value);
  return c;
}
inline json without(json c, const std::string& key) {
  c.erase(key);
  return c;
}

inline std::string mint(const json& input) { return kvn::test::signerRun("token", input); }

// An authority with the test issuer and the fixed install identity; revocations as asked.
struct Env {
  realtime::CapabilityAuthority auth{issuerKey(), kvn::test::kTestIssuerOrigin};
  explicit Env(bool loadEmptyList = true) {
    realtime::setInstallIdentity(auth, kInstall, kSession);
    if (loadEmptyList) applyList(json::object());
  }
  void applyList(const json& list) {
    auto r = realtime::applyRevocationList(auth, kvn::test::signerRun("revocations", list));
    if (!r.ok) throw std::runtime_error("revocation list refused: " + r.code);
  }
  realtime::Principal principal(const std::string& pluginId = "p1", const std::string& role = "") const {
    realtime::Principal p;
    p.pluginId = pluginId;
    p.packageSha256 = kPkg;
    p.role = role;
    p.now = kNow;
    return p;
  }
};

}  // namespace tokentest
