// Conventions shared by the sub-commands: flagless sub-commands, terminal prompts, positional
// arguments and error lines.
#pragma once

#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/cli/flags.h"

namespace zemko::cli {

// Parses the arguments of an auth sub-command that takes no flags and no arguments. Its flag set
// is named "auth <name>" with the usage "Usage: zemko auth <name>\n\n  <description>\n". A
// positional argument writes the usage and yields (2, stop).
ParseOutcome parseFlagless(std::string_view name, std::string_view description,
                           const std::vector<std::string>& args, std::string* sink = nullptr);

// Writes question unchanged, reads one line and returns it trimmed of white space; the default
// when that is empty or when reading fails (end of input returns whatever was read before it).
std::string prompt(std::istream& in, std::ostream& out, std::string_view question,
                   std::string_view def);

// The i-th positional argument, or "" when there are fewer.
std::string at(const std::vector<std::string>& args, size_t i);

// The first non-empty text, or "".
std::string firstOf(std::initializer_list<std::string_view> texts);

// The project folder a command acts on: `dir` as given when one of `flags` was set; otherwise
// the nearest folder holding zemko.yaml, from the working folder up through its parents, stopping
// after the home folder or at the file system's root ("." when it is the working folder). When
// none holds one, the error names every folder searched.
base::Result<std::string> FindProjectDir(const FlagSet& fs, const std::string& dir,
                                         std::initializer_list<std::string_view> flags = {"dir"});

// Writes "Error: <text>\n" to standard error and returns 1, the status of a failed command.
int printError(const base::Error& err);

// Flushes standard output; when anything written to it was lost (a full disk, a closed pipe),
// the error saying so, e.g. "write to standard output failed: no space left on device".
std::optional<base::Error> flushStdout();

// The exit status of a command once its result has been written to standard output: `status`
// when the writing succeeded and standard output flushes; otherwise 70, after the failure as
// "Error: <text>" on standard error.
int exitAfterOutput(const base::Status& written, int status);

}  // namespace zemko::cli
