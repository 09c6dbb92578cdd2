/*
 * Pins down the exact text of the progress display: durations, shortening, mode selection, the
 * final tree, the line stream and live frames. Many cases build a snapshot of nodes by hand with
 * node() and compare the whole output, so marks, spacing and order are all part of what is
 * checked. Stream cases call emit repeatedly on one streamer, because what it prints depends on
 * what it printed before. A few cases change environment variables, which are shared by the whole
 * process.
 */
#include "internal/render/render.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <sstream>
#include <thread>

#include "internal/render/stream.h"
#include "internal/render/terminal.h"

namespace zemko::render {
namespace {

using namespace std::chrono_literals;
using task::Node;

TEST(Render, Duration) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string want;
  };
  // The values sit on the borders between formats: just under and exactly one second, and just
  // under and exactly one minute. 61500ms gives "1m01s" because the half second is cut, unlike the
  // rounding to tenths below a minute.
  const Case cases[] = {
      {0ns, "0ms"},       {999999999ns, "999ms"}, {1s, "1.0s"},       {1500ms, "1.5s"},
      {59960ms, "60.0s"}, {60s, "1m00s"},         {61500ms, "1m01s"}, {125s, "2m05s"},
      {3600s, "60m00s"},  {12ms, "12ms"},
  };
  for (const Case& c : cases) EXPECT_EQ(Duration(c.in), c.want) << c.in.count();
}

TEST(Render, Truncate) {
  struct Case {
    std::string in;
    int w;
    std::string want;
  };
  // The accented and check-mark rows have more bytes than code points, so they fail if the limit
  // is applied to bytes. "✓✓✓" at 2 keeps one mark and adds the ellipsis.
  const Case cases[] = {
      {"hello", 5, "hello"},
      {"hello", 6, "hello"},
      {"hello!", 5, "hell…"},
      {"héllo wörld", 5, "héll…"},
      {"✓✓✓", 2, "✓…"},
      {"ab", 1, "…"},
      {"", 3, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(truncate(c.in, c.w), c.want) << c.in << " " << c.w;
}

TEST(Render, VerdictLabel) {
  EXPECT_EQ((Verdict{"", false}).label(), "");
  // Without a code there is no label, even if the verdict is marked retryable.
  EXPECT_EQ((Verdict{"", true}).label(), "");
  EXPECT_EQ((Verdict{"build", false}).label(), "build");
  EXPECT_EQ((Verdict{"push", true}).label(), "push — retryable");
}

TEST(Render, ModeFromEnvironment) {
  // Standard error of a test run is not a terminal, so the terminal test says off.
  if (::isatty(STDERR_FILENO)) GTEST_SKIP() << "standard error is a terminal";
  // CI decides the default; the test sets it for its own rows and puts it back.
  const char* ci = std::getenv("CI");
  // The value is copied into a string because the pointer from getenv may no longer be valid once
  // the variable is changed.
  const std::optional<std::string> savedCI = ci ? std::optional<std::string>(ci) : std::nullopt;
  ::unsetenv("CI");
  struct Case {
    const char* value;
    Mode want;
  };
  // " 1 " shows that spaces around a setting are ignored. "2" and "yes" are not known settings and
  // fall back to the default, which is off here since there is no terminal and CI is unset.
  const Case cases[] = {{" 1 ", ModeStream}, {"1", ModeStream},  {"0", ModeOff}, {"2", ModeOff},
                        {"yes", ModeOff},    {nullptr, ModeOff}, {"", ModeOff}};
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("ZEMKO_PROGRESS");
    } else {
      ::setenv("ZEMKO_PROGRESS", c.value, 1);
    }
    EXPECT_EQ(mode(), c.want) << (c.value ? c.value : "unset");
  }
  ::unsetenv("ZEMKO_PROGRESS");
  // In CI the default is the line stream; "false", "0" and an empty value mean no CI.
  const std::pair<const char*, Mode> ciCases[] = {
      {"true", ModeStream}, {"1", ModeStream}, {"false", ModeOff}, {"0", ModeOff}, {" ", ModeOff}};
  // ZEMKO_PROGRESS is unset by now, so CI alone decides these rows. The blank value " " counts as
  // no CI.
  for (const auto& [value, want] : ciCases) {
    ::setenv("CI", value, 1);
    EXPECT_EQ(mode(), want) << "CI=" << value;
  }
  ::setenv("CI", "true", 1);
  ::setenv("ZEMKO_PROGRESS", "none", 1);
  EXPECT_EQ(mode(), ModeOff) << "an explicit setting wins over CI";
  ::unsetenv("ZEMKO_PROGRESS");
  // Restored for the tests that run later in this process. The checks above are EXPECT, not
  // ASSERT, so a failed one still gets here.
  if (savedCI) {
    ::setenv("CI", savedCI->c_str(), 1);
  } else {
    ::unsetenv("CI");
  }
}

// modeFor takes the terminal state as an argument, which lets these rows cover terminals that the
// test run itself does not have.
TEST(Render, ModeForSettingTerminalAndTerm) {
  using S = std::optional<std::string>;
  struct Case {
    S setting;
    bool terminal;
    S term;
    Mode want;
  };
  // An unknown setting such as "yes" behaves like "auto". An explicit "live" still becomes the
  // line stream when the terminal is dumb or absent, since a live view could not be drawn there.
  const Case cases[] = {
      // Without a setting the terminal decides; a dumb one gets lines, not cursor movement.
      {{}, true, "xterm-256color", ModeLive},
      {{}, true, {}, ModeLive},
      {{}, true, "dumb", ModeStream},
      {{}, false, "xterm", ModeOff},
      {"auto", true, "dumb", ModeStream},
      {"auto", false, {}, ModeOff},
      {"yes", true, {}, ModeLive},
      // The named settings, for CI logs and scripts.
      {"plain", false, {}, ModeStream},
      {"1", false, {}, ModeStream},
      {"plain", true, "xterm", ModeStream},
      {"none", true, "xterm", ModeOff},
      {"0", true, "xterm", ModeOff},
      {"live", true, "xterm", ModeLive},
      {"live", true, "dumb", ModeStream},
      {"live", false, {}, ModeStream},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(modeFor(c.setting, c.terminal, c.term, false), c.want)
        << c.setting.value_or("unset") << " terminal=" << c.terminal
        << " TERM=" << c.term.value_or("unset");
  }
}

TEST(Render, ModeInCI) {
  // CI makes the default the line stream, even on a terminal; asked-for modes stay.
  EXPECT_EQ(modeFor({}, false, {}, true), ModeStream);
  EXPECT_EQ(modeFor({}, true, "xterm", true), ModeStream);
  EXPECT_EQ(modeFor("auto", true, "xterm", true), ModeStream);
  // "live" and "none" are explicit requests and win over CI, while "auto" counts as having no
  // setting.
  EXPECT_EQ(modeFor("live", true, "xterm", true), ModeLive);
  EXPECT_EQ(modeFor("none", false, {}, true), ModeOff);
}

TEST(Render, NoColor) {
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(colorEnabled());
  ::setenv("NO_COLOR", "", 1);
  // An empty NO_COLOR counts as unset.
  EXPECT_TRUE(colorEnabled());
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(colorEnabled());
}

// A finished node with a fixed duration.
Node node(std::string label, task::Status status, std::chrono::milliseconds took,
          std::vector<Node> children = {}) {
  Node n;
  n.Label = std::move(label);
  n.Status = status;
  // Running nodes measure up to now; give them a recent start so they show no duration below
  // the root.
  n.Started = status == task::StatusRunning ? std::chrono::system_clock::now()
                                            : task::Time(std::chrono::seconds(1700000000));
  // A finished node ends exactly `took` after its start, so its printed duration does not depend
  // on the clock. A running node gets no end, and `took` has no effect on it.
  if (status != task::StatusRunning) n.Ended = n.Started + took;
  n.Children = std::move(children);
  return n;
}

TEST(Final, Success) {
  Node plan = node("plan", task::StatusDone, 400ms);
  plan.Summary = "sha256:0123456789ab";
  Node build = node("build", task::StatusDone, 12300ms);
  build.Summary = "1 image(s)";
  // The root is not broken, so Final gives each direct child one line and does not descend; this
  // node must not appear.
  build.Children = {node("hidden grandchild", task::StatusDone, 1ms)};
  Node root = node("deploy web", task::StatusDone, 75s, {plan, build});
  // Product lines follow the tree after a blank line, and an empty entry gives a blank line of its
  // own.
  root.Product = {"project  demo", "", "service  web  v3"};
  // plan took 400ms, under the one second needed for a duration below the root, so it shows none;
  // build shows 12.3s.
  EXPECT_EQ(Final({}, root),
            "✓ deploy web  (1m15s)\n"
            "  ✓ plan  sha256:0123456789ab\n"
            "  ✓ build  1 image(s)  (12.3s)\n"
            "\n"
            "project  demo\n"
            "\n"
            "service  web  v3\n");
}

TEST(Final, FailedLeafShowsItsBoardNotItsLog) {
  Node build = node("build", task::StatusFailed, 3s);
  build.Lines = {"pull nginx", "✗ pull nginx: denied"};
  // A board replaces the log as evidence, so neither entry of Lines may appear in the output.
  build.Display = {"✗ pull nginx", "    denied"};
  // The newline at the end must not leave an empty line after the error.
  build.Err = "pull nginx: denied\n";
  Node root =
      node("deploy web", task::StatusFailed, 4s,
           {node("plan", task::StatusDone, 10ms), node("link", task::StatusDone, 1s), build});
  // The root's own error is not printed, because a broken child already carries the evidence.
  // build is at depth 1, so its evidence is indented by 2 * (1 + 2) = 6 spaces.
  root.Err = "pull nginx: denied";
  root.Product = {"project  demo"};
  EXPECT_EQ(Final({"build", false}, root),
            "✗ deploy web  build  (4.0s)\n"
            "  ✓ plan\n"
            "  ✓ link  (1.0s)\n"
            "  ✗ build  (3.0s)\n"
            "      ✗ pull nginx\n"
            "          denied\n"
            "      pull nginx: denied\n"
            "\n"
            "project  demo\n");
}

// No child is broken, so the root itself shows why it failed: the count of dropped lines first,
// then its log, then its error. At depth 0 the indent is 2 * (0 + 2) = 4 spaces, applied to both
// lines of the error.
TEST(Final, FailedRootWithHealthyChildrenShowsItsOwnEvidence) {
  Node root = node("deploy", task::StatusFailed, 2s,
                   {node("plan", task::StatusDone, 1ms), node("link", task::StatusDone, 2ms)});
  root.Err = "not linked\nrun `zemko link` first";
  root.Dropped = 3;
  root.Lines = {"looked for .zemko/deploy.json"};
  EXPECT_EQ(Final({"not_linked", false}, root),
            "✗ deploy  not_linked  (2.0s)\n"
            "  ✓ plan\n"
            "  ✓ link\n"
            "    … 3 earlier line(s) dropped\n"
            "    looked for .zemko/deploy.json\n"
            "    not linked\n"
            "    run `zemko link` first\n");
}

TEST(Final, RunningChildAndFailedGrandchildAreExpanded) {
  Node push = node("push web", task::StatusFailed, 2s);
  push.Err = "registry refused";
  push.Product = {"digest unknown", ""};
  // release is done but holds a failed child. It has to be expanded all the same, or the place of
  // the failure would be hidden.
  Node release = node("release", task::StatusDone, 5s, {push});
  // Neither done nor failed, so it gets the "…" mark and is expanded with its finished child.
  Node waiting = node("observe", task::StatusRunning, 0ms, {node("read", task::StatusDone, 5ms)});
  Node root = node("deploy", task::StatusFailed, 9s, {release, waiting});
  root.Err = "registry refused";
  // The lines of push stand at 2 * (2 + 2) = 8 spaces, its error before its product. The empty
  // product entry becomes a blank line without indent.
  EXPECT_EQ(Final({"push", true}, root),
            "✗ deploy  push — retryable  (9.0s)\n"
            "  ✓ release  (5.0s)\n"
            "    ✗ push web  (2.0s)\n"
            "        registry refused\n"
            "        digest unknown\n"
            "\n"
            "  … observe\n"
            "    ✓ read\n");
}

TEST(Stream, ScriptedChanges) {
  // One streamer serves all the steps below, since it remembers which nodes, lines and results it
  // has already printed.
  streamer s;
  std::string out;
  Node root = node("deploy", task::StatusRunning, 0ms);
  s.emit(root, out);
  EXPECT_EQ(out, "deploy\n");

  // A child that logged 150 lines before it was first seen.
  auto lines = [](int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i <= to; i++) v.push_back("line " + std::to_string(i));
    return task::TextList(v);
  };
  Node build = node("build", task::StatusRunning, 0ms);
  build.Lines = lines(51, 150);
  build.Dropped = 50;
  root.Children = {build};
  out.clear();
  s.emit(root, out);
  std::string want = "  build\n    … 50 line(s) dropped\n";
  for (int i = 51; i <= 150; i++) want += "    line " + std::to_string(i) + "\n";
  EXPECT_EQ(out, want);

  // 30 more lines, then a relabel and a finish; then 150 more lines scroll past unseen.
  build.Lines = lines(81, 180);
  build.Dropped = 80;
  // A new label prints nothing by itself; it shows up later in the root's result line.
  root.Label = "deploy web";
  // plan is already finished when first seen, so both its opening line and its result line are due
  // at once.
  Node plan = node("plan", task::StatusDone, 1ms);
  plan.Summary = "sha256:0123456789ab";
  root.Children.push_back(plan);
  // The tree holds its own copy of build, so the changed node has to be stored again.
  root.Children[0] = build;
  out.clear();
  s.emit(root, out);
  want.clear();
  for (int i = 151; i <= 180; i++) want += "    line " + std::to_string(i) + "\n";
  want += "  plan\n  ✓ plan  sha256:0123456789ab\n";
  EXPECT_EQ(out, want);

  build.Lines = lines(231, 330);
  build.Dropped = 230;
  build.Status = task::StatusFailed;
  build.Err = "exit 1";
  root.Children[0] = build;
  root.Status = task::StatusDone;
  out.clear();
  s.emit(root, out);
  want = "    … 50 line(s) dropped\n";
  for (int i = 231; i <= 330; i++) want += "    line " + std::to_string(i) + "\n";
  want += "  ✗ build: exit 1\n✓ deploy web\n";
  EXPECT_EQ(out, want);

  // Emitting the same snapshot again must print nothing.
  out.clear();
  s.emit(root, out);
  EXPECT_EQ(out, "") << "nothing is printed twice";
}

// Lines of tasks that run at the same time name their task; a task running alone does not.
TEST(Stream, ConcurrentTasksNameTheirLines) {
  streamer s;
  std::string out;
  Node root = node("deploy", task::StatusRunning, 0ms);
  Node api = node("push api", task::StatusRunning, 0ms);
  Node db = node("push db", task::StatusRunning, 0ms);
  api.Lines = {"pushed 1 MB"};
  db.Lines = {"pushed 2 MB"};
  root.Children = {api, db};
  s.emit(root, out);
  EXPECT_EQ(out,
            "deploy\n  push api\n    push api: pushed 1 MB\n  push db\n    push db: pushed 2 MB\n");
  api.Status = task::StatusDone;
  db.Lines = task::TextList(std::vector<std::string>{"pushed 2 MB", "pushed 3 MB"});
  // With api finished, db runs alone and its new line loses the "push db: " prefix. The finished
  // line of api comes first, following the order of the children.
  root.Children = {api, db};
  out.clear();
  s.emit(root, out);
  EXPECT_EQ(out, "  ✓ push api\n    pushed 3 MB\n");
}

TEST(Stream, MultiLineEntriesKeepTheirIndent) {
  streamer s;
  std::string out;
  Node root = node("deploy", task::StatusRunning, 0ms);
  // One entry with two lines: both get the indent, and the newline at the end adds no empty line.
  root.Lines = {"first\nsecond\n"};
  s.emit(root, out);
  EXPECT_EQ(out, "deploy\n  first\n  second\n");
}

TEST(Stream, RunStreamPrintsEveryLineOnceAndTheLastState) {
  task::Task root = task::New("deploy");
  std::ostringstream out;
  StopFunc stop = runStream(root, out);
  task::Task a = root.Child("a");
  for (int i = 0; i < 50; i++) {
    a.Logf("a{}", i);
    // Short pauses give the printer a chance to wake between log lines, so the output is likely to
    // be put together from several snapshots rather than one.
    if (i % 10 == 0) std::this_thread::sleep_for(1ms);
  }
  a.Done("ok");
  task::Task b = root.Child("b");
  b.Fail(base::Error("bad"));
  root.Done("");
  // Called twice on purpose, as a second call has to do nothing. The output is read only after
  // this, when the last state has been printed.
  stop();
  stop();
  std::string want = "deploy\n  a\n";
  for (int i = 0; i < 50; i++) want += "    a" + std::to_string(i) + "\n";
  want += "  ✓ a  ok\n  b\n  ✗ b: bad\n";
  // The root's result line may come before or after its children, depending on when the last
  // wake-up arrived; everything else is in order.
  std::string got = out.str();
  size_t rootDone = got.find("✓ deploy\n");
  ASSERT_NE(rootDone, std::string::npos) << got;
  // One copy of the root's result line is removed; a second copy would stay and fail the
  // comparison below.
  got.erase(rootDone, std::string("✓ deploy\n").size());
  EXPECT_EQ(got, want);
}

TEST(Live, Frame) {
  Node build = node("build", task::StatusRunning, 0ms);
  // Four lines against a tail of three: "one" has to be left out of the frame.
  build.Lines = {"one", "two", "three", "four"};
  Node push = node("push web", task::StatusRunning, 0ms);
  push.Display = {"layer 1/3", "a board line that is much longer than the terminal is wide"};
  // A board hides the log, so this text must not be drawn.
  push.Lines = {"not shown"};
  Node failed = node("link", task::StatusFailed, 0ms, {node("inner", task::StatusDone, 1ms)});
  // The running child under plan is there to be hidden, because a finished node is drawn as its
  // own line only. The failed link does show its healthy child.
  Node root = node("deploy", task::StatusRunning, 0ms,
                   {node("plan", task::StatusDone, 1ms, {node("x", task::StatusRunning, 0ms)}),
                    failed, build, push});
  // Frame 3 picks the fourth spinner sign, and a width of 40 forces the long board line to be cut.
  std::string got = live(3, 40, root);
  std::string want = "\x1b[36m⠸\x1b[0m deploy  (";  // the root's duration grows; checked below
  ASSERT_TRUE(got.starts_with(want)) << got;
  // The first line is skipped because the root's running time may differ from one run to the next.
  std::string rest = got.substr(got.find('\n') + 1);
  EXPECT_EQ(rest,
            "  \x1b[32m✓\x1b[0m plan\n"
            "  \x1b[31m✗\x1b[0m link\n"
            "    \x1b[32m✓\x1b[0m inner\n"
            "  \x1b[36m⠸\x1b[0m build\n"
            "\x1b[2m      two\x1b[0m\n"
            "\x1b[2m      three\x1b[0m\n"
            "\x1b[2m      four\x1b[0m\n"
            "  \x1b[36m⠸\x1b[0m push web\n"
            "      layer 1/3\n"
            "      a board line that is much longer …\n");
  // Six spaces of indent and 34 code points make exactly 40, with the ellipsis in the last column.
  EXPECT_EQ(runeCount("      a board line that is much longer …"), 40u);

  // Without colour the same frame carries no escape sequence at all.
  std::string plain = live(3, 40, root, false);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
  EXPECT_EQ(plain.substr(plain.find('\n') + 1),
            "  ✓ plan\n"
            "  ✗ link\n"
            "    ✓ inner\n"
            "  ⠸ build\n"
            "      two\n"
            "      three\n"
            "      four\n"
            "  ⠸ push web\n"
            "      layer 1/3\n"
            "      a board line that is much longer …\n");
}

// At depth 1 the indent takes 2 columns and the mark with its space takes 2 more, leaving 30 - 2 -
// 2 = 26 for the text: 25 letters and the ellipsis. The duration is under one second, so it adds
// nothing.
TEST(Live, LongLabelEndsAtTheLastColumn) {
  Node child = node(std::string(100, 'x'), task::StatusDone, 1ms);
  Node root = node("deploy", task::StatusRunning, 0ms, {child});
  root.Children[0].Status = task::StatusDone;
  std::string got = live(0, 30, root);
  std::string line = got.substr(got.find('\n') + 1);
  line.pop_back();
  EXPECT_EQ(visibleWidth(line), 30);
  EXPECT_TRUE(line.ends_with("x…")) << line;
  // A width of 0 means unknown: nothing is cut.
  EXPECT_NE(live(0, 0, root).find(std::string(100, 'x')), std::string::npos);
}

TEST(Live, VisibleWidthSkipsEscapes) {
  // The colour codes take no columns: one for the spinner, one for the space and six for "deploy"
  // make 8.
  EXPECT_EQ(visibleWidth("\x1b[36m⠋\x1b[0m deploy"), 8);
  EXPECT_EQ(visibleWidth(""), 0);
}

// Labels, logs, boards, errors and product lines carry text from the platform, the daemon and the
// project: OSC 52 (clipboard), OSC 0 (title) and CSI 2J (clear screen) in them are shown, never
// sent to the terminal, in every rendering.
TEST(Render, OutsideTextCannotDriveTheTerminal) {
  const std::string osc52 = "\x1b]52;c;cm0gLXJm\x07";
  const std::string osc0 = "\x1b]0;owned\x1b\\";
  const std::string csi = "\x1b[2J";
  // The control sequences are spread over label, summary, log, error, board and product, since
  // each of these reaches the output by its own path.
  Node step = node("build " + osc0, task::StatusFailed, 2s);
  step.Summary = "sum" + csi;
  step.Lines = {"log " + osc52};
  step.Err = "build failed: " + csi + "\nsecond " + osc52;
  Node board = node("push", task::StatusFailed, 1s);
  board.Display = {"✗ web " + osc52};
  Node root = node("deploy " + csi, task::StatusFailed, 3s, {step, board});
  root.Product = {"status\trunning" + osc0};
  // A second tree is needed because the live view draws logs and boards for running nodes only; in
  // the failed tree it draws none.
  Node running =
      node("deploy", task::StatusRunning, 0ms, {node("live " + osc0, task::StatusRunning, 0ms)});
  running.Children[0].Lines = {"tail " + csi};
  // The board stays empty so that the log line is the one drawn.
  running.Children[0].Display = {};

  std::string streamed;
  // A new streamer has printed nothing yet, so it writes out the whole tree.
  streamer().emit(root, streamed);
  // Colour is off for both live frames, so an escape byte found in them can only have come from
  // the node texts. The width of 200 leaves room for the longer, spelled-out text.
  const std::string outputs[] = {Final(Verdict{"build", false}, root), streamed,
                                 live(0, 200, running, false), live(0, 200, root, false)};
  for (const std::string& out : outputs) {
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_EQ(out.find('\a'), std::string::npos) << out;
  }
  const std::string& final = outputs[0];
  EXPECT_NE(final.find("✗ deploy \\x1b[2J  build"), std::string::npos) << final;
  EXPECT_NE(final.find("  ✗ build \\x1b]0;owned\\x1b\\  sum\\x1b[2J"), std::string::npos) << final;
  // The bell byte is shown as the two characters \a.
  EXPECT_NE(final.find("      log \\x1b]52;c;cm0gLXJm\\a\n"), std::string::npos) << final;
  // A multi-line error stays several lines, each indented; the product's tab is shown too.
  EXPECT_NE(final.find("      build failed: \\x1b[2J\n      second \\x1b]52"), std::string::npos)
      << final;
  EXPECT_NE(final.find("      ✗ web \\x1b]52;c;cm0gLXJm\\a\n"), std::string::npos) << final;
  EXPECT_NE(final.find("status\\trunning\\x1b]0;owned\\x1b\\\n"), std::string::npos) << final;
  // In the stream the error follows the label on the result line, and its second line starts
  // without an indent.
  EXPECT_NE(streamed.find("  ✗ build \\x1b]0;owned\\x1b\\: build failed: \\x1b[2J\nsecond"),
            std::string::npos)
      << streamed;
  EXPECT_NE(outputs[2].find("    tail \\x1b[2J"), std::string::npos) << outputs[2];
}

}  // namespace
}  // namespace zemko::render
