// The command-line entry: sub-command dispatch, usage and version.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zemko::cli {

// Set once by the entry point with the values stamped in at build time.
void SetBuildInfo(std::string version, std::string commit, std::string date);
// Picks the sub-command from argv[1], hands it the rest and returns the process exit status.
int Run(int argc, char** argv);
int Run(const std::vector<std::string>& args);  // args excludes the program name

// The top-level usage text, written to standard error.
void usage();
std::string usageText();

// One row of the sub-command table, in display order.
struct Subcommand {
  std::string_view name;
  std::string_view description;
};
const std::vector<Subcommand>& subcommands();

// "<prefix>: unknown subcommand %q", followed by " — did you mean <name>?" when one of names is
// close to arg, and a blank line.
std::string unknownSubcommand(std::string_view prefix, std::string_view arg,
                              const std::vector<std::string_view>& names);
// The name nearest to arg within a small number of edits, if any.
std::optional<std::string_view> closestName(std::string_view arg,
                                            const std::vector<std::string_view>& names);

}  // namespace zemko::cli
