/*
 * Drives the task tree through its handles as a producer would, then checks what a renderer sees
 * through snapshots and wake-ups. A subscription holds at most one pending wake-up, so tests that
 * care which call woke it subscribe late or drain it with TryTake between steps. All but the last
 * test run on one thread, which makes those checks exact; the last sets eight producers against
 * one reader.
 */
#include "task/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zemko::task {
namespace {

using namespace std::chrono_literals;

TEST(Task, LogKeepsTheLast100LinesAndCountsTheDropped) {
  Task root = New("deploy");
  for (int i = 1; i <= 250; i++) root.Logf("line {}", i);
  Node n = root.Snapshot();
  ASSERT_EQ(n.Lines.size(), 100u);
  EXPECT_EQ(n.Lines.front(), "line 151");
  EXPECT_EQ(n.Lines.back(), "line 250");
  EXPECT_EQ(n.Dropped, 150);
}

TEST(Task, FinishedTaskIgnoresLogAndBoardButStillWakes) {
  Task root = New("deploy");
  root.Logf("before");
  root.Display({"board"});
  root.Fail(base::Error("boom"));
  // Subscribing after Fail starts with an empty slot, so the two takes below can come only from
  // Logf and Display. Both post a wake-up even when the finished status keeps them from changing
  // anything.
  Subscription sub = root.Subscribe();
  root.Logf("after");
  EXPECT_TRUE(sub->TryTake());
  root.Display({"other"});
  EXPECT_TRUE(sub->TryTake());
  Node n = root.Snapshot();
  EXPECT_EQ(n.Lines, std::vector<std::string>{"before"});
  EXPECT_EQ(n.Display, std::vector<std::string>{"board"});
}

TEST(Task, FinishRules) {
  Task root = New("deploy");
  Task done = root.Child("done");
  Task failed = root.Child("failed");
  Task cleared = root.Child("cleared");
  done.Display({"a", "b"});
  failed.Display({"step 1", "step 2"});
  cleared.Display({"x"});
  // An empty list replaces the board with an empty one while the task still runs, so the clearing
  // seen below does not come from a finish.
  cleared.Display({});
  done.Done("3 image(s)", {"p1"});
  failed.Fail(base::Error("pull failed"), {"why"});

  // The subscription must come after the first Done and Fail: their wake-ups would still be
  // pending and break the EXPECT_FALSE.
  Subscription sub = root.Subscribe();
  done.Fail(base::Error("late"));
  failed.Donef("{} late", 1);
  EXPECT_FALSE(sub->TryTake()) << "a second finish must wake nobody";

  Node n = root.Snapshot();
  const Node& d = n.Children[0];
  EXPECT_EQ(d.Status, StatusDone);
  EXPECT_EQ(d.Summary, "3 image(s)");
  EXPECT_EQ(d.Err, "");
  // Done drops the board, whereas the failed task below keeps its two steps.
  EXPECT_TRUE(d.Display.empty());
  EXPECT_EQ(d.Product, std::vector<std::string>{"p1"});
  EXPECT_NE(d.Ended, Time{});
  const Node& f = n.Children[1];
  EXPECT_EQ(f.Status, StatusFailed);
  EXPECT_EQ(f.Summary, "");
  EXPECT_EQ(f.Err, "pull failed");
  EXPECT_EQ(f.Display, (std::vector<std::string>{"step 1", "step 2"}));
  EXPECT_EQ(f.Product, std::vector<std::string>{"why"});
  EXPECT_TRUE(n.Children[2].Display.empty());
  // Finishing children, even with a failure, leaves the parent running and without an end time.
  EXPECT_EQ(n.Status, StatusRunning);
  EXPECT_EQ(n.Ended, Time{});
}

TEST(Task, ChildAndRelabelWorkOnFinishedTasks) {
  Task root = New("deploy");
  root.Done("");
  Subscription sub = root.Subscribe();
  root.Relabel("deploy web");
  // The root is done, but its new child starts as running and so accepts the log line.
  Task late = root.Child("late");
  late.Logf("{}", "hello\nworld");
  Node n = root.Snapshot();
  EXPECT_EQ(n.Label, "deploy web");
  ASSERT_EQ(n.Children.size(), 1u);
  // A newline inside the text does not split it: one Logf call makes one entry.
  EXPECT_EQ(n.Children[0].Lines, std::vector<std::string>{"hello\nworld"});
  EXPECT_TRUE(sub->TryTake());
  EXPECT_FALSE(sub->TryTake()) << "several changes merge into one wake-up";
}

TEST(Task, SnapshotIsADeepCopy) {
  Task root = New("deploy");
  Task c = root.Child("build");
  c.Logf("one");
  c.Display({"board"});
  Node before = root.Snapshot();
  // The snapshot marked the ring as shared, so this Logf writes into a fresh copy and `before`
  // keeps its single line.
  c.Logf("two");
  c.Display({"new board"});
  c.Relabel("renamed");
  root.Child("link");
  ASSERT_EQ(before.Children.size(), 1u);
  EXPECT_EQ(before.Children[0].Label, "build");
  EXPECT_EQ(before.Children[0].Lines, std::vector<std::string>{"one"});
  EXPECT_EQ(before.Children[0].Display, std::vector<std::string>{"board"});
}

TEST(Task, SnapshotsKeepTheirLinesWhileTheLogWraps) {
  Task root = New("deploy");
  for (int i = 1; i <= 100; i++) root.Logf("line {}", i);
  Node full = root.Snapshot();
  for (int i = 101; i <= 150; i++) root.Logf("line {}", i);
  Node later = root.Snapshot();
  for (int i = 151; i <= 170; i++) root.Logf("line {}", i);
  ASSERT_EQ(full.Lines.size(), 100u);
  EXPECT_EQ(full.Lines.front(), "line 1");
  EXPECT_EQ(full.Lines.back(), "line 100");
  EXPECT_EQ(full.Dropped, 0);
  ASSERT_EQ(later.Lines.size(), 100u);
  EXPECT_EQ(later.Lines.front(), "line 51");
  EXPECT_EQ(later.Lines[49], "line 100");
  EXPECT_EQ(later.Lines.back(), "line 150");
  EXPECT_EQ(later.Dropped, 50);
  Node last = root.Snapshot();
  EXPECT_EQ(last.Lines.front(), "line 71");
  EXPECT_EQ(last.Lines.back(), "line 170");
}

TEST(Task, BrokenLooksAtEveryDepth) {
  Task root = New("deploy");
  Task mid = root.Child("release");
  Task leaf = mid.Child("push web");
  // Parents may finish while a descendant still runs; a finish neither waits for children nor
  // changes them.
  mid.Done("ok");
  root.Done("");
  EXPECT_FALSE(Broken(root.Snapshot()));
  leaf.Fail(base::Error("denied"));
  Node n = root.Snapshot();
  // The late failure of the leaf leaves both ancestors done; only the recursion in Broken finds
  // it.
  EXPECT_EQ(n.Status, StatusDone);
  EXPECT_EQ(n.Children[0].Status, StatusDone);
  EXPECT_TRUE(Broken(n));
  EXPECT_TRUE(Broken(n.Children[0]));
}

TEST(Task, DurationGrowsWhileRunningAndFreezesWhenFinished) {
  Task root = New("deploy");
  Task c = root.Child("c");
  // A running node's duration is the time since it started: one that started 30 ms before
  // another has run 30 ms longer.
  Node running = root.Snapshot();
  EXPECT_EQ(running.Ended, Time{});
  Node earlier = running;
  earlier.Started -= 30ms;
  // Taken first, so that the clock is read later for `earlier`. The time between the two readings
  // can then only add to the 30 ms, as long as the system clock is not set back.
  const auto now_running = Duration(running);
  EXPECT_GE(Duration(earlier) - now_running, 30ms);
  // A finished node's duration is fixed by its end, however late it is asked.
  c.Done("");
  Node done = c.Snapshot();
  ASSERT_NE(done.Ended, Time{});
  EXPECT_EQ(Duration(done), done.Ended - done.Started);
  EXPECT_EQ(Duration(c.Snapshot()), done.Ended - done.Started);
}

TEST(Task, NullHandleIsHarmless) {
  Task null;
  EXPECT_FALSE(null);
  // A child of the null task is null as well, so a caller without progress can build a whole
  // subtree of calls at no risk.
  Task child = null.Child("x");
  EXPECT_FALSE(child);
  null.Relabel("y");
  null.Logf("{}", 1);
  null.Display({"a"});
  null.Done("s", {"p"});
  null.Donef("{}", 2);
  null.Fail(base::Error("e"));
  EXPECT_EQ(null.Subscribe(), nullptr);
  Node n = null.Snapshot();
  EXPECT_EQ(n.Label, "");
  // The snapshot of a null task is a default Node, which reads as running with zero times.
  EXPECT_EQ(n.Status, StatusRunning);
  EXPECT_EQ(n.Started, Time{});
  EXPECT_EQ(n.Ended, Time{});
  EXPECT_TRUE(n.Children.empty());
}

// Many producers log while a subscriber snapshots; run under ThreadSanitizer too.
TEST(Task, ProducersAndSubscriberRunConcurrently) {
  Task root = New("deploy");
  Subscription sub = root.Subscribe();
  constexpr int kProducers = 8, kLines = 2000;
  std::atomic<bool> stop{false};
  size_t snapshots = 0;
  std::jthread reader([&] {
    // Leave only once the producers are finished and no wake-up is pending, so the last change
    // is always seen however the threads are scheduled.
    for (;;) {
      // The 5 ms deadline bounds each wait, so the loop gets to look at `stop` even after the last
      // wake-up is taken.
      if (!sub->Wait({}, base::Clock::now() + 5ms)) {
        if (stop.load()) break;
        continue;
      }
      Node n = root.Snapshot();
      for (const Node& c : n.Children) {
        ASSERT_LE(c.Lines.size(), kMaxLines);
        // Lines and dropped change together under one lock.
        if (!c.Lines.empty()) {
          ASSERT_EQ(c.Lines.back(), fmt::format("line {}", c.Dropped + c.Lines.size()));
        }
      }
      snapshots++;
    }
  });
  {
    // Leaving this scope destroys the jthreads, which joins them, so `stop` is set only after
    // every producer has finished.
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; p++) {
      producers.emplace_back([&, p] {
        Task t = root.Child(fmt::format("p{}", p));
        for (int i = 1; i <= kLines; i++) {
          t.Logf("line {}", i);
          if (i % 500 == 0) t.Display({fmt::format("at {}", i)});
        }
        t.Done("ok");
      });
    }
  }
  stop = true;
  // `snapshots` is a plain integer written by the reader, so it may be read below only after this
  // join.
  reader.join();
  Node n = root.Snapshot();
  ASSERT_EQ(n.Children.size(), size_t(kProducers));
  for (const Node& c : n.Children) {
    EXPECT_EQ(c.Dropped + int64_t(c.Lines.size()), kLines);
    EXPECT_EQ(c.Status, StatusDone);
  }
  EXPECT_GT(snapshots, 0u);
}

}  // namespace
}  // namespace zemko::task
