#include "internal/cli/run.h"

#include <fmt/format.h>

#include <cstdio>
#include <functional>

#include "base/quote.h"
#include "internal/cli/commands.h"

namespace zemko::cli {

namespace {

struct BuildInfo {
  std::string version, commit, date;
};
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

Runner runnerFor(std::string_view name) {
  static const std::pair<std::string_view, Runner> kRunners[] = {
      {"init", runInit},     {"plan", runPlan},     {"project", runProject}, {"link", runLink},
      {"deploy", runDeploy}, {"status", runStatus}, {"auth", runAuth},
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
  };
  return kTable;
}

std::string usageText() {
  std::string out = "zemko \u2014 control-plane CLI for Zemko services\n\nSubcommands:\n";
  for (const Subcommand& c : subcommands()) {
    out += fmt::format("  {:<10} {}\n", c.name, c.description);
  }
  out += "\nRun a subcommand with -h to see its flags.\n";
  return out;
}

void usage() { writeTo(stderr, usageText()); }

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
    const BuildInfo& info = buildInfo();
    writeTo(stdout,
            fmt::format("zemko {} (commit {}, built {})\n", info.version, info.commit, info.date));
    return 0;
  }
  if (Runner runner = runnerFor(first)) {
    return runner(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  writeTo(stderr, fmt::format("zemko: unknown subcommand {}\n\n", base::quote(first)));
  usage();
  return 2;
}

int Run(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return Run(args);
}

}  // namespace zemko::cli
