#pragma once
// Typed, non-throwing reads of JSON members. Input of an unexpected type reads as absent.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kvn::json {

using nlohmann::json;

inline const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

inline std::optional<std::string> getString(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

inline std::optional<bool> getBool(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

inline std::optional<double> getNumber(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// The value of a JSON integer that fits a signed 64-bit value; floats (whatever their
// magnitude), texts and unsigned integers at or above 2^63 read as absent, so no
// conversion of an outside number can overflow.
inline std::optional<int64_t> integer(const json& v) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// The member `key` read with integer(); absent when obj is not an object.
inline std::optional<int64_t> integerMember(const json& obj, const char* key) {
  const json* v = member(obj, key);
  return v ? integer(*v) : std::nullopt;
}

// An integral number in [min, max]; floats with a fractional part and out-of-range values read as absent.
inline std::optional<int64_t> getInt(const json& obj, const char* key,
                                     int64_t min = std::numeric_limits<int64_t>::min(),
                                     int64_t max = std::numeric_limits<int64_t>::max()) {
  const json* v = member(obj, key);
  if (!v) return std::nullopt;
  std::optional<int64_t> out = integer(*v);
  if (!out && v->is_number_float()) {
    double d = v->get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    out = static_cast<int64_t>(d);
  }
  if (!out || *out < min || *out > max) return std::nullopt;
  return out;
}

inline const json* getObject(const json& obj, const char* key) {
  const json* v = member(obj, key);
  return v && v->is_object() ? v : nullptr;
}

inline const json* getArray(const json& obj, const char* key) {
  const json* v = member(obj, key);
  return v && v->is_array() ? v : nullptr;
}

// Deepest nesting of arrays and objects accepted in any JSON text that comes from outside
// the process. Real messages nest a few levels; nlohmann copies, compares, dumps and
// destroys values recursively, so a deeper value must never be built at all.
inline constexpr int kMaxJsonDepth = 128;

// True when no array or object in `text` opens deeper than `maxDepth`. Brackets inside
// strings (escapes included) do not count. For every text nlohmann accepts, this is the
// nesting of the value it would build; for a malformed text it is at least the nesting of
// what the parser reads before it fails.
inline bool nestingWithin(std::string_view text, int maxDepth = kMaxJsonDepth) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// Parses text from outside the process without throwing; nullopt for malformed JSON and
// for JSON nested deeper than kMaxJsonDepth (refused before any value is built).
inline std::optional<json> parse(std::string_view text) {
  if (!nestingWithin(text)) return std::nullopt;
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Compact serialisation that never throws (invalid UTF-8 is replaced).
inline std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace kvn::json
