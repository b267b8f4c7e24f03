// Fuzz target for the token verifiers and the revocation-list parser.
//
// The first input byte picks what the rest is:
//   0  a capability token text, verified for several principals
//   1  a viewer token text, verified with and without commit
//   2  a revocation list text
//   3  claims JSON text, signed here with the test issuer key so the fuzzer reaches
//      the claim checks behind the signature (capability and viewer verification)
//   4  a JSON object, signed here as a revocation list and applied
//   5  base64url text and sorted compact JSON of arbitrary JSON
// Nothing may crash, throw or trip a sanitizer.

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/ed25519.h"
#include "base/encoding.h"
#include "realtime/authority.h"
#include "realtime/token_format.h"
#include "realtime/tokens.h"

namespace {

// The "issuer" pair of tests/keys/test-keys.json: a key pair that exists for tests only.
constexpr const char* kTestIssuerSeedHex = "13da64909f82ecef85d68c6dd67ed0f08f186d381546a2e0035daca0aee6da6b";
constexpr const char* kOrigin = "https://issuer.test.korvane";
constexpr int64_t kNow = 1'800'000'000;

struct Keys {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  Keys() {
    if (sodium_init() < 0) __builtin_trap();
    auto seed = kvn::hexDecode(kTestIssuerSeedHex);
    crypto_sign_seed_keypair(pk, sk, seed->data());
  }
  kvn::Ed25519PublicKey publicKey() const {
    kvn::Ed25519PublicKey k;
    std::copy(pk, pk + 32, k.begin());
    return k;
  }
  std::string sign(const std::string& message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    return std::string(reinterpret_cast<char*>(sig), sizeof sig);
  }
};

const Keys& keys() {
  static Keys k;
  return k;
}

void prepare(realtime::CapabilityAuthority& a, bool withList) {
  realtime::setInstallIdentity(a, "INSTALL0123456789abcdef", "0123456789abcdef0123456789abcdef");
  realtime::setRpcPort(a, 4000);
  if (withList) {
    std::lock_guard lock(a.mutex);
    a.revocationsLoaded = true;
    a.revokedJtis = {"ffffffffffffffffffffffffffffffff"};
    a.packages.emplace_back("p1", std::string(64, 'a'));
  }
}

void verifyAll(realtime::CapabilityAuthority& a, const std::string& token) {
  realtime::Principal p;
  p.now = kNow;
  for (int variant = 0; variant < 4; ++variant) {
    p.consume = variant & 1;
    p.role = variant & 2 ? "source" : "";
    p.platform = variant & 2 ? realtime::kHostPlatform : "";
    realtime::TokenResult r = realtime::verifyCapabilityToken(a, token, p);
    if (!r.ok() && !r.claims.jti.empty()) __builtin_trap();
  }
  p.pluginId = "p1";
  p.packageSha256 = std::string(64, 'a');
  (void)realtime::verifyCapabilityToken(a, token, p);
  (void)realtime::registerGrant(a, "p1", std::string(64, 'a'), token, kNow);
  (void)realtime::authorizeLaunch(a, "p1", std::string(64, 'a'), "realtime", realtime::kHostPlatform, kNow);
  (void)realtime::authorizePublish(a, token, p);
  realtime::rearmPluginToken(a, "p1");
  realtime::ViewerClaims v;
  (void)realtime::verifyViewerToken(a, token, kNow, false, v);
  if (realtime::verifyViewerToken(a, token, kNow, true, v).empty()) {
    // A committed viewer token is never accepted twice.
    if (realtime::verifyViewerToken(a, token, kNow, false, v).empty()) __builtin_trap();
    (void)nlohmann::json({{"name", v.name}, {"scopes", v.scopes}}).dump();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int mode = data[0] % 6;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  realtime::CapabilityAuthority a(keys().publicKey(), kOrigin);
  switch (mode) {
    case 0:
    case 1:
      prepare(a, true);
      verifyAll(a, rest);
      break;
    case 2:
      prepare(a, false);
      (void)realtime::applyRevocationList(a, rest);
      (void)realtime::tokenClockSeconds(a, kNow * 1000);
      break;
    case 3: {
      prepare(a, true);
      std::string signedPart = kvn::base64UrlEncode(std::string(R"({"alg":"EdDSA","kid":"rpc-cap","typ":"kvn-cap+jwt"})")) +
                               "." + kvn::base64UrlEncode(rest);
      verifyAll(a, signedPart + "." + kvn::base64UrlEncode(keys().sign(signedPart)));
      break;
    }
    case 4: {
      prepare(a, false);
      nlohmann::json list = realtime::detail::parseLimited(rest);
      if (list.is_discarded() || !list.is_object()) break;
      list.erase("sig");
      list["kid"] = "rpc-cap";
      nlohmann::json body = list;
      list["sig"] = kvn::base64UrlEncode(keys().sign(realtime::sortedCompactJson(body)));
      (void)realtime::applyRevocationList(a, list.dump());
      (void)realtime::tokenClockSeconds(a, INT64_MAX);
      (void)realtime::tokenClockSeconds(a, INT64_MIN);
      break;
    }
    case 5: {
      (void)realtime::base64UrlDecode(rest);
      nlohmann::json j = realtime::detail::parseLimited(rest);
      if (!j.is_discarded()) (void)realtime::sortedCompactJson(j);
      (void)realtime::pluginIdFromSubject(rest);
      (void)realtime::isTokenText(rest);
      break;
    }
  }
  return 0;
}
