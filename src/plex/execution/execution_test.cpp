/*
 * Exercises Resolve end to end with small in-memory actions: refusals, reuse of stored results,
 * error text and the check on a result's type. The pull actions count their runs in a shared
 * counter and gather joins their results into a string, so a test can see both how often work ran
 * and in what order its inputs came. A recording trace shows whether the scheduler started
 * anything.
 */
#include "plex/execution/execution.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "plex/plex.h"
#include "plex/testing/records.h"

namespace zemko::plex::execution {
namespace {

using base::Context;
using base::Result;

using testing::Artifact;
using testing::noDeps;
using testing::refKey;

struct collect : In {
  std::vector<Artifact> Images;
  static std::vector<FieldDesc> PlexFields() {
    return {Field("Images", &collect::Images).Group("images")};
  }
};

// Atomic because pulls can run on several workers at once. It is shared by the whole file, so a
// test that checks it resets it first.
std::atomic<int> pulls{0};

Action<Artifact> pull(const std::string& ref) {
  return Act("image-pull", refKey{ref}, [ref](const Context&, noDeps) -> Result<Artifact> {
    ++pulls;
    return Artifact{ref};
  });
}

Result<std::string> gather(const Context&, collect p) {
  std::string out;
  for (const auto& a : p.Images) out += a.Source + ";";
  return out;
}

struct recorder : Trace {
  // Started and Finished are called from worker threads, so the event list needs a lock.
  std::mutex mu;
  std::vector<std::string> events;
  void Started(const std::string& d) override {
    std::lock_guard l(mu);
    events.push_back("start " + d);
  }
  void Detail(const std::string&, const std::string&) override {}
  void Finished(const std::string& d, const std::optional<base::Error>&) override {
    std::lock_guard l(mu);
    events.push_back("end " + d);
  }
};

TEST(Resolve, RefusesMissingOrUninitialisedPlex) {
  auto a = pull("a");
  EXPECT_EQ(base::ErrorText(Resolve(Context::Background(), static_cast<const Plex*>(nullptr), a)),
            "plex: Resolve without a plex — call New");
  Plex empty;
  EXPECT_EQ(base::ErrorText(Resolve(Context::Background(), &empty, a)),
            "plex: Resolve on an uninitialised plex — call New");
  // Here the store exists and only the worker count is unusable, which reaches the second half of
  // the configOf check.
  auto p = New();
  p->workers = 0;
  EXPECT_EQ(base::ErrorText(Resolve(Context::Background(), p, a)),
            "plex: Resolve on an uninitialised plex — call New");
  EXPECT_EQ(base::ErrorText(Resolve(Context::Background(), New(), Action<int>())),
            "plex: Resolve of a zero Action");
  EXPECT_GE(New()->workers, 1);
}

TEST(Resolve, RunsTheGraphOnceAndReusesStoredResults) {
  pulls = 0;
  auto a = pull("a"), b = pull("b"), again = pull("a");
  auto deploy = Act("deployment", nullptr, &gather, a.InGroup("images"), b.InGroup("images"),
                    again.InGroup("images"));
  auto p = New();
  auto first = Resolve(Context::Background(), p, deploy);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(pulls, 2);  // the two declarations of "a" are one action
  // Group members arrive in ID order, not in declaration order, so either string is possible. The
  // repeated pull keeps its place in the list: two runs, three entries.
  std::string want = a.ID() < b.ID() ? "a;a;b;" : "b;a;a;";
  EXPECT_EQ(*first, want);
  // The root's digest is already stored, so the scheduler finds nothing pending and returns before
  // it creates a worker; the trace therefore stays empty.
  auto trace = std::make_shared<recorder>();
  auto second = Resolve(WithTrace(Context::Background(), trace), p, deploy);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(pulls, 2);
  EXPECT_TRUE(trace->events.empty());
  // A second handle on the same Plex reuses what is stored.
  auto rb = Resolve(Context::Background(), p, b);
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->Source, "b");
  EXPECT_EQ(pulls, 2);
}

TEST(Resolve, RefusesAGraphWithDeclarationErrors) {
  std::string captured = "x";
  auto bad = Act("bad", nullptr,
                 [captured](const Context&, noDeps) -> Result<Artifact> { return Artifact{}; });
  auto worse = Act("worse", nullptr,
                   [captured](const Context&, noDeps) -> Result<Artifact> { return Artifact{}; });
  auto top = Act("deployment", nullptr, &gather, bad.InGroup("images"), worse.InGroup("images"));
  auto trace = std::make_shared<recorder>();
  auto r = Resolve(WithTrace(Context::Background(), trace), New(), top);
  ASSERT_FALSE(r);
  const std::string& msg = r.error().message();
  // graphErr takes nodes from the back of its stack: bad is pushed before worse, so worse is
  // reported first.
  EXPECT_TRUE(msg.starts_with("plex: the declared graph has errors: action \"worse\": fn ")) << msg;
  EXPECT_NE(msg.find("\naction \"bad\": fn "), std::string::npos) << msg;
  ASSERT_NE(r.error().cause(), nullptr);
  // One cause for each faulty dependency; the top action adds none of its own.
  EXPECT_EQ(r.error().cause()->causes().size(), 2u);
  EXPECT_TRUE(trace->events.empty());
}

TEST(Resolve, WorkFailureSurfacesWithTheLabel) {
  auto failing = Act("image-pull", refKey{"web"}, [](const Context&, noDeps) -> Result<Artifact> {
    return base::Fail("manifest unknown");
  });
  // A single failure is returned as it is, not joined, so the text is just the node's label
  // followed by the cause.
  EXPECT_EQ(base::ErrorText(Resolve(Context::Background(), New(), failing)),
            R"(image-pull[{"Ref":"web"}]: manifest unknown)");
}

TEST(Resolve, ChecksTheStoredResultType) {
  auto a = pull("typed");
  auto p = New();
  // Seeding the store under the action's ID makes the scheduler treat it as done, so pull never
  // runs and Resolve meets an int where it wants an Artifact.
  p->store->Put(a.ID(), std::any(definition::MakeValue(42)));
  EXPECT_EQ(base::ErrorText(Resolve(Context::Background(), p, a)),
            R"(plex: result for image-pull[{"Ref":"typed"}] has type int, want testing.Artifact)");
  // Put replaces the earlier entry. A Value without data yields a default-constructed result, and
  // Resolve returns it before it would dereference the null type pointer.
  p->store->Put(a.ID(), std::any(definition::Value{}));
  auto r = Resolve(Context::Background(), p, a);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Source, "");
}

}  // namespace
}  // namespace zemko::plex::execution
