// Cost of verifying a capability token, next to its cryptographic core alone.
//   BM_VerifyCapabilityToken: the whole check (decoding, JSON, claims, authority state)
//   BM_Peer_SodiumVerifyDetached: libsodium's crypto_sign_verify_detached over the same
//     signed text, the floor any verifier of this format pays
// The ratio of the two is the overhead of everything around the signature.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "realtime/authority.h"
#include "realtime/tokens.h"

namespace {

// The "issuer" pair of tests/keys/test-keys.json (test-only).
constexpr const char* kSeedHex = "13da64909f82ecef85d68c6dd67ed0f08f186d381546a2e0035daca0aee6da6b";
constexpr int64_t kNow = 1'800'000'000;

// Builds one token, once: a key pair from the fixed seed, the base64url header and claims joined
// by a dot as the signed text, then the base64url Ed25519 signature of that text as the third
// part.
struct Fixture {
  unsigned char pk[32], sk[64];
  std::string signedText, signature, token;
  Fixture() {
    // libsodium must be initialised before any key or signing call; failing here aborts rather
    // than timing an unusable library.
    if (sodium_init() < 0) std::abort();
    crypto_sign_seed_keypair(pk, sk, kvn::hexDecode(kSeedHex)->data());
    // The nbf and exp claims are set from kNow, not the wall clock, so the token stays inside its
    // window (10 s before to 600 s after) on every run.
    nlohmann::json claims = {{"iss", "https://issuer.test.korvane"},
                             {"aud", "kvn-install:INSTALL0123456789abcdef/0123456789abcdef0123456789abcdef"},
                             {"sub", "user:u1/plugin:p1"},
                             {"pkg", std::string(64, 'a')},
                             {"nbf", kNow - 10},
                             {"exp", kNow + 600},
                             {"jti", "0123456789abcdef0123456789abcdef"},
                             {"cap", "realtime"},
                             {"scope", {"rt.publish:p1"}}};
    signedText = kvn::base64UrlEncode(std::string(R"({"alg":"EdDSA","kid":"rpc-cap","typ":"kvn-cap+jwt"})")) + "." +
                 kvn::base64UrlEncode(claims.dump());
    unsigned char sig[64];
    // The signature covers exactly the signed text, the same bytes the peer benchmark verifies
    // below.
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(signedText.data()), signedText.size(), sk);
    signature.assign(reinterpret_cast<char*>(sig), 64);
    token = signedText + "." + kvn::base64UrlEncode(signature);
  }
};

const Fixture& fixture() {
  // A function-local static builds the fixture lazily, once, and both benchmarks share it.
  static Fixture f;
  return f;
}

void BM_VerifyCapabilityToken(benchmark::State& state) {
  const Fixture& f = fixture();
  kvn::Ed25519PublicKey key;
  std::copy(f.pk, f.pk + 32, key.begin());
  // The authority trusts the fixture's public key, and its issuer and install identity match the
  // token's iss and aud claims.
  realtime::CapabilityAuthority a(key, "https://issuer.test.korvane");
  realtime::setInstallIdentity(a, "INSTALL0123456789abcdef", "0123456789abcdef0123456789abcdef");
  a.revocationsLoaded = true;
  // The principal's plugin id, package hash and now match the sub, pkg and time window the claims
  // carry.
  realtime::Principal p;
  p.pluginId = "p1";
  p.packageSha256 = std::string(64, 'a');
  p.now = kNow;
  for (auto _ : state) {
    // Only this call is timed; building the authority and principal stays outside the loop.
    auto r = realtime::verifyCapabilityToken(a, f.token, p);
    // A refused token marks the run as failed rather than timing the failure path.
    if (!r.ok()) state.SkipWithError("token refused");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_VerifyCapabilityToken);

void BM_Peer_SodiumVerifyDetached(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    // Checks only the raw 64-byte signature against the signed text and public key; rc 0 means it
    // is valid.
    int rc = crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(f.signature.data()),
                                         reinterpret_cast<const unsigned char*>(f.signedText.data()),
                                         f.signedText.size(), f.pk);
    if (rc != 0) state.SkipWithError("signature refused");
    benchmark::DoNotOptimize(rc);
  }
}
BENCHMARK(BM_Peer_SodiumVerifyDetached);

}  // namespace

BENCHMARK_MAIN();
