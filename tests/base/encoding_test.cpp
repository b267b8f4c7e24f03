#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"

using namespace kvn;

TEST(Encoding, HexRoundTripAndRejects) {
  Bytes b = {0x00, 0x7f, 0x80, 0xff};
  EXPECT_EQ(hexLower(b), "007f80ff");
  EXPECT_EQ(hexDecode("007F80ff"), b);
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
}

TEST(Encoding, Base64Rfc4648Vectors) {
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
  EXPECT_FALSE(base64Decode("-_-_"));
  EXPECT_FALSE(base64UrlDecode("+/+/"));
}

TEST(Encoding, Base64RejectsMalformed) {
  for (const char* bad : {"Zg=", "Z", "Zm9v\n", "Zh==", "Zm 9v", "====", "Zg==Zg=="}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
  EXPECT_FALSE(base64UrlDecode("Z"));
  EXPECT_FALSE(base64UrlDecode("Zh"));  // non-zero trailing bits
}

TEST(Encoding, Utf8ValidationAndUtf16Length) {
  struct Case { std::string s; bool valid; size_t units; } cases[] = {
      {"abc", true, 3},
      {"\xC3\xA9", true, 1},                // é
      {"\xE2\x82\xAC", true, 1},            // €
      {"\xF0\x9F\x8F\x81", true, 2},        // 🏁, a surrogate pair in UTF-16
      {"\xC0\xAF", false, 2},               // overlong
      {"\xED\xA0\x80", false, 3},           // UTF-16 surrogate
      {"\xF4\x90\x80\x80", false, 4},       // above U+10FFFF
      {"\xE2\x82", false, 2},               // truncated
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUtf8(c.s), c.valid) << c.s;
    EXPECT_EQ(utf16Length(c.s), c.units) << c.s;
  }
}

TEST(Encoding, Utf8TruncateNeverSplitsACharacter) {
  std::string s = "a\xF0\x9F\x8F\x81" "b";  // 1 + 4 + 1 bytes
  EXPECT_EQ(utf8Truncate(s, 1), "a");
  for (size_t n = 2; n <= 4; ++n) EXPECT_EQ(utf8Truncate(s, n), "a") << n;
  EXPECT_EQ(utf8Truncate(s, 5), "a\xF0\x9F\x8F\x81");
  EXPECT_EQ(utf8Truncate(s, 100), s);
}

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto d1 = sha1("abc");
  EXPECT_EQ(hexLower(d1.data(), d1.size()), "a9993e364706816aba3e25717850c26c9cd0d89d");
  Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.finishHex(), sha256Hex("abc"));
}

TEST(Crypto, RandomAndUuid) {
  std::string a = randomHex(16), b = randomHex(16);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  std::string u = uuidUpper();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[14], '4');
  for (char c : u) EXPECT_TRUE(c == '-' || isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'));
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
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
  EXPECT_FALSE(ed25519Verify(*key, "hello", s.substr(0, 63)));
  auto other = ed25519KeyFromHex(keys["other"]["publicKeyHex"].get<std::string>());
  EXPECT_FALSE(ed25519Verify(*other, "hello", s));
  EXPECT_FALSE(ed25519KeyFromHex("abc"));
  EXPECT_FALSE(ed25519KeyFromHex(std::string(64, 'g')));
}
