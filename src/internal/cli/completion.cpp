#include "internal/cli/completion.h"

#include <fmt/format.h>

#include <cstdio>

#include "base/quote.h"
#include "internal/cli/commands.h"
#include "internal/cli/run.h"

namespace zemko::cli {

const std::vector<CompletionEntry>& completionTable() {
  // The words each command accepts after its name: its sub-commands and its flags (written with
  // two dashes). Flags that take a folder are listed in dir_flags so shells complete paths there.
  static const std::vector<CompletionEntry> kTable = {
      {"init", {}, {}, {}},
      {"plan", {}, {"--dir", "--full", "--json"}, {"--dir"}},
      {"project", {"create"}, {}, {}},
      {"link", {}, {"-C", "--dir"}, {"-C", "--dir"}},
      {"deploy", {}, {"--dir", "--json"}, {"--dir"}},
      {"status", {}, {"--dir", "--json"}, {"--dir"}},
      {"auth", {"login", "status", "token", "logout"}, {}, {}},
      {"version", {}, {}, {}},
      {"completion", {"bash", "zsh", "fish"}, {}, {}},
  };
  return kTable;
}

namespace {

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string commandNames() {
  std::vector<std::string> names;
  for (const CompletionEntry& e : completionTable()) names.push_back(e.command);
  return joined(names);
}

std::string bashScript() {
  std::string cases;
  for (const CompletionEntry& e : completionTable()) {
    std::vector<std::string> words = e.subcommands;
    words.insert(words.end(), e.flags.begin(), e.flags.end());
    words.push_back("-h");
    cases += fmt::format("    {}) words=\"{}\" ;;\n", e.command, joined(words));
  }
  std::string dirFlags;
  for (const CompletionEntry& e : completionTable()) {
    for (const std::string& f : e.dir_flags) {
      if (dirFlags.find(f + "|") == std::string::npos) dirFlags += f + "|";
    }
  }
  dirFlags.pop_back();
  return fmt::format(
      "# bash completion for zemko; load with: source <(zemko completion bash)\n"
      "_zemko() {{\n"
      "  local cur prev words\n"
      "  cur=\"${{COMP_WORDS[COMP_CWORD]}}\"\n"
      "  prev=\"${{COMP_WORDS[COMP_CWORD-1]}}\"\n"
      "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
      "    COMPREPLY=($(compgen -W \"{} help\" -- \"$cur\"))\n"
      "    return\n"
      "  fi\n"
      "  case \"$prev\" in\n"
      "    {})\n"
      "      COMPREPLY=($(compgen -d -- \"$cur\"))\n"
      "      return ;;\n"
      "  esac\n"
      "  case \"${{COMP_WORDS[1]}}\" in\n"
      "{}"
      "    *) words=\"\" ;;\n"
      "  esac\n"
      "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
      "}}\n"
      "complete -F _zemko zemko\n",
      commandNames(), dirFlags, cases);
}

std::string zshScript() {
  std::string commands;
  for (const Subcommand& c : subcommands()) {
    commands += fmt::format("    '{}:{}'\n", c.name, c.description);
  }
  std::string cases;
  for (const CompletionEntry& e : completionTable()) {
    std::vector<std::string> specs;
    for (const std::string& s : e.subcommands) specs.push_back(fmt::format("'{}'", s));
    if (!specs.empty()) {
      cases += fmt::format("    {}) _values '{}' {} ;;\n", e.command, e.command, joined(specs));
      continue;
    }
    for (const std::string& f : e.flags) {
      bool isDir = false;
      for (const std::string& d : e.dir_flags) isDir = isDir || d == f;
      specs.push_back(isDir ? fmt::format("'{}[{}]:folder:_files -/'", f, "project folder")
                            : fmt::format("'{}'", f));
    }
    specs.push_back("'-h[show help]'");
    cases += fmt::format("    {}) _arguments {} '*::resource:' ;;\n", e.command, joined(specs));
  }
  return fmt::format(
      "#compdef zemko\n"
      "# zsh completion for zemko; load with: source <(zemko completion zsh)\n"
      "_zemko() {{\n"
      "  local -a commands\n"
      "  commands=(\n"
      "{}"
      "  )\n"
      "  if (( CURRENT == 2 )); then\n"
      "    _describe 'command' commands\n"
      "    return\n"
      "  fi\n"
      "  words=(\"${{(@)words[2,-1]}}\")\n"
      "  (( CURRENT-- ))\n"
      "  case \"${{words[1]}}\" in\n"
      "{}"
      "  esac\n"
      "}}\n"
      "if [[ \"$funcstack[1]\" = \"_zemko\" ]]; then _zemko \"$@\"; else compdef _zemko zemko; "
      "fi\n",
      commands, cases);
}

std::string fishScript() {
  std::string out =
      "# fish completion for zemko; load with: zemko completion fish | source\n"
      "complete -c zemko -f\n";
  for (const Subcommand& c : subcommands()) {
    out += fmt::format("complete -c zemko -n __fish_use_subcommand -a {} -d {}\n", c.name,
                       base::quote(c.description));
  }
  for (const CompletionEntry& e : completionTable()) {
    const std::string cond = fmt::format("'__fish_seen_subcommand_from {}'", e.command);
    for (const std::string& s : e.subcommands) {
      out += fmt::format("complete -c zemko -n {} -a {}\n", cond, s);
    }
    for (const std::string& f : e.flags) {
      bool isDir = false;
      for (const std::string& d : e.dir_flags) isDir = isDir || d == f;
      // fish writes one-letter flags with -s and longer ones with -l.
      const std::string name = f.starts_with("--") ? "-l " + f.substr(2) : "-s " + f.substr(1);
      out += fmt::format("complete -c zemko -n {} {}{}\n", cond, name,
                         isDir ? " -r -a '(__fish_complete_directories)'" : "");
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
  if (!args.empty() && isHelpFlag(args.front())) {
    writeErr(kCompletionUsage);
    return 0;
  }
  if (args.size() != 1) {
    writeErr(kCompletionUsage);
    return 2;
  }
  auto script = CompletionScript(args.front());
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
