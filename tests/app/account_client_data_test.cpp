// The check of the account service's client data, as a table of texts.

#include <tuple>

#include <gtest/gtest.h>

#include "app/account_client_data.h"
#include "base/encoding.h"

using nlohmann::json;

namespace {

// The expected key id, 64 lower-case hex characters; the "key id upper case" case below shows that
// the comparison keeps case.
const std::string kDataKeyId(64, 'a');
const std::string kDataInstall = "INSTALLATION0123456789";
// The expected native version; padded texts change it, so once they pass the size and syntax
// checks they end in kNativeVersionMismatch.
const std::string kDataVersion = "1.2.3";

// Builds the accepted client data and applies `changes` to it: a null value removes the member and
// any other value sets or adds it, so each case states only how it differs.
std::string clientDataWith(const json& changes = json::object()) {
  json members = {{"purpose", kAccountDevicePurpose},
                  {"keyId", kDataKeyId},
                  {"installId", kDataInstall},
                  {"nativeVersion", kDataVersion},
                  {"platform", "linux"}};
  for (auto& [k, v] : changes.items()) {
    if (v.is_null()) members.erase(k);
    else members[k] = v;
  }
  // dump() writes compact text with the members in key order (installId, keyId, nativeVersion,
  // platform, purpose), because nlohmann::json keeps objects sorted.
  return members.dump();
}

struct ClientDataCase {
  const char* name;
  json clientData;
  const char* error;  // nullptr: accepted
};

TEST(AccountClientData, StrictCheckTable) {
  const std::string ok = clientDataWith();
  // The members without the outer braces, so a case can splice extra members before or after them;
  // "{" + body + ",\"platform\":1}", for example, repeats platform.
  const std::string body = ok.substr(1, ok.size() - 2);
  // An accepted text whose UTF-16 length is exactly `units`, padded inside the version
  // (which then no longer matches, showing that the text reached the member checks).
  const auto padded = [&](size_t units, const std::string& unit) {
    // Measures the text with an empty version, then adds copies of `unit` until the UTF-16 length
    // reaches `units`. If have were 150, units = 8192 with "1" (one unit) would add 8042 copies
    // and give exactly 8192 units, while a two-unit piece can overshoot by one.
    std::string text = clientDataWith({{"nativeVersion", ""}});
    const size_t have = kvn::utf16Length(text);
    std::string pad;
    for (size_t n = 0; n + have < units; n += kvn::utf16Length(unit)) pad += unit;
    return clientDataWith({{"nativeVersion", pad}});
  };
  const auto reordered = [](const std::string& purposeName) {
    return "\"" + purposeName + "\" : \"kvn-account-device-v1\",\n\"nativeVersion\":\"1.2.3\",\"keyId\":\"" + kDataKeyId +
           "\",\t\"installId\":\"" + kDataInstall + "\"";
  };
  // Together the cases give the rules. Only a JSON object text is parsed, and more than 8192
  // UTF-16 units is refused. The service's extra members are allowed, but no member may appear
  // twice, even when identical or spelled through an escape. Nesting 8 levels deep (outer object
  // included) passes and 11 is refused. Platform may be absent or a non-string, but a string must
  // match exactly. When a text has several faults, the purpose error comes first.
  const ClientDataCase cases[] = {
      {"all members", ok, nullptr},
      {"without platform", clientDataWith({{"platform", nullptr}}), nullptr},
      {"members in another order, spaced", " {\"platform\":\"linux\" ," + reordered("purpose") + "}\n", nullptr},
      {"escaped member name", "{" + reordered("purp\\u006fse") + "}", nullptr},
      {"not a text", json::object(), kClientDataRejected},
      {"null", json(), kClientDataRejected},
      {"empty", "", kClientDataRejected},
      {"8192 units reach the member checks", padded(8192, "1"), kNativeVersionMismatch},
      {"8193 units", padded(8193, "1"), kClientDataRejected},
      {"units, not bytes", padded(8192, "\xC3\xA9"), kNativeVersionMismatch},
      {"surrogate pairs count twice", padded(8194, "\xF0\x9F\x8F\x81"), kClientDataRejected},
      {"malformed", ok.substr(0, ok.size() - 1), kClientDataRejected},
      {"array", "[" + ok + "]", kClientDataRejected},
      {"a text", "\"" + ok + "\"", kClientDataRejected},
      {"trailing value", ok + "{}", kClientDataRejected},
      {"comment", "/**/" + ok, kClientDataRejected},
      // The service's own members are signed as they stand, whatever their values.
      {"the service's members", "{\"nonce\":\"q8Zr\",\"issuedAt\":1765961520," + body +
       ",\"challenge\":{\"scope\":[\"sync\",{\"ttl\":60}]},\"aud\":null}", nullptr},
      {"the service's member repeated", "{\"nonce\":\"a\"," + body + ",\"nonce\":\"a\"}", kClientDataRejected},
      {"the service's member repeated through an escape", "{\"nonce\":1," + body + ",\"n\\u006fnce\":1}",
       kClientDataRejected},
      {"the service's member nested too deep", "{" + body + ",\"challenge\":[[[[[[[[[[1]]]]]]]]]]}", kClientDataRejected},
      {"nested within the bound", "{" + body + ",\"challenge\":[[[[[[[1]]]]]]]}", nullptr},
      {"the service's members do not hide a wrong key id",
       "{\"nonce\":\"x\"," + clientDataWith({{"keyId", std::string(64, 'b')}}).substr(1), kKeyIdMismatch},
      {"repeated member, last one right", "{\"keyId\":\"" + std::string(64, 'b') + "\"," + body + "}",
       kClientDataRejected},
      {"repeated member, first one right", "{" + body + ",\"keyId\":\"" + std::string(64, 'b') + "\"}",
       kClientDataRejected},
      {"repeated through an escape", "{" + body + ",\"key\\u0049d\":\"" + kDataKeyId + "\"}", kClientDataRejected},
      {"repeated unchanged", "{" + body + ",\"platform\":\"linux\"}", kClientDataRejected},
      {"lone surrogate escape", "{" + body + ",\"platform\":\"\\ud800\"}", kClientDataRejected},
      {"nested too deep", clientDataWith({{"purpose", json::parse("[[[[[[[[[[1]]]]]]]]]]")}}), kClientDataRejected},
      {"purpose missing", clientDataWith({{"purpose", nullptr}}), kInvalidPurpose},
      {"purpose other", clientDataWith({{"purpose", "kvn-account-device-v2"}}), kInvalidPurpose},
      {"purpose an object", clientDataWith({{"purpose", {{"purpose", kAccountDevicePurpose}}}}), kInvalidPurpose},
      {"key id upper case", clientDataWith({{"keyId", std::string(64, 'A')}}), kKeyIdMismatch},
      {"key id missing", clientDataWith({{"keyId", nullptr}}), kKeyIdMismatch},
      {"key id an array", clientDataWith({{"keyId", json::array({kDataKeyId})}}), kKeyIdMismatch},
      {"another installation", clientDataWith({{"installId", "OTHER0123456789ABCDEF"}}), kInstallIdMismatch},
      {"install id a number", clientDataWith({{"installId", 5}}), kInstallIdMismatch},
      {"another version", clientDataWith({{"nativeVersion", "1.2.4"}}), kNativeVersionMismatch},
      {"another platform", clientDataWith({{"platform", "macos"}}), kPlatformMismatch},
      {"platform a number", clientDataWith({{"platform", 1}}), nullptr},
      {"platform an array", clientDataWith({{"platform", json::array({"macos"})}}), nullptr},
      {"platform an object", clientDataWith({{"platform", {{"name", "macos"}}}}), nullptr},
      {"platform upper case", clientDataWith({{"platform", "Linux"}}), kPlatformMismatch},
      {"platform repeated", "{" + body + ",\"platform\":1}", kClientDataRejected},
      {"two faults: purpose first", clientDataWith({{"purpose", "x"}, {"keyId", "y"}}), kInvalidPurpose},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is the first error text, or nullopt when the text is accepted.
    const auto got = KVNValidateAccountClientData(c.clientData, kDataKeyId, kDataInstall, kDataVersion);
    // value_or("accepted") prints a readable value when a case that should fail passes; in the
    // other branch `*got` is streamed only when the expectation fails, that is, when a value is
    // present.
    if (c.error) EXPECT_EQ(got.value_or("accepted"), c.error);
    else EXPECT_FALSE(got.has_value()) << *got;
  }
}

// With any identity part empty, text that is not JSON gives kDeviceIdentityUnavailable, so that
// check comes before parsing; an empty text still gives kClientDataRejected, so the emptiness
// check comes first of all.
TEST(AccountClientData, EmptyIdentityPartsComeBeforeParsing) {
  // The key id is a const char* in each tuple (kDataKeyId through c_str()) so that all three
  // tuples in the braced list have the same type.
  for (const auto& [key, install, version] : {std::tuple{"", kDataInstall, kDataVersion},
                                             std::tuple{kDataKeyId.c_str(), std::string(), kDataVersion},
                                             std::tuple{kDataKeyId.c_str(), kDataInstall, std::string()}}) {
    EXPECT_EQ(KVNValidateAccountClientData("not json", key, install, version).value_or(""),
              kDeviceIdentityUnavailable);
    EXPECT_EQ(KVNValidateAccountClientData("", key, install, version).value_or(""), kClientDataRejected);
  }
}

}  // namespace
