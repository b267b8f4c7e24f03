// The realtime hub on its own: validation, scopes, sequencing, declarations, batching,
// the flush thread, generations, replay and the order of batches at the page sink.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <stdexcept>
#include <map>
#include <gtest/gtest.h>

#include "hub_support.h"

using namespace hubtest;
using realtime::Hub;
using realtime::publish;

namespace {

struct RefusalCase {
  const char* name;
  const char* message;  // JSON text, parsed as the publish payload
  std::vector<std::string> scopes;
  const char* error;
};

// Every refusal leaves the stream untouched: seq 1 is still accepted afterwards.
TEST(Hub, RefusalsTable) {
  const std::string big(1048576, 'x');
  const std::vector<RefusalCase> cases = {
      {"not an object", R"([1])", {}, "E_SCOPE_DENIED"},
      {"no seq", R"({"frame":{"channels":[]}})", {}, "E_SCOPE_DENIED"},
      {"seq 0", R"({"seq":0,"frame":{"channels":[]}})", {}, "E_SCOPE_DENIED"},
      {"seq negative", R"({"seq":-3,"frame":{"channels":[]}})", {}, "E_SCOPE_DENIED"},
      {"seq text", R"({"seq":"5","frame":{"channels":[]}})", {}, "E_SCOPE_DENIED"},
      {"seq fraction", R"({"seq":1.5,"frame":{"channels":[]}})", {}, "E_SCOPE_DENIED"},
      {"seq 1.0 is a float", R"({"seq":1.0,"frame":{"channels":[]}})", {}, "E_SCOPE_DENIED"},
      {"seq 2^63", R"({"seq":9223372036854775808,"frame":{"channels":[]}})", {}, "E_SCOPE_DENIED"},
      {"seq 2^64-1", R"({"seq":18446744073709551615,"frame":{"channels":[]}})", {}, "E_SCOPE_DENIED"},
      {"seq 2^64", R"({"seq":18446744073709551616,"frame":{"channels":[]}})", {}, "E_SCOPE_DENIED"},
      {"frame and timing", R"({"seq":1,"frame":{"channels":[]},"timing":{"ops":[]}})", {}, "E_SCOPE_DENIED"},
      {"no payload object", R"({"seq":1,"frame":[],"declare":"x"})", {}, "E_SCOPE_DENIED"},
      {"frame without channels", R"({"seq":1,"frame":{}})", {}, "E_FRAME_INVALID"},
      {"channels not array", R"({"seq":1,"frame":{"channels":{}}})", {}, "E_FRAME_INVALID"},
      {"channel not object", R"({"seq":1,"frame":{"channels":[1]}})", {}, "E_FRAME_INVALID"},
      {"channel id empty", R"({"seq":1,"frame":{"channels":[{"id":""}]}})", {}, "E_FRAME_INVALID"},
      {"channel id number", R"({"seq":1,"frame":{"channels":[{"id":7}]}})", {}, "E_FRAME_INVALID"},
      {"no scope", R"({"seq":1,"frame":{"channels":[{"id":"a"}]}})", {"rt.publish:p2"}, "E_SCOPE_DENIED"},
      {"prefix plugin scope", R"({"seq":1,"frame":{"channels":[]}})", {"rt.publish:p10"}, "E_SCOPE_DENIED"},
      {"channel not granted", R"({"seq":1,"frame":{"channels":[{"id":"a"},{"id":"b"}]}})", {"rt.publish:p1/a"},
       "E_SCOPE_DENIED"},
      {"scope ends at slash", R"({"seq":1,"frame":{"channels":[{"id":"a"}]}})", {"rt.publish:p1/"}, "E_SCOPE_DENIED"},
      {"stream declare all rejected",
       R"({"seq":1,"declare":{"streamId":"s","epoch":0,"clock":"sim","channels":[{"id":"a"}]}})", {},
       "E_DECLARE_INVALID"},
      {"stream declare bad clock",
       R"({"seq":1,"declare":{"streamId":"s","epoch":0,"clock":"utc","channels":[{"id":"a","interpolation":"none"}]}})",
       {}, "E_DECLARE_INVALID"},
      {"stream declare epoch 2^63",
       R"({"seq":1,"declare":{"streamId":"s","epoch":9223372036854775808,"clock":"sim","channels":[{"id":"a","interpolation":"none"}]}})",
       {}, "E_DECLARE_INVALID"},
      {"stream declare empty streamId",
       R"({"seq":1,"declare":{"streamId":"","epoch":0,"clock":"wall","channels":[{"id":"a","interpolation":"none"}]}})",
       {}, "E_DECLARE_INVALID"},
      {"stream declare channel not granted",
       R"({"seq":1,"declare":{"streamId":"s","epoch":0,"clock":"wall","channels":[{"id":"b","interpolation":"none"}]}})",
       {"rt.publish:p1/a"}, "E_SCOPE_DENIED"},
      {"timing declare provider 65 bytes",
       R"({"seq":1,"declare":{"kind":"timing","streamId":"s","provider":"ppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp","clock":"utc","epoch":0}})",
       {}, "E_DECLARE_INVALID"},
      {"timing declare clock sim",
       R"({"seq":1,"declare":{"kind":"timing","streamId":"s","provider":"p","clock":"sim","epoch":0}})", {},
       "E_DECLARE_INVALID"},
      {"timing declare epoch negative",
       R"({"seq":1,"declare":{"kind":"timing","streamId":"s","provider":"p","clock":"utc","epoch":-1}})", {},
       "E_DECLARE_INVALID"},
      {"timing declare epoch empty text",
       R"({"seq":1,"declare":{"kind":"timing","streamId":"s","provider":"p","clock":"utc","epoch":""}})", {},
       "E_DECLARE_INVALID"},
      {"timing declare with channel scope only",
       R"({"seq":1,"declare":{"kind":"timing","streamId":"s","provider":"p","clock":"utc","epoch":"e"}})",
       {"rt.publish:p1/a"}, "E_SCOPE_DENIED"},
      {"timing without ops", R"({"seq":1,"timing":{}})", {}, "E_FRAME_INVALID"},
      {"timing op without name", R"({"seq":1,"timing":{"ops":[{"op":""}]}})", {}, "E_FRAME_INVALID"},
      {"timing op not object", R"({"seq":1,"timing":{"ops":["x"]}})", {}, "E_FRAME_INVALID"},
      {"timing with channel scope only", R"({"seq":1,"timing":{"ops":[{"op":"x"}]}})", {"rt.publish:p1/a"},
       "E_SCOPE_DENIED"},
  };
  Hub hub;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = publish(hub, claims("p1", c.scopes), true, json::parse(c.message), 0);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.seq, 0);
    EXPECT_FALSE(r.stale);
  }
  auto r = publish(hub, claims(), true, frame(1), 0);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.seq, 1);
}

TEST(Hub, TimingLimits) {
  Hub hub;
  json ops = json::array();
  for (int i = 0; i < 10001; ++i) ops.push_back({{"op", "x"}});
  EXPECT_EQ(publish(hub, claims(), true, {{"seq", 1}, {"timing", {{"ops", ops}}}}, 0).error, "E_FRAME_INVALID");
  ops.erase(ops.size() - 1);
  EXPECT_EQ(publish(hub, claims(), true, {{"seq", 1}, {"timing", {{"ops", ops}}}}, 0).error, "");

  // {"ops":[],"pad":"..."} is 19 bytes plus the padding.
  auto timingOfSize = [](size_t bytes) { return json{{"ops", json::array()}, {"pad", std::string(bytes - 19, 'x')}}; };
  ASSERT_EQ(timingOfSize(1048576).dump().size(), 1048576u);
  EXPECT_EQ(publish(hub, claims(), true, {{"seq", 2}, {"timing", timingOfSize(1048577)}}, 0).error, "E_FRAME_INVALID");
  EXPECT_EQ(publish(hub, claims(), true, {{"seq", 2}, {"timing", timingOfSize(1048576)}}, 0).error, "");
}

TEST(Hub, ChannelScopeGrantsOnlyThatChannel) {
  Hub hub;
  auto c = claims("p1", {"rt.publish:p1/a", "rt.publish:p1/b"});
  EXPECT_EQ(publish(hub, c, true, frame(1, {"a", "b"}), 0).error, "");
  EXPECT_EQ(publish(hub, c, true, frame(2, {}), 0).error, "");
  EXPECT_EQ(publish(hub, c, true, frame(3, {"a", "c"}), 0).error, "E_SCOPE_DENIED");
}

TEST(Hub, SequenceSkipAndReplay) {
  Recorder rec;  // outlives the hub, whose flush thread calls it
  Hub hub;
  realtime::setPageSink(hub, rec.sink());
  EXPECT_EQ(publish(hub, claims(), true, frame(5), 0).seq, 5);
  EXPECT_EQ(publish(hub, claims(), true, frame(9), 0).seq, 9);
  EXPECT_EQ(publish(hub, claims(), true, frame(9), 0).error, "E_TOKEN_REPLAY");
  EXPECT_EQ(publish(hub, claims(), true, frame(3), 0).error, "E_TOKEN_REPLAY");
  // Sequences are per publisher.
  EXPECT_EQ(publish(hub, claims("p2"), true, frame(1), 0).error, "");
  ASSERT_TRUE(rec.waitFor(1));
  auto frames = rec.frames();
  while (frames.size() < 3 && rec.waitFor(rec.count() + 1)) frames = rec.frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_FALSE(frames[0].contains("gap"));
  EXPECT_EQ(frames[1]["gap"], json::parse(R"({"reason":"sequence-skip","fromSeq":6,"toSeq":8,"missed":3})"));
  EXPECT_FALSE(frames[2].contains("gap"));
}

TEST(Hub, AcceptedMessageAndBatchText) {
  Recorder rec;  // outlives the hub, whose flush thread calls it
  Hub hub;
  realtime::setPageSink(hub, rec.sink());
  publish(hub, claims(), true, frame(1), 0);
  ASSERT_TRUE(rec.waitFor(1));
  EXPECT_EQ(rec.all()[0].text, R"({"frames":[{"frame":{"channels":[{"id":"a","values":[1]}]},"provenance":"verified",)"
                               R"("seq":1,"source":"p1@)" + kPkg + R"("}],"type":"rt.batch"})");
  rec.clear();
  publish(hub, claims(), false, {{"seq", 2}, {"timing", {{"ops", {{{"op", "lap"}, {"n", 1}}}}, {"x", true}}}}, 0);
  ASSERT_TRUE(rec.waitFor(1));
  auto f = rec.frames().at(0);
  EXPECT_EQ(f["provenance"], "unverified");
  EXPECT_EQ(f["timing"], json::parse(R"({"ops":[{"op":"lap","n":1}],"x":true})"));
}

TEST(Hub, ChannelIdsAreEscapedInLogLines) {
  Hub hub;
  // A plugin-chosen id that would otherwise forge a second log line.
  const std::string id = "evil\n[realtime] forged\x1b[2J";
  testing::internal::CaptureStdout();
  publish(hub, claims(), true,
          declare(1, json::array({json{{"id", id}, {"interpolation", "none"}, {"declaredHz", -1}}})), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[realtime] invalid declaredHz hint dropped for channel evil\\n[realtime] forged\\x1b[2J\n");
}

TEST(Hub, DeclarationNormalisation) {
  Recorder rec;  // outlives the hub, whose flush thread calls it
  Hub hub;
  realtime::setPageSink(hub, rec.sink());
  json channels = {channel("a"), channel("a"), channel(" \t\r\n"), json{{"id", "n"}}, channel("i", "cubic"), 5,
                   json{{"id", "hz0"}, {"interpolation", "none"}, {"declaredHz", 0}},
                   json{{"id", "hzneg"}, {"interpolation", "none"}, {"declaredHz", -1}},
                   json{{"id", "hztext"}, {"interpolation", "none"}, {"declaredHz", "60"}},
                   json{{"id", "hzok"}, {"interpolation", "previous"}, {"declaredHz", 12.5}, {"unit", "m/s"}},
                   channel(std::string(128, 'x')), channel(std::string(129, 'y'))};
  // 64 four-byte characters are 128 UTF-16 units (accepted); 65 are 130 (too long).
  std::string emoji64, emoji65;
  for (int i = 0; i < 64; ++i) emoji64 += "\xF0\x9F\x8F\x81";
  emoji65 = emoji64 + "\xF0\x9F\x8F\x81";
  channels.push_back(channel(emoji64));
  channels.push_back(channel(emoji65));
  json msg = declare(1, channels);
  msg["declare"]["extra"] = {{"k", 1}};
  auto r = publish(hub, claims(), true, msg, 0);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.rejectedChannels, json::parse(R"([{"id":"a","reason":"duplicate-id"},{"id":" \t\r\n","reason":"empty-id"},
      {"id":"n","reason":"invalid-interpolation"},{"id":"i","reason":"invalid-interpolation"},
      {"id":"","reason":"empty-id"},{"id":")" + std::string(129, 'y') + R"(","reason":"id-too-long"},
      {"id":")" + emoji65 + R"(","reason":"id-too-long"}])"));
  ASSERT_TRUE(rec.waitFor(1));
  auto d = rec.frames().at(0);
  EXPECT_EQ(d["rejectedChannels"], r.rejectedChannels);
  EXPECT_EQ(d["declare"]["extra"], json({{"k", 1}}));
  EXPECT_EQ(d["declare"]["streamId"], "s1");
  std::vector<std::string> ids;
  for (auto& c : d["declare"]["channels"]) ids.push_back(c["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "hz0", "hzneg", "hztext", "hzok", std::string(128, 'x'), emoji64}));
  for (auto& c : d["declare"]["channels"]) {
    if (c["id"] == "hzok") EXPECT_EQ(c, json::parse(R"({"id":"hzok","interpolation":"previous","declaredHz":12.5,"unit":"m/s"})"));
    else EXPECT_FALSE(c.contains("declaredHz")) << c.dump();
  }

  // Timing declaration: exactly five members.
  rec.clear();
  json timing = {{"kind", "timing"}, {"streamId", "t"}, {"provider", "gps"}, {"clock", "utc"}, {"epoch", 7}, {"x", 1}};
  ASSERT_EQ(publish(hub, claims(), true, {{"seq", 2}, {"declare", timing}}, 0).error, "");
  ASSERT_TRUE(rec.waitFor(1));
  EXPECT_EQ(rec.frames().at(0)["declare"],
            json::parse(R"({"clock":"utc","epoch":7,"kind":"timing","provider":"gps","streamId":"t"})"));
  // A "kind" of another type is a stream declaration.
  json odd = declare(3, json::array({channel("a")}));
  odd["declare"]["kind"] = 5;
  EXPECT_EQ(publish(hub, claims(), true, odd, 0).error, "");
}

TEST(Hub, ChannelLimit) {
  Hub hub;
  json channels = json::array();
  for (int i = 0; i < 600; ++i) channels.push_back(channel("c" + std::to_string(i)));
  auto r = publish(hub, claims(), true, declare(1, channels), 0);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.rejectedChannels.size(), 88u);
  EXPECT_EQ(r.rejectedChannels[0], json({{"id", "c512"}, {"reason", "channel-limit"}}));
}

TEST(Hub, RejectedChannelsAreFilteredFromFrames) {
  Recorder rec;  // outlives the hub, whose flush thread calls it
  Hub hub;
  realtime::setPageSink(hub, rec.sink());
  ASSERT_EQ(publish(hub, claims(), true, declare(1, {channel("y"), channel("x", "bad"), channel("z", "bad")}), 0).error, "");
  json f = {{"seq", 2},
            {"frame", {{"channels", {{{"id", "x"}, {"values", {1, 2, 3}}}, {{"id", "y"}, {"values", {4}}},
                                     {{"id", "z"}, {"values", 9}}}}}}};
  ASSERT_EQ(publish(hub, claims(), true, f, 0).error, "");
  f["seq"] = 3;
  // A later declaration that accepts x lets it through again.
  ASSERT_EQ(publish(hub, claims(), true, declare(4, {channel("x"), channel("y")}), 0).error, "");
  f["seq"] = 5;
  ASSERT_EQ(publish(hub, claims(), true, f, 0).error, "");
  ASSERT_TRUE(rec.waitFor(1));
  auto frames = rec.frames();
  while (frames.size() < 4 && rec.waitFor(rec.count() + 1)) frames = rec.frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[1]["frame"]["channels"], json::parse(R"([{"id":"y","values":[4]}])"));
  EXPECT_EQ(frames[1]["rejectedChannelValues"], 4);  // 3 values of x, 1 for z's non-array values
  EXPECT_EQ(frames[3]["frame"]["channels"].size(), 3u);  // z is no longer rejected either
  EXPECT_FALSE(frames[3].contains("rejectedChannelValues"));
}

TEST(Hub, FourPendingLeaveInlineOnThePublishersThread) {
  Recorder rec;  // outlives the hub, whose flush thread calls it
  Hub hub;
  realtime::setPageSink(hub, rec.sink());
  // The flush thread may take some of the first three when it happens to wake between
  // them; try again until the four left together.
  bool inlineSeen = false;
  int64_t seq = 1;
  for (int attempt = 0; attempt < 20 && !inlineSeen; ++attempt) {
    rec.waitFor(1, std::chrono::milliseconds(120));
    rec.clear();
    for (int i = 0; i < 4; ++i) publish(hub, claims(), true, frame(seq++), 0);
    auto got = rec.all();  // inline sends happened before publish returned
    for (auto& d : got) {
      if (d.thread == std::this_thread::get_id() && json::parse(d.text)["frames"].size() == 4) inlineSeen = true;
    }
  }
  EXPECT_TRUE(inlineSeen);
}

TEST(Hub, SingleMessageLeavesFromTheFlushThreadWithinTheInterval) {
  Recorder rec;  // outlives the hub, whose flush thread calls it
  Hub hub;
  realtime::setPageSink(hub, rec.sink());
  const auto start = Clock::now();
  publish(hub, claims(), true, frame(1), 0);
  ASSERT_TRUE(rec.waitFor(1));
  auto first = rec.all()[0];
  EXPECT_NE(first.thread, std::this_thread::get_id());
  EXPECT_LT(first.at - start, std::chrono::milliseconds(50 + 950));  // loose: sanitizers, slow machines
  // The flush thread sleeps a whole interval after each flush: a message published right
  // after one flush cannot leave before 50 ms have passed.
  publish(hub, claims(), true, frame(2), 0);
  ASSERT_TRUE(rec.waitFor(2));
  auto second = rec.all()[1];
  EXPECT_GE(second.at - first.at, std::chrono::milliseconds(50));
  EXPECT_LT(second.at - first.at, std::chrono::milliseconds(50 + 950));
}

TEST(Hub, GenerationsResetAndRemove) {
  Recorder rec;  // outlives the hub, whose flush thread calls it
  Hub hub;
  realtime::setPageSink(hub, rec.sink());

  realtime::resetSource(hub, "p1", 4);
  auto stale = publish(hub, claims(), true, frame(1), 3);
  EXPECT_TRUE(stale.stale);
  EXPECT_EQ(stale.error, "");
  EXPECT_EQ(stale.seq, 0);
  EXPECT_FALSE(publish(hub, claims(), true, frame(1), 0).stale);  // generation 0 is never stale
  EXPECT_EQ(publish(hub, claims(), true, frame(2), 4).seq, 2);
  // A stream that was never reset has generation 0: any other generation is stale.
  EXPECT_TRUE(publish(hub, claims("p9"), true, frame(1), 1).stale);

  // Right after a flush (the flush thread then sleeps 50 ms), queue two messages below
  // the inline threshold and reset p1 at once: p1's pending message is dropped.
  rec.waitFor(1);
  rec.clear();
  publish(hub, claims("p8"), true, frame(1), 0);
  ASSERT_TRUE(rec.waitFor(1));
  rec.clear();
  ASSERT_EQ(publish(hub, claims(), true, declare(10, json::array({channel("a")})), 4).error, "");
  publish(hub, claims("p10"), true, frame(1), 0);
  realtime::resetSource(hub, "p1", 5);
  // After a reset seq 1 is accepted again, without a gap.
  EXPECT_EQ(publish(hub, claims(), true, frame(1), 5).seq, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  bool p10Sent = false;
  for (auto& f : rec.frames()) {
    EXPECT_NE(f["seq"], 10) << "pending message of the old generation was sent";
    EXPECT_FALSE(f.contains("gap"));
    if (f["source"] == "p10@" + kPkg) p10Sent = true;
  }
  EXPECT_TRUE(p10Sent);  // another plugin whose id merely begins the same keeps its message
  // The declaration of the old generation is not retained.
  rec.clear();
  realtime::replayDeclares(hub);
  EXPECT_EQ(rec.count(), 0u);

  // The source-ended listener is told first, while the stream still exists.
  std::vector<std::string> ended;
  realtime::setSourceEndedListener(hub, [&](const std::string& id) {
    ended.push_back(id);
    EXPECT_EQ(publish(hub, claims(), true, frame(1), 0).error, "E_TOKEN_REPLAY");
  });
  realtime::removeSource(hub, "p1");
  EXPECT_EQ(ended, (std::vector<std::string>{"p1"}));
  EXPECT_EQ(publish(hub, claims(), true, frame(1), 0).seq, 1);  // a new stream
}

TEST(Hub, ReplayDeclaresInBatchesOfFour) {
  for (int publishers : {3, 5}) {
    SCOPED_TRACE(publishers);
    Recorder rec;
    Hub hub;
    realtime::setPageSink(hub, rec.sink());
    for (int i = 0; i < publishers; ++i) {
      const std::string id = "p" + std::to_string(i);
      ASSERT_EQ(publish(hub, claims(id), true, declare(1, json::array({channel("a")})), 0).error, "");
      ASSERT_EQ(publish(hub, claims(id), true, frame(3), 0).error, "");  // a gap: never retained
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    rec.clear();
    realtime::replayDeclares(hub);
    auto got = rec.all();
    std::vector<size_t> sizes;
    for (auto& d : got) {
      auto frames = json::parse(d.text)["frames"];
      sizes.push_back(frames.size());
      for (auto& f : frames) {
        EXPECT_TRUE(f.contains("declare"));
        EXPECT_EQ(f["seq"], 1);
      }
    }
    EXPECT_EQ(sizes, (publishers == 3 ? std::vector<size_t>{3} : std::vector<size_t>{4, 1}));
  }
}

TEST(Hub, ListenerSeesEachMessageOnThePublishersThreadBeforeThePages) {
  std::mutex m;
  std::vector<std::string> events;
  std::atomic<bool> otherThread{false};
  Hub hub;
  realtime::setPageSink(hub, [&](const std::string& text) {
    const json batch = json::parse(text);
    std::lock_guard<std::mutex> lk(m);
    for (auto& f : batch["frames"]) events.push_back("page " + f["seq"].dump());
  });
  const auto self = std::this_thread::get_id();
  realtime::setPublishListener(hub, [&](const realtime::AcceptedMessage& accepted) {
    const std::string& text = accepted.text;
    const json msg = json::parse(text);
    if (std::this_thread::get_id() != self) otherThread = true;
    std::lock_guard<std::mutex> lk(m);
    events.push_back("listener " + msg["seq"].dump());
  });
  for (int i = 1; i <= 8; ++i) publish(hub, claims(), true, frame(i), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(otherThread);
  std::lock_guard<std::mutex> lk(m);
  ASSERT_EQ(events.size(), 16u);
  for (int i = 1; i <= 8; ++i) {
    auto l = std::find(events.begin(), events.end(), "listener " + std::to_string(i));
    auto p = std::find(events.begin(), events.end(), "page " + std::to_string(i));
    EXPECT_LT(l - events.begin(), p - events.begin()) << i;
  }
}

// Batches formed by publishers (inline) and by the flush thread reach the sink one at a
// time and in the order they were formed: each publisher's seqs arrive increasing.
TEST(Hub, BatchesReachTheSinkInFormationOrder) {
  std::atomic<int> inSink{0};
  std::atomic<bool> overlapped{false};
  std::mutex m;
  std::map<std::string, std::vector<int64_t>> seen;
  std::atomic<int> calls{0};
  Hub hub;
  realtime::setPageSink(hub, [&](const std::string& text) {
    if (inSink.fetch_add(1) != 0) overlapped = true;
    // A slow sink now and then widens the window in which batches could overtake.
    if (calls.fetch_add(1) % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
    {
      const json batch = json::parse(text);
      std::lock_guard<std::mutex> lk(m);
      for (auto& f : batch["frames"]) seen[f["source"]].push_back(f["seq"]);
    }
    inSink.fetch_sub(1);
  });
  constexpr int kThreads = 4, kPerThread = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&hub, t] {
      auto c = claims("p" + std::to_string(t));
      for (int i = 1; i <= kPerThread; ++i) {
        publish(hub, c, true, frame(i), 0);
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  for (auto& t : threads) t.join();
  auto delivered = [&] {
    std::lock_guard<std::mutex> lk(m);
    size_t n = 0;
    for (auto& [source, seqs] : seen) n += seqs.size();
    return n;
  };
  for (int i = 0; i < 1000 && delivered() < size_t(kThreads * kPerThread); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(overlapped);
  std::lock_guard<std::mutex> lk(m);
  ASSERT_EQ(seen.size(), size_t(kThreads));
  for (auto& [source, seqs] : seen) {
    ASSERT_EQ(seqs.size(), size_t(kPerThread)) << source;
    for (size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], int64_t(i + 1)) << source;
  }
}

// Whatever a listener or a sink throws, std::exception or not, is logged and stops
// nothing: the message still reaches the pages and later batches still leave.
TEST(Hub, ThrowingListenersAndSinksStopNothing) {
  struct Odd {};
  struct Case {
    const char* name;
    std::function<void()> raise;
  } cases[] = {
      {"std", [] { throw std::runtime_error("listener broke"); }},
      {"int", [] { throw 42; }},
      {"struct", [] { throw Odd{}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    Hub hub;
    realtime::stopFlushThread(hub);  // only inline batches: every send below is deterministic
    std::atomic<int> sinkCalls{0};
    realtime::setPageSink(hub, [&](const std::string& text) {
      if (sinkCalls++ == 0) c.raise();
      rec.sink()(text);
    });
    realtime::setPublishListener(hub, [&](const realtime::AcceptedMessage& accepted) {
      if (json::parse(accepted.text)["seq"] == 1) c.raise();
    });
    testing::internal::CaptureStderr();
    for (int i = 1; i <= 8; ++i) EXPECT_NO_THROW(publish(hub, claims(), true, frame(i), 0));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[realtime] publish listener failed: "), std::string::npos) << log;
    EXPECT_NE(log.find("[realtime] page sink failed: "), std::string::npos) << log;
    // The first batch (seqs 1-4) was lost in the throwing sink; the second left.
    auto frames = rec.frames();
    ASSERT_EQ(frames.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(frames[i]["seq"], 5 + i);
  }
}

// A listener that blocks for one source holds back that source's later messages only:
// another publisher's batches leave meanwhile, and the blocked source keeps its order.
TEST(Hub, SlowListenerDelaysOnlyItsOwnSource) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, released = false;
  std::vector<std::string> events;  // "page <source> <seq>", "released"
  Hub hub;
  realtime::stopFlushThread(hub);  // only inline batches
  realtime::setPageSink(hub, [&](const std::string& text) {
    const json batch = json::parse(text);
    std::lock_guard<std::mutex> lk(m);
    for (auto& f : batch["frames"])
      events.push_back("page " + f["source"].get<std::string>().substr(0, 4) + " " + f["seq"].dump());
    cv.notify_all();
  });
  realtime::setPublishListener(hub, [&](const realtime::AcceptedMessage& accepted) {
    const std::string& text = accepted.text;
    const json msg = json::parse(text);
    if (msg["source"] != "slow@" + kPkg || msg["seq"] != 4) return;
    std::unique_lock<std::mutex> lk(m);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return released; });
  });
  // The slow source's fourth message fills the pending list: with the old order its
  // inline batch waited for the listener and held every later batch behind it.
  std::thread slow([&] {
    for (int i = 1; i <= 4; ++i) publish(hub, claims("slow"), true, frame(i), 0);
  });
  {
    std::unique_lock<std::mutex> lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return entered; }));
  }
  for (int i = 1; i <= 5; ++i) publish(hub, claims("fast"), true, frame(i), 0);
  {
    std::unique_lock<std::mutex> lk(m);
    const bool fastArrived = cv.wait_for(lk, std::chrono::seconds(10), [&] {
      return std::find(events.begin(), events.end(), "page fast 5") != events.end();
    });
    released = true;
    events.push_back("released");
    cv.notify_all();
    EXPECT_TRUE(fastArrived) << "another publisher's batch waited for a slow listener";
  }
  slow.join();
  for (int i = 5; i <= 7; ++i) publish(hub, claims("slow"), true, frame(i), 0);
  std::lock_guard<std::mutex> lk(m);
  const auto released_at = std::find(events.begin(), events.end(), "released");
  std::vector<int> slowSeqs;
  for (auto it = events.begin(); it != events.end(); ++it) {
    if (it->rfind("page slow ", 0) != 0) continue;
    slowSeqs.push_back(std::stoi(it->substr(10)));
    // The blocked message reached the pages only after its listener call returned.
    if (slowSeqs.back() == 4) {
      EXPECT_GT(it - released_at, 0);
    }
  }
  EXPECT_EQ(slowSeqs, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  for (int i = 1; i <= 5; ++i) {
    auto it = std::find(events.begin(), events.end(), "page fast " + std::to_string(i));
    EXPECT_LT(it - events.begin(), released_at - events.begin()) << i;
  }
}

TEST(Hub, NoSinkDropsBatchesAndStoppingJoinsTheFlushThread) {
  auto hub = std::make_unique<Hub>();
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(publish(*hub, claims(), true, frame(i), 0).seq, i);
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  realtime::stopFlushThread(*hub);
  realtime::stopFlushThread(*hub);  // idempotent
  Recorder rec;
  realtime::setPageSink(*hub, rec.sink());
  publish(*hub, claims(), true, frame(7), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(rec.count(), 0u);  // no flush thread any more; below the inline threshold
  hub.reset();
}

TEST(Hub, ASinkThatStopsTheHubLeavesItsThreadToBeJoined) {
  Hub hub;
  std::mutex m;
  std::condition_variable cv;
  bool stoppedFromSink = false;
  std::thread::id sinkThread;
  realtime::setPageSink(hub, [&](const std::string&) {
    realtime::stopFlushThread(hub);  // from the flush thread: must neither block nor detach
    std::lock_guard<std::mutex> lk(m);
    stoppedFromSink = true;
    sinkThread = std::this_thread::get_id();
    cv.notify_all();
  });
  publish(hub, claims(), true, frame(1), 0);  // below the inline threshold: the flush thread sends it
  {
    std::unique_lock<std::mutex> lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return stoppedFromSink; }));
    EXPECT_NE(sinkThread, std::this_thread::get_id());
  }
  {
    std::lock_guard<std::mutex> lk(hub.mutex);
    EXPECT_TRUE(hub.flushThread.joinable());  // still owned, not detached
  }
  realtime::stopFlushThread(hub);
  std::lock_guard<std::mutex> lk(hub.mutex);
  EXPECT_FALSE(hub.flushThread.joinable());
}

}  // namespace
