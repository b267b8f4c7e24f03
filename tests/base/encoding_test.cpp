/*
 * Tests the base encoding, JSON and crypto helpers. These cover hex and base64 in both alphabets
 * with strict decoding, UTF-8 validation, UTF-16 length, truncation, sanitizing and character
 * prefixes. They also cover a JSON parser that refuses input nested past kMaxJsonDepth, integer
 * reads that accept only JSON integers, known digests, random and UUID output, and Ed25519
 * verification of a signature made by an external signer. Decoders return a value that tests false
 * on bad input and is dereferenced on success.
 */
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json_util.h"

using namespace kvn;

TEST(Encoding, HexRoundTripAndRejects) {
  Bytes b = {0x00, 0x7f, 0x80, 0xff};
  EXPECT_EQ(hexLower(b), "007f80ff");
  EXPECT_EQ(hexDecode("007F80ff"), b);
  // An odd count of digits and non-hex characters both fail, while uppercase digits decode.
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
}

TEST(Encoding, Base64Rfc4648Vectors) {
  // Standard encoding pads to a multiple of four with '=' and the URL form drops the padding, so
  // "f" gives "Zg==" and "Zg".
  struct Case { const char* plain; const char* std; const char* url; } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(std::string_view(c.plain)), c.std);
    EXPECT_EQ(base64UrlEncode(std::string_view(c.plain)), c.url);
    EXPECT_EQ(toString(*base64Decode(c.std)), c.plain);
    EXPECT_EQ(toString(*base64UrlDecode(c.url)), c.plain);
  }
  // The two alphabets differ in 62 and 63.
  Bytes b = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64Encode(b), "+/+/");
  EXPECT_EQ(base64UrlEncode(b), "-_-_");
  // Each decoder refuses the other alphabet's characters for values 62 and 63.
  EXPECT_FALSE(base64Decode("-_-_"));
  EXPECT_FALSE(base64UrlDecode("+/+/"));
}

TEST(Encoding, Base64RejectsMalformed) {
  // Refused are padding short of four, a lone character, a newline or space, non-zero bits left
  // after the last byte ("Zh=="), padding alone, and data after padding.
  for (const char* bad : {"Zg=", "Z", "Zm9v\n", "Zh==", "Zm 9v", "====", "Zg==Zg=="}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
  EXPECT_FALSE(base64UrlDecode("Z"));
  EXPECT_FALSE(base64UrlDecode("Zh"));  // non-zero trailing bits
}

TEST(Encoding, Utf8ValidationAndUtf16Length) {
  // units is the UTF-16 length. For invalid input each bad byte counts as one unit, so the
  // overlong pair counts 2 and the cut three-byte sequence after eight letters gives 8 + 2 = 10.
  struct Case { std::string s; bool valid; size_t units; } cases[] = {
      {"abc", true, 3},
      {"\xC3\xA9", true, 1},                // é
      {"\xE2\x82\xAC", true, 1},            // €
      {"\xF0\x9F\x8F\x81", true, 2},        // 🏁, a surrogate pair in UTF-16
      {"\xC0\xAF", false, 2},               // overlong
      {"\xED\xA0\x80", false, 3},           // UTF-16 surrogate
      {"\xF4\x90\x80\x80", false, 4},       // above U+10FFFF
      {"\xE2\x82", false, 2},               // truncated
      // Around the eight-byte ASCII runs: a sequence across a run's end, a fault after runs.
      {"abcdefg\xC3\xA9xyzw12345", true, 17},
      {"abcdefgh\xE2\x82", false, 10},
      {"0123456789abcdef\xC0\xAF", false, 18},
      {"0123456789abcde\xFF", false, 16},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUtf8(c.s), c.valid) << c.s;
    EXPECT_EQ(utf16Length(c.s), c.units) << c.s;
  }
}

TEST(Encoding, Utf8TruncateNeverSplitsACharacter) {
  std::string s = "a\xF0\x9F\x8F\x81" "b";  // 1 + 4 + 1 bytes
  EXPECT_EQ(utf8Truncate(s, 1), "a");
  // Limits 2 to 4 fall inside the four-byte character, so the cut backs up to the end of "a"
  // rather than keep part of it.
  for (size_t n = 2; n <= 4; ++n) EXPECT_EQ(utf8Truncate(s, n), "a") << n;
  EXPECT_EQ(utf8Truncate(s, 5), "a\xF0\x9F\x8F\x81");
  EXPECT_EQ(utf8Truncate(s, 100), s);
}

TEST(Encoding, Utf8SanitizeAndCharacterPrefix) {
  // Each invalid byte becomes U+FFFD (EF BF BD), so the overlong pair turns into two replacements.
  // utf8PrefixChars counts characters of the sanitized form, so "a" plus two replacements makes
  // the first three.
  struct Case { std::string in; std::string clean; std::string first3; } cases[] = {
      {"abc\xC3\xA9", "abc\xC3\xA9", "abc"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8F\x81z", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8F\x81z",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8F\x81"},                                  // 3 characters, 9 bytes
      {"a\xC0\xAF", "a\xEF\xBF\xBD\xEF\xBF\xBD", "a\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: two bad bytes
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // cut character
      {"\xFFxy\xFE", "\xEF\xBF\xBDxy\xEF\xBF\xBD", "\xEF\xBF\xBDxy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8Sanitize(c.in), c.clean) << c.in;
    EXPECT_TRUE(isValidUtf8(utf8Sanitize(c.in))) << c.in;
    EXPECT_EQ(utf8PrefixChars(c.in, 3), c.first3) << c.in;
  }
  // 80 characters of two bytes each are kept whole; a byte cut would split the 41st.
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(utf8PrefixChars(accents, 80), accents.substr(0, 160));
}

TEST(Json, DepthLimitRefusesDeepInputBeforeBuildingIt) {
  // Wraps the number 1 in depth levels of arrays, or of objects whose only key is "a". For
  // example, depth 2 with '[' gives "[[1]]".
  auto nested = [](int depth, char open, char close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open == '{' ? "{\"a\":" : std::string(1, open);
    s += "1";
    s += std::string(static_cast<size_t>(depth), close);
    return s;
  };
  const int limit = json::kMaxJsonDepth;
  // Depth counts only brackets outside strings. In the case with an escaped backslash the quote
  // after it ends the text, so the nest of limit levels inside the outer array reaches limit + 1
  // and is refused.
  struct Case { std::string text; bool accepted; } cases[] = {
      {nested(limit, '[', ']'), true},
      {nested(limit + 1, '[', ']'), false},
      {nested(limit, '{', '}'), true},
      {nested(limit + 1, '{', '}'), false},
      {std::string(1000000, '['), false},                       // unterminated and deep
      {nested(150000, '[', ']'), false},
      {"[\"" + std::string(1000, '[') + "\"]", true},           // brackets inside a text do not count
      {"[\"\\\"" + std::string(1000, '[') + "\"]", true},      // nor after an escaped quote
      {"[\"\\\\\"," + nested(limit, '[', ']') + "]", false},  // an escaped backslash ends no text
      {"{\"a\":[1,{\"b\":null}],\"c\":\"]]]\"}", true},
      {"[1,2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(json::parse(c.text).has_value(), c.accepted) << c.text.substr(0, 80);
  // Dumping the deepest accepted nest gives back the same number of characters, so no level is
  // lost.
  EXPECT_EQ(json::parse(nested(limit, '[', ']'))->dump().size(), nested(limit, '[', ']').size());
}

TEST(Json, IntegersOnlyFromJsonIntegers) {
  const nlohmann::json v = nlohmann::json::parse(
      R"({"i":3,"neg":-4,"big":18446744073709551615,"f":3.0,"huge":1e300,"t":"3","max":9223372036854775807})");
  // Only values stored as JSON integers that fit int64 are read. 18446744073709551615 exceeds
  // INT64_MAX, 3.0 and 1e300 are floats, and "3" is a string, so each gives nullopt, as does a
  // missing key.
  struct Case { const char* key; std::optional<int64_t> value; } cases[] = {
      {"i", 3}, {"neg", -4}, {"big", std::nullopt}, {"f", std::nullopt}, {"huge", std::nullopt},
      {"t", std::nullopt}, {"missing", std::nullopt}, {"max", INT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(json::integerMember(v, c.key), c.value) << c.key;
  // A non-object gives nullopt rather than throwing.
  EXPECT_EQ(json::integerMember(nlohmann::json::array({1}), "i"), std::nullopt);
  // getInt refuses a float too large for an integer in the same way.
  EXPECT_EQ(json::getInt(v, "huge"), std::nullopt);
}

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto d1 = sha1("abc");
  EXPECT_EQ(hexLower(d1.data(), d1.size()), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Feeding "a" then "bc" must give the same digest as hashing "abc" in one call.
  Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.finishHex(), sha256Hex("abc"));
}

TEST(Crypto, RandomAndUuid) {
  // randomHex takes a byte count and yields two hex digits per byte, so 16 gives 32 characters.
  std::string a = randomHex(16), b = randomHex(16);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  std::string u = uuidUpper();
  ASSERT_EQ(u.size(), 36u);
  // The '4' at index 14 is the first character of the third group, the UUID version. All other
  // letters must be uppercase hex.
  EXPECT_EQ(u[14], '4');
  for (char c : u) EXPECT_TRUE(c == '-' || isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'));
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  // Unequal lengths compare false as well as unequal contents.
  EXPECT_FALSE(constantTimeEquals("abc", "ab"));
}

#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/ed25519.h"

// The signature is made by Node's crypto (an independent implementation) with the
// test key, so this checks our verification against another signer.
TEST(Ed25519, VerifiesSignatureFromIndependentSigner) {
  std::ifstream keysFile(std::string(KVN_SOURCE_DIR) + "/tests/keys/test-keys.json");
  auto keys = nlohmann::json::parse(keysFile);
  auto key = ed25519KeyFromHex(keys["issuer"]["publicKeyHex"].get<std::string>());
  ASSERT_TRUE(key);
  // The signer prints the signature as hex on standard output, and up to 255 bytes of it are read
  // into buf.
  std::string cmd = "node -e 'const k=require(\"" KVN_SOURCE_DIR
                    "/tools/test-signer/keys.js\");process.stdout.write(k.sign(\"issuer\",\"hello\").toString(\"hex\"))'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char buf[256] = {0};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  auto sig = hexDecode(std::string_view(buf, n));
  ASSERT_TRUE(sig);
  std::string s = toString(*sig);
  EXPECT_TRUE(ed25519Verify(*key, "hello", s));
  EXPECT_FALSE(ed25519Verify(*key, "hellp", s));
  // A signature cut to 63 bytes fails, as do a changed message and a different key.
  EXPECT_FALSE(ed25519Verify(*key, "hello", s.substr(0, 63)));
  auto other = ed25519KeyFromHex(keys["other"]["publicKeyHex"].get<std::string>());
  EXPECT_FALSE(ed25519Verify(*other, "hello", s));
  // Key parsing refuses an odd-length string and 64 non-hex characters.
  EXPECT_FALSE(ed25519KeyFromHex("abc"));
  EXPECT_FALSE(ed25519KeyFromHex(std::string(64, 'g')));
}
