/*
 * Checks the base library's helpers: quoting and display of text, confined opening, errors,
 * contexts, paths, HTTP, interrupts, durations, descriptors and retries. The pure functions are
 * mostly driven by tables of inputs and wanted results, with the input printed when a row fails.
 * The tests of waiting and cancelling use real clocks, sockets and forked processes; they pair a
 * long wait with a much shorter bound, so a missed cancellation shows as a failure. The opener
 * test flips a process-wide switch and has to set it back for whatever runs after it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>
#include <utility>

#include "base/confined.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/env.h"
#include "base/error.h"
#include "base/exit_now.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/http.h"
#include "base/interrupt.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/retry.h"
#include "base/text.h"
#include "base/wake.h"
#include "support/cancel_later.h"
#include "support/fuzz_inputs.h"
#include "support/stall_listener.h"
#include "support/temp_dir.h"

namespace zemko::base {
namespace {

TEST(Quote, EscapesAndQuotesAsTheTableSays) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"web", R"("web")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f", 3), R"("\x00\x01\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"héllo ✓", "\"héllo ✓\""},
      {"\xc2\x80", R"("\u0080")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"😀", "\"😀\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Visible, ControlCharactersAreShownNotObeyed) {
  struct Case {
    // The two results differ only where the input holds a newline: Visible writes it as \n,
    // VisibleLines keeps it. Tabs and carriage returns are escaped by both.
    std::string in, want, wantLines;
  } cases[] = {
      {"plain text, café ✓ \\x1b", "plain text, café ✓ \\x1b", "plain text, café ✓ \\x1b"},
      // OSC 52 (clipboard write), OSC 0 (window title) and CSI 2J (clear screen).
      {"\x1b]52;c;cm0gLXJm\x07", "\\x1b]52;c;cm0gLXJm\\a", "\\x1b]52;c;cm0gLXJm\\a"},
      {"\x1b]0;owned\x1b\\", "\\x1b]0;owned\\x1b\\", "\\x1b]0;owned\\x1b\\"},
      {"a\x1b[2Jb", "a\\x1b[2Jb", "a\\x1b[2Jb"},
      {"one\ntwo\r\n\tx\x7f", "one\\ntwo\\r\\n\\tx\\x7f", "one\ntwo\\r\n\\tx\\x7f"},
      // C1 CSI as a character and as a lone byte, a right-to-left override, a line separator.
      {"\xc2\x9b"
       "2J \x9b"
       "2J",
       "\\u009b2J \\x9b2J", "\\u009b2J \\x9b2J"},
      {"abc\xe2\x80\xae"
       "def\xe2\x80\xa8",
       "abc\\u202edef\\u2028", "abc\\u202edef\\u2028"},
      {"\xff\xfe", "\\xff\\xfe", "\\xff\\xfe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zemko::base::Visible(c.in), c.want) << quote(c.in);
    EXPECT_EQ(zemko::base::VisibleLines(c.in), c.wantLines) << quote(c.in);
    // Holds because a backslash already in the text is not escaped again; the price is that a
    // literal \x1b in the input looks the same as an escaped one.
    EXPECT_EQ(zemko::base::Visible(c.want), c.want) << "made visible twice: " << quote(c.in);
  }
}

// The inputs kept for the fuzz target: each comes out harmless and unchanged by a second pass.
TEST(Visible, FuzzInputs) {
  for (const auto& [name, bytes] : zemko::testing::FuzzInputs(ZEMKO_TESTDATA_DIR "/visible_fuzz")) {
    for (const std::string& out : {zemko::base::Visible(bytes), zemko::base::VisibleLines(bytes)}) {
      for (char c : out) EXPECT_FALSE(c == '\x1b' || c == '\a' || c == '\r') << name;
      // VisibleLines can check both outputs, since a newline it lets through is left unchanged and
      // Visible leaves none.
      EXPECT_EQ(zemko::base::VisibleLines(out), out) << name;
    }
  }
}

// Both link rules, each resolved by openat2 and by hand: ".." and links may move about inside the
// folder (links only under FollowInside), never out of it.
TEST(OpenBeneath, LinkRulesAndBothResolutions) {
  zemko::testing::TempDir t;
  zemko::testing::TempDir outside;
  outside.write("secret", "s");
  t.write("a/file", "f");
  namespace fs = std::filesystem;
  fs::create_symlink("a/file", t.path + "/rel-link");
  fs::create_directory_symlink("a", t.path + "/dir-link");
  fs::create_symlink(outside.path + "/secret", t.path + "/abs-link");
  // Reaches the other temporary folder as a sibling, so the target exists and the refusal comes
  // from confinement, not from a missing file.
  fs::create_symlink("../" + fs::path(outside.path).filename().string() + "/secret",
                     t.path + "/up-link");
  // O_PATH is enough here: the descriptor only serves as the starting point for lookups and is
  // never read.
  int root = ::open(t.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  using zemko::base::LinkRule;
  // By hand, "dir-link/file" reads the link, puts its text "a" in front of "file" and opens
  // a/file. For "up-link" the first element becomes "..", and with no parent to step back to that
  // gives EXDEV. Under Refuse both stop at the link with ELOOP, before its target is looked at.
  struct Case {
    std::string rel;
    int flags;
    int follow;  // 0 opens, else errno
    int refuse;
  } cases[] = {
      {"a/file", O_RDONLY, 0, 0},
      {"a/../a/file", O_RDONLY, 0, 0},
      {".", O_RDONLY | O_DIRECTORY, 0, 0},
      {"a", O_RDONLY | O_DIRECTORY, 0, 0},
      {"rel-link", O_RDONLY, 0, ELOOP},
      {"dir-link/file", O_RDONLY, 0, ELOOP},
      {"abs-link", O_RDONLY, EXDEV, ELOOP},
      {"up-link", O_RDONLY, EXDEV, ELOOP},
      {"../x", O_RDONLY, EXDEV, EXDEV},
      {"/etc/passwd", O_RDONLY, EXDEV, EXDEV},
      {"missing", O_RDONLY, ENOENT, ENOENT},
      {"a/file/x", O_RDONLY, ENOTDIR, ENOTDIR},
  };
  // The false round tries openat2 first, but OpenBeneath still falls back to the manual walk where
  // the kernel answers ENOSYS or EPERM.
  for (bool byHand : {false, true}) {
    zemko::base::internal::ForceOpenBeneathByHand(byHand);
    for (const Case& c : cases) {
      for (LinkRule rule : {LinkRule::FollowInside, LinkRule::Refuse}) {
        const int want = rule == LinkRule::FollowInside ? c.follow : c.refuse;
        errno = 0;
        int fd = zemko::base::OpenBeneath(root, c.rel, c.flags, rule);
        // Saved before close, which may overwrite it.
        const int err = errno;
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(fd >= 0 ? 0 : err, want) << c.rel << (byHand ? " by hand" : " openat2")
                                           << (rule == LinkRule::Refuse ? " refusing links" : "");
      }
    }
  }
  // The switch is a global of the process, so leaving it on would change how later callers resolve
  // paths.
  zemko::base::internal::ForceOpenBeneathByHand(false);
  ::close(root);
}

TEST(Error, WrapKeepsChainAndPayloads) {
  struct Marker {
    int code;
  };
  const Error sentinel("fixed");
  Error inner = Error::WithPayload("inner", Marker{7}, &sentinel);
  // Formatting an Error as an argument does more than insert its text: inner stays in the chain,
  // which is how the sentinel and the Marker are found from outer.
  Error outer = Errorf("outer {}: {}", quote("x"), inner);
  EXPECT_EQ(outer.message(), "outer \"x\": inner");
  EXPECT_TRUE(outer.is(sentinel));
  // Identity counts, not text: a new error with the same message is no match.
  EXPECT_FALSE(outer.is(Error("fixed")));
  ASSERT_NE(outer.find<Marker>(), nullptr);
  EXPECT_EQ(outer.find<Marker>()->code, 7);
  // Payloads are looked up by type, and a type that nobody attached gives null.
  EXPECT_EQ(outer.find<int>(), nullptr);
  Error joined = Error::Join({Error("a"), sentinel});
  EXPECT_EQ(joined.message(), "a\nfixed");
  EXPECT_TRUE(joined.is(sentinel));
}

TEST(Context, CancelReachesChildrenAndWaiters) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  EXPECT_FALSE(child.Err().has_value());
  testing::CancelLater canceller(cancel, std::chrono::milliseconds(20));
  // SleepFor returns false when the context ends before the time is up. The cancel goes to the
  // parent, so the child's sleep ends only if it is passed down.
  EXPECT_FALSE(child.SleepFor(std::chrono::seconds(10)));
  canceller.at();
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(child.Err()->is(Canceled()));
  // A child made from a parent that is already cancelled starts out done.
  auto [late, late_cancel] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineEndsContextAndValuesAreInherited) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(30));
  Context with = WithValue<int>(ctx, std::make_shared<const int>(42));
  ASSERT_NE(with.Value<int>(), nullptr);
  EXPECT_EQ(*with.Value<int>(), 42);
  // The value belongs to the derived context only; the one it was made from does not see it.
  EXPECT_EQ(ctx.Value<int>(), nullptr);
  // The deadline was set on ctx, so it has to reach through the context that only adds a value.
  EXPECT_FALSE(with.SleepFor(std::chrono::seconds(10)));
  EXPECT_TRUE(with.Err()->is(DeadlineExceeded()));
  EXPECT_EQ(with.Err()->message(), "context deadline exceeded");
}

TEST(WakeSignal, PostsMergeIntoOneWakeUp) {
  WakeSignal w;
  w.Post();
  w.Post();
  // Takes the single pending wake-up that both posts left, so TryTake finds nothing and the timed
  // wait runs out.
  EXPECT_TRUE(w.Wait());
  EXPECT_FALSE(w.TryTake());
  EXPECT_FALSE(w.Wait({}, Clock::now() + std::chrono::milliseconds(5)));
}

// Path cleaning guards confinement (build contexts, the object store, the file-sync listing):
// ".." must never climb above a rooted path, and a relative path keeps the ".." it cannot resolve.
TEST(Path, CleanAndJoin) {
  // ".." removes the name before it: "a/b/../../.." uses up b and a, and the third ".." stays.
  // After a leading "/" a spare ".." is dropped instead. "..." and "..a" are ordinary names.
  const std::pair<std::string, std::string> clean[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"./api/", "api"},
      {"a//b/", "a/b"},
      {"./a/./b", "a/b"},
      {"a/../b", "b"},
      {"a/b/../../c", "c"},
      {"../x", "../x"},
      {"a/../..", ".."},
      {"a/b/../../..", ".."},
      {"../../a/../b", "../../b"},
      {"/..", "/"},
      {"/../x", "/x"},
      {"/a/../../..", "/"},
      {"/a/./b/", "/a/b"},
      {"./a//b/../c/", "a/c"},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {"..a/b", "..a/b"},
  };
  for (const auto& [in, want] : clean) {
    EXPECT_EQ(CleanPath(in), want) << in;
    EXPECT_EQ(CleanPath(CleanPath(in)), want) << in;  // cleaning a clean path changes nothing
  }
  // The parts are joined first and cleaned afterwards, so "/root" and "../../etc" give "/etc". An
  // empty side adds no slash ("" and "a/" give "a", not "/a"), and two empty sides give "", where
  // CleanPath("") gives ".".
  const std::tuple<std::string, std::string, std::string> join[] = {
      {"", "", ""},
      {"", "a/", "a"},
      {"a/", "", "a"},
      {"api", ".", "api"},
      {".", "Dockerfile", "Dockerfile"},
      {"api", "../Dockerfile", "Dockerfile"},
      {"/root", "../../etc", "/etc"},
      {"ctx", "../../x", "../x"},
  };
  for (const auto& [a, b, want] : join) EXPECT_EQ(JoinPath(a, b), want) << a << " + " << b;
}

// Cancelling the context ends an exchange within 200 ms, both while the connection is being
// made (the peer never answers the SYN) and while the answer is awaited.
TEST(Http, CancellationEndsTheExchangePromptly) {
  for (bool connecting : {true, false}) {
    testing::StallListener peer(/*full_backlog=*/connecting);
    auto [ctx, cancel] = WithCancel(Context::Background());
    testing::CancelLater canceller(cancel, std::chrono::milliseconds(300));
    HttpRequest req;
    req.url = "http://" + peer.host() + "/";
    // Far longer than the 300 ms before the cancel, so the request's own timeout cannot be what
    // ends the exchange.
    req.timeout = std::chrono::seconds(30);
    auto resp = HttpDo(ctx, req);
    // Taken right after HttpDo, so that nothing done later counts towards the 200 ms.
    auto returned = Clock::now();
    const Clock::time_point cancelled = canceller.at();
    ASSERT_FALSE(resp) << connecting;
    EXPECT_TRUE(resp.error().is(Canceled())) << resp.error().message();
    // The error carries both facts: callers can test for the cancellation or for a network
    // failure.
    EXPECT_NE(resp.error().find<NetworkError>(), nullptr);
    EXPECT_LT(returned - cancelled, std::chrono::milliseconds(200)) << "connecting " << connecting;
  }
}

// A second interrupt while the command is still stopping leaves at once: every registered undo
// action runs (here: a child process group is killed and a folder removed) and the status is
// 128 + the signal. The first one only cancels the context.
TEST(Interrupt, SecondSignalExitsAtOnceAfterUndoing) {
  // The process id in the name keeps test runs at the same time apart.
  const std::string dir = "/tmp/zemko-exitnow-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir + "/inside");
  const std::string pidfile = dir + ".child";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Both sides of this fork call setpgid, so the group exists whichever of them runs first.
    // Without that, the kill of the group could miss the sleeper.
    pid_t sleeper = ::fork();
    if (sleeper == 0) {
      ::setpgid(0, 0);
      ::execlp("sleep", "sleep", "60", nullptr);
      ::_exit(127);
    }
    ::setpgid(sleeper, sleeper);
    // The file is how the test process learns the sleeper's id. It sits beside dir, not inside it,
    // because removeDir deletes the whole folder.
    std::ofstream(pidfile) << sleeper;
    // A negative id sends the signal to the whole process group.
    ExitAction killGroup([sleeper] { ::kill(-sleeper, SIGKILL); });
    ExitAction removeDir([dir] { std::filesystem::remove_all(dir); });
    InterruptScope scope(Context::Background());
    ::kill(::getpid(), SIGINT);
    // Waits up to 100 times 10 ms for the first signal to cancel the context; sending the second
    // one earlier could not show that the two act differently.
    for (int i = 0; i < 100 && !scope.ctx().Done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Status 3 means that the first signal did not cancel, or that it already ran the undo
    // actions. Status 4 below means that the second one did not end the process.
    if (!scope.ctx().Done() || !std::filesystem::exists(dir)) ::_exit(3);
    ::kill(::getpid(), SIGINT);
    std::this_thread::sleep_for(std::chrono::seconds(10));  // "still stopping"
    ::_exit(4);
  }
  int status = 0;
  auto start = Clock::now();
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Well under the child's 10 s sleep, so waiting that sleep out would fail here.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  ASSERT_TRUE(WIFEXITED(status));
  // SIGINT is signal 2, and 128 + 2 = 130.
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_FALSE(std::filesystem::exists(dir));
  std::ifstream in(pidfile);
  pid_t sleeper = 0;
  in >> sleeper;
  ASSERT_GT(sleeper, 0);
  // The sleeper was the forked child's child: once killed it is a zombie or gone.
  auto alive = [&] {
    std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The state letter comes two characters after the ")" that closes the command name. Searching
    // from the end copes with a name that holds brackets itself. If the process is gone, the file
    // cannot be read, the text is empty and the result is "not alive".
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
  };
  // Polls, because a killed process may take a moment to disappear or turn into a zombie.
  EXPECT_TRUE(testing::WaitUntil([&] { return !alive(); }, std::chrono::seconds(1)));
  std::filesystem::remove(pidfile);
  std::filesystem::remove_all(dir);
}

TEST(Base64, RoundTripsBothAlphabets) {
  // The last six bits of "ab?" are all ones, index 63, where the alphabets differ: "/" in the
  // standard one, "_" in the URL one.
  EXPECT_EQ(Base64Encode("ab?"), "YWI/");
  EXPECT_EQ(Base64URLEncode("ab?", true), "YWI_");
  // The second argument decides whether "=" padding is written.
  EXPECT_EQ(Base64URLEncode("a", false), "YQ");
  EXPECT_EQ(Base64URLEncode("a", true), "YQ==");
  EXPECT_EQ(Base64URLDecode("YWI_").value(), "ab?");
  EXPECT_EQ(Base64Decode("YQ==").value(), "a");
  EXPECT_FALSE(Base64Decode("Y$==").has_value());
}

}  // namespace
}  // namespace zemko::base

namespace zemko::base {
namespace {

TEST(Transfer, BytesAndRates) {
  // Units are powers of 1000 with one decimal. 999949 still rounds to 999.9 kB, but 999950 would
  // round to 1000.0 kB and so moves up to 1.0 MB.
  struct Case {
    uint64_t bytes;
    std::string want;
  } cases[] = {
      {0, "0 B"},           {999, "999 B"},     {1000, "1.0 kB"},      {1550, "1.6 kB"},
      {999949, "999.9 kB"}, {999950, "1.0 MB"}, {52428800, "52.4 MB"}, {3000000000, "3.0 GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(HumanBytes(c.bytes), c.want) << c.bytes;
  using std::chrono::milliseconds;
  // 52428800 bytes in 2 s are 26214400 a second, hence 26.2 MB/s. The 50 ms transfer below gets no
  // rate.
  EXPECT_EQ(TransferLine("sent", 52428800, milliseconds(2000)), "sent 52.4 MB (26.2 MB/s)");
  EXPECT_EQ(TransferLine("sent", 4096, milliseconds(50)), "sent 4.1 kB");
}

TEST(ParseDuration, UnitsSumsAndRefusals) {
  using std::chrono::milliseconds;
  // Parts add up: 1m30s is 60000 + 30000 ms. A fraction is allowed, so 1.5h is 5400000 ms.
  const std::pair<std::string, int64_t> good[] = {
      {"90s", 90000}, {"10m", 600000}, {"1m30s", 90000}, {"1.5h", 5400000}, {"250ms", 250},
  };
  for (const auto& [text, ms] : good) {
    auto d = ParseDuration(text);
    ASSERT_TRUE(d.has_value()) << text;
    EXPECT_EQ(*d, milliseconds(ms)) << text;
  }
  // A bare number, a bare unit, zero, a negative value, a space between parts and an excessive
  // number of hours are all refused with the same message, which quotes the input.
  for (std::string bad : {"", "10", "s", "5x", "0s", "-5s", "1m 30s", "1..5s", "99999999999h"}) {
    auto d = ParseDuration(bad);
    ASSERT_FALSE(d.has_value()) << bad;
    EXPECT_EQ(d.error().message(), "invalid duration " + quote(bad)) << bad;
  }
}

// A limit named in a message reads back as the same limit.
TEST(FormatDuration, LimitsReadBack) {
  using std::chrono::milliseconds;
  // Once a larger unit is used, the smaller ones follow even when zero, as in 1h0m0s. Part of a
  // second stays with the seconds (61250 ms is 1m1.25s), and below one second the unit is ms.
  const std::pair<int64_t, std::string> cases[] = {
      {300000, "5m0s"}, {3000, "3s"},         {1500, "1.5s"},      {500, "500ms"},
      {90000, "1m30s"}, {3630000, "1h0m30s"}, {3600000, "1h0m0s"}, {61250, "1m1.25s"},
  };
  for (const auto& [ms, want] : cases) {
    EXPECT_EQ(FormatDuration(milliseconds(ms)), want) << ms;
    auto back = ParseDuration(want);
    ASSERT_TRUE(back.has_value()) << want;
    EXPECT_EQ(*back, milliseconds(ms)) << want;
  }
}

TEST(Text, SplitKeepsEmptyPieces) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Split("a,,b", ','), (V{"a", "", "b"}));
  // There is one more piece than there are separators, so empty input gives one empty piece and
  // not none. The confined opener's path splitting drops the empty pieces itself.
  EXPECT_EQ(Split("", ','), (V{""}));
  EXPECT_EQ(Split("a\n", '\n'), (V{"a", ""}));
  EXPECT_EQ(Split("/x/", '/'), (V{"", "x", ""}));
}

TEST(Text, EditDistanceCountsASwapAsOneEdit) {
  // "abc" to "ca" costs 3, not 2: letters that were swapped may not be edited again, so a swap
  // with an insertion between the two does not count.
  const std::tuple<std::string_view, std::string_view, size_t> cases[] = {
      {"deploy", "deploy", 0}, {"depoly", "deploy", 1}, {"deplo", "deploy", 1},
      {"statsu", "status", 1}, {"", "init", 4},         {"ab", "ba", 1},
      {"abc", "ca", 3},
  };
  for (const auto& [a, b, want] : cases) EXPECT_EQ(EditDistance(a, b), want) << a << " " << b;
}

TEST(Text, TrimTrailingSlashesAndErrnoText) {
  EXPECT_EQ(TrimTrailingSlashes("https://x.test//"), "https://x.test");
  // Nothing is kept for a lone slash, so the root path becomes empty.
  EXPECT_EQ(TrimTrailingSlashes("/"), "");
  EXPECT_EQ(TrimTrailingSlashes("a/b"), "a/b");
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  // The operation, the path and the system's reason, with the errno kept for callers to test.
  Error e = PathError("open", "/x/y", EACCES);
  EXPECT_EQ(e.message(), "open /x/y: permission denied");
  ASSERT_NE(e.find<SysErrno>(), nullptr);
  EXPECT_EQ(e.find<SysErrno>()->code, EACCES);
}

// Closing a descriptor leaves errno as the failure before it set it.
TEST(FdTest, CloseKeepsErrnoAndMoveHandsOver) {
  Fd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(a.ok());
  const int raw = a.get();
  Fd b(std::move(a));
  // The moved-from Fd must give up the descriptor, or both objects would close it.
  EXPECT_FALSE(a.ok());
  EXPECT_EQ(b.get(), raw);
  errno = ENOENT;
  b.reset();
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(b.ok());
  // The descriptor really was closed.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

TEST(Retry, TriesAgainOnlyAsThePolicySays) {
  enum Limit { kNone, kPast, kFuture };
  struct Case {
    const char* name;
    size_t waits;     // that many waits of 1 ms
    Limit limit;      // no limit, one already past, or one an hour away
    size_t failures;  // the attempts that fail before one succeeds
    bool passing;     // whether those failures may pass
    size_t attempts;
    const char* want;  // the error that stands, or "" for success
  };
  // Without a limit there is one attempt more than there are waits: 2 waits allow 3 attempts. With
  // a limit ahead, the last wait is reused, so 1 wait covers 5 failures and the sixth attempt
  // succeeds. A limit already past still allows the first attempt.
  const Case cases[] = {
      {"passes on the third attempt", 2, kNone, 2, true, 3, ""},
      {"a failure that does not pass ends it", 1, kNone, 1, false, 1, "refused"},
      {"the waits run out", 2, kNone, 4, true, 3, "busy"},
      {"no attempt after the limit", 1, kPast, 2, true, 1, "busy"},
      {"the last wait repeats up to the limit", 1, kFuture, 5, true, 6, ""},
  };
  for (const Case& c : cases) {
    RetryPolicy policy;
    policy.Waits.assign(c.waits, std::chrono::milliseconds(1));
    if (c.limit == kPast) policy.Until = Clock::now() - std::chrono::milliseconds(1);
    if (c.limit == kFuture) policy.Until = Clock::now() + std::chrono::hours(1);
    size_t n = 0;
    Status st = Retry(
        Context::Background(), policy,
        [&]() -> Status {
          ++n;
          if (n <= c.failures) return Fail(Error(c.passing ? "busy" : "refused"));
          return {};
        },
        [&](const Error& e) { return e.message() == "busy"; });
    // The count shows when retrying stopped; the message check alone would miss a needless extra
    // attempt.
    EXPECT_EQ(n, c.attempts) << c.name;
    EXPECT_EQ(st ? "" : st.error().message(), c.want) << c.name;
  }
}

TEST(Retry, CancellationEndsTheWait) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  size_t n = 0;
  Status st = Retry(
      ctx, RetryPolicy{{std::chrono::hours(1)}, {}},
      [&]() -> Status {
        ++n;
        // Cancels during the attempt, so the context is already done when the hour-long wait would
        // begin.
        cancel();
        return Fail(Error("busy"));
      },
      [](const Error&) { return true; });
  EXPECT_EQ(n, 1u);
  ASSERT_FALSE(st);
  // The attempt's own error is returned, not the cancellation.
  EXPECT_EQ(st.error().message(), "busy");
}

}  // namespace
}  // namespace zemko::base
