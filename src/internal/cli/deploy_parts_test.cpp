/*
 * Checks the board and log lines, the board watcher, the merge after a release and the report
 * body. The pure text functions run through tables of cases, each naming itself or its step when
 * it fails. The watcher tests use a real board, task and thread, so they wait for log lines to
 * arrive before changing the board further and stop the watcher before comparing the whole log.
 * Without those waits several changes could fall into one look and give fewer lines or another
 * order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "internal/cli/deploy.h"
#include "support/wait.h"

namespace zemko::cli {
namespace {

using namespace std::chrono_literals;
using manifest::BuildStep;

// Any instant other than the clock's epoch would do; the epoch is a default time point, which
// stepDuration reads as "not set".
const std::chrono::system_clock::time_point t0{std::chrono::seconds(1700000000)};

// A negative took, the default, leaves both times unset and so gives a step without a duration.
// Zero or more sets both, so the step counts as ended.
BuildStep step(std::string label, manifest::StepState state, std::string status = "",
               std::string err = "", std::chrono::milliseconds took = -1ms) {
  BuildStep s;
  s.Label = std::move(label);
  s.State = state;
  s.Status = std::move(status);
  s.Err = std::move(err);
  if (took >= 0ms) {
    s.Started = t0;
    s.Ended = t0 + took;
  }
  return s;
}

TEST(DeployBoard, BoardLines) {
  struct Case {
    const char* name;
    std::vector<BuildStep> steps;
    std::vector<std::string> want;
  };
  // The helper sets both times or neither, so the start of a step that is still running is set by
  // hand. With no end time the line must show no duration.
  BuildStep runningSince = step("build ./web", manifest::StepRunning, "#4 COPY . /app");
  runningSince.Started = t0;
  const Case cases[] = {
      {"pending", {step("pull nginx", manifest::StepPending)}, {"· pull nginx"}},
      {"running shows its status and no duration",
       {runningSince},
       {"… build ./web", "    #4 COPY . /app"}},
      {"running without status", {step("pull nginx", manifest::StepRunning)}, {"… pull nginx"}},
      {"done keeps no status",
       {step("pull nginx", manifest::StepDone, "Pull complete", "", 1500ms)},
       {"✓ pull nginx  (1.5s)"}},
      {"failed shows duration and status",
       {step("build ./api", manifest::StepFailed, "#5 RUN make", "exit 2", 120ms)},
       {"✗ build ./api  (120ms)", "    #5 RUN make"}},
      {"canceled keeps no status",
       {step("build ./api", manifest::StepCanceled, "#5 RUN make", "", 75s)},
       {"– build ./api  (1m15s)"}},
      {"several steps in order",
       {step("pull a", manifest::StepDone, "", "", 40ms), step("pull b", manifest::StepPending)},
       {"✓ pull a  (40ms)", "· pull b"}},
      {"no steps", {}, {}},
  };
  // The 75s case checks that minutes are split off: 60 + 15 seconds read "1m15s". The canceled and
  // done cases carry a status on purpose, to show that it is left out.
  for (const Case& c : cases) EXPECT_EQ(boardLines(c.steps), c.want) << c.name;
}

TEST(DeployBoard, TransitionLine) {
  struct Case {
    BuildStep step;
    std::string want;
  };
  // The two failed cases differ in their cause: a single line is taken whole, while "build failed:
  // boom\n  Dockerfile:3" is cut at its line break. Their status text must not show up in the log
  // line.
  const Case cases[] = {
      {step("pull nginx", manifest::StepPending), ""},
      {step("pull nginx", manifest::StepRunning, "Downloading"), "pull nginx"},
      {step("pull nginx", manifest::StepDone, "", "", 2500ms), "✓ pull nginx  (2.5s)"},
      {step("pull nginx", manifest::StepDone), "✓ pull nginx"},
      {step("build ./web", manifest::StepFailed, "#3 RUN false", "exit status 1", 10ms),
       "✗ build ./web: exit status 1"},
      {step("build ./web", manifest::StepFailed, "", "build failed: boom\n  Dockerfile:3", 10ms),
       "✗ build ./web: build failed: boom"},
      {step("build ./web", manifest::StepCanceled, "", "context canceled", 10ms),
       "– build ./web (canceled)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transitionLine(c.step), c.want) << c.step.Label << " " << c.step.State;
  }
}

// Log lines of the build task, oldest first.
std::vector<std::string> logOf(const task::Task& t) { return t.Snapshot().Lines.vec(); }

TEST(DeployBoard, WatcherLogsOneLinePerTransitionSeen) {
  auto board = manifest::NewBuildProgress();
  // Seeded without owners, so the lines carry no prefix although there are two steps.
  board->Seed({"a", "b"}, {"pull a", "pull b"});
  // b has finished before the watcher first looks: only its done line is logged.
  board->Started("b");
  board->Finished("b", std::nullopt);
  task::Task build = task::New("build");
  // From here the watcher's thread writes to the same log and display that the test reads through
  // build.
  render::StopFunc stop = watchBoard(board, build);
  board->Started("a");
  // Holds a in its running state until the watcher has logged something. If a finished before that
  // look, its running line would be missing and the log would have two lines, not three.
  EXPECT_TRUE(testing::WaitUntil([&] { return !logOf(build).empty(); }, 5s)) << "no line logged";
  board->Finished("a", std::nullopt);
  // Returns after the watcher's last refresh, so the log and the display no longer change below.
  stop();

  std::vector<std::string> log = logOf(build);
  // An assertion that ends the test, since the indexed reads below need three lines.
  ASSERT_EQ(log.size(), 3u) << ::testing::PrintToString(log);
  // One look goes through the steps in board order, so a's running line precedes b's done line
  // although b finished earlier.
  EXPECT_EQ(log[0], "pull a");
  // The board takes these times from the real clock, so the pattern accepts any number of
  // milliseconds.
  EXPECT_TRUE(std::regex_match(log[1], std::regex("✓ pull b  \\(\\d+ms\\)"))) << log[1];
  EXPECT_TRUE(std::regex_match(log[2], std::regex("✓ pull a  \\(\\d+ms\\)"))) << log[2];
  // The board shows the last state of every step once the watcher has stopped.
  std::vector<std::string> display = build.Snapshot().Display.vec();
  // Two lines for two steps: a done step has no status line of its own.
  ASSERT_EQ(display.size(), 2u);
  EXPECT_TRUE(display[0].starts_with("✓ pull a  (")) << display[0];
  EXPECT_TRUE(display[1].starts_with("✓ pull b  (")) << display[1];
}

// With several steps, every line names its step's owner; the steps' own log lines come through.
TEST(DeployBoard, WatcherNamesOwnersAndPassesStepLogs) {
  auto board = manifest::NewBuildProgress();
  // The third list gives the owners. Step b stays pending throughout and so adds no line to the
  // log.
  board->Seed({"a", "b"}, {"build ./api", "pull db:1"}, {"api", "db:1"});
  task::Task build = task::New("build");
  render::StopFunc stop = watchBoard(board, build);
  // Waits for at least n lines; a timeout is recorded as a failure but lets the test go on to the
  // comparison.
  auto waitFor = [&](size_t n) {
    EXPECT_TRUE(testing::WaitUntil([&] { return logOf(build).size() >= n; }, 5s))
        << n << " lines never came: " << ::testing::PrintToString(logOf(build));
  };
  board->Started("a");
  // The running line must be out before the step logs anything: within one look the steps' own
  // lines go first, so both in the same look would swap the order expected below.
  waitFor(1);
  board->Log("a", "[2/2] RUN make");
  board->Log("a", "| compiling");
  board->Log("nope", "not a step");
  // Three means the running line and the two lines of a; the line for the unknown step must not be
  // counted or logged.
  waitFor(3);
  // Only the first line of this cause may reach the log; "more" belongs to the task's error.
  board->Finished("a", base::Error("build failed: boom\n  more"));
  stop();
  EXPECT_EQ(logOf(build),
            (std::vector<std::string>{"api: build ./api", "api: [2/2] RUN make", "api: | compiling",
                                      "api: ✗ build ./api: build failed: boom"}));
  // A fresh position reads from the very start. The board has taken 2 + 1005 = 1007 lines, as the
  // one for the unknown step does not count, so 7 dropped leaves 1000 kept.
  uint64_t next = 0, dropped = 0;
  for (int i = 0; i < 1005; ++i) board->Log("b", "line");
  EXPECT_EQ(board->Logs(next, dropped).size(), manifest::BuildProgress::kKeptLogLines);
  EXPECT_EQ(dropped, 7u) << "two earlier lines and five over the cap";
}

// Digest, version and endpoints stay at their defaults; tests that need them set them afterwards.
report::Service service(std::string name, std::string status,
                        std::vector<std::string> warnings = {}) {
  report::Service s;
  s.Name = std::move(name);
  s.Status = std::move(status);
  s.Warnings = std::move(warnings);
  return s;
}

// Covers the three outcomes of a merge: web was read, api was asked for but gave nothing, and db
// is absent from the map.
TEST(DeployReport, MergeRelease) {
  // Spelled out in full, so a change to the wording in mergeRelease has to be made here as well.
  const std::string unread =
      "state unread — the platform read path did not answer; run `zemko status`";
  report::State state;
  state.Services = {service("web", "", {"no image digest was given; deploying the latest tag"}),
                    service("api", ""), service("db", "running", {"kept"})};
  state.Services[0].Digest = "sha256:pushed";
  std::map<std::string, report::Service> read = {
      {"web", service("web", "running", {"observed"})},
      {"api", report::Service{}},
  };
  // Differs from the pushed digest, so the check below shows which of the two wins.
  read["web"].Digest = "sha256:reported";
  mergeRelease(state, read);
  ASSERT_EQ(state.Services.size(), 3u);
  EXPECT_EQ(state.Services[0].Status, "running");
  EXPECT_EQ(state.Services[0].Digest, "sha256:pushed");
  // The order matters: what was read comes first, the deploy's own warning after it.
  EXPECT_EQ(state.Services[0].Warnings,
            (std::vector<std::string>{"observed",
                                      "no image digest was given; deploying the latest tag"}));
  // The empty entry that was read must not replace the service, or its name would be lost.
  EXPECT_EQ(state.Services[1].Name, "api");
  EXPECT_EQ(state.Services[1].Status, "");
  EXPECT_EQ(state.Services[1].Warnings, std::vector<std::string>{unread});
  // Without an entry in the map, db keeps its status and gets no unread warning.
  EXPECT_EQ(state.Services[2].Status, "running");
  EXPECT_EQ(state.Services[2].Warnings, std::vector<std::string>{"kept"});
}

TEST(DeployReport, ProductLines) {
  struct Case {
    const char* name;
    report::State state;
    std::vector<std::string> want;
  };
  report::State projectOnly;
  projectOnly.Project = "shop";
  report::State full;
  full.Project = "shop";
  full.PlatformURL = "https://127.0.0.1:8443";
  full.Services = {service("web", "running", {"release record not written: disk full"})};
  full.Services[0].Version = 3;
  full.Services[0].Endpoints = {{"web.shop.example", 8080, "http"}};
  // The service is the first section here, so the empty line that sets it off from a project above
  // must not remain.
  report::State noProject;
  noProject.Services = {service("web", "")};
  // Gives the same lines as projectOnly, since the error is not part of the body.
  report::State failed = projectOnly;
  failed.Error = report::Error{"build", "docker daemon: down", false};
  // The spacing follows the longest label of a block. "project" alone has two spaces after it, but
  // three next to the longer "platform", so both values start at column 10. In the service block
  // the indent of 2, the 8 letters of "endpoint" and 2 spaces put each value at column 12.
  const Case cases[] = {
      {"empty state", {}, {}},
      {"project only", projectOnly, {"project  shop"}},
      {"project, platform and a service",
       full,
       {"project   shop", "platform  https://127.0.0.1:8443", "", "service     web  v3",
        "  status    running", "  endpoint  http  web.shop.example → :8080",
        "  warning   release record not written: disk full"}},
      {"a service without project starts without an empty line", noProject, {"service  web"}},
      {"the error is not a product line", failed, {"project  shop"}},
  };
  for (const Case& c : cases) EXPECT_EQ(productLines(c.state), c.want) << c.name;
}

}  // namespace
}  // namespace zemko::cli
