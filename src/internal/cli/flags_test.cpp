/*
 * Parses argument lists through FlagSet and compares bound variables, leftover positional
 * arguments, exit status and captured text exactly, then does the same for the small helpers
 * parseFlagless, prompt, at and firstOf. SetOutput sends messages to a string, so a test sees
 * every byte a user would. Throughout, proceed tells whether the command should go on; when it is
 * false, status is 0 for a help request and 2 for a usage error. The tables that use Fixture build
 * a new one for each row, because a parse changes the variables and the output.
 */
#include "internal/cli/flags.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/cli/common.h"
#include "support/fuzz_inputs.h"

namespace zemko::cli {
namespace {

// A flag set shaped like a sub-command's: a text flag, a boolean flag and a usage text.
struct Fixture {
  // Must stay the first member: members are initialized in declaration order, and the initializers
  // of dir and json below call fs.
  FlagSet fs{"deploy"};
  std::string out;
  // String and Bool return references to the variables that Parse fills in, so the tests read
  // results without a lookup. A copied Fixture would still refer to the original's variables.
  std::string& dir = fs.String("dir", ".", "project directory holding zemko.yaml");
  bool& json = fs.Bool("json", false, "print JSON");
  Fixture() {
    fs.SetOutput(&out);
    fs.SetUsageLines({"Usage: zemko deploy [flags] [resource]", "", "Flags:"});
  }
};

// The usage lines come first, then the flags by name. The default of dir is shown because it is
// not empty; the false default of json is left out.
const char* kDeployUsage =
    "Usage: zemko deploy [flags] [resource]\n"
    "\n"
    "Flags:\n"
    "  -dir string\n"
    "    \tproject directory holding zemko.yaml (default \".\")\n"
    "  -json\n"
    "    \tprint JSON\n";

// One dash or two mean the same, and a value follows "=" or is the next argument. The split is at
// the first "=", so --dir=x=y gives "x=y". A text flag takes the next argument even if it looks
// like a flag: after -dir, "-json" is its value. A boolean takes a value only through "=", so in
// "-json res" the word res stays positional. A lone "-" is positional, and only the first "--" is
// dropped, so "-- --" leaves one.
TEST(FlagSet, Grammar) {
  struct Case {
    std::vector<std::string> args;
    std::string dir;
    bool json;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, ".", false, {}},
      {{"-dir", "x"}, "x", false, {}},
      {{"--dir=x=y"}, "x=y", false, {}},
      {{"-dir="}, "", false, {}},
      {{"-json", "res"}, ".", true, {"res"}},
      {{"--json=false", "-dir", "-json"}, "-json", false, {}},
      {{"-json=T"}, ".", true, {}},
      {{"-json=0"}, ".", false, {}},
      // Flags may follow positional arguments: `deploy main --dir ../shop` names the folder.
      {{"res", "-json"}, ".", true, {"res"}},
      {{"res", "--dir", "../shop", "more"}, "../shop", false, {"res", "more"}},
      {{"-", "-json"}, ".", true, {"-"}},
      {{"res", "--", "-json"}, ".", false, {"res", "-json"}},
      {{"-json", "--", "-dir", "x"}, ".", true, {"-dir", "x"}},
      {{"--", "--"}, ".", false, {"--"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto o = f.fs.Parse(c.args);
    EXPECT_TRUE(o.proceed) << f.out;
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(f.dir, c.dir);
    EXPECT_EQ(f.json, c.json);
    EXPECT_EQ(f.fs.Args(), c.rest);
    EXPECT_EQ(f.out, "");
  }
}

// Messages about a known or unknown flag name it with one dash and without its value, however it
// was typed: --nope=1 is reported as -nope. A syntax error repeats the whole argument instead. An
// empty value is refused for a boolean, although -dir= is a valid way to set an empty text.
TEST(FlagSet, ErrorsWriteOneLineThenTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--dir"}, "flag needs an argument: -dir"},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-json=yes"}, "invalid boolean value \"yes\" for -json: parse error"},
      {{"-json="}, "invalid boolean value \"\" for -json: parse error"},
      {{"---dir"}, "bad flag syntax: ---dir"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto o = f.fs.Parse(c.args);
    EXPECT_FALSE(o.proceed);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(f.out, c.line + "\n" + kDeployUsage);
  }
}

// The second argument of Parse is the highest number of positional arguments allowed. Words after
// "--" count too, so "main -- --dir" has two and is refused. A help request later on the line wins
// over the extra argument: "main other -h" prints just the usage and gives status 0.
TEST(FlagSet, ExtraPositionalArgumentsAreAUsageError) {
  struct Case {
    std::vector<std::string> args;
    bool proceed;
    std::string out;
  } cases[] = {
      {{"main"}, true, ""},
      {{"main", "--json"}, true, ""},
      {{"main", "other"}, false, "unexpected argument \"other\"\n" + std::string(kDeployUsage)},
      {{"main", "--", "--dir"},
       false,
       "unexpected argument \"--dir\"\n" + std::string(kDeployUsage)},
      {{"main", "other", "-h"}, false, kDeployUsage},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto o = f.fs.Parse(c.args, 1);
    EXPECT_EQ(o.proceed, c.proceed) << ::testing::PrintToString(c.args);
    // The help row is the one whose output is the bare usage, so comparing with kDeployUsage tells
    // its status 0 apart from the status 2 of the refused rows.
    EXPECT_EQ(o.status, c.proceed || c.out == kDeployUsage ? 0 : 2);
    EXPECT_EQ(f.out, c.out);
  }
}

// Parsing stops at the help flag, so the undefined -nope after it is not reported. A value, as in
// -h=1, makes no difference.
TEST(FlagSet, HelpRequests) {
  for (const char* h : {"-h", "-help", "--h", "--help", "-h=1"}) {
    Fixture f;
    auto o = f.fs.Parse({h, "-nope"});
    EXPECT_FALSE(o.proceed);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(f.out, kDeployUsage) << h;
    // ParseArgs reports help as the error ErrHelp; Parse is the layer that turns it into status 0.
    EXPECT_TRUE(f.fs.ParseArgs({h}).error().is(ErrHelp()));
  }
  // A flag set that defines h uses it as a flag.
  FlagSet fs("x");
  std::string out;
  fs.SetOutput(&out);
  bool& h = fs.Bool("h", false, "hosts");
  EXPECT_TRUE(fs.Parse({"-h"}).proceed);
  EXPECT_TRUE(h);
  EXPECT_EQ(out, "");
}

// Without usage lines the heading is built from the set's name. Flags are sorted by name, not by
// definition order. A backquoted word in the description replaces "string" as the value's name and
// loses its quotes. A one-letter boolean has its text on the same line, further lines of a
// description are indented like the first, and a text default is quoted with escapes.
TEST(FlagSet, DefaultUsageAndFlagListLayout) {
  FlagSet fs("auth login");
  std::string out;
  fs.SetOutput(&out);
  fs.Bool("v", false, "verbose");
  fs.Bool("force", true, "overwrite");
  fs.String("token", "", "a `secret` to use");
  fs.String("name", "a\"b", "two\nlines");
  fs.Usage();
  EXPECT_EQ(out,
            "Usage of auth login:\n"
            "  -force\n"
            "    \toverwrite (default true)\n"
            "  -name string\n"
            "    \ttwo\n"
            "    \tlines (default \"a\\\"b\")\n"
            "  -token secret\n"
            "    \ta secret to use\n"
            "  -v\tverbose\n");
}

TEST(FlagSet, ChangedAndBoundVariables) {
  FlagSet fs("link");
  std::string out, project;
  // Starts as the opposite of the flag's default, so the check before Parse proves that BoolVar
  // itself stores the default.
  bool yes = true;
  fs.SetOutput(&out);
  fs.StringVar(&project, "project", "p", "project");
  fs.BoolVar(&yes, "yes", false, "assume yes");
  EXPECT_EQ(project, "p");
  EXPECT_FALSE(yes);
  ASSERT_TRUE(fs.Parse({"-yes", "a", "b"}).proceed);
  EXPECT_TRUE(yes);
  EXPECT_TRUE(fs.Changed("yes"));
  // The variable holds "p", but a default does not count as a change; the flag has to be on the
  // command line.
  EXPECT_FALSE(fs.Changed("project"));
  EXPECT_EQ(fs.NArg(), 2u);
}

// A function flag sees every occurrence, so it may be repeated; its refusal is a usage error.
TEST(FlagSet, FuncFlagsRepeatAndRefuse) {
  FlagSet fs("deploy");
  std::string out;
  std::vector<std::string> seen;
  fs.SetOutput(&out);
  fs.SetUsageLines({"Usage: zemko deploy"});
  // The callback gets the raw value: "b,c" arrives as one text and is not split at the comma. The
  // text of a failed status ends up after "invalid value ... for flag -only:".
  fs.Func("only", "`instances`", [&](const std::string& v) -> base::Status {
    if (v == "bad") return base::Fail("not an instance");
    seen.push_back(v);
    return {};
  });
  ASSERT_TRUE(fs.Parse({"--only", "a", "x", "-only=b,c"}).proceed);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b,c"}));
  EXPECT_EQ(fs.Args(), std::vector<std::string>{"x"});
  EXPECT_TRUE(fs.Changed("only"));

  // The output is not cleared after the first parse, so the starts_with check below also proves
  // that the successful parse wrote nothing.
  ParseOutcome o = fs.Parse({"--only", "bad"});
  EXPECT_FALSE(o.proceed);
  EXPECT_EQ(o.status, 2);
  EXPECT_TRUE(out.starts_with(
      "invalid value \"bad\" for flag -only: not an instance\nUsage: zemko deploy\n"))
      << out;
  EXPECT_NE(out.find("  -only instances\n"), std::string::npos) << out;
}

// The usage is put together from the command name and its summary. A positional argument gives
// status 2 with the usage alone, while an undefined flag gets its own line before it.
TEST(ParseFlagless, Outcomes) {
  const std::string usage = "Usage: zemko auth token\n\n  Print the access token\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    bool proceed;
    std::string out;
  } cases[] = {
      {{}, 0, true, ""},
      {{"extra"}, 2, false, usage},
      {{"-h"}, 0, false, usage},
      {{"--help", "x"}, 0, false, usage},
      {{"-x"}, 2, false, "flag provided but not defined: -x\n" + usage},
      {{"--", "x"}, 2, false, usage},
  };
  for (const auto& c : cases) {
    std::string out;
    auto o = parseFlagless("token", "Print the access token", c.args, &out);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.proceed, c.proceed);
    EXPECT_EQ(out, c.out);
  }
}

// The question is written once and one line is read. White space at both ends is cut; if nothing
// is left, or input has ended, the default is returned. A last line without a newline still counts
// as an answer.
TEST(Prompt, TrimsAndFallsBackToTheDefault) {
  struct Case {
    std::string input, want;
  } cases[] = {
      {"", "api"}, {"  web \n", "web"}, {"\n", "api"}, {"last", "last"}, {" \t\r\n", "api"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    EXPECT_EQ(prompt(in, out, "Service name [api]: ", "api"), c.want);
    EXPECT_EQ(out.str(), "Service name [api]: ");
  }
  // Lines typed ahead are read by the following questions.
  std::istringstream in("one\ntwo\n");
  std::ostringstream out;
  EXPECT_EQ(prompt(in, out, "a? ", "x"), "one");
  EXPECT_EQ(prompt(in, out, "b? ", "x"), "two");
  EXPECT_EQ(prompt(in, out, "c? ", "x"), "x");
  // A failing reader gives the default.
  std::istringstream bad("text\n");
  bad.setstate(std::ios::badbit);
  EXPECT_EQ(prompt(bad, out, "d? ", "dflt"), "dflt");
}

// An index past the end gives an empty text, so a command can read an optional argument without
// checking the count first.
TEST(Helpers, AtAndFirstOf) {
  const std::vector<std::string> args = {"one", "two"};
  EXPECT_EQ(at(args, 0), "one");
  EXPECT_EQ(at(args, 1), "two");
  EXPECT_EQ(at(args, 2), "");
  EXPECT_EQ(at({}, 0), "");
  EXPECT_EQ(firstOf({"", "b", "c"}), "b");
  EXPECT_EQ(firstOf({"", ""}), "");
  EXPECT_EQ(firstOf({}), "");
}

// Inputs kept for the flag fuzz target (arguments separated by NUL bytes): parsing leaves a tail
// of the command line as the positional arguments.
TEST(FlagSet, FuzzInputs) {
  for (const auto& [name, bytes] : zemko::testing::FuzzInputs(ZEMKO_TESTDATA_DIR "/flags_fuzz")) {
    // Starts with one empty argument, so n NUL bytes give n + 1 arguments and an empty input gives
    // a single empty one.
    std::vector<std::string> args(1);
    for (char c : bytes) {
      if (c == '\0') {
        args.emplace_back();
      } else {
        args.back() += c;
      }
    }
    FlagSet fs("fuzz");
    std::string out;
    fs.SetOutput(&out);
    fs.String("dir", ".", "project directory");
    fs.Bool("json", false, "print JSON");
    // A refused command line is a valid result; the order check applies just to accepted ones.
    if (!fs.Parse(args).proceed) continue;
    // The positional arguments appear in the command line in the same order.
    size_t found = 0;
    for (const std::string& a : args) {
      // Matches each argument against the next expected positional one. For "res --json more" the
      // count goes 1, 1, 2 and reaches NArg. Taking the earliest match is enough, since it never
      // rules out a later one.
      if (found < fs.NArg() && a == fs.Args()[found]) ++found;
    }
    EXPECT_EQ(found, fs.NArg()) << name;
  }
}

}  // namespace
}  // namespace zemko::cli
