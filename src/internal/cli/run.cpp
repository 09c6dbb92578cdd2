/*
 * Turns the command line into one call of a subcommand and a process exit status. The argc form of
 * Run drops the program name, calls the vector form and then flushes standard output; the vector
 * form answers help and version itself and looks other names up through runnerFor. Usage text,
 * shell suggestions and unknown-name hints draw on the table in subcommands(), which is separate
 * from the table of runners, so a new command has to be entered in both.
 */
#include "internal/cli/run.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "base/quote.h"
#include "base/text.h"
#include "internal/cli/commands.h"
#include "internal/cli/common.h"

namespace zemko::cli {

namespace {

struct BuildInfo {
  std::string version, commit, date;
};
// A function-local static is built on first use, so it does not depend on the initialization order
// of other files. Its strings stay empty until SetBuildInfo fills them.
BuildInfo& buildInfo() {
  static BuildInfo info;
  return info;
}

// Errors writing to a closed stream are ignored: the status is what counts.
void writeTo(FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

using Runner = int (*)(const std::vector<std::string>&);

// Looks up an exact, case-sensitive name and gives nullptr when there is none, which Run takes as
// an unknown subcommand. "version" is missing from the table because Run answers it before asking
// here.
Runner runnerFor(std::string_view name) {
  static const std::pair<std::string_view, Runner> kRunners[] = {
      {"init", runInit},       {"plan", runPlan},
      {"project", runProject}, {"link", runLink},
      {"deploy", runDeploy},   {"status", runStatus},
      {"auth", runAuth},       {"completion", runCompletion},
  };
  for (const auto& [n, r] : kRunners) {
    if (n == name) return r;
  }
  return nullptr;
}

}  // namespace

void SetBuildInfo(std::string version, std::string commit, std::string date) {
  buildInfo() = {std::move(version), std::move(commit), std::move(date)};
}

const std::vector<Subcommand>& subcommands() {
  static const std::vector<Subcommand> kTable = {
      {"init", "Scaffold a new zemko.yaml: one service + its deployment"},
      {"plan", "Resolve a resource and preview its deployable"},
      {"project", "Create a project on the authed account"},
      {"link", "Bind this project to a remote Zemko project (writes .zemko/deploy.json)"},
      {"deploy", "Deploy a resource (resolve + materialize + push + register)"},
      {"status", "Report what the linked project is running"},
      {"auth", "Sign the CLI in via the ZemkoWeb /cli/auth handoff"},
      {"version", "Print build metadata"},
      {"completion", "Print a shell completion script (bash, zsh or fish)"},
  };
  return kTable;
}

std::string usageText() {
  std::string out = "zemko \u2014 control-plane CLI for Zemko services\n\nSubcommands:\n";
  for (const Subcommand& c : subcommands()) {
    // Names are padded to ten columns, the length of "completion"; a longer name would push its
    // description out of line.
    out += fmt::format("  {:<10} {}\n", c.name, c.description);
  }
  out += "\nRun a subcommand with -h to see its flags.\n";
  return out;
}

void usage() { writeTo(stderr, usageText()); }

std::string unknownSubcommand(std::string_view prefix, std::string_view arg,
                              const std::vector<std::string_view>& names) {
  std::string line = fmt::format("{}: unknown subcommand {}", prefix, base::quote(arg));
  if (auto near = closestName(arg, names)) line += fmt::format(" \u2014 did you mean {}?", *near);
  return line + "\n\n";
}

// bestDistance starts one past the limit, so a name has to be within the limit to win, and the
// strict comparison keeps the earlier name on a tie. For "pln" the limit is 1 and "plan" is one
// insertion away, so it is chosen. The result views the same characters as the entry in names and
// must not outlive them.
std::optional<std::string_view> closestName(std::string_view arg,
                                            const std::vector<std::string_view>& names) {
  // Up to two edits (a swapped pair of letters counts as one) suggest a name; one edit for short
  // words, so that "ls" or "in" suggest nothing far-fetched.
  const size_t limit = arg.size() <= 3 ? 1 : 2;
  std::optional<std::string_view> best;
  size_t bestDistance = limit + 1;
  for (std::string_view name : names) {
    const size_t d = base::EditDistance(arg, name);
    if (d < bestDistance) {
      best = name;
      bestDistance = d;
    }
  }
  return best;
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) {
    usage();
    return 2;
  }
  const std::string& first = args.front();
  if (first == "-h" || first == "help" || first == "--help") {
    usage();
    return 0;
  }
  if (first == "-v" || first == "version" || first == "--version") {
    // Reached by the flag spellings too, so `zemko --version -h` also prints this help.
    if (args.size() > 1 && isHelpFlag(args[1])) {
      writeTo(stderr, "Usage: zemko version\n\n  Prints the version, commit and build time.\n");
      return 0;
    }
    const BuildInfo& info = buildInfo();
    writeTo(stdout,
            fmt::format("zemko {} (commit {}, built {})\n", info.version, info.commit, info.date));
    return 0;
  }
  if (Runner runner = runnerFor(first)) {
    return runner(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  std::vector<std::string_view> names;
  for (const Subcommand& c : subcommands()) names.push_back(c.name);
  writeTo(stderr, unknownSubcommand("zemko", first, names));
  usage();
  return 2;
}

int Run(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // The flush comes after the command so that it covers all its buffered output. A command that
  // already failed keeps its own status even if the flush fails as well.
  const int status = Run(args);
  // A command that succeeded but whose result was lost on the way out has failed after all.
  if (auto err = flushStdout(); err && status == 0) return printError(*err);
  return status;
}

}  // namespace zemko::cli
