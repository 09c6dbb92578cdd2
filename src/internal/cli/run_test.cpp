#include "internal/cli/run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>

#include "internal/cli/completion.h"
#include "support/require.h"
#include "support/temp_dir.h"

namespace zemko::cli {
namespace {

TEST(UnknownSubcommand, SuggestsTheNearestName) {
  std::vector<std::string_view> names;
  for (const Subcommand& c : subcommands()) names.push_back(c.name);
  struct Case {
    std::string arg;
    std::string line;
  } cases[] = {
      {"depoly", "zemko: unknown subcommand \"depoly\" \u2014 did you mean deploy?\n\n"},
      {"stauts", "zemko: unknown subcommand \"stauts\" \u2014 did you mean status?\n\n"},
      {"pln", "zemko: unknown subcommand \"pln\" \u2014 did you mean plan?\n\n"},
      {"Deploy", "zemko: unknown subcommand \"Deploy\" \u2014 did you mean deploy?\n\n"},
      {"lnk", "zemko: unknown subcommand \"lnk\" \u2014 did you mean link?\n\n"},
      {"ls", "zemko: unknown subcommand \"ls\"\n\n"},
      {"frobnicate", "zemko: unknown subcommand \"frobnicate\"\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(unknownSubcommand("zemko", c.arg, names), c.line);
  EXPECT_EQ(unknownSubcommand("zemko auth", "logni", {"login", "status", "token", "logout"}),
            "zemko auth: unknown subcommand \"logni\" \u2014 did you mean login?\n\n");
}

// What a command's own help says it accepts, read from the text the flag parser prints for
// "-h": its flags (as typed), the ones among them that take a value, and its sub-commands.
struct Accepted {
  std::set<std::string> flags, value_flags, subcommands;
};

Accepted acceptedBy(const std::string& command) {
  std::vector<std::string> args;
  std::istringstream words(command);
  for (std::string w; words >> w;) args.push_back(w);
  args.push_back("-h");
  ::testing::internal::CaptureStderr();
  (void)Run(args);
  const std::string text = ::testing::internal::GetCapturedStderr();
  Accepted out;
  std::istringstream lines(text);
  const std::regex flag(R"(^  -([A-Za-z][A-Za-z-]*)( \w+)?$)");
  const std::regex sub(R"(^  ([a-z]+)\s)");
  bool in_subcommands = false;
  for (std::string line; std::getline(lines, line);) {
    if (line == "Subcommands:") {
      in_subcommands = true;
      continue;
    }
    std::smatch m;
    if (in_subcommands && std::regex_search(line, m, sub)) {
      out.subcommands.insert(m[1]);
    } else if (std::regex_match(line, m, flag)) {
      const std::string typed = (m[1].length() == 1 ? "-" : "--") + m[1].str();
      out.flags.insert(typed);
      if (m[2].matched) out.value_flags.insert(typed);
    }
  }
  return out;
}

std::set<std::string> asSet(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// The table the scripts are written from holds exactly what each command accepts, by the
// command's own help: every command and sub-command, every flag, and which flags take a value.
TEST(Completion, TableHoldsWhatEachCommandAccepts) {
  std::set<std::string> commands;
  for (const CompletionEntry& e : completionTable()) commands.insert(e.command);
  for (const std::string& name : acceptedBy("").subcommands) {
    EXPECT_TRUE(commands.contains(name)) << "no completion for " << name;
  }
  for (const CompletionEntry& e : completionTable()) {
    SCOPED_TRACE(e.command);
    const Accepted real = acceptedBy(e.command);
    EXPECT_EQ(asSet(e.flags), real.flags);
    std::set<std::string> takes_value = asSet(e.value_flags);
    takes_value.merge(asSet(e.dir_flags));
    EXPECT_EQ(takes_value, real.value_flags);
    if (e.command == "completion") {
      // The shells are its argument, not sub-commands: each one it is offered gives a script.
      for (const std::string& shell : e.subcommands) EXPECT_TRUE(CompletionScript(shell)) << shell;
      EXPECT_FALSE(CompletionScript("powershell"));
    } else {
      EXPECT_EQ(asSet(e.subcommands), real.subcommands);
    }
  }
  // "auth login" is completed with its own flags.
  EXPECT_TRUE(commands.contains("auth login"));
}

// Runs the script through the shell's syntax check; empty when the shell is not installed.
std::optional<int> syntaxCheck(const std::string& shell, const std::string& script) {
  if (std::system(("command -v " + shell + " >/dev/null 2>&1").c_str()) != 0) return std::nullopt;
  zemko::testing::TempDir dir;
  const std::string path = dir.path + "/script";
  { std::ofstream(path) << script; }
  return std::system((shell + " -n " + path).c_str());
}

TEST(Completion, ScriptsParse) {
  for (const char* shell : {"bash", "zsh", "fish"}) {
    auto status = syntaxCheck(shell, *CompletionScript(shell));
    if (!status) {
      if (zemko::testing::InCI()) ADD_FAILURE() << shell << " is not available under CI";
      std::cerr << shell << " is not installed: its completion script is not checked\n";
      continue;
    }
    EXPECT_EQ(*status, 0) << shell << " -n refused its completion script";
  }
}

// The bash script completes through compgen as an interactive shell would.
TEST(Completion, BashCompletesCommandsAndFlags) {
  zemko::testing::TempDir dir;
  const std::string path = dir.path + "/complete.sh";
  std::ofstream(path)
      << *CompletionScript("bash")
      << "COMP_WORDS=(zemko dep); COMP_CWORD=1; _zemko; echo \"${COMPREPLY[*]}\"\n"
      << "COMP_WORDS=(zemko deploy --); COMP_CWORD=2; _zemko; echo \"${COMPREPLY[*]}\"\n"
      << "COMP_WORDS=(zemko auth lo); COMP_CWORD=2; _zemko; echo \"${COMPREPLY[*]}\"\n";
  FILE* p = ::popen(("bash " + path).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(out, "deploy\n--detach --dir --json --only --timeout\nlogin logout\n");
}

}  // namespace
}  // namespace zemko::cli
