/*
 * Turns a plugin manifest into the exact bytes that are signed, and checks a signature over them.
 * normalizeSignedManifest rejects unknown fields and wrong types, fills in defaults, and pins
 * sigVersion to 3 and contractVersion to 2. canonicalJson then writes the result through
 * writeValue, which sorts object keys by UTF-16 code units, decodes text as strict UTF-8 and
 * escapes everything outside printable ASCII, and prints numbers as ECMAScript does.
 * signingPayload puts "v=3\n" in front, and verifyManifestSignature checks an Ed25519 signature
 * over that message with the key from a setting.
 */
#include "plugins/manifest.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

#include "base/ed25519.h"
#include "base/json_util.h"

namespace plugins {

using nlohmann::json;

namespace {

// Text fields of the normalised manifest, in copy order; an optional one that is absent is written
// as "", so an absent value and an empty one sign the same bytes.
constexpr std::array<const char*, 11> kTextFields = {"id",      "name",   "version", "minAppVersion",
                                                     "runtime", "entry",  "sandbox", "sha256",
                                                     "author",  "homepage", "description"};
// If any of these is absent, normalisation fails with "missing manifest field".
constexpr std::array<const char*, 7> kRequiredTextFields = {"id",      "name",  "version", "minAppVersion",
                                                            "runtime", "entry", "sandbox"};
// Each must be an array of texts; only "mimeHints" may be absent, and it then defaults to [].
constexpr std::array<const char*, 3> kArrayFields = {"extensions", "mimeHints", "capabilities"};
// Copied without any type check and only when present, so their contents are signed exactly as
// given.
constexpr std::array<const char*, 5> kOpaqueFields = {"permissions", "realtime", "platforms", "launch", "settings"};

// A linear search that works both for the fixed arrays of C strings and for the vector of
// std::string, comparing through std::string's operator==.
bool contains(const auto& list, const std::string& key) {
  return std::find_if(list.begin(), list.end(), [&](const auto& k) { return key == k; }) != list.end();
}

// Any key outside this set makes normalizeSignedManifest reject the whole manifest. "signature" is
// allowed here but never copied into the normalised object, so the signature is not part of the
// bytes it signs.
bool isAllowedField(const std::string& key) {
  return contains(kTextFields, key) || contains(kArrayFields, key) || contains(kOpaqueFields, key) ||
         key == "sigVersion" || key == "contractVersion" || key == "signature" ||
         contains(signedBooleanFields(), key);
}

// Strict UTF-8 decoding: no overlong forms, no surrogates, nothing above U+10FFFF.
// Returns false on the first malformed sequence.
bool decodeUtf8(std::string_view s, std::vector<char32_t>& out) {
  out.clear();
  size_t i = 0;
  while (i < s.size()) {
    uint8_t b = static_cast<uint8_t>(s[i]);
    char32_t cp;
    size_t len;
    // Lead bytes 0xC0 and 0xC1 are left out of the two-byte range because they could only start
    // overlong forms, and 0xF5 and above would go past U+10FFFF.
    if (b < 0x80) {
      cp = b;
      len = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      cp = b & 0x1F;
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      cp = b & 0x0F;
      len = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      cp = b & 0x07;
      len = 4;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text counts as malformed.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      uint8_t c = static_cast<uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong three- and four-byte forms are caught after assembly: "\xE0\x80\x80" builds 0,
    // which is below 0x800, so it is rejected.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    out.push_back(cp);
    i += len;
  }
  return true;
}

// Keys are compared as UTF-16 code units, not code points: a key starting with U+1F600 becomes
// 0xD83D 0xDE00 and sorts before one starting with U+FF21, even though its code point is larger.
std::u16string utf16Key(const std::string& key) {
  std::vector<char32_t> cps;
  if (!decodeUtf8(key, cps)) throw ManifestError("invalid manifest text");
  std::u16string out;
  for (char32_t cp : cps) {
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

void appendUnitEscape(std::string& out, unsigned unit) {
  static const char* hex = "0123456789abcdef";
  out += "\\u";
  out += hex[(unit >> 12) & 0xF];
  out += hex[(unit >> 8) & 0xF];
  out += hex[(unit >> 4) & 0xF];
  out += hex[unit & 0xF];
}

void writeText(std::string& out, const std::string& text) {
  std::vector<char32_t> cps;
  if (!decodeUtf8(text, cps)) throw ManifestError("invalid manifest text");
  out += '"';
  for (char32_t cp : cps) {
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp > 0x7F && cp <= 0xFFFF)) {
          appendUnitEscape(out, static_cast<unsigned>(cp));
        } else if (cp > 0xFFFF) {
          char32_t v = cp - 0x10000;
          appendUnitEscape(out, 0xD800 + (v >> 10));
          appendUnitEscape(out, 0xDC00 + (v & 0x3FF));
        } else {
          out += static_cast<char>(cp);
        }
    }
  }
  out += '"';
}

// ECMAScript Number::toString from the shortest round-tripping digits.
void writeNumber(std::string& out, double d) {
  // NaN and the infinities have no JSON text.
  if (!std::isfinite(d)) throw ManifestError("invalid manifest number");
  // This also catches -0, which prints as "0", as in ECMAScript.
  if (d == 0) {
    out += '0';
    return;
  }
  if (d < 0) {
    out += '-';
    d = -d;
  }
  char buf[64];
  // Scientific format with no precision gives the shortest digits that round-trip; 1234.5 becomes
  // "1.2345e+03", so the digits are "12345" and the exponent is 3.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (res.ec != std::errc()) throw ManifestError("invalid manifest number");
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view expText = sci.substr(e + 1);
  if (!expText.empty() && expText[0] == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int k = static_cast<int>(digits.size());
  // n is where the decimal point falls relative to the digit string; for 1234.5, k = 5 and n = 4.
  const int n = exponent + 1;
  // Integer form, padded with zeros, up to 21 digits: 1e20 has digits "1" and n = 21. 1e21 has n =
  // 22 and goes to the exponential branch as "1e+21".
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // The point falls inside the digits: 1234.5 gives "1234", then ".", then "5".
    out.append(digits, 0, static_cast<size_t>(n));
    out += '.';
    out.append(digits, static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    // Magnitudes down to 1e-6 get leading zeros: 0.001 has n = -2, giving "0." then "00" then "1".
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    // Otherwise exponential form, with exponent n - 1: 1e-7 has n = -6 and prints "1e-7".
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += n > 0 ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
}

void writeValue(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::null: out += "null"; break;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    // Every number goes through a double, so the integer 3 and the float 3.0 both write "3".
    case json::value_t::number_integer: writeNumber(out, static_cast<double>(v.get<int64_t>())); break;
    case json::value_t::number_unsigned: writeNumber(out, static_cast<double>(v.get<uint64_t>())); break;
    case json::value_t::number_float: writeNumber(out, v.get<double>()); break;
    case json::value_t::string: writeText(out, v.get_ref<const std::string&>()); break;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        writeValue(out, item);
      }
      out += ']';
      break;
    }
    case json::value_t::object: {
      // Members are sorted by their UTF-16 keys first, and each original key text is then written
      // through writeText.
      std::vector<std::pair<std::u16string, json::const_iterator>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(utf16Key(it.key()), it);
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out += '{';
      bool first = true;
      for (const auto& [key, it] : members) {
        if (!first) out += ',';
        first = false;
        writeText(out, it.key());
        out += ':';
        writeValue(out, it.value());
      }
      out += '}';
      break;
    }
    // Binary and discarded values have no canonical form.
    default: throw ManifestError("invalid manifest value");
  }
}

}  // namespace

// The list is static and empty here, so every loop over it adds nothing.
const std::vector<std::string>& signedBooleanFields() {
  static const std::vector<std::string> fields;
  return fields;
}

json normalizeSignedManifest(const json& manifest) {
  if (!manifest.is_object()) throw ManifestError("invalid signed manifest");
  for (auto it = manifest.begin(); it != manifest.end(); ++it)
    if (!isAllowedField(it.key())) throw ManifestError("unsupported signed manifest field");
  // Any number equal to 3 passes this check, 3 and 3.0 alike; the normalised value is the integer
  // 3 either way.
  if (auto it = manifest.find("sigVersion"); it != manifest.end())
    if (!it->is_number() || it->get<double>() != 3.0) throw ManifestError("unsupported signature payload format");
  if (auto it = manifest.find("contractVersion"); it != manifest.end())
    if (!it->is_number() || it->get<double>() != 2.0) throw ManifestError("unsupported contract version");

  // Built as a fresh object so that only known fields survive; insertion order does not matter
  // because canonicalJson sorts the keys.
  json out = json::object();
  for (const char* field : kTextFields) {
    auto it = manifest.find(field);
    if (it == manifest.end()) {
      if (contains(kRequiredTextFields, std::string(field))) throw ManifestError("missing manifest field");
      out[field] = "";
    } else {
      if (!it->is_string()) throw ManifestError("invalid manifest field");
      out[field] = *it;
    }
  }
  for (const char* field : kArrayFields) {
    auto it = manifest.find(field);
    json value;
    if (it != manifest.end()) value = *it;
    else if (std::string(field) == "mimeHints") value = json::array();
    else throw ManifestError("invalid manifest array");
    if (!value.is_array()) throw ManifestError("invalid manifest array");
    for (const auto& item : value)
      if (!item.is_string()) throw ManifestError("invalid manifest array");
    out[field] = std::move(value);
  }
  // Set whether or not the input had them, so a manifest without sigVersion signs the same bytes
  // as one with 3.
  out["sigVersion"] = 3;
  out["contractVersion"] = 2;
  for (const char* field : kOpaqueFields)
    if (auto it = manifest.find(field); it != manifest.end()) out[field] = *it;
  for (const auto& field : signedBooleanFields()) {
    if (auto it = manifest.find(field); it != manifest.end()) {
      if (!it->is_boolean()) throw ManifestError("invalid manifest field");
      out[field] = *it;
    }
  }
  return out;
}

std::string canonicalJson(const json& value) {
  std::string out;
  writeValue(out, value);
  return out;
}

// Normalises first, so an unknown field or a wrong type throws before any canonical text is
// written.
std::string signingPayload(const json& manifest) { return "v=3\n" + canonicalJson(normalizeSignedManifest(manifest)); }

std::string signingPayload(const std::string& manifestText) {
  // An empty result from parse means malformed JSON, which is reported as a ManifestError.
  auto parsed = kvn::json::parse(manifestText);
  if (!parsed) throw ManifestError("invalid signed manifest");
  return signingPayload(*parsed);
}

bool verifyManifestSignature(std::string_view message, std::string_view signature) {
  // 64 bytes is the Ed25519 signature length; any other length is refused before the key is looked
  // up.
  if (signature.size() != 64) return false;
  auto key = kvn::ed25519KeyFromSetting("KVNPackageSigningKey");
  // Without a configured key, no signature verifies.
  if (!key) return false;
  return kvn::ed25519Verify(*key, message, signature);
}

}  // namespace plugins
