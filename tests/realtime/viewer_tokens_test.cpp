/*
 * Tests verifyViewerToken, which checks "view" tokens for remote viewers using the same authority,
 * revocation list and replay cache as capability tokens. One ordered table signs each variant
 * through the signer's viewer command and compares the returned code, where "" means accepted.
 * Failing rows must leave the output claims untouched. Further tests cover revocation before any
 * list is applied, how optional claims and the display name are copied into ViewerClaims, and how
 * the commit flag records a jti so that later viewer or capability presentations read as replays.
 */
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "token_fixture.h"

using namespace realtime;
using namespace tokentest;

// A viewer token's sub must be "user:" followed by a non-empty name of at most 128 characters,
// with no space or slash. share is optional, but when present it must be a string of 1 to 64
// characters without spaces. iat must be an integer. scope must be an array holding
// live.subscribe. The audience must include the session, and an offline form is not accepted.
TEST(ViewerToken, ChecksInOrder) {
  const json base = viewerClaims();
  struct Case {
    const char* name;
    json input;
    const char* expected;
  };
  std::vector<Case> cases = {
      {"valid", base, ""},
      {"capability token", capClaims(), "E_TOKEN_SIGNATURE"},
      {"other key", json{{"claims", base}, {"key", "other"}}, "E_TOKEN_SIGNATURE"},
      {"header fourth member",
       json{{"claims", base}, {"header", {{"alg", "EdDSA"}, {"kid", "rpc-cap"}, {"typ", "kvn-cap+jwt"}, {"x", 0}}}},
       "E_TOKEN_SIGNATURE"},
      {"claims not JSON", json{{"claimsText", "nope"}}, "E_TOKEN_SIGNATURE"},
      {"wrong issuer", with(base, "iss", "https://x"), "E_TOKEN_SIGNATURE"},
      {"cap number", with(base, "cap", 1), "E_TOKEN_SIGNATURE"},
      {"wrong audience", with(base, "aud", "kvn-install:" + kInstall), "E_TOKEN_AUDIENCE"},
      {"offline has no meaning", with(with(base, "aud", "kvn-install:" + kInstall), "offline", true),
       "E_TOKEN_AUDIENCE"},
      {"sub five letters", with(base, "sub", "user:abcde"), ""},
      {"sub allowed characters", with(base, "sub", "user:a+b-c.d@e_F9"), ""},
      {"sub user only", with(base, "sub", "user:"), "E_TOKEN_AUDIENCE"},
      {"sub with slash", with(base, "sub", "user:a/b"), "E_TOKEN_AUDIENCE"},
      {"sub other word", with(base, "sub", "team:alice"), "E_TOKEN_AUDIENCE"},
      {"sub 128", with(base, "sub", "user:" + std::string(128, 'a')), ""},
      {"sub 129", with(base, "sub", "user:" + std::string(129, 'a')), "E_TOKEN_AUDIENCE"},
      {"sub space", with(base, "sub", "user:al ice"), "E_TOKEN_AUDIENCE"},
      {"sub number", with(base, "sub", 5), "E_TOKEN_AUDIENCE"},
      {"share", with(base, "share", "team-1_A"), ""},
      {"share empty", with(base, "share", ""), "E_TOKEN_SIGNATURE"},
      {"share space", with(base, "share", "a b"), "E_TOKEN_SIGNATURE"},
      {"share 64", with(base, "share", std::string(64, 's')), ""},
      {"share 65", with(base, "share", std::string(65, 's')), "E_TOKEN_SIGNATURE"},
      {"share null", with(base, "share", nullptr), "E_TOKEN_SIGNATURE"},
      {"no iat", without(base, "iat"), "E_TOKEN_SIGNATURE"},
      {"iat text", with(base, "iat", "1"), "E_TOKEN_SIGNATURE"},
      {"exp 2^63", json{{"claimsText", withRawMember(base, "exp", "9223372036854775808")}}, "E_TOKEN_SIGNATURE"},
      {"exp + 30 would overflow", json{{"claimsText", withRawMember(base, "exp", "9223372036854775807")}},
       "E_TOKEN_SIGNATURE"},
      {"nbf now+31", with(base, "nbf", kNow + 31), "E_TOKEN_EXPIRED"},
      {"nbf now+30", with(base, "nbf", kNow + 30), ""},
      {"exp now-30", with(base, "exp", kNow - 30), "E_TOKEN_EXPIRED"},
      {"exp now-29", with(base, "exp", kNow - 29), ""},
      {"jti upper", with(base, "jti", "ABCDEF0123456789ABCDEF0123456789"), "E_TOKEN_SIGNATURE"},
      {"no scope", without(base, "scope"), "E_SCOPE_DENIED"},
      {"scope without live.subscribe", with(base, "scope", {"rt.publish:p1"}), "E_SCOPE_DENIED"},
      {"scope text", with(base, "scope", "live.subscribe"), "E_SCOPE_DENIED"},
      {"revoked", with(base, "jti", jti(99)), "E_TOKEN_REVOKED"},
      // earlier checks win
      {"audience before expiry", with(with(base, "aud", "x"), "exp", kNow - 100), "E_TOKEN_AUDIENCE"},
      {"expiry before scope", with(without(base, "scope"), "exp", kNow - 100), "E_TOKEN_EXPIRED"},
      {"scope before revocation", with(without(base, "scope"), "jti", jti(99)), "E_SCOPE_DENIED"},
  };
  // Each case goes through the signer's viewer command in one batch, and the tokens are matched to
  // cases by position.
  json batch = json::array();
  for (auto& c : cases) batch.push_back({{"command", "viewer"}, {"input", c.input}});
  std::vector<std::string> tokens = kvn::test::signerBatch(batch);
  // Only jti(99) is revoked. Without any list applied, every row would read E_TOKEN_REVOKED.
  Env env(false);
  env.applyList({{"jtis", {jti(99)}}});
  for (size_t i = 0; i < cases.size(); ++i) {
    // out is preset so that a failing row can be checked to have written nothing into it.
    ViewerClaims out;
    out.jti = "untouched";
    // commit is false, so no row records its jti and later rows sharing kJti are not refused as
    // replays.
    EXPECT_EQ(verifyViewerToken(env.auth, tokens[i], kNow, false, out), cases[i].expected) << cases[i].name;
    // expected is a C string, and its first character is non-zero only for rows that must fail.
    if (*cases[i].expected) {
      EXPECT_EQ(out.jti, "untouched") << cases[i].name;
    }
  }
  EXPECT_TRUE(env.auth.replayCache.empty());
}

// A fresh authority with no list applied refuses even a valid viewer token as revoked.
TEST(ViewerToken, RevokedBeforeAnyList) {
  Env env(false);
  ViewerClaims out;
  EXPECT_EQ(verifyViewerToken(env.auth, mint(viewerClaims()), kNow, false, out), "E_TOKEN_REVOKED");
}

// Non-string entries of scope and addr are dropped. name is cut to at most 128 bytes without
// ending inside a UTF-8 character.
TEST(ViewerToken, ClaimsAndNameCutAtACharacterBoundary) {
  json c = viewerClaims();
  c["share"] = "s1";
  c["scope"] = json::array({"live.subscribe", 3, "extra"});
  c["addr"] = json::array({"192.168.1.2:51515", false, "10.0.0.1"});
  // 127 ASCII bytes then a two-byte character: a plain 128-byte cut would split it.
  c["name"] = std::string(127, 'n') + "é" + std::string(170, 'x');
  Env env;
  ViewerClaims out;
  ASSERT_EQ(verifyViewerToken(env.auth, mint(c), kNow, false, out), "");
  EXPECT_EQ(out.subject, "user:alice");
  // The 127 ASCII bytes plus the two-byte "é" would pass 128 bytes, so the whole character is
  // dropped and 127 bytes remain.
  EXPECT_EQ(out.name, std::string(127, 'n'));
  EXPECT_TRUE(kvn::isValidUtf8(out.name));
  EXPECT_EQ(out.shareId, "s1");
  EXPECT_EQ(out.jti, kJti);
  EXPECT_EQ(out.scopes, (std::vector<std::string>{"live.subscribe", "extra"}));
  EXPECT_EQ(out.addr, (std::vector<std::string>{"192.168.1.2:51515", "10.0.0.1"}));
  EXPECT_EQ(out.issuedAt, kNow - 10);
  EXPECT_EQ(out.expiresAt, kNow + 600);
  // The claims serialise (a split character would make the JSON library throw).
  EXPECT_NO_THROW(json({{"name", out.name}}).dump());

  // 300 ASCII bytes: cut to exactly 128. A non-text name reads as absent.
  Env env2;
  ASSERT_EQ(verifyViewerToken(env2.auth, mint(with(viewerClaims(), "name", std::string(300, 'a'))), kNow, false, out),
            "");
  EXPECT_EQ(out.name, std::string(128, 'a'));
  // The same out is reused. A name that is not a string, an addr that is not an array and no share
  // claim leave those fields empty, instead of keeping values from the calls above.
  ASSERT_EQ(verifyViewerToken(env2.auth, mint(with(with(viewerClaims(), "name", 5), "addr", "x")), kNow, false, out), "");
  EXPECT_EQ(out.name, "");
  EXPECT_TRUE(out.addr.empty());
  EXPECT_EQ(out.shareId, "");
}

// A non-committing verify leaves no trace, while a committing one records the jti. After that,
// every verify of that jti fails with E_TOKEN_REPLAY until exp + 30, when the token has expired
// anyway.
TEST(ViewerToken, CommitRecordsTheJtiAgainstReplay) {
  Env env;
  std::string token = mint(viewerClaims());
  ViewerClaims out;
  EXPECT_EQ(verifyViewerToken(env.auth, token, kNow, false, out), "");
  EXPECT_EQ(verifyViewerToken(env.auth, token, kNow, false, out), "");
  EXPECT_EQ(verifyViewerToken(env.auth, token, kNow, true, out), "");
  EXPECT_EQ(verifyViewerToken(env.auth, token, kNow, false, out), "E_TOKEN_REPLAY");
  EXPECT_EQ(verifyViewerToken(env.auth, token, kNow, true, out), "E_TOKEN_REPLAY");
  // exp + 29 is still inside the 30-second skew, so the replay entry, not expiry, is what refuses
  // the token.
  EXPECT_EQ(verifyViewerToken(env.auth, token, kNow + 600 + 29, false, out), "E_TOKEN_REPLAY");
  // At exp + 30 the entry is forgotten, and the token is expired anyway.
  EXPECT_EQ(verifyViewerToken(env.auth, token, kNow + 600 + 30, false, out), "E_TOKEN_EXPIRED");
  // Capability and viewer tokens share the replay cache by jti.
  Principal p = env.principal();
  p.consume = true;
  Env env2;
  // Consuming the capability token records kJti in env2's cache, and the viewer token carries the
  // same jti, so it is refused as a replay.
  ASSERT_EQ(verifyCapabilityToken(env2.auth, mint(capClaims()), p).code, "");
  EXPECT_EQ(verifyViewerToken(env2.auth, token, kNow, false, out), "E_TOKEN_REPLAY");
}
