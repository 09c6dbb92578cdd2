// The flag grammar every sub-command shares. A problem is returned to the caller, never ends the
// process.
//
//   FlagSet fs("deploy");
//   fs.SetUsageLines({"Usage: zemko deploy [flags] [resource]", "", "  Deploy a resource"});
//   std::string& dir = fs.String("dir", ".", "project directory holding zemko.yaml");
//   bool& json = fs.Bool("json", false, "print JSON");
//   if (auto o = fs.Parse(args); !o.proceed) return o.status;
//   std::string resource = at(fs.Args(), 0);
//
// Grammar: flags and positional arguments may be mixed in any order, so `deploy main --dir x`
// reads --dir as a flag; a lone "-" is positional, and everything after "--" (consumed) is
// positional. "-name" and "--name" are the same flag. A text flag takes "=value" or the next
// argument; a boolean flag is set by its bare name or "=true"/"=false" (and the other spellings
// parseBool accepts). "-h", "-help", "--h", "--help" (unless defined) write the usage and yield
// (0, stop); any other problem writes one error line and the usage and yields (2, stop). Output
// goes to standard error unless redirected with SetOutput.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zemko::cli {

// What a runner does after parsing: go on, or return status at once.
struct ParseOutcome {
  int status = 0;
  bool proceed = true;
};

// The error ParseArgs returns for a help request.
const base::Error& ErrHelp();

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(FlagSet&&) = default;
  FlagSet& operator=(FlagSet&&) = default;

  // Declare flags. The returned references (and bound pointers) stay valid for the flag set's
  // life and hold the default until Parse sets them. Declaring a name twice is a programming
  // error and aborts.
  std::string& String(const std::string& name, std::string def, std::string usage);
  bool& Bool(const std::string& name, bool def, std::string usage);
  void StringVar(std::string* p, const std::string& name, std::string def, std::string usage);
  void BoolVar(bool* p, const std::string& name, bool def, std::string usage);
  // A text flag whose every occurrence calls `set` with its value, so it may be repeated. An
  // error from `set` is a usage error: "invalid value %q for flag -%s: %v".
  void Func(const std::string& name, std::string usage,
            std::function<base::Status(const std::string&)> set);

  // The usage text: lines written each with a newline, then the flag list. Without one the usage
  // is "Usage of <name>:" and the flag list. SetUsage replaces the usage writer entirely.
  void SetUsageLines(std::vector<std::string> lines);
  void SetUsage(std::function<void(FlagSet&)> usage);

  // Collects everything the flag set writes in *sink instead of standard error (tests).
  void SetOutput(std::string* sink) { sink_ = sink; }

  // Parses, writing help and error output as the grammar says.
  ParseOutcome Parse(const std::vector<std::string>& args);
  // The same, and more than max_args positional arguments is a usage error that names the first
  // extra one ("unexpected argument %q"), status 2.
  ParseOutcome Parse(const std::vector<std::string>& args, size_t max_args);
  // The same two, returning the error (ErrHelp() for a help request) instead of a status.
  base::Status ParseArgs(const std::vector<std::string>& args);
  base::Status ParseAtMost(const std::vector<std::string>& args, size_t max_args);

  const std::string& Name() const { return name_; }
  // The positional arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  // True when the flag was given on the command line.
  bool Changed(const std::string& name) const;

  // Writes the usage text (as a help request does).
  void Usage();
  // Writes the flag list: each flag on a line of its own ("  -name value"), its help on the next
  // line after four spaces and a tab (on the same line for a one-letter boolean), and a default
  // that is not the zero value.
  void PrintDefaults();
  // Writes text to the flag set's output; write failures are ignored.
  void Write(std::string_view text) const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string def_value;  // the default as text ("true"/"false" for booleans)
    bool is_bool = false;
    std::string* str = nullptr;
    bool* boolean = nullptr;
    std::function<base::Status(const std::string&)> set;
    std::unique_ptr<std::string> owned_str;
    std::unique_ptr<bool> owned_bool;
    bool changed = false;
  };

  Flag& define(const std::string& name, std::string usage);
  // One argument (or two, with a separate value); false when parsing stops.
  base::Result<bool> parseOne();
  base::Error failf(std::string message);

  std::string name_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;  // sorted by name, as the list shows them
  std::vector<std::string> usage_lines_;
  bool has_usage_lines_ = false;
  std::function<void(FlagSet&)> usage_;
  std::string* sink_ = nullptr;
  std::vector<std::string> args_;
  std::vector<std::string> positional_;  // positional arguments met while parsing
};

// "1", "t", "T", "true", "TRUE", "True" and "0", "f", "F", "false", "FALSE", "False"; nullopt
// for anything else.
std::optional<bool> parseBool(std::string_view s);

}  // namespace zemko::cli
