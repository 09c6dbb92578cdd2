/*
 * Turns one table of commands and flags into completion scripts for three shells and prints the
 * one asked for. runCompletion checks its arguments and calls CompletionScript, which picks a
 * generator; each generator walks completionTable and fills a script template. The zsh and fish
 * generators take the top-level names and descriptions from subcommands(), while bash takes the
 * names from the table, so a new command has to appear in both. Scripts go to standard output and
 * everything else to standard error, because the shell evaluates what it reads from standard
 * output.
 */
#include "internal/cli/completion.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "base/quote.h"
#include "internal/cli/commands.h"
#include "internal/cli/run.h"

namespace zemko::cli {

// The table is built on the first call and shared by reference afterwards. A flag that takes a
// value must stand in flags as well as in dir_flags or value_flags: zsh and fish walk flags and
// use the other two only to classify, while bash reads those two directly for its value patterns.
const std::vector<CompletionEntry>& completionTable() {
  // The words each command accepts after its name: its sub-commands and its flags (written with
  // two dashes). A sub-command with flags of its own has an entry named "<command> <sub-command>".
  // Flags that take a folder are listed in dir_flags so shells complete paths there; flags that
  // take any other text in value_flags, after which nothing is offered.
  static const std::vector<CompletionEntry> kTable = {
      {"init", {}, {}, {}, {}},
      {"plan", {}, {"--dir", "--full", "--json"}, {"--dir"}, {}},
      {"project", {"create"}, {}, {}, {}},
      {"project create", {}, {}, {}, {}},
      {"link", {}, {"-C", "--dir"}, {"-C", "--dir"}, {}},
      {"deploy", {}, {"--detach", "--dir", "--json", "--only", "--timeout"}, {"--dir"},
       {"--only", "--timeout"}},
      {"status", {}, {"--dir", "--json"}, {"--dir"}, {}},
      {"auth", {"login", "status", "token", "logout"}, {}, {}, {}},
      {"auth login", {}, {"--host", "--manual", "--no-browser"}, {}, {"--host"}},
      {"auth status", {}, {}, {}, {}},
      {"auth token", {}, {}, {}, {}},
      {"auth logout", {}, {}, {}, {}},
      {"version", {}, {}, {}, {}},
      {"completion", {"bash", "zsh", "fish"}, {}, {}, {}},
  };
  return kTable;
}

namespace {

std::string joined(const std::vector<std::string>& words, std::string_view sep = " ") {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += sep;
    out += w;
  }
  return out;
}

bool contains(const std::vector<std::string>& words, const std::string& w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// The commands whose sub-commands have entries of their own ("auth" for "auth login").
std::vector<std::string> groups() {
  std::vector<std::string> out;
  for (const CompletionEntry& e : completionTable()) {
    const size_t space = e.command.find(' ');
    // The space in a name is what marks a sub-command entry. The four "auth ..." entries yield
    // "auth" once, so the result here is project and auth; completion has sub-commands but no
    // entries for them, and stays out.
    if (space != std::string::npos && !contains(out, e.command.substr(0, space))) {
      out.push_back(e.command.substr(0, space));
    }
  }
  return out;
}

std::string commandNames() {
  std::vector<std::string> names;
  for (const CompletionEntry& e : completionTable()) {
    if (e.command.find(' ') == std::string::npos) names.push_back(e.command);
  }
  return joined(names);
}

// Both spellings of every flag in the given list of some entry, for a shell's case pattern:
// "-dir|--dir|-C|--C". Empty when no entry has such a flag.
std::string flagPattern(std::vector<std::string> CompletionEntry::*list) {
  // The list is gathered over all entries, so the pattern applies whatever the command: a flag
  // name that takes a folder in one command is treated that way in every other.
  std::vector<std::string> spellings;
  for (const CompletionEntry& e : completionTable()) {
    for (const std::string& f : e.*list) {
      // The flag needs at least one character that is not a dash, or substr would throw. "--dir"
      // becomes "dir" and then gives both "-dir" and "--dir".
      const std::string bare = f.substr(f.find_first_not_of('-'));
      for (const std::string& s : {"-" + bare, "--" + bare}) {
        if (!contains(spellings, s)) spellings.push_back(s);
      }
    }
  }
  return joined(spellings, "|");
}

// In the template, doubled braces come out as single ones and each {} is filled in order: command
// names, value cases, group pattern, word lists. The value cases return before any word list is
// chosen. For "zemko auth login --" the cursor is on word 3, so the key grows from "auth" to "auth
// login"; on word 2 it stays "auth" and the sub-commands are offered.
std::string bashScript() {
  std::string cases;
  for (const CompletionEntry& e : completionTable()) {
    std::vector<std::string> words = e.subcommands;
    words.insert(words.end(), e.flags.begin(), e.flags.end());
    words.push_back("-h");
    // For plan this gives the arm "plan") words="--dir --full --json -h" ;;.
    cases += fmt::format("    \"{}\") words=\"{}\" ;;\n", e.command, joined(words));
  }
  // After a flag that takes a folder, folders; after one that takes other text, nothing. A case
  // arm with an empty pattern would be a syntax error, so an empty list has none.
  std::string valueCases;
  if (std::string p = flagPattern(&CompletionEntry::dir_flags); !p.empty()) {
    valueCases += fmt::format("    {}) COMPREPLY=($(compgen -d -- \"$cur\")); return ;;\n", p);
  }
  if (std::string p = flagPattern(&CompletionEntry::value_flags); !p.empty()) {
    valueCases += fmt::format("    {}) COMPREPLY=(); return ;;\n", p);
  }
  return fmt::format(
      "# bash completion for zemko; load with: source <(zemko completion bash)\n"
      "_zemko() {{\n"
      "  local cur prev key words\n"
      "  cur=\"${{COMP_WORDS[COMP_CWORD]}}\"\n"
      "  prev=\"${{COMP_WORDS[COMP_CWORD-1]}}\"\n"
      "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
      "    COMPREPLY=($(compgen -W \"{} help\" -- \"$cur\"))\n"
      "    return\n"
      "  fi\n"
      "  case \"$prev\" in\n"
      "{}"
      "  esac\n"
      "  key=\"${{COMP_WORDS[1]}}\"\n"
      "  if [ \"$COMP_CWORD\" -gt 2 ]; then\n"
      "    case \"$key\" in\n"
      "      {}) key=\"$key ${{COMP_WORDS[2]}}\" ;;\n"
      "    esac\n"
      "  fi\n"
      "  case \"$key\" in\n"
      "{}"
      "    *) words=\"\" ;;\n"
      "  esac\n"
      "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
      "}}\n"
      "complete -F _zemko zemko\n",
      commandNames(), valueCases, joined(groups(), "|"), cases);
}

// The script holds two case statements run in order. The first handles groups: it offers their
// sub-commands or narrows the key to the full sub-command name. The second then matches that key
// to complete flags and arguments.
std::string zshScript() {
  std::string commands;
  for (const Subcommand& c : subcommands()) {
    commands += fmt::format("    '{}:{}'\n", c.name, c.description);
  }
  std::string groupCases;
  std::string cases;
  for (const CompletionEntry& e : completionTable()) {
    std::vector<std::string> specs;
    if (!e.subcommands.empty()) {
      for (const std::string& s : e.subcommands) specs.push_back(fmt::format("'{}'", s));
      const std::string list = fmt::format("_values '{}' {}", e.command, joined(specs));
      if (contains(groups(), e.command)) {
        // Dropping the group's name makes the sub-command the first word, where _arguments expects
        // the command. For "zemko auth login --h", CURRENT goes from 4 to 3 when zemko is dropped
        // and to 2 here, leaving the words "login --h".
        groupCases += fmt::format(
            "    ({})\n"
            "      if (( CURRENT == 2 )); then {}; return; fi\n"
            "      key=\"{} ${{words[2]}}\"\n"
            "      words=(\"${{(@)words[2,-1]}}\")\n"
            "      (( CURRENT-- )) ;;\n",
            e.command, list, e.command);
      } else {
        cases += fmt::format("    ('{}') (( CURRENT == 2 )) && {} ;;\n", e.command, list);
      }
      // An entry with sub-commands gets no _arguments line, so flags listed on it would not be
      // offered in zsh.
      continue;
    }
    for (const std::string& f : e.flags) {
      if (contains(e.dir_flags, f)) {
        specs.push_back(fmt::format("'{}[project folder]:folder:_files -/'", f));
      } else if (contains(e.value_flags, f)) {
        // Cutting two characters relies on value flags being written with two dashes: "--only"
        // gives '--only[only]:only: '. The lone space as the action makes zsh expect a value but
        // suggest none.
        specs.push_back(fmt::format("'{}[{}]:{}: '", f, f.substr(2), f.substr(2)));
      } else {
        specs.push_back(fmt::format("'{}'", f));
      }
    }
    specs.push_back("'-h[show help]'");
    cases += fmt::format("    ('{}') _arguments {} '*::argument: ' ;;\n", e.command, joined(specs));
  }
  // The closing test serves both ways of loading. Autoloaded, the file's body runs as the function
  // _zemko and must complete at once; sourced, it only registers the function with compdef.
  return fmt::format(
      "#compdef zemko\n"
      "# zsh completion for zemko; load with: source <(zemko completion zsh)\n"
      "_zemko() {{\n"
      "  local -a commands\n"
      "  local key\n"
      "  commands=(\n"
      "{}"
      "  )\n"
      "  if (( CURRENT == 2 )); then\n"
      "    _describe 'command' commands\n"
      "    return\n"
      "  fi\n"
      "  words=(\"${{(@)words[2,-1]}}\")\n"
      "  (( CURRENT-- ))\n"
      "  key=\"${{words[1]}}\"\n"
      "  case \"$key\" in\n"
      "{}"
      "  esac\n"
      "  case \"$key\" in\n"
      "{}"
      "  esac\n"
      "}}\n"
      "if [[ \"$funcstack[1]\" = \"_zemko\" ]]; then _zemko \"$@\"; else compdef _zemko zemko; "
      "fi\n",
      commands, groupCases, cases);
}

// The line "complete -c zemko -f" turns off file names as suggestions for the whole command, so
// folders show up only after the flags that ask for them below.
std::string fishScript() {
  // __zemko_at WORDS...: the words after "zemko" on the line begin with WORDS, so that the flags
  // of "status" are not offered after "auth status".
  std::string out =
      "# fish completion for zemko; load with: zemko completion fish | source\n"
      "function __zemko_at\n"
      "    set -l words (commandline -opc)\n"
      "    set -e words[1]\n"
      "    set -l n (count $argv)\n"
      "    test (count $words) -ge $n; or return 1\n"
      "    test \"$words[1..$n]\" = \"$argv\"\n"
      "end\n"
      "complete -c zemko -f\n";
  for (const Subcommand& c : subcommands()) {
    out += fmt::format("complete -c zemko -n __fish_use_subcommand -a {} -d {}\n", c.name,
                       base::quote(c.description));
  }
  for (const CompletionEntry& e : completionTable()) {
    const std::string cond = "__zemko_at " + e.command;
    if (!e.subcommands.empty()) {
      // The second condition stops the offer once a sub-command is typed; __zemko_at alone
      // compares just the leading words and would still hold after "auth login".
      out +=
          fmt::format("complete -c zemko -n '{}; and not __fish_seen_subcommand_from {}' -a '{}'\n",
                      cond, joined(e.subcommands), joined(e.subcommands));
    }
    for (const std::string& f : e.flags) {
      // fish writes one-letter flags with -s and longer ones with -l.
      const std::string name = f.starts_with("--") ? "-l " + f.substr(2) : "-s " + f.substr(1);
      // Stays empty for a switch. -r makes fish require a value, and -x does so while also ruling
      // out file names, so --only on deploy ends as "-l only -x".
      std::string takes;
      if (contains(e.dir_flags, f)) takes = " -r -a '(__fish_complete_directories)'";
      if (contains(e.value_flags, f)) takes = " -x";
      out += fmt::format("complete -c zemko -n '{}' {}{}\n", cond, name, takes);
    }
  }
  return out;
}

void writeErr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

constexpr std::string_view kCompletionUsage =
    "Usage: zemko completion bash|zsh|fish\n"
    "\n"
    "  Prints a shell completion script for zemko on standard output.\n"
    "    bash:  source <(zemko completion bash)\n"
    "    zsh:   source <(zemko completion zsh)\n"
    "    fish:  zemko completion fish | source\n";

}  // namespace

std::optional<std::string> CompletionScript(std::string_view shell) {
  if (shell == "bash") return bashScript();
  if (shell == "zsh") return zshScript();
  if (shell == "fish") return fishScript();
  return std::nullopt;
}

int runCompletion(const std::vector<std::string>& args) {
  // Help is tested before the argument count, so "-h" followed by other words still exits with 0.
  if (!args.empty() && isHelpFlag(args.front())) {
    writeErr(kCompletionUsage);
    return 0;
  }
  if (args.size() != 1) {
    writeErr(kCompletionUsage);
    return 2;
  }
  auto script = CompletionScript(args.front());
  // Shell names match exactly, so "Bash" or a path such as "/bin/bash" ends here with status 2 and
  // nothing on standard output.
  if (!script) {
    writeErr(fmt::format("zemko completion: unknown shell {} (supported: bash, zsh, fish)\n\n",
                         base::quote(args.front())));
    writeErr(kCompletionUsage);
    return 2;
  }
  std::fwrite(script->data(), 1, script->size(), stdout);
  std::fflush(stdout);
  return 0;
}

bool isHelpFlag(const std::string& arg) {
  return arg == "-h" || arg == "-help" || arg == "--h" || arg == "--help";
}

}  // namespace zemko::cli
