/*
 * Runs `zemko project`, which can create a project. runProject picks the subcommand and passes the
 * remaining arguments to runProjectCreate, which parses them, gets the access token, calls the
 * gateway and prints the result. Help and usage mistakes found here go to standard error, so
 * standard output carries nothing but the success line.
 */
#include <fmt/format.h>

#include <cstdio>

#include "base/interrupt.h"
#include "base/quote.h"
#include "internal/cli/commands.h"
#include "internal/cli/common.h"
#include "internal/cli/flags.h"
#include "internal/cli/run.h"
#include "internal/cli/token.h"
#include "platform/gateway/client.h"

namespace zemko::cli {

namespace {

constexpr const char* kProjectUsage =
    "Usage: zemko project <subcommand>\n\nSubcommands:\n"
    "  create <name>   Create a project on the authed account\n";

void writeErr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

int runProjectCreate(const std::vector<std::string>& args) {
  FlagSet fs("project create");
  fs.SetUsageLines({"Usage: zemko project create <name>", "",
                    "  Creates a project on the authed account and prints its name and",
                    "  slug. Prompts for nothing. Binding a directory to it is a separate",
                    "  step: zemko link <name>."});
  // When Parse says not to proceed, the outcome is already decided and its status becomes the exit
  // status.
  if (auto o = fs.Parse(args); !o.proceed) return o.status;
  if (fs.NArg() != 1) {
    fs.Usage();
    return 2;
  }
  // The token is fetched after the argument checks, so a usage mistake exits 2 even without a
  // session. commandToken has already reported a failure.
  auto token = commandToken();
  if (!token) return 1;
  base::InterruptScope interrupt(base::Context::Background());
  platform::gateway::Client client = platform::gateway::New(*token);
  auto project = client.CreateProject(interrupt.ctx(), fs.Args().front());
  if (!project) return printError(project.error());
  // The platform's address is added only when it differs from the default origin.
  std::string line =
      client.BaseURL() == platform::gateway::DefaultOrigin()
          ? fmt::format("Created project {} ({}).\n", base::Visible(project->Name),
                        base::Visible(project->Slug))
          : fmt::format("Created project {} ({}) on {}.\n", base::Visible(project->Name),
                        base::Visible(project->Slug), client.BaseURL());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int runProject(const std::vector<std::string>& args) {
  if (args.empty()) {
    writeErr(kProjectUsage);
    return 2;
  }
  const std::string& sub = args.front();
  if (sub == "-h" || sub == "help" || sub == "--help") {
    writeErr(kProjectUsage);
    return 0;
  }
  // Dropping the subcommand makes {"create", "demo"} into {"demo"}, so the name is the first
  // positional argument.
  if (sub == "create")
    return runProjectCreate(std::vector<std::string>(args.begin() + 1, args.end()));
  writeErr(unknownSubcommand("zemko project", sub, {"create"}) + kProjectUsage);
  return 2;
}

}  // namespace zemko::cli
