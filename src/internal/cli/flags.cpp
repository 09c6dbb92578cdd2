/*
 * Parses command-line arguments against declared flags and writes errors and help. Flags are
 * declared first; each way of parsing then runs ParseArgs, which calls parseOne until it reports
 * an end or an error. parseOne takes arguments off the front of args_, writes values straight into
 * the bound variables or hands them to a callback, and sets positional arguments aside in
 * positional_. ParseArgs joins the two lists at the end, so Args() is complete only after a
 * successful parse. Errors pass through failf, which prints them at once, so what the caller gets
 * has already been shown.
 */
#include "internal/cli/flags.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "base/quote.h"

namespace zemko::cli {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

// One shared object, made on first use; outcomeOf compares against it to tell a help request from
// a real error.
const Error& ErrHelp() {
  static const Error kErrHelp("flag: help requested");
  return kErrHelp;
}

// The spellings are compared exactly, so "tRUE", "yes" and an empty text all give nullopt.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

FlagSet::Flag& FlagSet::define(const std::string& name, std::string usage) {
  if (flags_.contains(name)) {
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), name.c_str());
    std::abort();
  }
  // Each flag has its own heap allocation, so its address holds while the map grows or the set is
  // moved.
  auto flag = std::make_unique<Flag>();
  flag->name = name;
  flag->usage = std::move(usage);
  Flag& ref = *flag;
  flags_.emplace(name, std::move(flag));
  return ref;
}

std::string& FlagSet::String(const std::string& name, std::string def, std::string usage) {
  Flag& f = define(name, std::move(usage));
  // def is copied here because it is moved into def_value two lines further down.
  f.owned_str = std::make_unique<std::string>(def);
  f.str = f.owned_str.get();
  f.def_value = std::move(def);
  return *f.str;
}

bool& FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  Flag& f = define(name, std::move(usage));
  f.owned_bool = std::make_unique<bool>(def);
  f.boolean = f.owned_bool.get();
  // Tells parseOne not to take the next argument as a value, and PrintDefaults to show no value
  // name.
  f.is_bool = true;
  f.def_value = def ? "true" : "false";
  return *f.boolean;
}

// Overwrites *p with the default at once, so a value set there earlier is lost. The variable
// belongs to the caller and must outlive any parsing.
void FlagSet::StringVar(std::string* p, const std::string& name, std::string def,
                        std::string usage) {
  Flag& f = define(name, std::move(usage));
  *p = def;
  f.str = p;
  f.def_value = std::move(def);
}

// Writes the default through p at once, as StringVar does, and leaves ownership with the caller.
void FlagSet::BoolVar(bool* p, const std::string& name, bool def, std::string usage) {
  Flag& f = define(name, std::move(usage));
  *p = def;
  f.boolean = p;
  f.is_bool = true;
  f.def_value = def ? "true" : "false";
}

// set must hold a callable, since parseOne uses it to tell these flags from plain text flags and
// str stays null here. def_value stays empty, so the help shows no default.
void FlagSet::Func(const std::string& name, std::string usage,
                   std::function<base::Status(const std::string&)> set) {
  Flag& f = define(name, std::move(usage));
  f.set = std::move(set);
}

void FlagSet::SetUsageLines(std::vector<std::string> lines) {
  usage_lines_ = std::move(lines);
  // Kept apart from the lines themselves, so that an empty list means no heading rather than the
  // standard one.
  has_usage_lines_ = true;
}

void FlagSet::SetUsage(std::function<void(FlagSet&)> usage) { usage_ = std::move(usage); }

bool FlagSet::Changed(const std::string& name) const {
  auto it = flags_.find(name);
  // A name that was not declared counts as unchanged.
  return it != flags_.end() && it->second->changed;
}

void FlagSet::Write(std::string_view text) const {
  if (sink_ != nullptr) {
    sink_->append(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void FlagSet::Usage() {
  // A custom writer takes over completely: the flag list appears only if it calls PrintDefaults
  // itself. It must not call Usage, which would call it again without end.
  if (usage_) {
    usage_(*this);
    return;
  }
  if (has_usage_lines_) {
    std::string text;
    for (const std::string& line : usage_lines_) {
      text += line;
      text += '\n';
    }
    Write(text);
  } else {
    Write(fmt::format("Usage of {}:\n", name_));
  }
  PrintDefaults();
}

namespace {

// A back-quoted word in the help text names the flag's value and loses its quotes; otherwise a
// text flag's value is called "string" and a boolean flag's has no name.
std::pair<std::string, std::string> unquoteUsage(const std::string& usage, bool is_bool) {
  const size_t open = usage.find('`');
  if (open != std::string::npos) {
    const size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      std::string text = usage.substr(0, open) + name + usage.substr(close + 1);
      return {std::move(name), std::move(text)};
    }
  }
  return {is_bool ? "" : "string", usage};
}

// The search goes on behind the inserted text. PrintDefaults replaces a line break by text that
// itself starts with one, and would loop forever otherwise. from must not be empty.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

}  // namespace

void FlagSet::PrintDefaults() {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    // Two spaces, the dash and one letter make 4 characters, the length tested below; a value name
    // or a longer flag name exceeds it.
    std::string line = "  -" + name;
    auto [value_name, usage] = unquoteUsage(flag->usage, flag->is_bool);
    if (!value_name.empty()) line += " " + value_name;
    // A one-letter boolean flag keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Further lines of a help text get the same indent as the first.
    line += replaceAll(usage, "\n", "\n    \t");
    if (flag->is_bool) {
      // false and the empty text are the zero values and go unmentioned; text defaults are quoted
      // so that spaces in them can be seen.
      if (flag->def_value != "false") line += " (default " + flag->def_value + ")";
    } else if (!flag->def_value.empty()) {
      line += " (default " + base::quote(flag->def_value) + ")";
    }
    out += line;
    out += '\n';
  }
  Write(out);
}

// Prints the message and the usage, then returns the error for the caller to wrap in Fail.
// Printing it again further up would show it twice.
Error FlagSet::failf(std::string message) {
  Error err(std::move(message));
  Write(err.message() + "\n");
  Usage();
  return err;
}

// True means one step was taken and more may follow, false a regular end; a problem or a help
// request comes back as an error.
Result<bool> FlagSet::parseOne() {
  if (args_.empty()) return false;
  // A copy, because the front element is erased while its text is still needed.
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') {
    // A positional argument (or a lone "-") is set aside; flags may follow it.
    positional_.push_back(s);
    args_.erase(args_.begin());
    return true;
  }
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed; the rest is positional
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Refuses forms such as "---x" and "-=x". The argument is still at the front of args_ at this
  // point.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(failf("bad flag syntax: " + s));
  }
  args_.erase(args_.begin());

  bool has_value = false;
  std::string value;
  // Splits at the first equals sign, so "--dir=a=b" gives the name "dir" and the value "a=b". The
  // value is copied before the name is cut.
  if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only for names that are not declared, so a flag set can define its own "h" or
    // "help".
    if (name == "help" || name == "h") {
      Usage();
      return Fail(ErrHelp());
    }
    return Fail(failf("flag provided but not defined: -" + name));
  }
  Flag& flag = *it->second;
  if (flag.is_bool) {
    // Only an attached value counts for a boolean: in "--json false" the flag becomes true and
    // "false" is positional.
    if (has_value) {
      auto b = parseBool(value);
      if (!b) {
        return Fail(failf(fmt::format("invalid boolean value {} for -{}: parse error",
                                      base::quote(value), name)));
      }
      *flag.boolean = *b;
    } else {
      *flag.boolean = true;
    }
  } else {
    // The next argument is taken as it stands, even with a leading dash: "--dir --json" sets dir
    // to "--json". An attached but empty value, as in "--dir=", is accepted too.
    if (!has_value && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      has_value = true;
    }
    if (!has_value) return Fail(failf("flag needs an argument: -" + name));
    if (flag.set) {
      if (auto st = flag.set(value); !st) {
        return Fail(failf(fmt::format("invalid value {} for flag -{}: {}", base::quote(value), name,
                                      st.error().message())));
      }
    } else {
      *flag.str = value;
    }
  }
  // Reached only once the value has been accepted, so a rejected one does not mark the flag as
  // changed.
  flag.changed = true;
  return true;
}

Status FlagSet::ParseArgs(const std::vector<std::string>& args) {
  // Restarts the argument lists only; flag values and changed marks from an earlier call remain.
  args_ = args;
  positional_.clear();
  for (;;) {
    auto more = parseOne();
    if (!more) return Fail(more.error());
    if (!*more) break;
  }
  // What was set aside goes in front of what followed "--". With a boolean json, "a --json b --
  // -c" leaves "-c" in args_ and yields a, b, -c, the order of the command line.
  args_.insert(args_.begin(), positional_.begin(), positional_.end());
  positional_.clear();
  return {};
}

Status FlagSet::ParseAtMost(const std::vector<std::string>& args, size_t max_args) {
  if (auto st = ParseArgs(args); !st) return st;
  if (args_.size() <= max_args) return {};
  // The flags have already taken their values by now. With a limit of 1 and the arguments a, b, c,
  // index 1 names b, the first one too many.
  return Fail(failf(fmt::format("unexpected argument {}", base::quote(args_[max_args]))));
}

namespace {

// Help was asked for, so it stops the runner with status 0; any other error stops it with 2.
ParseOutcome outcomeOf(const Status& st) {
  if (st) return {0, true};
  if (st.error().is(ErrHelp())) return {0, false};
  return {2, false};
}

}  // namespace

ParseOutcome FlagSet::Parse(const std::vector<std::string>& args) {
  return outcomeOf(ParseArgs(args));
}

ParseOutcome FlagSet::Parse(const std::vector<std::string>& args, size_t max_args) {
  return outcomeOf(ParseAtMost(args, max_args));
}

}  // namespace zemko::cli
