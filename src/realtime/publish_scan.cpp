#include "realtime/publish_scan.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json_util.h"

namespace realtime {

namespace {

constexpr size_t kMaxEnvelopeMembers = 64;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads one text left to right. Every function returns false at the first thing it
// does not expect, and the caller then gives up the quick reading.
class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  const char* at() const { return p_; }
  bool atEnd() const { return p_ == end_; }
  bool peek(char c) const { return p_ != end_ && *p_ == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++p_;
    return true;
  }
  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // A string at the reader. The text holds no backslash, so the string ends at the next
  // quote; control characters make it invalid JSON.
  bool string(std::string_view& out) {
    if (!take('"')) return false;
    const char* start = p_;
    const void* q = std::memchr(p_, '"', static_cast<size_t>(end_ - p_));
    if (!q) return false;
    const char* close = static_cast<const char*>(q);
    for (const char* c = start; c != close; ++c)
      if (static_cast<unsigned char>(*c) < 0x20) return false;
    p_ = close + 1;
    out = std::string_view(start, static_cast<size_t>(close - start));
    return true;
  }

  // A number by the JSON grammar: its text, and whether it has neither fraction nor
  // exponent.
  bool number(std::string_view& out, bool& integral) {
    const char* start = p_;
    take('-');
    if (take('0')) {
    } else if (p_ != end_ && *p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && isDigit(*p_)) ++p_;
    } else {
      return false;
    }
    integral = true;
    if (take('.')) {
      integral = false;
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    if (peek('e') || peek('E')) {
      ++p_;
      integral = false;
      if (!take('+')) take('-');
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    out = std::string_view(start, static_cast<size_t>(p_ - start));
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  // A number the general parser takes: finite as a double (a larger one is refused
  // there). Underflow and the like also give up, which is only ever safe.
  bool finiteNumber(std::string_view& tok, bool& integral) {
    if (!number(tok, integral)) return false;
    double d;
    auto r = std::from_chars(tok.data(), tok.data() + tok.size(), d);
    return r.ec == std::errc() && r.ptr == tok.data() + tok.size() && std::isfinite(d);
  }

  // Any JSON value, whitespace allowed, nested at most to the general bound.
  bool anyValue(int depth) {
    skipSpace();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': {
        if (depth + 1 > kvn::json::kMaxJsonDepth) return false;
        ++p_;
        skipSpace();
        if (take('}')) return true;
        for (;;) {
          std::string_view key;
          skipSpace();
          if (!string(key)) return false;
          skipSpace();
          if (!take(':') || !anyValue(depth + 1)) return false;
          skipSpace();
          if (take(',')) continue;
          return take('}');
        }
      }
      case '[': {
        if (depth + 1 > kvn::json::kMaxJsonDepth) return false;
        ++p_;
        skipSpace();
        if (take(']')) return true;
        for (;;) {
          if (!anyValue(depth + 1)) return false;
          skipSpace();
          if (take(',')) continue;
          return take(']');
        }
      }
      default: {
        if (const auto v = stringOrLiteral()) return *v;
        std::string_view tok;
        bool integral;
        return finiteNumber(tok, integral);
      }
    }
  }

  // A value already in output form: no whitespace, object members in strictly rising
  // byte order of their names, numbers written as the serialiser writes them.
  bool canonicalValue(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return canonicalObject(depth, [this](std::string_view, int d) { return canonicalValue(d); });
      case '[': return canonicalArray(depth, [this](int d) { return canonicalValue(d); });
      default: {
        if (const auto v = stringOrLiteral()) return *v;
        return canonicalNumber();
      }
    }
  }

  // A string or literal at the reader: whether it reads; nullopt for anything else.
  std::optional<bool> stringOrLiteral() {
    switch (*p_) {
      case '"': {
        std::string_view s;
        return string(s);
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return std::nullopt;
    }
  }

  template <class OnMember>
  bool canonicalObject(int depth, OnMember&& onMember) {
    if (depth + 1 > kvn::json::kMaxJsonDepth || !take('{')) return false;
    if (take('}')) return true;
    std::string_view previous;
    for (bool first = true;; first = false) {
      std::string_view key;
      if (!string(key) || (!first && !(previous < key)) || !take(':') || !onMember(key, depth + 1)) return false;
      previous = key;
      if (take(',')) continue;
      return take('}');
    }
  }

  template <class OnElement>
  bool canonicalArray(int depth, OnElement&& onElement) {
    if (depth + 1 > kvn::json::kMaxJsonDepth || !take('[')) return false;
    if (take(']')) return true;
    for (;;) {
      if (!onElement(depth + 1)) return false;
      if (take(',')) continue;
      return take(']');
    }
  }

  // A decimal as a serialiser writes it, kept as the publisher wrote it without
  // converting it: "-"? integer "." fraction, no exponent, the fraction ending in a
  // non-zero digit, at most 15 significant digits (so the text is the one shortest
  // decimal of its double), at most 15 integer digits and at most three zeros between
  // the point and the first significant digit (the range in which the serialiser does
  // not switch to exponent form). These are the telemetry values almost every channel
  // carries; reading them back gives the same double as the serialiser's text would.
  static bool plainDecimal(std::string_view tok) {
    size_t i = tok[0] == '-' ? 1 : 0;
    const size_t intStart = i;
    while (i < tok.size() && isDigit(tok[i])) ++i;
    const size_t intDigits = i - intStart;
    if (intDigits == 0 || intDigits > 15 || i == tok.size() || tok[i] != '.') return false;
    const size_t fracStart = ++i;
    while (i < tok.size() && isDigit(tok[i])) ++i;
    if (i != tok.size() || i == fracStart || tok.back() == '0') return false;
    const size_t fracDigits = i - fracStart;
    size_t significant = intDigits + fracDigits;
    if (intDigits == 1 && tok[intStart] == '0') {  // 0.000ddd: the zeros do not count
      size_t zeros = 0;
      while (tok[fracStart + zeros] == '0') ++zeros;
      if (zeros > 3) return false;
      significant = fracDigits - zeros;
    }
    return significant <= 15;
  }

  bool canonicalNumber() {
    std::string_view tok;
    bool integral;
    if (!number(tok, integral)) return false;
    const char* first = tok.data();
    const char* last = tok.data() + tok.size();
    if (integral) {
      // Integers that fit are written back digit for digit; "-0" becomes "0", and one
      // that does not fit becomes a double.
      if (tok[0] == '-') {
        int64_t v;
        auto r = std::from_chars(first, last, v);
        return r.ec == std::errc() && r.ptr == last && v != 0;
      }
      uint64_t v;
      auto r = std::from_chars(first, last, v);
      return r.ec == std::errc() && r.ptr == last;
    }
    if (plainDecimal(tok)) return true;
    double d;
    auto r = std::from_chars(first, last, d);
    if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d)) return false;
    char buffer[64];
    const char* written = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, d);
    return std::string_view(buffer, static_cast<size_t>(written - buffer)) == tok;
  }

 private:
  const char* p_;
  const char* end_;
};

// The frame object in output form, with every channel an object that has a non-empty
// text "id" (collected in order).
bool readFrame(Reader& r, int depth, FramePublishScan& out) {
  const char* start = r.at();
  bool sawChannels = false;
  const bool ok = r.canonicalObject(depth, [&](std::string_view key, int d) {
    if (key != "channels") return r.canonicalValue(d);
    sawChannels = true;
    return r.canonicalArray(d, [&](int cd) {
      bool hasId = false;
      const bool channelOk = r.canonicalObject(cd, [&](std::string_view member, int md) {
        if (member != "id") return r.canonicalValue(md);
        std::string_view id;
        if (!r.string(id) || id.empty()) return false;
        out.channelIds.push_back(id);
        hasId = true;
        return true;
      });
      return channelOk && hasId;
    });
  });
  if (!ok || !sawChannels) return false;
  out.frame = std::string_view(start, static_cast<size_t>(r.at() - start));
  return true;
}

// Members of one object read in general form; a name that comes twice gives up (the
// general parser keeps the last, this reading would not).
template <class OnMember>
bool readObject(Reader& r, int depth, OnMember&& onMember) {
  r.skipSpace();
  if (depth + 1 > kvn::json::kMaxJsonDepth || !r.take('{')) return false;
  r.skipSpace();
  if (r.take('}')) return true;
  std::vector<std::string_view> names;
  for (;;) {
    std::string_view key;
    r.skipSpace();
    if (!r.string(key)) return false;
    for (auto n : names)
      if (n == key) return false;
    if (names.size() == kMaxEnvelopeMembers) return false;
    names.push_back(key);
    r.skipSpace();
    if (!r.take(':')) return false;
    r.skipSpace();
    if (!onMember(key, depth + 1)) return false;
    r.skipSpace();
    if (r.take(',')) continue;
    return r.take('}');
  }
}

}  // namespace

std::optional<FramePublishScan> scanFramePublish(std::string_view text) {
  if (std::memchr(text.data(), '\\', text.size()) || !kvn::isValidUtf8(text)) return std::nullopt;
  FramePublishScan out;
  bool typeOk = false, payloadSeen = false, seqSeen = false, frameSeen = false;
  Reader r(text);
  const bool ok = readObject(r, 0, [&](std::string_view key, int depth) {
    if (key == "type") {
      std::string_view type;
      typeOk = r.string(type) && type == "rt.publish";
      return typeOk;
    }
    if (key != "payload") return r.anyValue(depth);
    payloadSeen = true;
    return readObject(r, depth, [&](std::string_view member, int d) {
      if (member == "seq") {
        std::string_view tok;
        bool integral;
        if (!r.finiteNumber(tok, integral) || !integral || tok[0] == '-') return false;
        auto res = std::from_chars(tok.data(), tok.data() + tok.size(), out.seq);
        seqSeen = res.ec == std::errc() && out.seq >= 1;
        return seqSeen;
      }
      if (member == "frame" && r.peek('{')) {
        frameSeen = true;
        return readFrame(r, d, out);
      }
      // A declaration or timing object makes it another kind of publish.
      if ((member == "declare" || member == "timing") && r.peek('{')) return false;
      return r.anyValue(d);
    });
  });
  if (!ok || !typeOk || !payloadSeen || !seqSeen || !frameSeen) return std::nullopt;
  r.skipSpace();
  if (!r.atEnd()) return std::nullopt;
  return out;
}

}  // namespace realtime
