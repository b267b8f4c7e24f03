/*
 * Tests the capability authority, covering both a local authority from the `Env` fixture in
 * token_fixture.h and the process-wide one. A signed revocation list must carry its signer's exact
 * canonical JSON form; the list sets the revoked jtis, the revision and the offset between the
 * server clock and the local clock. Grants are registered per plugin and activated by an
 * authorised launch. After that, hellos and publishes check the grant against the caller's
 * principal, the 900 s window, the replay cache and re-arming. `Env(false)` builds an authority
 * with no revocation list loaded, and tests that check the loaded state rely on that.
 */
#include <gtest/gtest.h>

#include "token_fixture.h"

using namespace realtime;
using namespace tokentest;

namespace {

// Runs the external signer's "revocations" mode over the list and returns the signed text; extra
// args such as --key and --form reach the signer unchanged.
std::string signedList(const json& list, const std::vector<std::string>& args = {}) {
  return kvn::test::signerRun("revocations", list, args);
}

// Clock fixed for the test's life.
struct TestClock {
  // Sets the shared test clock in milliseconds for the object's lifetime; the destructor clears
  // it, so a failing ASSERT that leaves the test early still restores the clock.
  explicit TestClock(int64_t ms) { setTestClockMs(ms); }
  ~TestClock() { clearTestClock(); }
};

}  // namespace

// Keys sort by raw bytes, so "" comes first and "B" precedes "a"; objects nested inside arrays are
// sorted too, escapes for quote, backslash, newline, tab and U+0001 are kept, and "/" and "é" stay
// literal.
TEST(Authority, SortedCompactJson) {
  json v = json::parse(R"({"b":[3,{"z":1,"a":null}],"a":"x\"\\\n\t\u0001/é","B":true,"aa":-5,"":1.5})");
  EXPECT_EQ(sortedCompactJson(v), R"({"":1.5,"B":true,"a":"x\"\\\n\t\u0001/é","aa":-5,"b":[3,{"a":null,"z":1}]})");
  // Byte order of the UTF-8 names: "é" (c3 a9) after "z", "\u007f" between them.
  EXPECT_EQ(sortedCompactJson(json::parse(R"({"é":1,"z":2,"\u007f":3})")), "{\"z\":2,\"\x7f\":3,\"é\":1}");
}

// The signer's form of the same value is byte-identical, so lists with awkward members verify.
TEST(Authority, RevocationListWithAwkwardMembersVerifies) {
  // Starts without a revocation list, so this list is the first one applied.
  Env env(false);
  // Control characters, quotes, multi-byte characters and an unsorted nested object all have to
  // serialise the same way in the signer and in sortedCompactJson.
  json list = {{"jtis", {jti(1)}}, {"note", "tab\there \u0002 \"quoted\" é €"}, {"nested", {{"b", 1}, {"a", {1, 2}}}}};
  EXPECT_TRUE(applyRevocationList(env.auth, signedList(list)).ok);
  EXPECT_EQ(env.auth.revokedJtis, std::vector<std::string>{jti(1)});
}

// Every refused list reports E_TOKEN_SIGNATURE whatever went wrong, and revocationsLoaded is set
// only when a list is accepted.
TEST(Authority, RevocationListChecks) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Cases built by editing keep the original kid and sig, so any change to a signed member must
  // break verification.
  std::string good = signedList({{"jtis", {jti(1)}}, {"rev", 1}});
  json goodJson = json::parse(good);
  auto edited = [&](const char* key, json value) {
    json j = goodJson;
    j[key] = std::move(value);
    return j.dump();
  };
  // The 84 base64 characters in "sig 63 bytes" decode to 63 bytes; 1e19 is above the int64 maximum
  // of about 9.22e18. Pretty or insertion-ordered signing fails because only the sorted compact
  // form verifies. The accepted cases show that a jtis value that is not an array, a fractional
  // rev and unknown members pass once the signature holds.
  std::vector<Case> cases = {
      {"valid", good, true},
      {"not JSON", "{", false},
      {"array", "[]", false},
      {"kid missing", [&] { json j = goodJson; j.erase("kid"); return j.dump(); }(), false},
      {"kid other", signedList({{"kid", "other"}}), false},
      {"sig missing", [&] { json j = goodJson; j.erase("sig"); return j.dump(); }(), false},
      {"sig number", edited("sig", 5), false},
      {"sig 63 bytes", edited("sig", std::string(84, 'A')), false},
      {"sig bad character", edited("sig", "*" + goodJson["sig"].get<std::string>().substr(1)), false},
      {"member changed", edited("rev", 2), false},
      {"other key", signedList({{"rev", 1}}, {"--key", "other"}), false},
      {"signed pretty", signedList({{"rev", 1}, {"jtis", json::array()}}, {"--form", "pretty"}), false},
      {"signed unsorted", signedList({{"rev", 1}, {"jtis", json::array()}}, {"--form", "insertion"}), false},
      {"jtis with a number", signedList({{"jtis", {"a", 1}}}), false},
      // Integers beyond the signed 64-bit range are refused, never wrapped.
      {"rev 1e19 (unsigned)", signedList({{"rev", 1e19}}), false},
      {"serverNowMs 1e21 (float)", signedList({{"serverNowMs", 1e21}}), false},
      {"rev 2^53", signedList({{"rev", 9007199254740992}}), true},
      {"jtis not an array", signedList({{"jtis", "a"}}), true},
      {"rev fraction", signedList({{"rev", 1.5}}), true},
      {"extra members", signedList({{"issuedBy", {{"x", 1}}}}), true},
  };
  // A fresh authority per case keeps an earlier success from leaving revocationsLoaded set for a
  // later case.
  for (const auto& c : cases) {
    Env env(false);
    RevocationResult r = applyRevocationList(env.auth, c.text);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    // Success carries an empty code.
    EXPECT_EQ(r.code, c.ok ? "" : "E_TOKEN_SIGNATURE") << c.name;
    EXPECT_EQ(env.auth.revocationsLoaded, c.ok) << c.name;
  }
}

TEST(Authority, RevocationRevisionsAndReplacement) {
  Env env(false);
  // The revision is -1 before any list has been applied.
  EXPECT_EQ(env.auth.revision, -1);
  ASSERT_TRUE(applyRevocationList(env.auth, signedList({{"rev", 5}, {"jtis", {jti(1)}}})).ok);
  // An older revision is ignored but still succeeds.
  RevocationResult older = applyRevocationList(env.auth, signedList({{"rev", 4}, {"jtis", {jti(2)}}}));
  // Applying an older list still reports ok, but the state stays as it was.
  EXPECT_TRUE(older.ok);
  EXPECT_EQ(env.auth.revokedJtis, std::vector<std::string>{jti(1)});
  // A list without "rev" replaces the jtis and keeps revision 5.
  ASSERT_TRUE(applyRevocationList(env.auth, signedList({{"jtis", {jti(3)}}})).ok);
  EXPECT_EQ(env.auth.revokedJtis, std::vector<std::string>{jti(3)});
  // Without "rev", the stored revision stays at 5 while the jtis are replaced.
  EXPECT_EQ(env.auth.revision, 5);
  // The same revision replaces; a valid list without "jtis" empties the list.
  ASSERT_TRUE(applyRevocationList(env.auth, signedList({{"rev", 5}})).ok);
  // Equal revision 5 is accepted as a replacement, and its missing "jtis" clears the set.
  EXPECT_TRUE(env.auth.revokedJtis.empty());
  // A refused list changes nothing.
  ASSERT_TRUE(applyRevocationList(env.auth, signedList({{"rev", 6}, {"jtis", {jti(4)}}})).ok);
  // Revision 7 is newer but its jtis contain a number, so the whole list is refused.
  EXPECT_FALSE(applyRevocationList(env.auth, signedList({{"rev", 7}, {"jtis", {"a", 1}}})).ok);
  EXPECT_EQ(env.auth.revokedJtis, std::vector<std::string>{jti(4)});
  // Both the jtis and the revision still come from list 6.
  EXPECT_EQ(env.auth.revision, 6);
}

// A single revoked jti has to block the hello check, publishing, a running session and a new
// launch.
TEST(Authority, RevokingAJtiRevokesItsTokenEverywhere) {
  Env env;
  std::string token = mint(capClaims());
  ASSERT_EQ(registerGrant(env.auth, "p1", kPkg, token, kNow), "");
  // Launch needs a port; without one, authorizeLaunch answers E_TOKEN_AUDIENCE (see
  // AuthorizeLaunch).
  env.auth.rpcPort = 4000;
  ASSERT_EQ(authorizeLaunch(env.auth, "p1", kPkg, "realtime", "linux", kNow), "");
  // The claims are taken before revocation, so the later sessionTokenState call checks a session
  // that is already running.
  Claims claims = verifyCapabilityToken(env.auth, token, env.principal()).claims;
  EXPECT_EQ(sessionTokenState(env.auth, claims, kNow, kNow), "");
  // The fixture helper signs and applies a list that revokes the token's jti.
  env.applyList({{"jtis", {kJti}}});
  EXPECT_EQ(verifyCapabilityToken(env.auth, token, env.principal()).code, "E_TOKEN_REVOKED");
  EXPECT_EQ(authorizePublish(env.auth, token, env.principal()).code, "E_TOKEN_REVOKED");
  EXPECT_EQ(sessionTokenState(env.auth, claims, kNow, kNow), "E_TOKEN_REVOKED");
  EXPECT_EQ(authorizeLaunch(env.auth, "p1", kPkg, "realtime", "linux", kNow), "E_TOKEN_REVOKED");
}

// A server time sets an offset added to local milliseconds before flooring to seconds. With
// serverNowMs 1'700'003'600'500 against local 1'700'000'000'500 the offset is 3'600'000 ms, so
// local 1'700'000'010'499 gives 1'700'003'610'499 ms, which is 1'700'003'610 s.
TEST(Authority, ServerTimeMovesTheTokenClock) {
  TestClock clock(1'700'000'000'500);
  Env env(false);
  // With no offset the result is the local time in whole seconds, truncating the 500 ms.
  EXPECT_EQ(tokenClockSeconds(env.auth, 1'700'000'000'500), 1'700'000'000);
  ASSERT_TRUE(applyRevocationList(env.auth, signedList({{"serverNowMs", 1'700'003'600'500}})).ok);
  EXPECT_EQ(tokenClockSeconds(env.auth, 1'700'000'000'500), 1'700'003'600);
  EXPECT_EQ(tokenClockSeconds(env.auth, 1'700'000'010'499), 1'700'003'610);
  // Zero or a missing server time leaves the offset alone.
  ASSERT_TRUE(applyRevocationList(env.auth, signedList({{"serverNowMs", 0}})).ok);
  ASSERT_TRUE(applyRevocationList(env.auth, signedList(json::object())).ok);
  // The offset from the first list still holds after the two lists without a usable server time.
  EXPECT_EQ(tokenClockSeconds(env.auth, 1'700'000'000'500), 1'700'003'600);
  // The largest server time saturates instead of wrapping.
  setTestClockMs(-5'000'000'000'000'000'000);
  // 9e18 minus a local time of -5e18 would be 1.4e19, past int64; the result stays positive rather
  // than wrapping negative.
  ASSERT_TRUE(applyRevocationList(env.auth, signedList({{"serverNowMs", 9'000'000'000'000'000'000}})).ok);
  EXPECT_GT(tokenClockSeconds(env.auth, 1'000), 0);
}

// The local clock runs an hour behind kNow; the server time in the list corrects it back to kNow.
TEST(Authority, TokensFollowTheServerClock) {
  // A token valid by the issuer's clock but not yet by the local one.
  TestClock clock(int64_t(kNow - 3600) * 1000);
  Env env(false);
  std::string token = mint(capClaims());
  ASSERT_TRUE(applyRevocationList(env.auth, signedList({{"serverNowMs", int64_t(kNow) * 1000}})).ok);
  Principal p = env.principal();
  // systemNowMs reads the test clock here, so the token clock becomes local time plus the 3600 s
  // offset.
  p.now = tokenClockSeconds(env.auth, systemNowMs());
  EXPECT_EQ(p.now, kNow);
  EXPECT_EQ(verifyCapabilityToken(env.auth, token, p).code, "");
}

TEST(Authority, InstallIdentityAndAudience) {
  CapabilityAuthority a(issuerKey(), kvn::test::kTestIssuerOrigin);
  setInstallIdentity(a, "inst", "");
  // With an empty session id the audience stays empty.
  EXPECT_EQ(a.audience, "");
  setInstallIdentity(a, "inst", "sess");
  // The audience has the form kvn-install:<installation>/<session>.
  EXPECT_EQ(a.audience, "kvn-install:inst/sess");
  setInstallIdentity(a, "", "sess2");  // keeps the previous audience
  EXPECT_EQ(a.audience, "kvn-install:inst/sess");
  // The installation id is cleared even though the audience is kept.
  EXPECT_EQ(a.installationId, "");
}

TEST(Authority, RegisterGrantReplaceRules) {
  Env env;
  const std::string t1 = mint(capClaims("p1", "realtime", jti(1)));
  json renewal = capClaims("p1", "realtime", jti(2));
  renewal["renewOf"] = jti(1);
  const std::string t2 = mint(renewal);
  const std::string t3 = mint(capClaims("p1", "realtime", jti(3)));  // not a renewal
  json otherPkg = capClaims("p1", "realtime", jti(4));
  otherPkg["pkg"] = kPkg2;
  const std::string t4 = mint(otherPkg);
  json offline = capClaims("p1", "realtime", jti(5));
  offline["offline"] = true;
  offline["aud"] = "kvn-install:" + kInstall;
  const std::string t5 = mint(offline);
  // A port is set so that the launch below can succeed.
  env.auth.rpcPort = 4000;

  // The tests assert a single grant throughout, so grants[0] is p1's grant every time.
  auto grant = [&]() -> Grant& { return env.auth.grants.at(0); };
  // A consuming hello as role "source", which sets the grant's presented flags.
  auto present = [&] {
    Principal p = env.principal("p1", "source");
    p.consume = true;
    return verifyCapabilityToken(env.auth, grant().token, p).code;
  };

  ASSERT_EQ(registerGrant(env.auth, "p1", kPkg, t1, kNow), "");
  ASSERT_EQ(env.auth.grants.size(), 1u);
  EXPECT_FALSE(grant().active);
  EXPECT_EQ(grant().audience, kAudience);
  EXPECT_EQ(grant().grantTime, kNow);
  // A launch activates the grant and moves grantTime to the launch time, kNow + 5.
  ASSERT_EQ(authorizeLaunch(env.auth, "p1", kPkg, "realtime", "linux", kNow + 5), "");
  EXPECT_TRUE(grant().active);
  EXPECT_EQ(grant().grantTime, kNow + 5);
  ASSERT_EQ(present(), "");
  EXPECT_TRUE(grant().presented && grant().everPresented);

  // Same token again: flags carried over, grant time renewed.
  ASSERT_EQ(registerGrant(env.auth, "p1", kPkg, t1, kNow + 10), "");
  ASSERT_EQ(env.auth.grants.size(), 1u);
  EXPECT_TRUE(grant().active && grant().presented && grant().everPresented);
  EXPECT_EQ(grant().grantTime, kNow + 10);

  // A renewal keeps active and everPresented, but is not yet presented.
  ASSERT_EQ(registerGrant(env.auth, "p1", kPkg, t2, kNow + 20), "");
  EXPECT_TRUE(grant().active);
  EXPECT_TRUE(grant().everPresented);
  EXPECT_FALSE(grant().presented);
  // tokens stores pairs whose second member is the raw token text, now the renewal's.
  EXPECT_EQ(env.auth.tokens.at(0).second, t2);

  // A token that does not continue the previous one loses everPresented.
  ASSERT_EQ(registerGrant(env.auth, "p1", kPkg, t3, kNow + 30), "");
  EXPECT_TRUE(grant().active);
  // active stays set here and only everPresented is lost.
  EXPECT_FALSE(grant().everPresented);

  // Another package of the same plugin clears active: the next launch must authorise again.
  ASSERT_EQ(registerGrant(env.auth, "p1", kPkg2, t4, kNow + 40), "");
  EXPECT_FALSE(grant().active);
  // The single packages entry for p1 is replaced, not added to.
  EXPECT_EQ(env.auth.packages, (std::vector<std::pair<std::string, std::string>>{{"p1", kPkg2}}));
  // The grant is inactive until a new launch, so publishing is refused with the audience code.
  EXPECT_EQ(authorizePublish(env.auth, t4, env.principal("p1")).code, "E_TOKEN_AUDIENCE");

  // Re-arming the same offline token does not carry its presentation over.
  ASSERT_EQ(registerGrant(env.auth, "p1", kPkg, t5, kNow + 50), "");
  Principal p = env.principal();
  p.consume = true;
  ASSERT_EQ(verifyCapabilityToken(env.auth, t5, p).code, "");
  EXPECT_TRUE(grant().presented);
  ASSERT_EQ(registerGrant(env.auth, "p1", kPkg, t5, kNow + 60), "");
  // Registering the same offline token again clears presented, so it can be presented once more;
  // everPresented is kept.
  EXPECT_FALSE(grant().presented);
  EXPECT_TRUE(grant().everPresented);
  EXPECT_TRUE(grantIsOffline(env.auth, t5));
  EXPECT_FALSE(grantIsOffline(env.auth, t1));

  // A failing token leaves everything as it was.
  EXPECT_EQ(registerGrant(env.auth, "p1", kPkg, mint(with(capClaims(), "exp", kNow - 100)), kNow + 70),
            "E_TOKEN_EXPIRED");
  // The expired token was refused before anything was stored, so the grant still holds t5.
  EXPECT_EQ(grant().token, t5);
  // p1's token registered under p2 is refused and no second grant appears.
  EXPECT_EQ(registerGrant(env.auth, "p2", kPkg, t1, kNow), "E_TOKEN_AUDIENCE");
  EXPECT_EQ(env.auth.grants.size(), 1u);
}

TEST(Authority, AuthorizePublishChecks) {
  Env env;
  env.auth.rpcPort = 4000;
  // The token is limited to linux, which the platform cases rely on.
  const std::string token = mint(with(capClaims("p1"), "platform", "linux"));
  ASSERT_EQ(registerGrant(env.auth, "p1", kPkg, token, kNow), "");
  // Not active before an authorised launch.
  EXPECT_EQ(authorizePublish(env.auth, token, env.principal()).code, "E_TOKEN_AUDIENCE");
  ASSERT_EQ(authorizeLaunch(env.auth, "p1", kPkg, "realtime", "linux", kNow), "");

  struct Case {
    const char* name;
    std::function<void(Principal&)> edit;
    const char* expected;
  } cases[] = {
      {"valid", [](Principal&) {}, ""},
      {"any plugin", [](Principal& p) { p.pluginId.clear(); p.packageSha256.clear(); }, ""},
      {"other plugin", [](Principal& p) { p.pluginId = "p2"; }, "E_TOKEN_AUDIENCE"},
      {"other package", [](Principal& p) { p.packageSha256 = kPkg2; }, "E_TOKEN_AUDIENCE"},
      {"other platform", [](Principal& p) { p.platform = "macos"; }, "E_PLATFORM_UNSUPPORTED"},
      {"same platform", [](Principal& p) { p.platform = "linux"; }, ""},
      {"role plugin", [](Principal& p) { p.role = "plugin"; }, "E_ROLE_DENIED"},
      {"role source", [](Principal& p) { p.role = "source"; }, ""},
      {"899 s", [](Principal& p) { p.now = kNow + 899; }, ""},
      {"900 s", [](Principal& p) { p.now = kNow + 900; }, "E_TOKEN_EXPIRED"},
  };
  // Each case edits a fresh copy of the fixture principal, so edits never build up. The 899/900
  // pair shows the window is measured from the launch grant time kNow and runs out at exactly 900
  // s.
  for (const auto& c : cases) {
    Principal p = env.principal();
    c.edit(p);
    EXPECT_EQ(authorizePublish(env.auth, token, p).code, c.expected) << c.name;
  }
  // An expired grant still reports its claims.
  Principal late = env.principal();
  late.now = kNow + 900;
  // Even when the call is refused as expired, the result's claims are filled in.
  EXPECT_EQ(authorizePublish(env.auth, token, late).claims.pluginId, "p1");
  // Token text that matches no grant gives the audience code, not a signature error.
  EXPECT_EQ(authorizePublish(env.auth, "unknown-token-text", env.principal()).code, "E_TOKEN_AUDIENCE");
  // A new page session makes the grant's audience stale.
  setInstallIdentity(env.auth, kInstall, "ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(authorizePublish(env.auth, token, env.principal()).code, "E_TOKEN_AUDIENCE");
}

// An offline grant bound to the installation audience is limited only by its exp, not by the 900 s
// window.
TEST(Authority, OfflineGrantHasNoRenewalWindow) {
  Env env;
  env.auth.rpcPort = 4000;
  json c = capClaims();
  c["offline"] = true;
  c["aud"] = "kvn-install:" + kInstall;
  c["exp"] = kNow + 100000;
  const std::string token = mint(c);
  ASSERT_EQ(registerGrant(env.auth, "p1", kPkg, token, kNow), "");
  ASSERT_EQ(authorizeLaunch(env.auth, "p1", kPkg, "realtime", "linux", kNow), "");
  Principal p = env.principal();
  p.now = kNow + 5000;
  // kNow + 5000 is far past 900 s but before exp at kNow + 100000.
  EXPECT_EQ(authorizePublish(env.auth, token, p).code, "");
  Claims claims = authorizePublish(env.auth, token, p).claims;
  EXPECT_EQ(sessionTokenState(env.auth, claims, kNow, kNow + 5000), "");
}

TEST(Authority, RearmAllowsOneMorePresentation) {
  Env env;
  env.auth.rpcPort = 4000;
  const std::string token = mint(capClaims());
  ASSERT_EQ(registerGrant(env.auth, "p1", kPkg, token, kNow), "");
  ASSERT_EQ(authorizeLaunch(env.auth, "p1", kPkg, "realtime", "linux", kNow), "");
  Principal p = env.principal("p1", "source");
  p.consume = true;
  // First hello of the plugin.
  ASSERT_EQ(verifyCapabilityToken(env.auth, token, p).code, "");
  // A second consuming hello with the same token is refused from the replay cache.
  EXPECT_EQ(verifyCapabilityToken(env.auth, token, p).code, "E_TOKEN_REPLAY");
  // A consuming publish without re-arming: replay once presented.
  EXPECT_EQ(authorizePublish(env.auth, token, p).code, "E_TOKEN_REPLAY");
  // The plugin restarts: one more presentation, through either path.
  rearmPluginToken(env.auth, "p1");
  EXPECT_TRUE(env.auth.replayCache.empty());
  // Re-arming emptied the replay cache, so one consuming publish gets through.
  EXPECT_EQ(authorizePublish(env.auth, token, p).code, "");
  EXPECT_EQ(authorizePublish(env.auth, token, p).code, "E_TOKEN_REPLAY");
  rearmPluginToken(env.auth, "p1");
  // The hello path gets the same single extra presentation after re-arming.
  EXPECT_EQ(verifyCapabilityToken(env.auth, token, p).code, "");
  EXPECT_EQ(verifyCapabilityToken(env.auth, token, p).code, "E_TOKEN_REPLAY");
  // Re-arming lets a restarted plugin in after the 900 s window as well.
  rearmPluginToken(env.auth, "p1");
  p.now = kNow + 1000;
  // A consuming publish at kNow + 1000 succeeds after re-arming even though the window has passed.
  EXPECT_EQ(authorizePublish(env.auth, token, p).code, "");
  p.consume = false;
  // The non-consuming publish at the same moment is still held to the 900 s window.
  EXPECT_EQ(authorizePublish(env.auth, token, p).code, "E_TOKEN_EXPIRED");
}

TEST(Authority, ConsumingAGrantNeverPresentedIsExpired) {
  Env env;
  env.auth.rpcPort = 4000;
  const std::string token = mint(capClaims());
  ASSERT_EQ(registerGrant(env.auth, "p1", kPkg, token, kNow), "");
  ASSERT_EQ(authorizeLaunch(env.auth, "p1", kPkg, "realtime", "linux", kNow), "");
  Principal p = env.principal();
  p.consume = true;
  // The grant was never presented, so a consuming publish is treated as expired instead of as a
  // replay.
  EXPECT_EQ(authorizePublish(env.auth, token, p).code, "E_TOKEN_EXPIRED");
  // Re-arming a never-presented grant does not open it either.
  rearmPluginToken(env.auth, "p1");
  EXPECT_EQ(authorizePublish(env.auth, token, p).code, "E_TOKEN_EXPIRED");
}

TEST(Authority, AuthorizeLaunch) {
  Env env;
  const std::string rt = mint(capClaims("p1"));
  const std::string dec = mint(capClaims("d1", "decode", jti(2)));
  json noScope = capClaims("p2", "realtime", jti(3));
  // The only scope is a publish scope for another plugin, giving E_SCOPE_DENIED on launch.
  noScope["scope"] = json::array({"rt.publish:p20"});
  const std::string bare = mint(noScope);
  ASSERT_EQ(registerGrant(env.auth, "p1", kPkg, rt, kNow), "");
  ASSERT_EQ(registerGrant(env.auth, "d1", kPkg, dec, kNow), "");
  ASSERT_EQ(registerGrant(env.auth, "p2", kPkg, bare, kNow), "");
  // No port yet.
  EXPECT_EQ(pluginEnvironment(env.auth, "p1").port, "");
  // With no RPC port set, launch is refused with the audience code.
  EXPECT_EQ(authorizeLaunch(env.auth, "p1", kPkg, "realtime", "linux", kNow), "E_TOKEN_AUDIENCE");
  setRpcPort(env.auth, 51000);
  PluginEnvironment e = pluginEnvironment(env.auth, "p1");
  // The port is passed to the plugin as a decimal string.
  EXPECT_EQ(e.port, "51000");
  EXPECT_EQ(e.token, rt);
  // An unknown plugin gets an empty token rather than an error.
  EXPECT_EQ(pluginEnvironment(env.auth, "nobody").token, "");
  struct Case {
    const char* plugin;
    const char* capability;
    const std::string pkg;
    const char* expected;
  } cases[] = {
      {"p1", "decode", kPkg, "E_ROLE_DENIED"},  // a realtime token asked to decode
      {"d1", "decode", kPkg, ""},
      {"d1", "realtime", kPkg, "E_ROLE_DENIED"},
      {"p2", "realtime", kPkg, "E_SCOPE_DENIED"},
      {"p1", "realtime", kPkg2, "E_TOKEN_AUDIENCE"},
      {"nobody", "realtime", kPkg, "E_TOKEN_AUDIENCE"},
      {"p1", "realtime", kPkg, ""},
  };
  // The capability must match the token's cap, the package must match the registered one, and the
  // plugin must have a grant.
  for (const auto& c : cases)
    EXPECT_EQ(authorizeLaunch(env.auth, c.plugin, c.pkg, c.capability, "linux", kNow), c.expected)
        << c.plugin << " " << c.capability;
  // A second launch keeps the first activation time.
  EXPECT_EQ(authorizeLaunch(env.auth, "p1", kPkg, "realtime", "linux", kNow + 50), "");
  for (const auto& g : env.auth.grants)
    if (g.claims.pluginId == "p1") {
      // The relaunch at kNow + 50 leaves the first activation time unchanged.
      EXPECT_EQ(g.grantTime, kNow);
    }
  // A platform-limited token for another platform.
  ASSERT_EQ(registerGrant(env.auth, "p3", kPkg, mint(with(capClaims("p3", "realtime", jti(4)), "platform", "macos")), kNow),
            "");
  // A token naming macos is refused on the host platform constant.
  EXPECT_EQ(authorizeLaunch(env.auth, "p3", kPkg, "realtime", kHostPlatform, kNow), "E_PLATFORM_UNSUPPORTED");
}

TEST(Authority, RevokeAndClearGrants) {
  Env env;
  const std::string t1 = mint(capClaims("p1", "realtime", jti(1)));
  const std::string t2 = mint(capClaims("p2", "realtime", jti(2)));
  ASSERT_EQ(registerGrant(env.auth, "p1", kPkg, t1, kNow), "");
  ASSERT_EQ(registerGrant(env.auth, "p2", kPkg, t2, kNow), "");
  // Both the plugin and the token must match for a grant to be removed.
  revokePluginGrant(env.auth, "p1", t2);  // not p1's token: nothing happens
  EXPECT_EQ(env.auth.grants.size(), 2u);
  revokePluginGrant(env.auth, "p1", t1);
  EXPECT_EQ(env.auth.grants.size(), 1u);
  EXPECT_EQ(pluginEnvironment(env.auth, "p1").token, "");
  // Without a token argument, all of p2's state is removed, including its token and package
  // entries.
  revokePluginGrant(env.auth, "p2");
  EXPECT_TRUE(env.auth.grants.empty() && env.auth.tokens.empty() && env.auth.packages.empty());
  ASSERT_EQ(registerGrant(env.auth, "p1", kPkg, t1, kNow), "");
  Principal p = env.principal();
  p.consume = true;
  ASSERT_EQ(verifyCapabilityToken(env.auth, t1, p).code, "");
  // Clears grants, tokens and packages only, after a consuming hello has put t1 into the replay
  // cache.
  clearGrants(env.auth);
  EXPECT_TRUE(env.auth.grants.empty() && env.auth.tokens.empty() && env.auth.packages.empty());
  // Identity, revocations and the replay cache stay.
  EXPECT_EQ(env.auth.audience, kAudience);
  EXPECT_TRUE(env.auth.revocationsLoaded);
  EXPECT_EQ(env.auth.replayCache.size(), 1u);
}

TEST(Authority, SessionStateAndRenewal) {
  Env env;
  Claims c;
  c.jti = kJti;
  c.pluginId = "p1";
  c.packageSha256 = kPkg;
  c.cap = "realtime";
  // The 900 s limit is counted from the grant time passed in, kNow here.
  EXPECT_EQ(sessionTokenState(env.auth, c, kNow, kNow + 899), "");
  EXPECT_EQ(sessionTokenState(env.auth, c, kNow, kNow + 900), "E_TOKEN_EXPIRED");
  // A grant time of the int64 maximum with now at kNow still passes.
  EXPECT_EQ(sessionTokenState(env.auth, c, std::numeric_limits<int64_t>::max(), kNow), "");
  Env fresh(false);
  // An authority that has not loaded a revocation list reports every session as revoked.
  EXPECT_EQ(sessionTokenState(fresh.auth, c, kNow, kNow), "E_TOKEN_REVOKED");

  Claims n = c;
  n.jti = jti(2);
  n.renewOf = kJti;
  // A renewal must name the previous jti in renewOf; a wrong or empty renewOf gives
  // E_TOKEN_SIGNATURE.
  EXPECT_EQ(compareRenewal(c, n), "");
  Claims wrongRenew = n;
  wrongRenew.renewOf = jti(3);
  EXPECT_EQ(compareRenewal(c, wrongRenew), "E_TOKEN_SIGNATURE");
  Claims noRenew = n;
  noRenew.renewOf.clear();
  EXPECT_EQ(compareRenewal(c, noRenew), "E_TOKEN_SIGNATURE");
  // The unary + turns each captureless lambda into a function pointer, so the braced list has one
  // element type. Changing the plugin, package or cap gives E_TOKEN_AUDIENCE.
  for (auto edit : {+[](Claims& x) { x.pluginId = "p2"; }, +[](Claims& x) { x.packageSha256 = kPkg2; },
                    +[](Claims& x) { x.cap = "decode"; }}) {
    Claims other = n;
    edit(other);
    EXPECT_EQ(compareRenewal(c, other), "E_TOKEN_AUDIENCE");
  }
}

TEST(Authority, ProcessWideAuthorityReadsSettings) {
  TestClock clock(int64_t(kNow) * 1000);
  kvn::test::installTestIssuer();
  // Resetting first gives the singleton a clean state, whatever earlier tests left behind.
  resetCapabilityAuthority();
  CapabilityAuthority& a = capabilityAuthority();
  // Each call returns the same object.
  EXPECT_EQ(&a, &capabilityAuthority());
  EXPECT_EQ(a.issuerOrigin, kvn::test::kTestIssuerOrigin);
  ASSERT_TRUE(a.issuerPublicKey.has_value());
  // These overloads take no authority argument and act on the process-wide one.
  setInstallIdentity(kInstall, kSession);
  setRpcPort(5555);
  ASSERT_TRUE(applyRevocationList(signedList(json::object())).ok);
  const std::string token = mint(capClaims());
  ASSERT_EQ(registerGrant("p1", kPkg, token, tokenNowSeconds()), "");
  EXPECT_EQ(pluginEnvironment("p1").port, "5555");
  EXPECT_EQ(pluginEnvironment("p1").token, token);
  // Reset clears the state in place: the earlier reference a still points at the same object, and
  // grants, revocations, port and audience are empty again.
  resetCapabilityAuthority();
  EXPECT_TRUE(a.grants.empty());
  EXPECT_FALSE(a.revocationsLoaded);
  EXPECT_EQ(a.rpcPort, 0);
  EXPECT_EQ(a.audience, "");
}
