#include <gtest/gtest.h>

#include <glib.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/queue.h"

using namespace kvn;
using namespace std::chrono;

TEST(SerialQueue, RunsInOrderOnOneThread) {
  SerialQueue q("com.kvn.test");
  std::vector<int> seen;
  std::thread::id tid;
  for (int i = 0; i < 1000; ++i)
    q.async([&, i] {
      if (i == 0) tid = std::this_thread::get_id();
      EXPECT_EQ(std::this_thread::get_id(), tid);
      seen.push_back(i);
    });
  q.sync([] {});
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_EQ(q.label(), "com.kvn.test");
}

// What is left for the end of a turn runs once the jobs that were ready have run, and
// no later than kTurnLimit jobs into a longer backlog.
TEST(SerialQueue, EndOfTurnRunsAfterTheReadyJobsAndWithinTheTurnLimit) {
  SerialQueue q("q");
  std::vector<std::string> seen;  // queue thread until `ended` is set
  std::promise<void> ended;
  q.async([&] {
    for (int i = 0; i < 3; ++i) q.async([&, i] { seen.push_back("job" + std::to_string(i)); });
    q.atEndOfTurn([&] {
      seen.push_back("end");
      ended.set_value();
    });
  });
  ASSERT_EQ(ended.get_future().wait_for(seconds(5)), std::future_status::ready);
  EXPECT_EQ(seen, (std::vector<std::string>{"job0", "job1", "job2", "end"}));

  int ran = 0;  // queue thread only
  std::promise<int> ranAtEnd;
  q.async([&] {
    for (int i = 0; i < 3 * SerialQueue::kTurnLimit; ++i) q.async([&] { ++ran; });
    q.atEndOfTurn([&] { ranAtEnd.set_value(ran); });
  });
  auto atEnd = ranAtEnd.get_future();
  ASSERT_EQ(atEnd.wait_for(seconds(5)), std::future_status::ready);
  EXPECT_LE(atEnd.get(), SerialQueue::kTurnLimit);
  q.sync([] {});
}

TEST(SerialQueue, SyncFromInsideRunsInline) {
  SerialQueue q("q");
  bool inner = false;
  q.sync([&] {
    EXPECT_TRUE(q.isCurrent());
    q.sync([&] { inner = true; });
  });
  EXPECT_TRUE(inner);
  EXPECT_FALSE(q.isCurrent());
}

TEST(SerialQueue, AfterWaitsAtLeastTheDelayAndCanBeCancelled) {
  SerialQueue q("q");
  std::atomic<bool> fired{false}, cancelledFired{false};
  auto start = steady_clock::now();
  steady_clock::time_point firedAt;
  q.after(milliseconds(80), [&] {
    firedAt = steady_clock::now();
    fired = true;
  });
  auto t = q.after(milliseconds(20), [&] { cancelledFired = true; });
  t->cancel();
  for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_TRUE(fired);
  EXPECT_GE(duration_cast<milliseconds>(firedAt - start).count(), 80);
  EXPECT_FALSE(cancelledFired);
}

TEST(SerialQueue, SyncAfterStopReturnsFalse) {
  SerialQueue q("q");
  q.stop();
  bool ran = false;
  EXPECT_FALSE(q.sync([&] { ran = true; }));
  EXPECT_FALSE(ran);
  q.async([&] { ran = true; });  // dropped, no crash
}

TEST(MainQueue, SyncFromMainRunsInlineAndFromOtherThreadsWaits) {
  MainQueue::init();
  bool inline_ran = false;
  EXPECT_TRUE(MainQueue::sync([&] { inline_ran = true; }));
  EXPECT_TRUE(inline_ran);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::atomic<int> order{0};
  int syncSaw = -1;
  bool syncOnMain = false;
  std::thread worker([&] {
    MainQueue::async([&] { order = 1; });
    bool ok = MainQueue::sync([&] {
      syncOnMain = MainQueue::isMainThread();
      syncSaw = order.load();  // async posted earlier has run first
    });
    EXPECT_TRUE(ok);
    MainQueue::async([loop] { g_main_loop_quit(loop); });
  });
  g_main_loop_run(loop);
  worker.join();
  g_main_loop_unref(loop);
  EXPECT_TRUE(syncOnMain);
  EXPECT_EQ(syncSaw, 1);
}

TEST(MainQueue, SyncAfterLoopEndedReturnsInsteadOfHanging) {
  MainQueue::init();
  std::atomic<bool> returned{false};
  std::atomic<bool> result{true};
  bool ran = false;
  // A waiter blocked before the loop ends is released by loopEnded.
  std::thread waiter([&] {
    result = MainQueue::sync([&] { ran = true; });
    returned = true;
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(returned);
  MainQueue::loopEnded();
  waiter.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(result);
  // A caller that comes later returns at once.
  std::thread late([&] { EXPECT_FALSE(MainQueue::sync([&] { ran = true; })); });
  late.join();
  // Drain what was posted: nothing may run once the loop is gone.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(ran);
  MainQueue::init();  // leave the process usable for other tests
}

TEST(GlobalQueue, RunsWork) {
  std::atomic<int> n{0};
  for (int i = 0; i < 10; ++i) globalAsync(QoS::utility, [&] { ++n; });
  for (int i = 0; i < 200 && n < 10; ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(n, 10);
}

// The exit waits for running work (a job that waits in poll() is woken by the stop
// descriptor), skips work that has not started and drops work posted afterwards.
TEST(GlobalQueue, ShutdownWakesWaitsForAndDropsWork) {
  std::atomic<bool> entered{false}, woke{false}, finished{false};
  std::atomic<int> later{0};
  globalAsync(QoS::utility, [&] {
    entered = true;
    pollfd p{globalQueuesStopFd(), POLLIN, 0};
    woke = ::poll(&p, 1, 60000) == 1;  // a long job that watches for the exit
    std::this_thread::sleep_for(milliseconds(100));
    finished = true;
  });
  for (int i = 0; i < 2000 && !entered; ++i) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_TRUE(entered);
  // Both utility threads: one is busy, the other takes these one by one; block it so
  // that the rest is still queued when the exit begins.
  std::atomic<bool> release{false};
  globalAsync(QoS::utility, [&] {
    while (!release) std::this_thread::sleep_for(milliseconds(1));
  });
  for (int i = 0; i < 5; ++i) globalAsync(QoS::utility, [&] { ++later; });
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(200));
    release = true;
  });
  EXPECT_TRUE(shutdownGlobalQueues());
  releaser.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(finished) << "the exit returned while a job still ran";
  EXPECT_EQ(later, 0) << "work that had not started ran after the exit began";
  EXPECT_TRUE(globalQueuesStopping());
  globalAsync(QoS::utility, [&] { ++later; });  // dropped
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(later, 0);

  reopenGlobalQueuesForTesting();
  pollfd p{globalQueuesStopFd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  globalAsync(QoS::utility, [&] { ++later; });
  for (int i = 0; i < 200 && later == 0; ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(later, 1);
}
