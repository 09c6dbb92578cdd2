#include "internal/cli/run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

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

TEST(Completion, ScriptsNameEveryCommandAndFlag) {
  for (const char* shell : {"bash", "zsh", "fish"}) {
    auto script = CompletionScript(shell);
    ASSERT_TRUE(script) << shell;
    for (const Subcommand& c : subcommands()) {
      EXPECT_NE(script->find(std::string(c.name)), std::string::npos) << shell << " " << c.name;
    }
    for (const CompletionEntry& e : completionTable()) {
      for (const std::string& f : e.flags) {
        // fish spells flags without dashes after -l / -s.
        const std::string word =
            std::string(shell) == "fish"
                ? (f.starts_with("--") ? "-l " + f.substr(2) : "-s " + f.substr(1))
                : f;
        EXPECT_NE(script->find(word), std::string::npos) << shell << " " << e.command << " " << f;
      }
    }
  }
  EXPECT_FALSE(CompletionScript("powershell"));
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
