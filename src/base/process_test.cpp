#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace zemko::base {
namespace {

TEST(RunWithInput, FeedsInputCollectsOutputAndReportsTheStatus) {
  struct Case {
    std::vector<std::string> argv;
    std::string input, out;
    int status;
  };
  const Case cases[] = {
      {{"cat"}, "registry.example:5000\n", "registry.example:5000\n", 0},
      {{"sh", "-c", "read k; echo \"got $k\"; exit 3"}, "key\n", "got key\n", 3},
      // A signal is told apart from an exit: 128 + its number.
      {{"sh", "-c", "kill -TERM $$"}, "", "", 128 + SIGTERM},
      // No shell in between: the argument reaches the program as it is.
      {{"echo", "$HOME; true"}, "", "$HOME; true\n", 0},
  };
  for (const Case& c : cases) {
    auto run = RunWithInput(Context::Background(), c.argv, c.input);
    ASSERT_TRUE(run.has_value()) << c.argv.back() << ": " << ErrorText(run);
    EXPECT_EQ(run->out, c.out) << c.argv.back();
    EXPECT_EQ(run->status, c.status) << c.argv.back();
  }
}

TEST(ProcessStart, AMissingProgramIsNamed) {
  auto p = Process::Start({"zemko-no-such-program", "get"}, {});
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(),
            "exec: \"zemko-no-such-program\": executable file not found in $PATH");
}

// Whether `pid` has ended (gone, or a zombie waiting for whoever inherited it).
bool ended(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return true;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Cancelling ends the child's whole group, including a descendant that still holds the output
// open: the call returns the cancellation instead of waiting for that descendant.
TEST(RunWithInput, CancellationKillsTheGroup) {
  testing::TempDir dir;
  const std::string pidfile = dir.path + "/pid";
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    // Cancels once the descendant runs (the pid file appears); the deadline only guards.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(pidfile) && std::chrono::steady_clock::now() < guard) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  auto run = RunWithInput(
      ctx,
      {"sh", "-c",
       "sleep 300 & echo $! > " + pidfile + ".new && mv " + pidfile + ".new " + pidfile + "; wait"},
      "");
  canceller.join();
  ASSERT_FALSE(run.has_value());
  EXPECT_TRUE(run.error().is(Canceled())) << run.error().message();
  std::string pid;
  std::ifstream(pidfile) >> pid;
  ASSERT_FALSE(pid.empty());
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ended(pid) && std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(ended(pid)) << "the descendant " << pid << " still runs";
}

// Wait gives up at its limit while the child runs, and reports its status once it has ended; Stop
// ends a child that does not end on its own.
TEST(ProcessWait, LimitStatusAndStop) {
  ProcessOptions opts;
  opts.in = StdStream::Pipe();
  opts.out = StdStream::Null();
  auto p = Process::Start({"cat"}, opts);
  ASSERT_TRUE(p.has_value()) << ErrorText(p);
  auto running = p->Wait(Context::Background(), std::chrono::milliseconds(1));
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  p->CloseIn();  // cat ends at the end of its input
  auto done = p->Wait(Context::Background(), std::chrono::seconds(30));
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_EQ(**done, 0);

  auto q = Process::Start({"cat"}, opts);
  ASSERT_TRUE(q.has_value()) << ErrorText(q);
  EXPECT_EQ(q->Stop(std::chrono::milliseconds(0), std::chrono::seconds(30)), 128 + SIGTERM);
  EXPECT_EQ(q->signal(), SIGTERM);
}

}  // namespace
}  // namespace zemko::base
