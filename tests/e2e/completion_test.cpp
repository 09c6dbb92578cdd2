// The completion scripts in the shells themselves: for every command and sub-command that the
// built executable's help lists, bash, zsh and fish offer each flag its help text lists, and each
// sub-command of a command group. The expectations come from the help texts, not from the table
// the scripts are written from, so a flag missing from that table fails here.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "support/process.h"
#include "support/require.h"

namespace {

using zemko::testing::RunProcess;
using zemko::testing::ZemkoBin;

struct Case {
  std::vector<std::string> path;      // "auth", "login"
  std::vector<std::string> expected;  // flags as completed ("--dir", "-C") or sub-commands
  bool group = false;                 // expected holds sub-commands
};

// The path of a program on PATH, or empty.
std::string which(const std::string& name) {
  auto r = RunProcess({"/bin/sh", "-c", "command -v \"$0\"", name});
  return r.status == 0 ? r.out.substr(0, r.out.find('\n')) : "";
}

std::string help(const std::vector<std::string>& path) {
  std::vector<std::string> argv{ZemkoBin()};
  argv.insert(argv.end(), path.begin(), path.end());
  argv.push_back("-h");
  return RunProcess(argv).err;
}

// The names listed under "Subcommands:" in a help text.
std::vector<std::string> listedSubcommands(const std::string& text) {
  std::vector<std::string> out;
  const size_t at = text.find("Subcommands:\n");
  if (at == std::string::npos) return out;
  std::istringstream lines(text.substr(at));
  std::string line;
  std::getline(lines, line);
  const std::regex row(R"(^  ([a-z]+))");
  while (std::getline(lines, line) && !line.empty()) {
    std::smatch m;
    if (std::regex_search(line, m, row)) out.push_back(m[1]);
  }
  return out;
}

std::vector<std::string> listedFlags(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  std::string line;
  const std::regex row(R"(^  -([A-Za-z][A-Za-z-]*))");
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_search(line, m, row)) {
      out.push_back(m[1].length() == 1 ? "-" + m[1].str() : "--" + m[1].str());
    }
  }
  return out;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const std::string& command : listedSubcommands(help({}))) {
    const std::string text = help({command});
    if (std::vector<std::string> subs = listedSubcommands(text); !subs.empty()) {
      out.push_back({{command}, subs, true});
      for (const std::string& sub : subs) {
        out.push_back({{command, sub}, listedFlags(help({command, sub}))});
      }
    } else {
      out.push_back({{command}, listedFlags(text)});
    }
  }
  return out;
}

std::string script(const std::string& shell) {
  auto r = RunProcess({ZemkoBin(), "completion", shell});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += w + " ";
  return out;
}

// What the shell offers for "zemko PATH -" (or "zemko PATH " for a group).
std::string offeredByBash(const std::string& path, const Case& c) {
  const std::string word = c.group ? "" : "-";
  const std::string line = "zemko " + joined(c.path);
  auto r = RunProcess(
      {which("bash"), "-c",
       "source \"$0\"; COMP_WORDS=($1 \"$2\"); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); _zemko; "
       "printf '%s\\n' \"${COMPREPLY[@]}\"",
       path, line, word});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

std::string offeredByFish(const std::string& path, const Case& c) {
  const std::string line = "zemko " + joined(c.path) + (c.group ? "" : "-");
  auto r = RunProcess({which("fish"), "-c", "source $argv[1]; complete -C $argv[2]", path, line});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return r.out;
}

class ShellCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = zemko::testing::MakeTempDir("zemko-completion-");
    for (const char* shell : {"bash", "zsh", "fish"}) {
      zemko::testing::WriteFile(dir_ + "/completion." + shell, script(shell));
    }
    cases_ = cases();
    ASSERT_GE(cases_.size(), 10u);
  }
  void TearDown() override { zemko::testing::RemoveAll(dir_); }

  std::string dir_;
  std::vector<Case> cases_;
};

TEST_F(ShellCompletion, BashOffersEveryFlagAndSubcommand) {
  ZEMKO_REQUIRE_PEER(!which("bash").empty(), "bash");
  for (const Case& c : cases_) {
    const std::string offered = "\n" + offeredByBash(dir_ + "/completion.bash", c);
    for (const std::string& w : c.expected) {
      EXPECT_NE(offered.find("\n" + w + "\n"), std::string::npos)
          << "zemko " << joined(c.path) << "lacks " << w << " in:" << offered;
    }
  }
}

TEST_F(ShellCompletion, FishOffersEveryFlagAndSubcommand) {
  ZEMKO_REQUIRE_PEER(!which("fish").empty(), "fish");
  for (const Case& c : cases_) {
    const std::string offered = "\n" + offeredByFish(dir_ + "/completion.fish", c);
    for (const std::string& w : c.expected) {
      // fish prints "word<TAB>description" or "word".
      EXPECT_TRUE(offered.find("\n" + w + "\n") != std::string::npos ||
                  offered.find("\n" + w + "\t") != std::string::npos)
          << "zemko " << joined(c.path) << "lacks " << w << " in:" << offered;
    }
    // The flags of "status" are not offered after "auth status".
    if (c.path == std::vector<std::string>{"auth", "status"}) {
      EXPECT_EQ(offered.find("--json"), std::string::npos) << offered;
    }
  }
}

// zsh completes only in an interactive shell: each case types the line and a tab into zsh in a
// tmux pane, and waits for the listing (or the one completion, inserted) to show every word.
TEST_F(ShellCompletion, ZshOffersEveryFlagAndSubcommand) {
  const std::string zsh = which("zsh"), tmuxBin = which("tmux");
  ZEMKO_REQUIRE_PEER(!zsh.empty(), "zsh");
  ZEMKO_REQUIRE_PEER(!tmuxBin.empty(), "tmux");
  zemko::testing::WriteFile(dir_ + "/_zemko", script("zsh"));
  // A server of its own for each case: a server just told to end may still hold its socket.
  std::string socket;
  auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {tmuxBin, "-L", socket});
    return RunProcess(args);
  };
  int n = 0;
  for (const Case& c : cases_) {
    socket = "zemko-completion-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    const std::string line = "zemko " + joined(c.path) + (c.group ? "" : "-");
    ASSERT_EQ(tmux({"new-session", "-d", "-x", "200", "-y", "50", zsh, "-f"}).status, 0);
    tmux({"send-keys",
          "fpath=(" + dir_ + " $fpath); autoload -Uz compinit; compinit -u -D; PS1='ready> '",
          "Enter"});
    tmux({"send-keys", line, "Tab"});
    std::string listing;
    bool all = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!all && std::chrono::steady_clock::now() < deadline) {
      const std::string pane = tmux({"capture-pane", "-p"}).out;
      const size_t typed = pane.rfind("ready> zemko");
      listing = typed == std::string::npos ? "" : pane.substr(typed + 7);
      all = !listing.empty();
      for (const std::string& w : c.expected) {
        // The typed line itself is not counted: only what zsh added after it.
        all = all && listing.find(w, line.size()) != std::string::npos;
      }
      if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    tmux({"kill-server"});
    EXPECT_TRUE(all) << line << " lacks one of " << joined(c.expected) << " in:\n" << listing;
  }
}

}  // namespace
