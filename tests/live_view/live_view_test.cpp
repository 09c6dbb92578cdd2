// Drives the live view in a real terminal: the demo program runs inside a detached tmux session
// of a fixed size, and the pane's text is read back with capture-pane.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/quote.h"
#include "support/require.h"

namespace {

using namespace std::chrono_literals;

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

size_t columns(const std::string& line) {
  size_t n = 0;
  for (size_t i = 0; i < line.size(); n++) i += zemko::base::decodeRune(line, i).size;
  return n;
}

bool hasSpinner(const std::string& text) {
  for (const char* f : {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"}) {
    if (text.find(f) != std::string::npos) return true;
  }
  return false;
}

// One tmux server of our own, with one session running a shell command in an 80×24 window.
class Tmux {
 public:
  // Runs the demo with `mode`, after two lines of earlier output; then reports its exit status
  // and the terminal's input mode.
  explicit Tmux(const std::string& mode, const std::string& env = "") {
    socket_ = "zemko-live-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
    dir_ = std::filesystem::temp_directory_path() / socket_;
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "run.sh")
        // A person at a terminal, not a CI job: the CI variable would choose the line stream.
        << "unset CI; echo before-1; echo before-2\n"
        << env << (env.empty() ? "" : " ") << LIVE_VIEW_DEMO_PATH << " " << trigger().string()
        << " " << mode << "\n"
        << "echo exit=$?\n"
        << "stty -a | tr ' ' '\\n' | grep -x -e icanon -e -icanon -e echo -e -echo | tr '\\n' ' '\n"
        << "echo; echo end\nsleep 600\n";
    run(tmux() + " new-session -d -x 80 -y 24 -s demo 'sh " + (dir_ / "run.sh").string() + "'");
  }
  ~Tmux() {
    run(tmux() + " kill-server 2>/dev/null");
    std::filesystem::remove_all(dir_);
  }

  std::string tmux() const { return std::string(TMUX_PATH) + " -u -L " + socket_; }
  // The file whose creation lets the demo finish.
  std::filesystem::path trigger() const { return dir_ / "go"; }
  // The scrollback and the screen: a narrower window pushes rows into the scrollback.
  std::string capture() const { return run(tmux() + " capture-pane -p -S - -t demo"); }
  // The same with the colours and attributes the pane shows, as escape sequences.
  std::string captureStyled() const { return run(tmux() + " capture-pane -e -p -S - -t demo"); }
  void keys(const std::string& k) const { run(tmux() + " send-keys -t demo " + k); }
  void resize(int cols) const {
    run(tmux() + " resize-window -t demo -x " + std::to_string(cols) + " -y 24");
  }
  std::string cursorFlag() const { return run(tmux() + " display -p -t demo '#{cursor_flag}'"); }

  // Polls the pane until `ok` holds; returns the last capture.
  std::string waitFor(const std::function<bool(const std::string&)>& ok,
                      std::chrono::milliseconds timeout = 10s) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    std::string pane;
    while (std::chrono::steady_clock::now() < end) {
      pane = capture();
      if (ok(pane)) return pane;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "timed out; pane:\n" << pane;
    return pane;
  }

 private:
  static inline int counter_ = 0;
  std::string socket_;
  std::filesystem::path dir_;
};

class LiveView : public ::testing::Test {
 protected:
  void SetUp() override {
    ZEMKO_REQUIRE_PEER(::access(TMUX_PATH, X_OK) == 0, "tmux");
    ::unsetenv("ZEMKO_PROGRESS");
    ::setenv("LC_ALL", "C.UTF-8", 1);
  }
};

// The region starts under the shell's earlier output and stays there.
void expectRegion(const std::vector<std::string>& lines, size_t width) {
  ASSERT_GE(lines.size(), 11u);
  EXPECT_EQ(lines[0], "before-1");
  EXPECT_EQ(lines[1], "before-2");
  EXPECT_TRUE(hasSpinner(lines[2].substr(0, 3))) << lines[2];
  EXPECT_TRUE(lines[2].substr(3).starts_with(" deploy  (")) << lines[2];
  EXPECT_EQ(lines[3], "  ✓ plan  sha256:0123456789ab");
  EXPECT_TRUE(lines[4].starts_with("  ") && lines[4].substr(5).starts_with(" build")) << lines[4];
  EXPECT_EQ(lines[5], "      pulling layer 1");
  EXPECT_EQ(lines[6], "      pulling layer 2");
  EXPECT_TRUE(lines[7].ends_with("x…")) << lines[7];
  EXPECT_EQ(columns(lines[7]), width);
  EXPECT_TRUE(lines[8].ends_with("w…")) << lines[8];
  EXPECT_EQ(columns(lines[8]), width);
  EXPECT_EQ(lines[9], "      layer 1/3");
  EXPECT_EQ(lines[10], "      layer 2/3");
  for (size_t i = 11; i < lines.size(); i++) EXPECT_EQ(lines[i], "") << i;
}

TEST_F(LiveView, DrawsResizesAndErasesItself) {
  Tmux tm("");
  std::string pane =
      tm.waitFor([](const std::string& p) { return p.find("layer 2/3") != std::string::npos; });
  expectRegion(splitLines(pane), 80);

  // The spinner moves on its own, with nothing changing in the tree.
  std::string frame1 = splitLines(pane)[2].substr(0, 3);
  tm.waitFor([&](const std::string& p) {
    auto lines = splitLines(p);
    return lines.size() > 2 && lines[2].substr(0, 3) != frame1 && hasSpinner(lines[2].substr(0, 3));
  });

  tm.resize(50);
  pane = tm.waitFor([](const std::string& p) {
    auto lines = splitLines(p);
    return lines.size() > 8 && columns(lines[8]) == 50 && lines[8].ends_with("w…");
  });
  expectRegion(splitLines(pane), 50);

  tm.resize(70);
  pane = tm.waitFor([](const std::string& p) {
    auto lines = splitLines(p);
    return lines.size() > 8 && columns(lines[8]) == 70;
  });
  expectRegion(splitLines(pane), 70);

  std::ofstream(tm.trigger()) << "";
  pane = tm.waitFor([](const std::string& p) { return p.find("\nend\n") != std::string::npos; });
  auto lines = splitLines(pane);
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[0], "before-1");
  EXPECT_EQ(lines[1], "before-2");
  EXPECT_TRUE(lines[2].starts_with("✓ deploy  (")) << lines[2];
  EXPECT_EQ(lines[3], "  ✓ plan  sha256:0123456789ab");
  EXPECT_TRUE(lines[4].starts_with("  ✓ build  1 image(s)")) << lines[4];
  EXPECT_FALSE(hasSpinner(pane)) << pane;
  EXPECT_EQ(pane.find("pulling layer"), std::string::npos) << pane;
  EXPECT_EQ(pane.find("layer 1/3"), std::string::npos) << pane;
  EXPECT_NE(pane.find("\nproject  demo\ndemo finished\nexit=0\nicanon echo\nend\n"),
            std::string::npos)
      << pane;
  EXPECT_EQ(tm.cursorFlag(), "1\n");
}

TEST_F(LiveView, CtrlCReachesTheCommandsInterruptHandling) {
  Tmux tm("handle");
  tm.waitFor([](const std::string& p) { return p.find("layer 2/3") != std::string::npos; });
  tm.keys("C-c");
  std::string pane =
      tm.waitFor([](const std::string& p) { return p.find("\nend\n") != std::string::npos; });
  auto lines = splitLines(pane);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines[2].starts_with("✗ deploy  internal  (")) << pane;
  EXPECT_NE(pane.find("      build: context canceled\n"), std::string::npos) << pane;
  EXPECT_FALSE(hasSpinner(pane)) << pane;
  EXPECT_NE(pane.find("\ndemo finished\nexit=0\nicanon echo\nend\n"), std::string::npos) << pane;
  EXPECT_EQ(tm.cursorFlag(), "1\n");
}

TEST_F(LiveView, CtrlCWithoutHandlingLeavesACleanTerminal) {
  Tmux tm("");
  tm.waitFor([](const std::string& p) { return p.find("layer 2/3") != std::string::npos; });
  tm.keys("C-c");
  std::string pane =
      tm.waitFor([](const std::string& p) { return p.find("\nend\n") != std::string::npos; });
  auto lines = splitLines(pane);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[2], "exit=130");
  EXPECT_EQ(lines[3], "icanon echo");
  EXPECT_FALSE(hasSpinner(pane)) << pane;
  EXPECT_EQ(tm.cursorFlag(), "1\n");
}

bool hasColour(const std::string& styled) {
  for (const char* sgr : {"\x1b[36m", "\x1b[32m", "\x1b[31m", "\x1b[2m"}) {
    if (styled.find(sgr) != std::string::npos) return true;
  }
  return false;
}

TEST_F(LiveView, NoColorDrawsTheSameViewWithoutColour) {
  Tmux coloured("");
  coloured.waitFor([](const std::string& p) { return p.find("layer 2/3") != std::string::npos; });
  EXPECT_TRUE(hasColour(coloured.captureStyled())) << coloured.captureStyled();

  Tmux plain("", "NO_COLOR=1");
  std::string pane =
      plain.waitFor([](const std::string& p) { return p.find("layer 2/3") != std::string::npos; });
  expectRegion(splitLines(pane), 80);
  EXPECT_FALSE(hasColour(plain.captureStyled())) << plain.captureStyled();
  std::ofstream(plain.trigger()) << "";
  plain.waitFor([](const std::string& p) { return p.find("\nend\n") != std::string::npos; });
}

// A terminal that cannot move its cursor gets the line stream: lines only ever appended.
TEST_F(LiveView, DumbTerminalGetsTheLineStream) {
  Tmux tm("", "TERM=dumb");
  // The log line names its task ("build: ") when another task runs beside it by then.
  std::string pane = tm.waitFor(
      [](const std::string& p) { return p.find("pulling layer 2\n") != std::string::npos; });
  EXPECT_FALSE(hasSpinner(pane)) << pane;
  EXPECT_FALSE(hasColour(tm.captureStyled()));
  std::ofstream(tm.trigger()) << "";
  pane = tm.waitFor([](const std::string& p) { return p.find("\nend\n") != std::string::npos; });
  auto lines = splitLines(pane);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "before-1");
  EXPECT_EQ(lines[1], "before-2");
  EXPECT_EQ(lines[2], "deploy");
  EXPECT_EQ(lines[3], "  plan");
  EXPECT_EQ(lines[4], "  ✓ plan  sha256:0123456789ab");
  EXPECT_NE(pane.find("  ✓ build  1 image(s)\n"), std::string::npos) << pane;
  EXPECT_NE(pane.find("\n✓ deploy  ("), std::string::npos) << pane;  // the final tree follows
  EXPECT_FALSE(hasSpinner(pane)) << pane;
}

// Without a terminal the demo runs to the end at once (its trigger exists before it starts).
std::string runDemoWithoutTerminal(const std::string& env, std::string* stderrText) {
  auto dir =
      std::filesystem::temp_directory_path() / ("zemko-stream-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "go") << "";
  // Outside CI: there, the line stream is the default (tested with the renderer's modes).
  std::string out = run("env -u CI " + env + " " + LIVE_VIEW_DEMO_PATH + " " +
                        (dir / "go").string() + " 2>" + (dir / "err").string() + " </dev/null");
  std::ifstream in(dir / "err");
  stderrText->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  return out;
}

TEST(LineStream, AskedForWithoutATerminal) {
  std::string err;
  for (const char* env : {"ZEMKO_PROGRESS=' 1 '", "ZEMKO_PROGRESS=plain"}) {
    std::string out = runDemoWithoutTerminal(env, &err);
    // Wake-ups coalesce, so when each part shows depends on timing; the content does not.
    for (const char* want :
         // A log line names its task ("build: ") when another task runs beside it by then.
         {"deploy\n", "  plan\n", "  ✓ plan  sha256:0123456789ab\n", "  build\n",
          "pulling layer 1\n", "pulling layer 2\n", "a very long log line xxx",
          "  ✓ build  1 image(s)\n", "  ✓ push wwww", "✓ deploy\n"}) {
      EXPECT_NE(err.find(want), std::string::npos) << want << "\n" << err;
    }
    EXPECT_EQ(err.find("\x1b"), std::string::npos) << err;
    EXPECT_TRUE(out.starts_with("✓ deploy  (")) << out;
  }
}

TEST(LineStream, NoProgressWithoutATerminalUnlessAsked) {
  for (const char* env : {"env -u ZEMKO_PROGRESS", "ZEMKO_PROGRESS=2", "ZEMKO_PROGRESS=0",
                          "ZEMKO_PROGRESS=none", "ZEMKO_PROGRESS=auto"}) {
    std::string err;
    std::string out = runDemoWithoutTerminal(env, &err);
    EXPECT_EQ(err, "") << env;
    EXPECT_TRUE(out.ends_with("demo finished\n")) << env << "\n" << out;
  }
}

}  // namespace
