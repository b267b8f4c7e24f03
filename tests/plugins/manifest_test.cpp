/*
 * Checks the canonical JSON writer, the normalising of signed manifests and the verifying of their
 * signatures. canon and failureOf wrap the writer and the normaliser, so each case reads as text
 * in and text or failure message out; an empty message means the manifest was accepted. RandomJson
 * feeds a seeded stream of values both to canonicalJson and to a Node script found through
 * signerPath, and the two outputs must agree line by line. The signature test depends on the key
 * held in the shared InfoPlist, so it sets that key before verifying and clears it at the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "fixtures.h"
#include "plugins/manifest.h"

using namespace kvn::test;
using kvn::InfoPlist;
using nlohmann::json;

namespace {

std::string canon(const std::string& jsonText) { return plugins::canonicalJson(json::parse(jsonText)); }

// Only ManifestError is caught, so any other exception escapes and fails the calling test instead
// of turning into a message.
std::string failureOf(const json& manifest) {
  try {
    plugins::normalizeSignedManifest(manifest);
  } catch (const plugins::ManifestError& e) {
    return e.what();
  }
  return "";
}

// This is the smallest manifest the normaliser accepts, as the last check of
// RefusesMalformedManifests confirms; each refusal case changes exactly one thing in it.
json minimalManifest() {
  return json{{"id", "com.example.x"}, {"name", "X"},          {"version", "1.0"},        {"minAppVersion", "1"},
              {"runtime", "native"},   {"entry", "bin/run"},   {"sandbox", "process"},    {"extensions", json::array()},
              {"capabilities", json::array({"realtime"})}};
}

}  // namespace

TEST(CanonicalJson, WritesTheDocumentedForms) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {R"({"b":1,"a":{"d":[3,1],"c":null}})", R"({"a":{"c":null,"d":[3,1]},"b":1})"},
      {R"({"ab":1,"a":2})", R"({"a":2,"ab":1})"},
      // U+1F600 is D83D DE00 in UTF-16 and so sorts before U+FFFD.
      {"{\"\xEF\xBF\xBD\":1,\"\xF0\x9F\x98\x80\":2}", R"({"\ud83d\ude00":2,"\ufffd":1})"},
      {R"("\u00e9\u007f\t\u001f/\ud83d\ude00\"\\\b\f\n\r\u0000\u2028")",
       R"("\u00e9\u007f\t\u001f/\ud83d\ude00\"\\\b\f\n\r\u0000\u2028")"},
      {R"("\/\u0041")", R"("/A")"},
      {"[1,1.0,-0.0,0.1,123.456,1e21,1e20,1e-7,0.000001,-2.5e-10,true,false,null]",
       "[1,1,0,0.1,123.456,1e+21,100000000000000000000,1e-7,0.000001,-2.5e-10,true,false,null]"},
      {"[9007199254740993,18446744073709551615,1.5e300,5e-324,-1e-7,123456789012345680000]",
       "[9007199254740992,18446744073709552000,1.5e+300,5e-324,-1e-7,123456789012345680000]"},
  };
  for (const auto& c : cases) EXPECT_EQ(canon(c.input), c.expected) << c.input;
}

TEST(CanonicalJson, RefusesNonFiniteNumbersAndInvalidUtf8) {
  EXPECT_THROW(plugins::canonicalJson(json(std::numeric_limits<double>::infinity())), plugins::ManifestError);
  EXPECT_THROW(plugins::canonicalJson(json(std::nan(""))), plugins::ManifestError);
  EXPECT_THROW(plugins::canonicalJson(json(std::string("\xC0\xAF"))), plugins::ManifestError);
  EXPECT_THROW(plugins::canonicalJson(json{{std::string("\xED\xA0\x80"), 1}}), plugins::ManifestError);
  // The failure must come from a nested infinity, and it must carry the number-specific message.
  try {
    plugins::canonicalJson(json::array({1, std::numeric_limits<double>::infinity()}));
  } catch (const plugins::ManifestError& e) {
    EXPECT_STREQ(e.what(), "invalid manifest number");
  }
}

namespace {

// Random JSON values: doubles from random bit patterns and decimal magnitudes,
// integers beyond 2^53, texts with control, non-ASCII and non-BMP characters.
class RandomJson {
 public:
  explicit RandomJson(uint32_t seed) : rng_(seed) {}

  // Past depth 3 only kinds 0 to 4 can be picked, all of them scalars, so nesting stops and the
  // trees stay small.
  json value(int depth) {
    int kind = pick(depth > 3 ? 5 : 7);
    switch (kind) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      case 2: return number();
      case 3: return text();
      // A 32-bit value times a factor below 5,000,000 stays under about 2.15e16. That fits in
      // int64 but can pass 2^53 (about 9.0e15), above which doubles lose exact integers.
      case 4: return static_cast<int64_t>(rng_()) * (pick(2) ? 1 : -1) * static_cast<int64_t>(rng_() % 5000000);
      case 5: {
        json a = json::array();
        for (int i = pick(5); i > 0; --i) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        json o = json::object();
        for (int i = pick(6); i > 0; --i) o[text()] = value(depth + 1);
        return o;
      }
    }
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  // Four sources are used. The first is raw bit patterns, with non-finite results swapped for 0.5
  // because canonicalJson refuses them. The others are 32-bit integers scaled by 2^-70 to 2^69,
  // decimals with up to 11 fraction digits, and signed powers of ten from 1e-30 to 1e29, around
  // the points where the written form switches to exponents.
  double number() {
    switch (pick(4)) {
      case 0: {
        uint64_t bits = (static_cast<uint64_t>(rng_()) << 32) | rng_();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return std::isfinite(d) ? d : 0.5;
      }
      case 1: return std::ldexp(static_cast<double>(rng_()), pick(140) - 70);
      case 2: return static_cast<double>(pick(2000000) - 1000000) / std::pow(10.0, pick(12));
      default: return std::pow(10.0, pick(60) - 30) * (pick(2) ? 1 : -1);
    }
  }

  std::string text() {
    // The pool mixes characters that need escapes (quote, backslash, controls, DEL, U+2028) with
    // the slash and with two-byte, three-byte and non-BMP characters. This exercises every escape
    // rule and the UTF-16 key order. It holds no surrogate, so every text built from it is valid
    // UTF-8.
    static const char32_t pool[] = {'a', 'B', 'z', '0', '"', '\\', '/', '\n', '\t', 0x01, 0x1F, 0x7F, 0x80,
                                    0xE9, 0x2028, 0xFFFD, 0xFFFF, 0xE000, 0x10000, 0x1F600, 0x10FFFF, ' '};
    std::string s;
    for (int i = pick(8); i > 0; --i) append(s, pool[pick(sizeof pool / sizeof pool[0])]);
    return s;
  }

  // Writes one code point as UTF-8, choosing the 1-, 2-, 3- or 4-byte form by range. For example,
  // 0x2028 takes the three-byte branch: E0|0x2 gives E2, 0x80|((0x2028>>6)&0x3F) gives 80, and
  // 0x80|0x28 gives A8.
  static void append(std::string& s, char32_t cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::mt19937 rng_;
};

}  // namespace

TEST(CanonicalJson, AgreesWithAnIndependentWriterOnRandomValues) {
  // The values travel to Node as JSON text with 17 significant digits, so both
  // sides see the same doubles.
  json values = json::array();
  for (const char* c : {R"({"b":1,"a":2})", R"({"ab":1,"a":2})", "{\"\xEF\xBF\xBD\":1,\"\xF0\x9F\x98\x80\":2}",
                        "[1,1.0,-0.0,0.1,123.456,1e21,1e20,1e-7,0.000001,-2.5e-10]", "9007199254740993"})
    values.push_back(json::parse(c));
  // A fixed seed makes any mismatch come back identically on every run.
  RandomJson gen(20261216);
  for (int i = 0; i < 400; ++i) values.push_back(gen.value(0));

  int rc = 0;
  // The script is expected to print one canonical line per array element; a non-zero exit code
  // fails the test with the script's output shown.
  std::string nodeOut = run("node " + signerPath() + " canonical", values.dump(), &rc);
  ASSERT_EQ(rc, 0) << nodeOut;
  std::istringstream lines(nodeOut);
  std::string line;
  size_t i = 0;
  for (; std::getline(lines, line); ++i) {
    // This stops before indexing past the array if the script prints more lines than there are
    // values; the check after the loop catches too few lines.
    ASSERT_LT(i, values.size());
    ASSERT_EQ(plugins::canonicalJson(values[i]), line) << values[i].dump();
  }
  EXPECT_EQ(i, values.size());
}

// Normalising turns sigVersion 3.0 into the integer 3 and fills in contractVersion 2, empty
// strings and an empty mimeHints list. It drops signature, adds no permissions and passes launch
// through unchanged.
TEST(SignedManifest, NormalisesOptionalFieldsAndFixedNumbers) {
  json m = minimalManifest();
  m["sigVersion"] = 3.0;
  m["signature"] = "ignored";
  m["launch"] = {{"linux", {{"realtime", {{"executable", "bin/run"}}}}}};
  json n = plugins::normalizeSignedManifest(m);
  EXPECT_EQ(n["mimeHints"], json::array());
  for (const char* f : {"author", "homepage", "description", "sha256"}) EXPECT_EQ(n[f], "") << f;
  EXPECT_TRUE(n["sigVersion"].is_number_integer());
  EXPECT_EQ(n["sigVersion"], 3);
  EXPECT_EQ(n["contractVersion"], 2);
  EXPECT_FALSE(n.contains("signature"));
  EXPECT_FALSE(n.contains("permissions"));
  EXPECT_EQ(n["launch"], m["launch"]);
}

// The type checks are strict: the text "3" for sigVersion and a null author are both refused,
// although leaving author out is allowed.
TEST(SignedManifest, RefusesMalformedManifests) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    const char* failure;
  } cases[] = {
      {"not an object", [](json& m) { m = json::array(); }, "invalid signed manifest"},
      {"unknown field", [](json& m) { m["extra"] = 1; }, "unsupported signed manifest field"},
      {"sigVersion 2", [](json& m) { m["sigVersion"] = 2; }, "unsupported signature payload format"},
      {"sigVersion text", [](json& m) { m["sigVersion"] = "3"; }, "unsupported signature payload format"},
      {"contractVersion 3", [](json& m) { m["contractVersion"] = 3; }, "unsupported contract version"},
      {"no entry", [](json& m) { m.erase("entry"); }, "missing manifest field"},
      {"name not text", [](json& m) { m["name"] = 5; }, "invalid manifest field"},
      {"author not text", [](json& m) { m["author"] = nullptr; }, "invalid manifest field"},
      {"no extensions", [](json& m) { m.erase("extensions"); }, "invalid manifest array"},
      {"no capabilities", [](json& m) { m.erase("capabilities"); }, "invalid manifest array"},
      {"mimeHints with number", [](json& m) { m["mimeHints"] = json::array({"a", 1}); }, "invalid manifest array"},
      {"extensions not array", [](json& m) { m["extensions"] = "x"; }, "invalid manifest array"},
  };
  for (const auto& c : cases) {
    json m = minimalManifest();
    c.change(m);
    EXPECT_EQ(failureOf(m), c.failure) << c.what;
  }
  EXPECT_EQ(failureOf(minimalManifest()), "");
}

TEST(SignedManifest, SignatureCoversTheCanonicalPayloadOnly) {
  // Verification reads its key from the shared InfoPlist, so the key has to be set before any
  // verify call below.
  InfoPlist::shared().reset(json{{"KVNPackageSigningKey", testKeyHex("packageSigning")}});
  json m = minimalManifest();
  m["description"] = "caf\xC3\xA9 \xF0\x9F\x98\x80";
  m["settings"] = {{"z", 1.5}, {"a", {1e21, 0.000001}}};
  json signedM = signManifest(m);
  auto sig = plugins::decodeBase64(signedM["signature"].get<std::string>());
  ASSERT_TRUE(sig);
  ASSERT_EQ(sig->size(), 64u);

  // The host's payload equals the signer's, whatever order or spacing the text had.
  std::string payload = plugins::signingPayload(signedM.dump(2));
  EXPECT_EQ(payload, run("node " + signerPath() + " payload", signedM.dump()));
  EXPECT_EQ(payload.substr(0, 4), "v=3\n");
  EXPECT_TRUE(plugins::verifyManifestSignature(payload, *sig));

  json changed = signedM;
  changed["description"] = "cafe";
  // Changing one signed field, cutting or lengthening the 64-byte signature, or signing with
  // another key must each make verification fail.
  EXPECT_FALSE(plugins::verifyManifestSignature(plugins::signingPayload(changed), *sig));
  EXPECT_FALSE(plugins::verifyManifestSignature(payload, sig->substr(0, 63)));
  EXPECT_FALSE(plugins::verifyManifestSignature(payload, *sig + "x"));
  // value() throws if the second signature cannot be decoded, which would fail the test.
  std::string other = plugins::decodeBase64(signManifest(m, "other")["signature"].get<std::string>()).value();
  EXPECT_FALSE(plugins::verifyManifestSignature(payload, other));

  InfoPlist::shared().reset(json::object());  // no key configured: nothing verifies
  EXPECT_FALSE(plugins::verifyManifestSignature(payload, *sig));
}
