// The top-level command line: dispatch, usage, version and unknown sub-commands, checked byte for
// byte on the built executable.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "support/process.h"

namespace {

using zemko::testing::RunProcess;
using zemko::testing::ZemkoBin;

// The whole usage text, compared byte for byte with standard error; the escapes in the first line
// are the UTF-8 form of a dash. Adding a command means a new row here and a new row count in
// UsageColumns.
const std::string kUsage =
    "zemko \xe2\x80\x94 control-plane CLI for Zemko services\n"
    "\n"
    "Subcommands:\n"
    "  init       Scaffold a new zemko.yaml: one service + its deployment\n"
    "  plan       Resolve a resource and preview its deployable\n"
    "  project    Create a project on the authed account\n"
    "  link       Bind this project to a remote Zemko project (writes .zemko/deploy.json)\n"
    "  deploy     Deploy a resource (resolve + materialize + push + register)\n"
    "  status     Report what the linked project is running\n"
    "  auth       Sign the CLI in via the ZemkoWeb /cli/auth handoff\n"
    "  version    Print build metadata\n"
    "  completion Print a shell completion script (bash, zsh or fish)\n"
    "\n"
    "Run a subcommand with -h to see its flags.\n";

// Runs the built executable with `args`. The list is taken by value because the program path is
// inserted at its front.
zemko::testing::ProcessResult zemko(std::vector<std::string> args) {
  args.insert(args.begin(), ZemkoBin());
  return RunProcess(args);
}

// A missing command is a usage error with status 2, while asking for help gives 0. Both print the
// same text to standard error, and a command named after `help` does not change it.
TEST(Dispatch, UsageWithoutArgumentsAndOnHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 2}, {{"-h"}, 0}, {{"help"}, 0}, {{"--help"}, 0}, {{"help", "deploy"}, 0},
  };
  for (const auto& c : cases) {
    auto r = zemko(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
  }
}

TEST(Dispatch, VersionLine) {
  // Version, commit and build time differ between builds, so only their shape is fixed: three
  // numbers, seven hex digits and a UTC time to the second.
  const std::regex line(
      R"(zemko [0-9]+\.[0-9]+\.[0-9]+ \(commit [0-9a-f]{7}, built [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\)\n)");
  std::string first;
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"version"}, {"-v"}, {"--version"}, {"--version", "extra"}}) {
    auto r = zemko(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::regex_match(r.out, line)) << r.out;
    // The first output becomes the reference for the other spellings. The pattern alone would
    // accept two different versions, and the extra argument must not alter the line.
    if (first.empty()) first = r.out;
    EXPECT_EQ(r.out, first);
  }
}

TEST(Dispatch, UnknownSubcommand) {
  const std::string deploy = " \xe2\x80\x94 did you mean deploy?";
  struct Case {
    // `quoted` is the argument as the message shows it: a tab becomes \t, a quote gets a backslash
    // and the byte 0xff is written as \xff. `hint` is empty when no command is close enough; a
    // wrong case, two swapped letters or a leading space still lead to deploy.
    std::string arg, quoted, hint;
  } cases[] = {
      {"Deploy", "\"Deploy\"", deploy},
      {"depoly", "\"depoly\"", deploy},
      {" deploy", "\" deploy\"", deploy},
      {"-x", "\"-x\"", ""},
      {"", "\"\"", ""},
      {"a\tb\"", "\"a\\tb\\\"\"", ""},
      {"\xff", "\"\\xff\"", ""},
  };
  for (const auto& c : cases) {
    // The second word must not appear in the message, which reports the first argument alone.
    auto r = zemko({c.arg, "ignored"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zemko: unknown subcommand " + c.quoted + c.hint + "\n\n" + kUsage);
  }
}

TEST(Dispatch, HelpOnEveryCommand) {
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"version", "-h"},
                                             {"completion", "--help"},
                                             {"init", "-h"},
                                             {"plan", "-h"},
                                             {"deploy", "-help"},
                                             {"status", "-h"},
                                             {"link", "-h"},
                                             {"project", "-h"},
                                             {"project", "create", "-h"},
                                             {"auth", "-h"},
                                             {"auth", "login", "-h"},
                                             {"auth", "status", "-h"}}) {
    auto r = zemko(args);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(args);
    // Each command has its own help text, so only its first word is checked. It goes to standard
    // error although the status is 0.
    EXPECT_TRUE(r.err.starts_with("Usage")) << r.err;
  }
}

TEST(Completion, UnknownShell) {
  auto bad = zemko({"completion", "tcsh"});
  EXPECT_EQ(bad.status, 2);
  // The rest of the message is left open; the unknown name must appear in quotes.
  EXPECT_TRUE(bad.err.starts_with("zemko completion: unknown shell \"tcsh\"")) << bad.err;
}

TEST(Dispatch, UsageColumns) {
  auto r = zemko({});
  std::istringstream lines(r.err);
  std::string line;
  int rows = 0;
  while (std::getline(lines, line)) {
    if (!line.starts_with("  ")) continue;
    ++rows;
    // Finds the first space after the command name, then the next character that is not a space,
    // which must be at index 13. For `init` the name ends at index 6 and seven spaces follow;
    // `completion` ends at 12 and leaves room for just one.
    EXPECT_EQ(line.find_first_not_of(' ', 2 + line.substr(2).find(' ')), 13u) << line;
  }
  EXPECT_EQ(rows, 9);
  EXPECT_NE(r.err.find("  version    Print build metadata\n"), std::string::npos);
}

TEST(Dispatch, ClosedStandardErrorKeepsTheStatus) {
  // The shell runs the executable, passed as $0, with standard error closed, then echoes its
  // status to standard output. Without arguments the usage cannot be written, yet the status must
  // stay 2.
  auto r = RunProcess({"/bin/sh", "-c", "\"$0\" 2>&-; echo $?", ZemkoBin()});
  EXPECT_EQ(r.out, "2\n");
}

}  // namespace

// A result that cannot be written (here to a full device) is a failure with an error line, for
// the commands whose whole job is to print something.
TEST(Dispatch, ResultThatCannotBeWrittenFails) {
  const std::string dir = zemko::testing::MakeTempDir("zemko-full-");
  // The smallest project used here for `plan`: one service and a deployment that refers to it.
  zemko::testing::WriteFile(
      dir + "/zemko.yaml",
      "resources:\n  web:\n    type: service\n    image: nginx:alpine\n"
      "  main:\n    type: deployment\n    services:\n      web: { from: web }\n");
  const std::vector<std::vector<std::string>> commands = {{"version"},
                                                          {"plan", "--dir", dir},
                                                          {"plan", "--json", "--dir", dir},
                                                          {"completion", "bash"}};
  for (const auto& args : commands) {
    // The word `sh` fills $0, so "$@" is the executable with its arguments. Because of exec the
    // status is the command's own, and on Linux every write to /dev/full fails for lack of space.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" > /dev/full", "sh", ZemkoBin()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProcess(argv);
    EXPECT_EQ(r.status, 1) << args[0] << ": " << r.err;
    // The cause is named when the last flush saw it; a command that flushed earlier lost it.
    EXPECT_TRUE(r.err.starts_with("Error: write to standard output failed")) << r.err;
    // The first newline is also the last character, so the error is exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    // The same command with somewhere to write succeeds.
    argv[2] = "exec \"$@\" > /dev/null";
    EXPECT_EQ(RunProcess(argv).status, 0) << args[0];
  }
  // The checks above are EXPECTs, which let the test go on after a mismatch, so the directory is
  // still removed.
  zemko::testing::RemoveAll(dir);
}
