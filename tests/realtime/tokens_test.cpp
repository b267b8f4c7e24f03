/*
 * Tests the capability-token verifier in realtime against tokens minted by the test signer,
 * checking each rejection code and the order in which the checks run. Most tests build an Env,
 * mint the fixture claims with one member changed, and compare the code from verifyCapabilityToken
 * with the expected one, where an empty code means accepted. Principal.consume and registerGrant
 * drive consumption, offline grants and the shared replay cache, and the process-wide authority is
 * reset around the issuer-key cases. The remaining tests pin the helpers the verifier relies on:
 * base64url decoding, Ed25519 length limits, subject parsing, hex and token-text checks, scope
 * matching and the method table.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/encoding.h"
#include "token_fixture.h"

using namespace realtime;
using namespace tokentest;

namespace {

// One row of the ordered table. The two optional editors change the signed token text and the
// Principal after signing. An empty expected code means the token must be accepted.
struct VerifyCase {
  const char* name;
  json input;                                         // signer input (claims or wrapper)
  std::function<std::string(std::string)> editToken;  // applied to the signed token, may be empty
  std::function<void(Principal&)> editPrincipal;      // may be empty
  const char* expected;
};

// Signs the fixture's valid claims under a header the caller chooses, so header members can be
// changed one at a time while the claims stay valid.
json header(json h) { return {{"claims", capClaims()}, {"header", std::move(h)}}; }
// Passes the claims to the signer as finished text, so literals beyond a JSON library number reach
// the verifier unchanged. For example, 9223372036854775777 is INT64_MAX minus 30, the largest exp
// that still leaves room for the 30-second skew. 9223372036854775797 is only 10 below the maximum,
// so adding 30 would overflow and it is refused.
json raw(const std::string& key, const std::string& literal) {
  return {{"claimsText", withRawMember(capClaims(), key, literal)}};
}

// Keeps everything up to and including the last dot and appends the new segment. For a token with
// no dot, rfind gives npos, and npos plus one is zero, so only the new segment is returned.
std::string replaceSignature(const std::string& token, const std::string& sigSegment) {
  return token.substr(0, token.rfind('.') + 1) + sigSegment;
}

}  // namespace

// Every check of the verifier, in order, and pairs of faults where the earlier check wins.
TEST(CapabilityToken, VerifierChecksInOrder) {
  // The unchanged fixture claims. Each row below changes one or two members, so each rejection can
  // be traced to a single check.
  const json base = capClaims();
  // The exact header the verifier accepts. An extra fourth member, a different value, a number, or
  // an array in its place all fail with E_TOKEN_SIGNATURE.
  const json hdr = {{"alg", "EdDSA"}, {"kid", "rpc-cap"}, {"typ", "kvn-cap+jwt"}};
  // Rows follow the verifier's numbered checks in order, and the last group pairs two faults to
  // show which code wins. Every malformed-shape, header, issuer, time, jti and cap fault shares
  // E_TOKEN_SIGNATURE. Only the audience, skew, platform, role and revocation steps have codes of
  // their own.
  std::vector<VerifyCase> cases = {
      {"valid", base, {}, {}, ""},
      // 1-2: shape and segments
      {"three dots", base, [](std::string t) { return t + ".x"; }, {}, "E_TOKEN_SIGNATURE"},
      {"one dot", base, [](std::string t) { return t.substr(0, t.rfind('.')); }, {}, "E_TOKEN_SIGNATURE"},
      {"63-byte signature", base,
       [](std::string t) { return replaceSignature(t, kvn::base64UrlEncode(std::string(63, 'x'))); }, {},
       "E_TOKEN_SIGNATURE"},
      {"bad character in segment", base, [](std::string t) { return "*" + t; }, {}, "E_TOKEN_SIGNATURE"},
      // 3-4: JSON and the exact header
      {"claims not JSON", json{{"claimsText", "{\"iss\":"}}, {}, {}, "E_TOKEN_SIGNATURE"},
      {"header not JSON", json{{"claims", base}, {"headerText", "EdDSA"}}, {}, {}, "E_TOKEN_SIGNATURE"},
      {"header fourth member", header(with(hdr, "x", 1)), {}, {}, "E_TOKEN_SIGNATURE"},
      {"header alg none", header(with(hdr, "alg", "none")), {}, {}, "E_TOKEN_SIGNATURE"},
      {"header kid", header(with(hdr, "kid", "other")), {}, {}, "E_TOKEN_SIGNATURE"},
      {"header typ", header(with(hdr, "typ", "JWT")), {}, {}, "E_TOKEN_SIGNATURE"},
      {"header alg number", header(with(hdr, "alg", 5)), {}, {}, "E_TOKEN_SIGNATURE"},
      {"header array", header(json::array({"EdDSA", "rpc-cap", "kvn-cap+jwt"})), {}, {}, "E_TOKEN_SIGNATURE"},
      // 5: signature
      {"other key", json{{"claims", base}, {"key", "other"}}, {}, {}, "E_TOKEN_SIGNATURE"},
      {"claims changed after signing", base,
       [](std::string t) {
         // Finds the two dots around the claims segment, so that segment can be swapped while the
         // header and signature stay those of the original claims.
         size_t a = t.find('.'), b = t.find('.', a + 1);
         // Moving exp by one second is enough. The re-encoded claims no longer match the
         // signature, so verification must fail before any claim is read.
         std::string changed = kvn::base64UrlEncode(json(with(capClaims(), "exp", kNow + 601)).dump());
         return t.substr(0, a + 1) + changed + t.substr(b);
       },
       {}, "E_TOKEN_SIGNATURE"},
      // 6: claims object and issuer
      {"claims array", json{{"claims", json::array({base})}}, {}, {}, "E_TOKEN_SIGNATURE"},
      {"wrong issuer", with(base, "iss", "https://evil.example"), {}, {}, "E_TOKEN_SIGNATURE"},
      {"issuer number", with(base, "iss", 1), {}, {}, "E_TOKEN_SIGNATURE"},
      // 8: offline flag
      {"offline as text", with(base, "offline", "true"), {}, {}, "E_TOKEN_SIGNATURE"},
      // 9-11: audience, plugin, package
      {"wrong audience", with(base, "aud", "kvn-install:other/" + kSession), {}, {}, "E_TOKEN_AUDIENCE"},
      {"audience missing", without(base, "aud"), {}, {}, "E_TOKEN_AUDIENCE"},
      {"audience number", with(base, "aud", 7), {}, {}, "E_TOKEN_AUDIENCE"},
      {"offline with session audience", with(base, "offline", true), {}, {}, "E_TOKEN_AUDIENCE"},
      {"sub without plugin", with(base, "sub", "user:u1"), {}, {}, "E_TOKEN_AUDIENCE"},
      {"sub empty plugin", with(base, "sub", "user:u1/plugin:"), {}, {}, "E_TOKEN_AUDIENCE"},
      {"sub plugin with slash", with(base, "sub", "user:u1/plugin:p1/x"), {}, {}, "E_TOKEN_AUDIENCE"},
      {"sub object", with(base, "sub", json::object()), {}, {}, "E_TOKEN_AUDIENCE"},
      {"pkg upper case", with(base, "pkg", std::string(64, 'A')), {}, {}, "E_TOKEN_AUDIENCE"},
      {"other plugin expected", base, {}, [](Principal& p) { p.pluginId = "p2"; }, "E_TOKEN_AUDIENCE"},
      {"other package expected", base, {}, [](Principal& p) { p.packageSha256 = kPkg2; }, "E_TOKEN_AUDIENCE"},
      {"plugin not armed", base, {},
       [](Principal& p) {
         // With no plugin and no package named, the principal accepts only a plugin armed through
         // registerGrant. None is armed here, so the audience check fails.
         p.pluginId.clear();
         p.packageSha256.clear();
       },
       "E_TOKEN_AUDIENCE"},
      // 12: integer times; out-of-range values never wrap
      {"nbf missing", without(base, "nbf"), {}, {}, "E_TOKEN_SIGNATURE"},
      {"exp text", with(base, "exp", "1900000000"), {}, {}, "E_TOKEN_SIGNATURE"},
      {"exp fraction", with(base, "exp", kNow + 600.5), {}, {}, "E_TOKEN_SIGNATURE"},
      {"exp 2^63", raw("exp", "9223372036854775808"), {}, {}, "E_TOKEN_SIGNATURE"},
      {"exp 2^64-1", raw("exp", "18446744073709551615"), {}, {}, "E_TOKEN_SIGNATURE"},
      {"exp 2^64", raw("exp", "18446744073709551616"), {}, {}, "E_TOKEN_SIGNATURE"},
      {"exp + 30 would overflow", raw("exp", "9223372036854775797"), {}, {}, "E_TOKEN_SIGNATURE"},
      {"largest exp", raw("exp", "9223372036854775777"), {}, {}, ""},
      {"nbf 2^63", raw("nbf", "9223372036854775808"), {}, {}, "E_TOKEN_SIGNATURE"},
      {"nbf most negative", raw("nbf", "-9223372036854775808"), {}, {}, ""},
      // 13: 30 s of skew both ways
      {"nbf now+30", with(base, "nbf", kNow + 30), {}, {}, ""},
      {"nbf now+31", with(base, "nbf", kNow + 31), {}, {}, "E_TOKEN_EXPIRED"},
      {"exp now-29", with(base, "exp", kNow - 29), {}, {}, ""},
      {"exp now-30", with(base, "exp", kNow - 30), {}, {}, "E_TOKEN_EXPIRED"},
      // 14-15: jti and cap
      {"jti upper case", with(base, "jti", "0123456789ABCDEF0123456789ABCDEF"), {}, {}, "E_TOKEN_SIGNATURE"},
      {"jti short", with(base, "jti", kJti.substr(1)), {}, {}, "E_TOKEN_SIGNATURE"},
      {"jti number", with(base, "jti", 12), {}, {}, "E_TOKEN_SIGNATURE"},
      {"cap view", with(base, "cap", "view"), {}, {}, "E_TOKEN_SIGNATURE"},
      // 16: platform
      {"platform differs", with(base, "platform", "linux"), {}, [](Principal& p) { p.platform = "macos"; },
       "E_PLATFORM_UNSUPPORTED"},
      {"platform matches", with(base, "platform", "linux"), {}, [](Principal& p) { p.platform = "linux"; }, ""},
      {"no platform claim", base, {}, [](Principal& p) { p.platform = "macos"; }, ""},
      {"any platform wanted", with(base, "platform", "linux"), {}, {}, ""},
      {"platform number, platform wanted", with(base, "platform", 1), {},
       [](Principal& p) { p.platform = "linux"; }, "E_PLATFORM_UNSUPPORTED"},
      {"platform number, any platform", with(base, "platform", 1), {}, {}, "E_TOKEN_SIGNATURE"},
      // 17: role
      {"decode by source", capClaims("p1", "decode"), {}, [](Principal& p) { p.role = "source"; }, "E_ROLE_DENIED"},
      {"realtime by plugin", base, {}, [](Principal& p) { p.role = "plugin"; }, "E_ROLE_DENIED"},
      {"decode by plugin", capClaims("p1", "decode"), {}, [](Principal& p) { p.role = "plugin"; }, ""},
      {"realtime by source", base, {}, [](Principal& p) { p.role = "source"; }, ""},
      // 18: revocation
      {"revoked jti", with(base, "jti", jti(99)), {}, {}, "E_TOKEN_REVOKED"},
      // Earlier checks win.
      {"issuer before expiry", with(with(base, "iss", "x"), "exp", kNow - 100), {}, {}, "E_TOKEN_SIGNATURE"},
      {"audience before jti", with(with(base, "aud", "x"), "jti", "x"), {}, {}, "E_TOKEN_AUDIENCE"},
      {"expiry before jti", with(with(base, "exp", kNow - 100), "jti", "x"), {}, {}, "E_TOKEN_EXPIRED"},
      {"platform before role", with(base, "platform", "linux"), {},
       [](Principal& p) {
         // Platform mismatch and role denial together. The platform check runs first, so
         // E_PLATFORM_UNSUPPORTED is the code reported.
         p.platform = "macos";
         p.role = "plugin";
       },
       "E_PLATFORM_UNSUPPORTED"},
      {"role before revocation", with(base, "jti", jti(99)), {}, [](Principal& p) { p.role = "plugin"; },
       "E_ROLE_DENIED"},
  };
  // All inputs go to the signer in one batch. The returned tokens are matched to cases by
  // position, which the size assertion guards.
  json batch = json::array();
  for (auto& c : cases) batch.push_back({{"command", "token"}, {"input", c.input}});
  std::vector<std::string> tokens = kvn::test::signerBatch(batch);
  ASSERT_EQ(tokens.size(), cases.size());

  // Env(false) skips the default empty list. The list applied next revokes only jti(99), which is
  // 99 written as 32 lowercase hex digits. So the revocation rows are refused and every other jti
  // passes that step.
  Env env(false);
  env.applyList({{"jtis", {jti(99)}}});
  for (size_t i = 0; i < cases.size(); ++i) {
    // Edits run on the signed text, so they can break the shape or signature in ways the signer
    // itself never produces.
    std::string token = cases[i].editToken ? cases[i].editToken(tokens[i]) : tokens[i];
    Principal p = env.principal();
    if (cases[i].editPrincipal) cases[i].editPrincipal(p);
    // consume stays false, so each row only reads the authority and no row affects the next.
    TokenResult r = verifyCapabilityToken(env.auth, token, p);
    EXPECT_EQ(r.code, cases[i].expected) << cases[i].name;
    // A rejected token must expose no claims, and an empty pluginId is the sign checked for that.
    if (!r.ok()) {
      EXPECT_TRUE(r.claims.pluginId.empty()) << cases[i].name;
    }
  }
  // Nothing above consumed a presentation.
  EXPECT_TRUE(env.auth.replayCache.empty());
}

// Optional claims are copied into TokenResult.claims as given. scope keeps only its string
// entries, in order, so the 5 and the object are dropped. Plugin ids may contain dots and hyphens.
TEST(CapabilityToken, ClaimsOfAValidToken) {
  json c = capClaims("p.1-x");
  c["renewOf"] = jti(7);
  c["platform"] = "linux";
  c["scope"] = json::array({"rt.publish:p.1-x", 5, json::object(), "decode.job:p.1-x"});
  c["offline"] = false;
  c["sub"] = "user:/plugin:p.1-x";  // an empty userId is allowed
  Env env;
  Principal p = env.principal("p.1-x");
  TokenResult r = verifyCapabilityToken(env.auth, mint(c), p);
  ASSERT_EQ(r.code, "");
  EXPECT_EQ(r.claims.pluginId, "p.1-x");
  EXPECT_EQ(r.claims.packageSha256, kPkg);
  EXPECT_EQ(r.claims.cap, "realtime");
  EXPECT_EQ(r.claims.jti, kJti);
  EXPECT_EQ(r.claims.renewOf, jti(7));
  EXPECT_EQ(r.claims.exp, kNow + 600);
  EXPECT_EQ(r.claims.platform, "linux");
  EXPECT_FALSE(r.claims.offline);
  EXPECT_EQ(r.claims.scopes, (std::vector<std::string>{"rt.publish:p.1-x", "decode.job:p.1-x"}));
}

// Until the authority has applied a revocation list, every token reads as revoked. After an empty
// list is applied, the same token is accepted.
TEST(CapabilityToken, RevokedUntilAListIsApplied) {
  Env env(false);
  std::string token = mint(capClaims());
  EXPECT_EQ(verifyCapabilityToken(env.auth, token, env.principal()).code, "E_TOKEN_REVOKED");
  env.applyList(json::object());
  EXPECT_EQ(verifyCapabilityToken(env.auth, token, env.principal()).code, "");
}

// Each unusable KVNIssuerPublicKey setting leaves the process-wide authority without a key. The
// settings tried are empty, non-hex, and a hex string of odd length 63. With no key nothing
// verifies, not even the signed revocation list.
TEST(CapabilityToken, MissingOrMalformedIssuerKeyVerifiesNothing) {
  std::string token = mint(capClaims());
  for (const char* keySetting : {"", "zz", "e80686d9f40e0a5c184c998f4774592464f33359adfc02ce5052fcf912c0413"}) {
    kvn::test::installTestIssuer({{"KVNIssuerPublicKey", keySetting}});
    // The process-wide authority must be rebuilt after installTestIssuer so it reads the new
    // settings. Its install identity must then be set again, or no audience could match.
    resetCapabilityAuthority();
    setInstallIdentity(kInstall, kSession);
    // Applying a list needs the issuer key to check the list's signature. Without a key it fails
    // with the same code a bad token gets.
    EXPECT_EQ(applyRevocationList(kvn::test::signerRun("revocations", json::object())).code, "E_TOKEN_SIGNATURE");
    Env env;  // a list is loaded here, but the process-wide authority has no key
    Principal p = env.principal();
    EXPECT_EQ(verifyCapabilityToken(capabilityAuthority(), token, p).code, "E_TOKEN_SIGNATURE") << keySetting;
  }
  // With the key from the settings the same token verifies on the process-wide authority.
  kvn::test::installTestIssuer();
  // The same steps with the default settings: reset, set identity, apply an empty list. The same
  // token then verifies, so the earlier failures came from the key setting and not from the token.
  resetCapabilityAuthority();
  setInstallIdentity(kInstall, kSession);
  ASSERT_TRUE(applyRevocationList(kvn::test::signerRun("revocations", json::object())).ok);
  Env env;
  EXPECT_EQ(verifyCapabilityToken(capabilityAuthority(), token, env.principal()).code, "");
  // An empty issuer origin matches no token.
  kvn::test::installTestIssuer({{"KVNIssuerOrigin", ""}});
  resetCapabilityAuthority();
  setInstallIdentity(kInstall, kSession);
  ASSERT_TRUE(applyRevocationList(kvn::test::signerRun("revocations", json::object())).ok);
  // The token is minted with an empty iss, equal to the empty configured origin, and the verifier
  // still refuses it.
  EXPECT_EQ(verifyCapabilityToken(capabilityAuthority(), mint(with(capClaims(), "iss", "")), env.principal()).code,
            "E_TOKEN_SIGNATURE");
  // Leaves the process-wide authority reset, so later tests do not inherit the empty origin.
  resetCapabilityAuthority();
}

// With consume set, the first verify records the jti and the second fails with E_TOKEN_REPLAY. A
// non-consuming verify still succeeds, because it only reads the cache.
TEST(CapabilityToken, ConsumingANormalTokenTwiceIsReplayUntilItsForgetTime) {
  Env env;
  std::string token = mint(capClaims());
  Principal p = env.principal();
  p.consume = true;
  EXPECT_EQ(verifyCapabilityToken(env.auth, token, p).code, "");
  EXPECT_EQ(verifyCapabilityToken(env.auth, token, p).code, "E_TOKEN_REPLAY");
  // Without consumption the token still verifies.
  p.consume = false;
  EXPECT_EQ(verifyCapabilityToken(env.auth, token, p).code, "");
  // exp + 30 reached: pruned from the cache, but by then the token is expired too.
  p.consume = true;
  // At exp + 29 the token is still inside the 30-second skew (the exp now-29 row is accepted), so
  // the replay entry is what refuses it.
  p.now = kNow + 600 + 29;
  EXPECT_EQ(verifyCapabilityToken(env.auth, token, p).code, "E_TOKEN_REPLAY");
  // At exp + 30 the expiry check refuses the token, so the answer is E_TOKEN_EXPIRED whether or
  // not the replay entry was pruned.
  p.now = kNow + 600 + 30;
  EXPECT_EQ(verifyCapabilityToken(env.auth, token, p).code, "E_TOKEN_EXPIRED");
}

// A platform claim that is not a string fails as a malformed claim before anything is recorded, so
// even a consuming verify leaves the replay cache empty.
TEST(CapabilityToken, MalformedPlatformNeverUsesUpThePresentation) {
  Env env;
  std::string bad = mint(with(capClaims(), "platform", 3));
  Principal p = env.principal();
  p.consume = true;
  EXPECT_EQ(verifyCapabilityToken(env.auth, bad, p).code, "E_TOKEN_SIGNATURE");
  EXPECT_TRUE(env.auth.replayCache.empty());
}

// An offline token names only the install in aud, so it survives a new session id. Consuming it
// requires a grant registered with this exact token, and it can be consumed only once.
TEST(CapabilityToken, OfflineTokenIsBoundToTheInstallationAndToItsGrant) {
  Env env;
  json c = capClaims();
  c["offline"] = true;
  c["aud"] = "kvn-install:" + kInstall;
  std::string token = mint(c);
  Principal p = env.principal();
  EXPECT_EQ(verifyCapabilityToken(env.auth, token, p).code, "");
  // A session change keeps offline tokens valid.
  setInstallIdentity(env.auth, kInstall, "ffffffffffffffffffffffffffffffff");
  TokenResult r = verifyCapabilityToken(env.auth, token, p);
  EXPECT_EQ(r.code, "");
  EXPECT_TRUE(r.claims.offline);
  // Consuming needs the grant registered with exactly this token; once.
  p.consume = true;
  // No grant is registered yet, so consumption is refused at the audience step and nothing is
  // recorded.
  EXPECT_EQ(verifyCapabilityToken(env.auth, token, p).code, "E_TOKEN_AUDIENCE");
  // registerGrant returns an empty code on success. It pairs plugin p1 and package kPkg with this
  // token.
  ASSERT_EQ(registerGrant(env.auth, "p1", kPkg, token, kNow), "");
  EXPECT_EQ(verifyCapabilityToken(env.auth, token, p).code, "");
  EXPECT_EQ(verifyCapabilityToken(env.auth, token, p).code, "E_TOKEN_REPLAY");
  // A normal token does not verify for an audience without the session.
  EXPECT_EQ(verifyCapabilityToken(env.auth, mint(with(capClaims(), "aud", "kvn-install:" + kInstall)), env.principal())
                .code,
            "E_TOKEN_AUDIENCE");
}

// A Principal naming no plugin and no package accepts a token only when that token's plugin and
// package were armed by registerGrant.
TEST(CapabilityToken, AnyArmedPluginWhenThePrincipalNamesNone) {
  Env env;
  std::string t1 = mint(capClaims("p1"));
  Principal anyone = env.principal("");
  anyone.packageSha256.clear();
  EXPECT_EQ(verifyCapabilityToken(env.auth, t1, anyone).code, "E_TOKEN_AUDIENCE");
  ASSERT_EQ(registerGrant(env.auth, "p1", kPkg, t1, kNow), "");
  EXPECT_EQ(verifyCapabilityToken(env.auth, t1, anyone).code, "");
  // Another package of the same plugin is not the armed pair.
  json other = capClaims("p1", "realtime", jti(2));
  other["pkg"] = kPkg2;
  EXPECT_EQ(verifyCapabilityToken(env.auth, mint(other), anyone).code, "E_TOKEN_AUDIENCE");
}

// base64UrlDecode accepts both the url-safe and the standard alphabet and tolerates "=" padding.
// It returns nullopt for any other character, including spaces and dots. As the rows show, a
// character after a "=" still adds its byte, and a lone character yields one zero byte.
TEST(CapabilityToken, Base64UrlForms) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"", std::string()},
      {"TWFu", std::string("Man")},
      {"TWFu====", std::string("Man")},  // four "=" appended: same three bytes
      {"TQ", std::string("M")},
      {"TQ==", std::string("M")},
      {"TWE", std::string("Ma")},
      {"TW==", std::string("M")},        // third character "=": one byte
      {"TW=u", std::string("M.")},       // ... the third byte follows the fourth character
      {"TWFuTQ==", std::string("ManM")},
      {"-_-_", std::string("\xfb\xff\xbf", 3)},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},  // both alphabets
      {"TW*u", std::nullopt},
      {"TW u", std::nullopt},
      {"TWFu.", std::nullopt},
      {"A", std::string("\0", 1)},  // "A===": the first byte is always written
  };
  // Each row is compared as an optional, so the nullopt rows check that decoding fails rather than
  // returning empty text.
  for (const auto& c : cases) {
    auto got = base64UrlDecode(c.in);
    EXPECT_EQ(got, c.out) << c.in;
  }
}

// verifyEd25519 accepts the genuine signature with the full 32-byte key and the exact signed text.
// It refuses a signature cut to 63 bytes, a key cut to 31 bytes, an all-zero signature, and an
// unrelated text of 2^20 + 1 bytes.
TEST(CapabilityToken, VerifyEd25519Limits) {
  std::string zeros(64, '\0');
  kvn::Ed25519PublicKey k = issuerKey();
  // The 32 raw key bytes of the fixture's issuer key, the form verifyEd25519 takes.
  std::string key(reinterpret_cast<const char*>(k.data()), 32);
  // A genuine signature over "eQ.eA" (header "y", claims "x") from the signer.
  std::string token = kvn::test::signerRun("token", json{{"claimsText", "x"}, {"headerText", "y"}});
  // The signature is the segment after the last dot. The signed text is everything before that
  // dot: the header and claims segments joined by their dot.
  std::string signature = *base64UrlDecode(token.substr(token.rfind('.') + 1));
  std::string signedText = token.substr(0, token.rfind('.'));
  EXPECT_TRUE(verifyEd25519(key, signature, signedText));
  EXPECT_FALSE(verifyEd25519(key, signature.substr(0, 63), signedText));
  EXPECT_FALSE(verifyEd25519(key.substr(0, 31), signature, signedText));
  EXPECT_FALSE(verifyEd25519(key, zeros, signedText));
  EXPECT_FALSE(verifyEd25519(key, signature, std::string(1048577, 'a')));
}

// pluginIdFromSubject returns the text after a case-sensitive "user:<id>/plugin:" prefix, but only
// when that text is non-empty and has no further slash; otherwise it returns "". isLowerHex wants
// exactly the given count of digits 0-9a-f. isTokenText accepts lengths from 16 to 4096, refuses
// "=" and "+", and accepts letters, digits, "-", "." and "_".
TEST(CapabilityToken, SmallChecks) {
  EXPECT_EQ(pluginIdFromSubject("user:u/plugin:p1"), "p1");
  EXPECT_EQ(pluginIdFromSubject("user:/plugin:p1"), "p1");
  EXPECT_EQ(pluginIdFromSubject("user:u/plugin:a/plugin:b"), "");  // "/" after the first marker
  EXPECT_EQ(pluginIdFromSubject("user:u/plugin:"), "");
  EXPECT_EQ(pluginIdFromSubject("User:u/plugin:p1"), "");
  EXPECT_EQ(pluginIdFromSubject("user:u"), "");
  EXPECT_TRUE(isLowerHex("0af9", 4));
  EXPECT_FALSE(isLowerHex("0aF9", 4));
  EXPECT_FALSE(isLowerHex("0af", 4));
  EXPECT_FALSE(isLowerHex("0ag9", 4));
  EXPECT_TRUE(isTokenText(std::string(16, 'a')));
  EXPECT_FALSE(isTokenText(std::string(15, 'a')));
  EXPECT_TRUE(isTokenText(std::string(4096, '_')));
  EXPECT_FALSE(isTokenText(std::string(4097, '_')));
  EXPECT_FALSE(isTokenText("abcdefghijklmnop="));
  EXPECT_FALSE(isTokenText("abcdefghijklmnop+"));
  EXPECT_TRUE(isTokenText("aZ09-._aZ09-._aZ"));
}

// hasScope matches a whole scope, "name:plugin". For rt.publish it also matches
// "name:plugin/channel" with a non-empty channel. A plugin id that is only a prefix, such as p1 in
// p10, never matches.
TEST(CapabilityToken, HasScopeComparesWholeScopes) {
  struct Case {
    std::vector<std::string> scopes;
    const char* scope;
    const char* plugin;
    bool expected;
  } cases[] = {
      {{"rt.publish:p1"}, "rt.publish", "p1", true},
      {{"rt.publish:p10"}, "rt.publish", "p1", false},
      {{"rt.publish:p1/speed"}, "rt.publish", "p1", true},
      {{"rt.publish:p1/"}, "rt.publish", "p1", false},
      {{"rt.publish:p10/speed"}, "rt.publish", "p1", false},
      {{"rt.publish:p1x"}, "rt.publish", "p1", false},
      {{"decode.job:p1"}, "decode.job", "p1", true},
      {{"decode.job:p1/x"}, "decode.job", "p1", false},  // channel scopes only for publishing
      {{"decode.job:p1"}, "rt.publish", "p1", false},
      {{}, "rt.publish", "p1", false},
      {{"x", "rt.publish:p1"}, "rt.publish", "p1", true},
  };
  // Every scope in the list is examined, so a matching entry after an unrelated one still counts.
  for (const auto& c : cases)
    EXPECT_EQ(hasScope(c.scopes, c.scope, c.plugin), c.expected) << c.scope << " " << c.plugin;
}

// The table holds ten rules, first setAlwaysOnTop and last plugin.job.result. rt.publish is
// allowed to role source with an rt.publish scope. The plugin.job methods are allowed to role
// plugin with a decode.job scope. Every other method tried, including an unknown name and "", gets
// E_SCOPE_DENIED for these claims.
TEST(CapabilityToken, MethodTable) {
  ASSERT_EQ(methodRules().size(), 10u);
  EXPECT_STREQ(methodRules()[0].method, "setAlwaysOnTop");
  EXPECT_STREQ(methodRules()[9].method, "plugin.job.result");
  Claims source;
  source.pluginId = "p1";
  source.scopes = {"rt.publish:p1/speed"};
  Claims decoder;
  decoder.pluginId = "p1";
  decoder.scopes = {"decode.job:p1"};
  Claims bare;
  bare.pluginId = "p1";
  struct Case {
    const char* method;
    const Claims* claims;
    const char* role;
    const char* expected;
  } cases[] = {
      {"rt.publish", &source, "source", ""},
      {"rt.publish", &source, "plugin", "E_ROLE_DENIED"},
      {"rt.publish", &bare, "source", "E_SCOPE_DENIED"},
      {"plugin.job.next", &decoder, "plugin", ""},
      {"plugin.job.result", &decoder, "plugin", ""},
      {"plugin.job.next", &decoder, "source", "E_ROLE_DENIED"},
      {"plugin.job.next", &source, "plugin", "E_SCOPE_DENIED"},
      {"setAlwaysOnTop", &source, "app", "E_SCOPE_DENIED"},
      {"isAlwaysOnTop", &source, "source", "E_SCOPE_DENIED"},
      {"getAlwaysOnTop", &source, "source", "E_SCOPE_DENIED"},
      {"decodeTelemetryPlugin", &decoder, "plugin", "E_SCOPE_DENIED"},
      {"decodeNativePlugin", &decoder, "plugin", "E_SCOPE_DENIED"},
      {"rt.subscribe", &source, "source", "E_SCOPE_DENIED"},
      {"rt.unsubscribe", &source, "source", "E_SCOPE_DENIED"},
      {"unknown", &source, "source", "E_SCOPE_DENIED"},
      {"", &source, "source", "E_SCOPE_DENIED"},
  };
  for (const auto& c : cases) EXPECT_EQ(authorizeMethod(c.method, *c.claims, c.role), c.expected) << c.method;
}

// Eight threads consume the same token on one authority at once. Exactly one may be accepted and
// the other seven must see E_TOKEN_REPLAY, so the replay check and the recording of the jti cannot
// interleave between threads.
TEST(CapabilityToken, ConcurrentConsumersPresentATokenOnce) {
  Env env;
  std::string token = mint(capClaims());
  std::atomic<int> accepted{0}, replayed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      Principal p = env.principal();
      p.consume = true;
      std::string code = verifyCapabilityToken(env.auth, token, p).code;
      if (code.empty()) ++accepted;
      if (code == "E_TOKEN_REPLAY") ++replayed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(replayed.load(), 7);
}
