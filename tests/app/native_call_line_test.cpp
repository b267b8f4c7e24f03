// Native-module calls as JSON lines: parsing, answers and the bounded line splitter.

#include <gtest/gtest.h>

#include "app/native_call_line.h"

using nlohmann::json;

// Each case gives a line, whether it parses, the id the parser reports, and the call and args it
// should produce. Missing or null args become an empty array. Object args, a numeric call, a
// missing call, a top-level array, truncated JSON and 300 levels of nesting are all refused.
TEST(NativeCallLine, ParsesCallsAndRefusesTheRest) {
  struct Case {
    std::string line;
    bool ok;
    json id;
    std::string call;
    json args;
  } cases[] = {
      {R"({"id":1,"call":"getWebDistInfo","args":[]})", true, 1, "getWebDistInfo", json::array()},
      {R"({"id":"a","call":"checkAndInstallWebOta","args":[{"force":true}]})", true, "a", "checkAndInstallWebOta",
       json::array({{{"force", true}}})},
      {R"({"id":2,"call":"clearWebOta"})", true, 2, "clearWebOta", json::array()},
      {R"({"call":"clearWebOta","args":null})", true, nullptr, "clearWebOta", json::array()},
      {R"({"id":3,"call":"clearWebOta","args":{}})", false, 3, "", nullptr},
      {R"({"id":4,"call":7})", false, 4, "", nullptr},
      {R"({"id":5})", false, 5, "", nullptr},
      {R"([1,2])", false, nullptr, "", nullptr},
      {R"({"id":6,"call":"x")", false, nullptr, "", nullptr},
      {std::string(300, '[') + std::string(300, ']'), false, nullptr, "", nullptr},
  };
  for (const auto& c : cases) {
    std::string error;
    // A sentinel value, so the check below shows that the parser writes the id in every case. It
    // writes the id read from the line even on refusal, and null when none could be read.
    json id = "untouched";
    auto call = KVNParseNativeCallLine(c.line, error, id);
    ASSERT_EQ(call.has_value(), c.ok) << c.line << " " << error;
    EXPECT_EQ(id, c.id) << c.line;
    if (c.ok) {
      EXPECT_EQ(call->id, c.id);
      EXPECT_EQ(call->call, c.call);
      EXPECT_EQ(call->args, c.args);
    } else {
      // Every refusal must come with a message.
      EXPECT_FALSE(error.empty()) << c.line;
    }
  }
}

TEST(NativeCallLine, AnswerLines) {
  // Answers are compact one-line JSON: the id first, then either resolve with the result or reject
  // with a code and message.
  EXPECT_EQ(KVNNativeCallResolveLine(7, {{"ok", true}}), R"({"id":7,"resolve":{"ok":true}})");
  EXPECT_EQ(KVNNativeCallRejectLine("x", "ota", "bad manifest URL"),
            R"({"id":"x","reject":{"code":"ota","message":"bad manifest URL"}})");
}

TEST(NativeCallLine, SplitterKeepsLinesWholeAcrossChunksAndDropsLongOnes) {
  const std::string longLine(kKVNNativeCallLineMax + 1, 'x');
  // The input mixes a CRLF ending, an empty line, a line one byte over the limit and a line
  // exactly at it, and ends with e, which has no newline.
  const std::string input = "a\r\nbc\n\n" + longLine + "\nd\n" + std::string(kKVNNativeCallLineMax, 'y') + "\ne";
  // Steps of 1, 3, 65536 and the whole input must all give the same lines, so a line split across
  // feeds is joined before delivery.
  for (size_t step : {size_t{1}, size_t{3}, size_t{65536}, input.size()}) {
    KVNCallLineSplitter splitter;
    std::vector<std::string> lines;
    for (size_t off = 0; off < input.size(); off += step) {
      splitter.feed(input.data() + off, std::min(step, input.size() - off), [&lines](std::string_view l, bool tooLong) {
        // Keeps only the first 8 characters so the expected list stays short. The expected a shows
        // that the CR before the newline is dropped.
        lines.push_back(tooLong ? std::string("<too long>") : std::string(l.substr(0, 8)));
      });
    }
    // "e" has no newline yet: it is still pending.
    const std::vector<std::string> expected = {"a", "bc", "", "<too long>", "d", "yyyyyyyy"};
    EXPECT_EQ(lines, expected) << step;
  }
}
