/*
 * Runs small graphs of fake nodes through the scheduler and checks what was run, in which order,
 * on which threads, and how failures come back. A test builds nodes with node(), gives Run a fresh
 * store and, where events matter, a recorder carried by the context. Work functions run on worker
 * threads, so the state they share is guarded by a mutex, an atomic or a latch. The assertions
 * read that state once Run has returned. With one worker the order of events can be compared
 * exactly; with more, tests compare sets or sums.
 */
#include "plex/execution/schedule/schedule.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace zemko::plex::execution::schedule {
namespace {

using base::Context;
using base::Result;

using Work = std::function<Result<std::any>(const Context&, const Lookup&)>;

// A node whose digest, dependencies and work are plain fields set by the test. Invoke counts its
// calls before doing anything else, so work that fails or throws is counted too.
struct fakeNode : Node {
  std::string digest;
  std::vector<std::shared_ptr<const Node>> deps;
  Work work;
  // Mutable because Invoke is const, atomic because Invoke happens on worker threads.
  mutable std::atomic<int> runs{0};

  std::vector<std::shared_ptr<const Node>> Deps() const override { return deps; }
  const std::string& Digest() const override { return digest; }
  Result<std::any> Invoke(const Context& ctx, const Lookup& lookup) const override {
    ++runs;
    // Without work the node succeeds with its own digest as its value, which is enough for tests
    // that only care about order or counts.
    return work ? work(ctx, lookup) : Result<std::any>(std::any(digest));
  }
  std::string String() const override { return "node-" + digest; }
};

// Returns the concrete type so that a test can read runs afterwards; the pointer still converts to
// the const Node that Deps and Run take.
std::shared_ptr<fakeNode> node(std::string digest,
                               std::vector<std::shared_ptr<const Node>> deps = {},
                               Work work = nullptr) {
  auto n = std::make_shared<fakeNode>();
  n->digest = std::move(digest);
  n->deps = std::move(deps);
  n->work = std::move(work);
  return n;
}

// Keeps values in memory for one test. Workers may read and write at once, so both directions
// lock, and Get hands out a copy that stays valid after the lock is released.
struct store : Results {
  mutable std::mutex mu;
  std::unordered_map<std::string, std::any> values;
  std::optional<std::any> Get(const std::string& d) const override {
    std::lock_guard lock(mu);
    auto it = values.find(d);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  void Put(const std::string& d, std::any v) override {
    std::lock_guard lock(mu);
    values[d] = std::move(v);
  }
  // Must not take mu itself: Get locks it, and std::mutex cannot be locked twice by one thread.
  bool has(const std::string& d) const { return Get(d).has_value(); }
};

// Writes each trace call down as one line, in the order the calls got the lock. Tests read events
// without locking, which is sound only once Run is over.
struct recorder : Trace {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  void Started(const std::string& d) override { add("start " + d); }
  void Detail(const std::string& d, const std::string& line) override {
    add("detail " + d + " " + line);
  }
  void Finished(const std::string& d, const std::optional<base::Error>& err) override {
    // A success reads "end c", a failure "end a node-a: a broke".
    add("end " + d + (err ? " " + err->message() : ""));
  }
};

std::string text(const base::Status& st) { return st ? "" : st.error().message(); }

// The root's stored value settles the run at once: its dependency is not run although it has no
// stored value, and the trace hears nothing.
TEST(Run, StoredRootRunsNothing) {
  auto dep = node("a");
  auto root = node("b", {dep});
  store s;
  s.Put("b", std::any(1));
  auto trace = std::make_shared<recorder>();
  EXPECT_TRUE(schedule::Run(withTrace(Context::Background(), trace), root, 4, s));
  EXPECT_EQ(dep->runs, 0);
  EXPECT_EQ(root->runs, 0);
  EXPECT_TRUE(trace->events.empty());
}

TEST(Run, DiamondRunsSharedDependencyOnceAndFeedsBoth) {
  Work value = [](const Context&, const Lookup&) -> Result<std::any> {
    return std::any(std::string("v"));
  };
  auto shared = node("s", {}, value);
  auto reads = [](const Context&, const Lookup& lookup) -> Result<std::any> {
    auto v = lookup("s");
    if (!v) return base::Fail(v.error());
    return std::any(std::any_cast<std::string>(*v) + "!");
  };
  // A second node object with the same digest as `shared` runs only once too.
  auto twin = node("s", {}, value);
  auto left = node("l", {shared}, reads);
  auto right = node("r", {twin}, reads);
  auto top = node("t", {left, right});
  // Each pass needs an empty store, since a stored "t" would end the next run before it began, and
  // counters set back to zero.
  for (int workers : {1, 2, 8}) {
    store s;
    shared->runs = 0;
    twin->runs = 0;
    ASSERT_TRUE(schedule::Run(Context::Background(), top, workers, s));
    // The sum is checked because either of the two objects may be the one invoked for digest "s".
    EXPECT_EQ(shared->runs + twin->runs, 1);
    EXPECT_EQ(std::any_cast<std::string>(*s.Get("l")), "v!");
    EXPECT_EQ(std::any_cast<std::string>(*s.Get("r")), "v!");
    EXPECT_TRUE(s.has("t"));
  }
}

// The dependencies are listed as c, a, b but have to run as a, b, c; z comes last because it waits
// for all three. The recorded thread ids show that a single worker did everything and that it was
// not the calling thread.
TEST(Run, OneWorkerTakesReadyNodesInDigestOrder) {
  std::mutex mu;
  std::vector<std::string> order;
  std::set<std::thread::id> threads;
  auto work = [&](std::string d) {
    // The digest is copied into the closure because the parameter is gone once the outer lambda
    // returns; the mutex, order and threads outlive the run and are captured by reference.
    return [&, d](const Context&, const Lookup&) -> Result<std::any> {
      std::lock_guard lock(mu);
      order.push_back(d);
      threads.insert(std::this_thread::get_id());
      return std::any(d);
    };
  };
  auto c = node("c", {}, work("c"));
  auto a = node("a", {}, work("a"));
  auto b = node("b", {}, work("b"));
  auto top = node("z", {c, a, b}, work("z"));
  store s;
  ASSERT_TRUE(schedule::Run(Context::Background(), top, 1, s));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "z"}));
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(Run, NoMoreWorkersThanPendingNodes) {
  std::mutex mu;
  std::set<std::thread::id> threads;
  auto work = [&](const Context&, const Lookup&) -> Result<std::any> {
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
    return std::any(0);
  };
  auto top = node("t", {node("a", {}, work), node("b", {}, work)}, work);
  store s;
  ASSERT_TRUE(schedule::Run(Context::Background(), top, 64, s));
  // Three nodes can occupy at most three threads, even with 64 allowed. Fewer is fine, as one
  // worker may take several nodes.
  EXPECT_LE(threads.size(), 3u);
}

// A failure stops what depends on it, nothing else: the work in flight finishes, independent
// work still starts, and every failure comes back with its own cause.
TEST(Run, AFailureStopsOnlyItsDependents) {
  // Holds a's failure back until b has started, so that b is in flight when a fails. This needs
  // two workers: with one, a would come first in digest order and wait for ever.
  std::latch bStarted(1);
  auto a = node("a", {}, [&](const Context&, const Lookup&) -> Result<std::any> {
    bStarted.wait();
    return base::Fail("a broke");
  });
  auto b = node("b", {}, [&](const Context& ctx, const Lookup&) -> Result<std::any> {
    bStarted.count_down();
    // Were a's failure to cancel the context under b, b could fail as well and add an unexpected
    // part to the joined error.
    if (ctx.Err()) return base::Fail("b cancelled");
    return std::any(std::string("b"));
  });
  auto c = node("c");
  auto d = node("d", {}, [](const Context&, const Lookup&) -> Result<std::any> {
    return base::Fail("d broke");
  });
  auto afterA = node("after-a", {a});
  auto top = node("t", {afterA, b, c, d});
  auto trace = std::make_shared<recorder>();
  store s;
  auto st = schedule::Run(withTrace(Context::Background(), trace), top, 2, s);
  ASSERT_FALSE(st);
  // Failures are joined in the order they came back, which two workers do not fix, so the messages
  // are compared as a set and the first cause may belong to a or d.
  std::set<std::string> parts;
  for (const base::Error& e : st.error().causes()) parts.insert(e.message());
  EXPECT_EQ(parts, (std::set<std::string>{"node-a: a broke", "node-d: d broke"})) << text(st);
  const NodeFailure* f = st.error().causes().front().payload<NodeFailure>();
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->digest == "a" || f->digest == "d") << f->digest;
  EXPECT_EQ(std::any_cast<std::string>(*s.Get("b")), "b");
  EXPECT_TRUE(s.has("c"));
  EXPECT_EQ(afterA->runs, 0);
  EXPECT_EQ(top->runs, 0);
  std::set<std::string> events(trace->events.begin(), trace->events.end());
  EXPECT_TRUE(events.contains("end a node-a: a broke"));
  EXPECT_TRUE(events.contains("end c"));
  EXPECT_FALSE(events.contains("start after-a"));
}

// A lone failure is not wrapped in a joined error, so its message and its NodeFailure payload are
// read straight from the returned status.
TEST(Run, OneFailureIsReturnedAsItIs) {
  auto a = node("a", {}, [](const Context&, const Lookup&) -> Result<std::any> {
    return base::Fail("a broke");
  });
  store s;
  auto st = schedule::Run(Context::Background(), node("t", {a, node("b")}), 2, s);
  EXPECT_EQ(text(st), "node-a: a broke");
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().payload<NodeFailure>(), nullptr);
  EXPECT_EQ(st.error().payload<NodeFailure>()->digest, "a");
}

// The label is put in front of the message, yet is() still finds the original error underneath.
TEST(Run, WorkErrorsKeepTheirCause) {
  base::Error cause("disk full");
  auto n = node("n", {}, [&](const Context&, const Lookup&) -> Result<std::any> {
    return base::Fail(cause);
  });
  store s;
  auto st = schedule::Run(Context::Background(), n, 2, s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "node-n: disk full");
  EXPECT_TRUE(st.error().is(cause));
}

// A standard exception gives its what() text; the thrown int 42 has none and becomes "unknown
// exception". Either way the exception ends as the node's failure, and the trace gets the same
// message as the caller.
TEST(Run, ExceptionsBecomePanics) {
  auto n = node("n", {}, [](const Context&, const Lookup&) -> Result<std::any> {
    throw std::runtime_error("boom");
  });
  auto m = node("m", {}, [](const Context&, const Lookup&) -> Result<std::any> { throw 42; });
  auto trace = std::make_shared<recorder>();
  store s;
  EXPECT_EQ(text(schedule::Run(withTrace(Context::Background(), trace), n, 1, s)),
            "node-n: panic: boom");
  EXPECT_EQ(trace->events, (std::vector<std::string>{"start n", "end n node-n: panic: boom"}));
  EXPECT_EQ(text(schedule::Run(Context::Background(), m, 1, s)),
            "node-m: panic: unknown exception");
}

// pthread_exit takes the only worker thread away in the middle of the work, so Invoke returns no
// result to judge. Run must still come back, with a failure for n, and t must not start.
TEST(Run, WorkThatEndsItsThreadIsReportedAbandoned) {
  auto n = node("n", {},
                [](const Context&, const Lookup&) -> Result<std::any> { pthread_exit(nullptr); });
  auto other = node("o");
  auto top = node("t", {n, other});
  auto trace = std::make_shared<recorder>();
  store s;
  auto st = schedule::Run(withTrace(Context::Background(), trace), top, 1, s);
  EXPECT_EQ(text(st), "node-n: work function abandoned its goroutine");
  EXPECT_EQ(trace->events.back(), "end n node-n: work function abandoned its goroutine");
  EXPECT_EQ(top->runs, 0);
}

// The context is cancelled before Run is called, so n fails without being invoked. The failure
// carries the node's label and still matches Canceled().
TEST(Run, CancelledContextFailsNodesBeforeTheyStart) {
  auto n = node("n");
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  store s;
  auto st = schedule::Run(ctx, n, 2, s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "node-n: context canceled");
  EXPECT_TRUE(st.error().is(base::Canceled()));
  EXPECT_EQ(n->runs, 0);
}

// The work asks for a digest that no node has. The lookup error shows only the first 12 of its 16
// characters, and gets n's label when the work passes it on.
TEST(Run, MissingDependencyValue) {
  auto dep = node("0123456789abcdef");
  auto n = node("n", {dep}, [](const Context&, const Lookup& lookup) -> Result<std::any> {
    auto v = lookup("fedcba9876543210");
    if (!v) return base::Fail(v.error());
    return *v;
  });
  store s;
  EXPECT_EQ(text(schedule::Run(Context::Background(), n, 2, s)),
            "node-n: missing result for dependency fedcba987654");
}

TEST(Statusf, ReportsOnlyForARunningNodeWithATrace) {
  auto trace = std::make_shared<recorder>();
  // This context has a trace but no running node, so the line is dropped; the exact event list
  // below would show it otherwise.
  Statusf(withTrace(Context::Background(), trace), "outside {}", 1);
  auto n = node("n", {}, [](const Context& ctx, const Lookup&) -> Result<std::any> {
    Statusf(ctx, "step {} of {}", 1, 2);
    return std::any(0);
  });
  store s;
  ASSERT_TRUE(schedule::Run(withTrace(Context::Background(), trace), n, 1, s));
  EXPECT_EQ(trace->events, (std::vector<std::string>{"start n", "detail n step 1 of 2", "end n"}));
  // A second store is needed because s already holds n, and a stored node would not run its work
  // again.
  store s2;
  ASSERT_TRUE(schedule::Run(Context::Background(), n, 1, s2));  // no trace: nothing to report to
}

// Many independent and chained nodes on few workers: every node runs once, after its deps.
TEST(Run, LayeredGraphRunsEveryNodeOnceAfterItsDependencies) {
  std::mutex mu;
  std::set<std::string> done;
  std::vector<std::shared_ptr<fakeNode>> all;
  std::vector<std::shared_ptr<const Node>> layer;
  for (int l = 0; l < 5; ++l) {
    std::vector<std::shared_ptr<const Node>> next;
    for (int i = 0; i < 20; ++i) {
      std::string d = std::to_string(l) + "-" + std::to_string(i);
      // Each node depends on the whole layer before it. The copy is also captured by the work, as
      // layer is replaced after every round; the first layer has no dependencies.
      auto deps = layer;
      auto n =
          node(d, deps, [&, deps, d](const Context&, const Lookup& lookup) -> Result<std::any> {
            for (const auto& dep : deps) {
              // A missing value means the node started before a dependency was stored; failing
              // here makes the whole run fail.
              if (!lookup(dep->Digest())) return base::Fail("early");
            }
            std::lock_guard lock(mu);
            done.insert(d);
            return std::any(d);
          });
      all.push_back(n);
      next.push_back(n);
    }
    layer = std::move(next);
  }
  auto top = node("top", layer);
  store s;
  ASSERT_TRUE(schedule::Run(Context::Background(), top, 3, s));
  // 5 layers of 20 nodes make 100 digests. The set shows that every node ran but hides repeats, so
  // the run counts are checked as well.
  EXPECT_EQ(done.size(), 100u);
  for (const auto& n : all) EXPECT_EQ(n->runs, 1);
}

}  // namespace
}  // namespace zemko::plex::execution::schedule
