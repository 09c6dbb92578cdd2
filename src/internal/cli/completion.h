// Shell completion scripts for bash, zsh and fish, generated from the command table.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zemko::cli {

// What a shell may complete after one command's name ("plan", or "auth login" for a
// sub-command).
struct CompletionEntry {
  std::string command;
  std::vector<std::string> subcommands;
  std::vector<std::string> flags;        // as typed: "--dir", "-C"
  std::vector<std::string> dir_flags;    // the flags among them that take a folder
  std::vector<std::string> value_flags;  // the flags among them that take other text
};
const std::vector<CompletionEntry>& completionTable();

// The script for a shell named bash, zsh or fish; nullopt for any other name.
std::optional<std::string> CompletionScript(std::string_view shell);

}  // namespace zemko::cli
