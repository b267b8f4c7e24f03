// The quick reading of frame publishes: it applies only where its outcome is the general
// path's, and then the pages receive the text the general path gives them (plain
// decimals as the publisher wrote them, which name the same numbers).

#include <gtest/gtest.h>

#include "base/json_util.h"
#include "hub_support.h"
#include "realtime/publish_scan.h"

using namespace hubtest;
using realtime::Hub;

namespace {

// The batch text that one accepted message becomes, published the general way (parse,
// then publish) or the quick way, on a hub of its own with only inline batches; three
// more frames fill the batch.
std::string batchOf(const std::string& text, bool quick) {
  Hub hub;
  // The flush thread is stopped so a batch reaches the sink only when enough messages fill it
  // inline; without this, timing would decide how the messages are split into batches, and the two
  // paths could not be compared.
  realtime::stopFlushThread(hub);
  std::string got;
  // Each batch overwrites got, so the function returns the last batch formed. With one accepted
  // message plus the three filler frames, exactly one batch is expected.
  realtime::setPageSink(hub, [&](const std::string& t) { got = t; });
  realtime::PublishResult r;
  // Each call builds its own Hub, so the quick and general runs keep no shared sequence state. On
  // a shared hub, the second publish of the same seq would come back as a replay instead of
  // producing a batch.
  if (quick) {
    auto scan = realtime::scanFramePublish(text);
    // The marker text makes the caller's equality check fail visibly instead of dereferencing an
    // empty optional.
    if (!scan) return "no quick reading";
    r = realtime::publishFrame(hub, claims(), true, *scan, 0);
  } else {
    auto message = kvn::json::parse(text);
    if (!message) return "not JSON";
    // The general path hands publish only the payload member, while the quick reading takes the
    // whole envelope text.
    r = realtime::publish(hub, claims(), true, (*message)["payload"], 0);
  }
  // Both paths must accept the message; the batch comparison means nothing for a refused publish.
  EXPECT_EQ(r.error, "");
  // Seqs 1000 to 1002 lie above every seq used in the cases, so these three frames are accepted
  // rather than counted as replays. With the message under test they make up the four messages
  // that fill one batch.
  for (int seq = 1000; seq < 1003; ++seq) realtime::publish(hub, claims(), true, frame(seq), 0);
  return got;
}

// One row of the table: the message text and whether scanFramePublish must accept it.
struct ScanCase {
  const char* name;
  const char* text;
  bool quick;  // the quick reading applies
};

TEST(PublishScan, AppliesOnlyWhereTheOutcomeIsKnown) {
  // Whitespace is accepted around the envelope and payload but not inside the frame. Channel
  // members must come as id then values, with no repeats. Any escape, and any number not written
  // as a plain decimal of the accepted form, sends the text the general way. For example, 1.50 is
  // refused while 0.1000000000000001 is accepted. seq must be an integer from 1 up to just below
  // 2^63. A timing object or a malformed channel also leaves the decision to the general path.
  const std::vector<ScanCase> cases = {
      {"plain frame", R"({"type":"rt.publish","payload":{"seq":3,"frame":{"channels":[{"id":"a","values":[1,2.5]}]}}})", true},
      {"spaces around the envelope", " {\"payload\" : {\"frame\":{\"channels\":[]}, \"seq\": 1}, \"type\":\"rt.publish\"}\n", true},
      {"other payload members", R"({"type":"rt.publish","payload":{"x":[1,{"y":null}],"seq":1,"frame":{"channels":[]},"declare":3}})", true},
      {"frame members beside channels", R"({"type":"rt.publish","payload":{"seq":1,"frame":{"channels":[{"id":"a"}],"t":-4}}})", true},
      {"non-ASCII id", "{\"type\":\"rt.publish\",\"payload\":{\"seq\":1,\"frame\":{\"channels\":[{\"id\":\"\xc3\xa9\"}]}}}", true},
      {"space inside the frame", R"({"type":"rt.publish","payload":{"seq":1,"frame":{"channels": []}}})", false},
      {"members out of order", R"({"type":"rt.publish","payload":{"seq":1,"frame":{"channels":[{"values":[1],"id":"a"}]}}})", false},
      {"repeated member in a channel", R"({"type":"rt.publish","payload":{"seq":1,"frame":{"channels":[{"id":"a","id":"b"}]}}})", false},
      {"repeated seq", R"({"type":"rt.publish","payload":{"seq":1,"seq":2,"frame":{"channels":[]}}})", false},
      {"repeated type", R"({"type":"rt.publish","type":"renew","payload":{"seq":1,"frame":{"channels":[]}}})", false},
      {"escape anywhere", R"({"type":"rt.publish","payload":{"seq":1,"frame":{"channels":[]},"n":"\n"}})", false},
      {"float written otherwise", R"({"type":"rt.publish","payload":{"seq":1,"frame":{"channels":[{"id":"a","values":[1.50]}]}}})", false},
      {"plain decimals", R"({"type":"rt.publish","payload":{"seq":1,"frame":{"channels":[{"id":"a","values":[-0.5,0.0001,0.1,3.14159,123456789.012345,999999999999999.9]}]}}})", true},
      {"four zeros after the point", R"({"type":"rt.publish","payload":{"seq":1,"frame":{"channels":[{"id":"a","values":[0.00001]}]}}})", false},
      {"sixteen significant digits", R"({"type":"rt.publish","payload":{"seq":1,"frame":{"channels":[{"id":"a","values":[0.1000000000000001]}]}}})", true},
      {"seventeen significant digits not as the serialiser writes them", R"({"type":"rt.publish","payload":{"seq":1,"frame":{"channels":[{"id":"a","values":[0.10000000000000001]}]}}})", false},
      {"exponent", R"({"type":"rt.publish","payload":{"seq":1,"frame":{"channels":[{"id":"a","values":[1e2]}]}}})", false},
      {"minus zero", R"({"type":"rt.publish","payload":{"seq":1,"frame":{"channels":[{"id":"a","values":[-0]}]}}})", false},
      {"integer beyond 64 bits", R"({"type":"rt.publish","payload":{"seq":1,"frame":{"channels":[{"id":"a","values":[18446744073709551616]}]}}})", false},
      {"number overflow outside the frame", R"({"type":"rt.publish","payload":{"seq":1,"x":1e400,"frame":{"channels":[]}}})", false},
      {"seq as float", R"({"type":"rt.publish","payload":{"seq":1.0,"frame":{"channels":[]}}})", false},
      {"seq 0", R"({"type":"rt.publish","payload":{"seq":0,"frame":{"channels":[]}}})", false},
      {"seq 2^63", R"({"type":"rt.publish","payload":{"seq":9223372036854775808,"frame":{"channels":[]}}})", false},
      {"timing object too", R"({"type":"rt.publish","payload":{"seq":1,"frame":{"channels":[]},"timing":{}}})", false},
      {"channel without id", R"({"type":"rt.publish","payload":{"seq":1,"frame":{"channels":[{"values":[]}]}}})", false},
      {"empty id", R"({"type":"rt.publish","payload":{"seq":1,"frame":{"channels":[{"id":""}]}}})", false},
      {"channel not an object", R"({"type":"rt.publish","payload":{"seq":1,"frame":{"channels":[1]}}})", false},
      {"frame without channels", R"({"type":"rt.publish","payload":{"seq":1,"frame":{}}})", false},
      {"other type", R"({"type":"renew","payload":{"seq":1,"frame":{"channels":[]}}})", false},
      {"trailing text", R"({"type":"rt.publish","payload":{"seq":1,"frame":{"channels":[]}}}x)", false},
      {"invalid UTF-8", "{\"type\":\"rt.publish\",\"payload\":{\"seq\":1,\"frame\":{\"channels\":[{\"id\":\"\xc3\"}]}}}", false},
      {"control character", "{\"type\":\"rt.publish\",\"payload\":{\"seq\":1,\"frame\":{\"channels\":[{\"id\":\"a\x01\"}]}}}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case checks whether the quick reading applies; only accepted cases then compare
    // batches, because a refused text never reaches publishFrame.
    EXPECT_EQ(realtime::scanFramePublish(c.text).has_value(), c.quick);
    if (c.quick) EXPECT_EQ(batchOf(c.text, true), batchOf(c.text, false));
  }
}

// Nesting past the general parser's bound is left to it, which refuses the text.
TEST(PublishScan, DeepNestingGoesTheGeneralWay) {
  // kMaxJsonDepth brackets sit inside three objects (envelope, payload, frame), so the total
  // nesting is three beyond the parser's bound.
  const int depth = kvn::json::kMaxJsonDepth;
  std::string deep = std::string(depth, '[') + std::string(depth, ']');
  std::string text = R"({"type":"rt.publish","payload":{"seq":1,"frame":{"channels":[],"x":)" + deep + "}}}";
  EXPECT_FALSE(realtime::scanFramePublish(text).has_value());
  // The general parser must refuse the same text, so declining the quick reading loses no message
  // that would otherwise be accepted.
  EXPECT_FALSE(kvn::json::parse(text).has_value());
}

// Gaps, provenance, channel scopes and the channels a declaration rejected give the
// same accepted messages both ways.
TEST(PublishScan, SameMessagesAsTheGeneralPath) {
  // Each run uses a fresh hub with inline batches only, so the same sequence of sends produces
  // comparable batch texts and results.
  auto run = [](bool quick) {
    Hub hub;
    realtime::stopFlushThread(hub);
    std::vector<std::string> texts;
    realtime::setPageSink(hub, [&](const std::string& t) { texts.push_back(t); });
    // The publisher p1 may publish only channels x and y, so channel z is refused by scope.
    const auto who = claims("p1", {"rt.publish:p1/x", "rt.publish:p1/y"});
    // frame comes before seq here, the reverse of the general serialiser's order; the quick
    // reading accepts payload members in either order.
    auto frameText = [](int seq, const char* channels) {
      return std::string(R"({"type":"rt.publish","payload":{"frame":{"channels":)") + channels + R"(},"seq":)" +
             std::to_string(seq) + "}}";
    };
    auto send = [&](const std::string& text, bool verified) {
      if (quick) {
        auto scan = realtime::scanFramePublish(text);
        // Every text in this test must take the quick reading; if one does not, an empty
        // PublishResult is returned so the comparison fails instead of crashing.
        EXPECT_TRUE(scan.has_value()) << text;
        return scan ? realtime::publishFrame(hub, who, verified, *scan, 0) : realtime::PublishResult{};
      }
      return realtime::publish(hub, who, verified, (*kvn::json::parse(text))["payload"], 0);
    };
    std::vector<std::string> results;
    results.push_back(send(frameText(2, R"([{"id":"x","values":[1]}])"), true).error);
    // After seq 2, seq 5 skips 3 and 4, so the batch must report a gap with missed 2. This message
    // is also sent unverified.
    results.push_back(send(frameText(5, R"([{"id":"y","values":[2]}])"), false).error);  // gap 3-4
    results.push_back(send(frameText(6, R"([{"id":"z"}])"), true).error);               // out of scope
    results.push_back(send(frameText(5, R"([{"id":"x"}])"), true).error);               // replay
    // A declaration that rejects "x": its values are dropped from later frames.
    auto d = realtime::publish(hub, who, true, declare(7, json::array({channel("x", "cubic"), channel("y")})), 0);
    results.push_back(d.error);
    // The three values of x are dropped, which gives rejectedChannelValues 3. The y values still
    // pass.
    results.push_back(send(frameText(8, R"([{"id":"x","values":[1,2,3]},{"id":"y","values":[4]}])"), true).error);
    results.push_back(send(frameText(9, R"([{"id":"x"}])"), true).error);
    // Seqs 9 to 12 are all accepted. Together with seq 2, seq 5, the declaration at 7 and seq 8,
    // that makes eight accepted messages, or two batches of four.
    results.push_back(send(frameText(10, R"([])"), true).error);
    results.push_back(send(frameText(11, R"([])"), false).error);
    results.push_back(send(frameText(12, R"([{"id":"y","values":[]}])"), true).error);
    // The results are appended after the batch texts, so one vector comparison covers both the
    // batches and the error order.
    for (const auto& r : results) texts.push_back("result " + r);
    return texts;
  };
  const auto general = run(false);
  EXPECT_EQ(run(true), general);
  // Two batches of four accepted messages, then the ten results in order.
  ASSERT_EQ(general.size(), 12u);
  // general[0] is the first batch, holding seqs 2, 5, 7 and 8, which is why both the gap and the
  // dropped values appear in it.
  EXPECT_NE(general[0].find(R"("gap":{"fromSeq":3,"missed":2,"reason":"sequence-skip","toSeq":4})"),
            std::string::npos);
  EXPECT_NE(general[0].find(R"("rejectedChannelValues":3)"), std::string::npos);
  // Indexes 2 to 11 hold the ten results in send order: index 2 is the accepted seq 2, index 4 the
  // out-of-scope z, index 5 the replayed seq 5.
  EXPECT_EQ(general[2], "result ");
  EXPECT_EQ(general[4], "result E_SCOPE_DENIED");
  EXPECT_EQ(general[5], "result E_TOKEN_REPLAY");
}

}  // namespace
