/*
 * Ties a failed build step to the Dockerfile lines it came from and words the failure for the
 * user. Locate passes the step's name to StepLines, which parses the text into instructions,
 * groups them into stages and picks one by its number or else by its text. The line range and
 * excerpt go into the failure, which Describe turns into text and FailureError wraps as an error's
 * payload. Locate therefore has to run before FailureError for the message to show a place.
 */
#include "builder/failure.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace zemko::builder {
namespace {

struct instruction {
  std::string keyword;  // upper case
  std::string text;     // continuation lines joined, as BuildKit names the step
  // 1-based and inclusive. The range covers a here-document's body, which text leaves out.
  int first = 0, last = 0;
};

struct stage {
  std::string name;                   // the lower-cased name after AS; "" when unnamed
  int from = 0;                       // the line of its FROM
  std::string base;                   // what it starts from, lower case
  std::vector<instruction> commands;  // after FROM
};

std::string upper(std::string_view s) {
  std::string out(s);
  // The cast matters: toupper is undefined for negative values, which bytes above 127 can be where
  // char is signed.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
// The result points into the argument's storage, so that text must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}
// White space runs become one space, so that spacing differences do not matter.
std::string squeeze(std::string_view s) {
  std::string out;
  for (const std::string& w : words(s)) out += (out.empty() ? "" : " ") + w;
  return out;
}

// A final line end would leave one empty entry, which is dropped: "a\nb\n" gives two lines. Other
// empty lines stay, since an index plus one has to be the line's number.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view l : base::Split(text, '\n')) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.emplace_back(l);
  }
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// The instructions of a Dockerfile with their lines: parser directives and comments are left out,
// continuation lines (ending in the escape character) and here-documents belong to their
// instruction.
std::vector<instruction> parse(const std::vector<std::string>& lines) {
  char escape = '\\';
  size_t i = 0;
  // Parser directives come first, before any comment, blank line or instruction.
  static const RE2 directive(R"(^#\s*([A-Za-z]+)\s*=\s*(\S*)\s*$)");
  for (; i < lines.size(); ++i) {
    std::string key, value;
    if (!RE2::FullMatch(lines[i], directive, &key, &value)) break;
    // Other directives, such as syntax, are passed over. An escape value that is not a single
    // character leaves the backslash in force.
    if (lower(key) == "escape" && value.size() == 1) escape = value[0];
  }
  static const RE2 heredoc(R"(<<(-?)["']?([A-Za-z_][A-Za-z0-9_]*)["']?)");
  std::vector<instruction> out;
  while (i < lines.size()) {
    std::string_view l = trim(lines[i]);
    if (l.empty() || l.front() == '#') {
      ++i;
      continue;
    }
    instruction ins;
    ins.first = static_cast<int>(i) + 1;
    std::string text;
    for (;;) {
      std::string_view cur = lines[i];
      std::string_view right = cur;
      while (!right.empty() && std::isspace(static_cast<unsigned char>(right.back())))
        right.remove_suffix(1);
      // White space after the escape character is tolerated. On the last line of the text the
      // character continues nothing and stays in the instruction.
      const bool more = !right.empty() && right.back() == escape && i + 1 < lines.size();
      if (more) {
        // The pieces are joined with nothing between them, so the next line's indent stays: "RUN
        // echo hello; \" and "  exit 3" become "RUN echo hello;   exit 3", with three spaces.
        right.remove_suffix(1);
        text += right;
      } else {
        text += cur;
      }
      ++i;
      if (!more) break;
      // Comment lines and blank lines inside a continued instruction are skipped.
      while (i < lines.size() && (trim(lines[i]).empty() || trim(lines[i]).front() == '#')) ++i;
      if (i >= lines.size()) break;
    }
    ins.text = std::string(trim(text));
    std::vector<std::string> w = words(ins.text);
    // A lone escape character followed by blank lines leaves no text, hence the empty keyword.
    ins.keyword = w.empty() ? "" : upper(w.front());
    if (ins.keyword == "RUN" || ins.keyword == "COPY" || ins.keyword == "ADD") {
      // Each match is consumed from rest, so several here-documents on one instruction are read in
      // the order they are named. A body without its end word runs to the end of the text.
      re2::StringPiece rest(ins.text);
      std::string dash, word;
      while (RE2::FindAndConsume(&rest, heredoc, &dash, &word)) {
        while (i < lines.size()) {
          std::string_view body = lines[i++];
          // With "<<-" the end word may be indented; without the dash the line must equal it
          // exactly.
          if ((dash.empty() ? body : trim(body)) == word) break;
        }
      }
    }
    // i is the 0-based index of the next unread line, which equals the 1-based number of the last
    // one read. Blank lines taken in after a final continuation are then given back.
    ins.last = static_cast<int>(i);
    while (ins.last > ins.first && trim(lines[ins.last - 1]).empty()) --ins.last;
    out.push_back(std::move(ins));
  }
  return out;
}

// A stage's place in the result is the index BuildKit uses in "stage-<index>". Instructions before
// the first FROM, such as a global ARG, belong to no stage and are dropped.
std::vector<stage> stages(const std::vector<instruction>& all) {
  std::vector<stage> out;
  for (const instruction& ins : all) {
    if (ins.keyword == "FROM") {
      stage s;
      s.from = ins.first;
      std::vector<std::string> w = words(ins.text);
      std::vector<std::string> args;
      for (size_t k = 1; k < w.size(); ++k) {
        // Flags such as --platform may stand before the image, so they are left out to keep the
        // image at args[0] and AS at args[1].
        if (!w[k].starts_with("--")) args.push_back(w[k]);
      }
      if (!args.empty()) s.base = lower(args[0]);
      if (args.size() >= 3 && lower(args[1]) == "as") s.name = lower(args[2]);
      out.push_back(std::move(s));
    } else if (!out.empty()) {
      out.back().commands.push_back(ins);
    }
  }
  return out;
}

}  // namespace

std::optional<std::pair<int, int>> StepLines(std::string_view dockerfileText,
                                             std::string_view stepName) {
  // The stage label is optional and the numbers may be padded, as in "[ 3/12]". Names without a
  // step count, such as "[internal] load build context", do not match and have no line.
  static const RE2 step(R"(^\[(?:([^ \]]+) +)? *(\d+)/(\d+)\] (.*)$)");
  std::string label, text;
  int n = 0, m = 0;
  if (!RE2::FullMatch(stepName, step, &label, &n, &m, &text)) return std::nullopt;
  const std::vector<stage> all = stages(parse(splitLines(dockerfileText)));
  if (all.empty()) return std::nullopt;
  label = lower(label);
  // BuildKit names unnamed stages "stage-<index>", and leaves the name out when there is one.
  const stage* st = nullptr;
  if (label.empty()) {
    if (all.size() == 1) st = &all.front();
  } else {
    for (size_t k = 0; k < all.size() && !st; ++k) {
      // Indexes start at 0, so the third stage, when unnamed, is "stage-2".
      const std::string own = all[k].name.empty() ? "stage-" + std::to_string(k) : all[k].name;
      if (own == label) st = &all[k];
    }
  }
  const std::vector<std::string> w = words(text);
  const std::string keyword = w.empty() ? "" : upper(w.front());
  if (st != nullptr) {
    // A stage from an image counts its FROM as step 1; one from scratch or from another stage
    // does not. The step's keyword must agree, or the numbering is not ours to trust.
    const int c = static_cast<int>(st->commands.size());
    if (m == c + 1 && n == 1 && keyword == "FROM") return std::pair{st->from, st->from};
    // With three commands after FROM, "[3/4]" has a total of c + 1 and gives index 1, the second
    // command; "[3/3]" equals c and gives index 2. A different total gives -1 and leaves the
    // choice to the text.
    const int at = m == c + 1 ? n - 2 : (m == c ? n - 1 : -1);
    if (at >= 0 && at < c && st->commands[at].keyword == keyword) {
      return std::pair{st->commands[at].first, st->commands[at].last};
    }
  }
  // Otherwise the one instruction whose text is the step's.
  std::optional<std::pair<int, int>> found;
  const std::string want = squeeze(text);
  for (const stage& s : all) {
    // A known stage limits the search to itself; with an unknown one, every stage is searched.
    if (st != nullptr && &s != st) continue;
    for (const instruction& ins : s.commands) {
      if (ins.keyword != keyword || squeeze(ins.text) != want) continue;
      // A second instruction with the same text makes the answer ambiguous, so no line is given
      // rather than a guess.
      if (found) return std::nullopt;
      found = std::pair{ins.first, ins.last};
    }
  }
  return found;
}

void Locate(BuildFailure& f, std::string_view dockerfileName, std::string_view dockerfileText) {
  // Set before the early returns, so that Describe can name the Dockerfile even when the line
  // stays 0.
  f.Dockerfile = std::string(dockerfileName);
  if (f.Step.empty()) return;
  auto at = StepLines(dockerfileText, f.Step);
  if (!at) return;
  f.Line = at->first;
  f.LastLine = at->second;
  const std::vector<std::string> lines = splitLines(dockerfileText);
  // The step's lines (at most eight) and two lines on either side.
  const int from = std::max(1, at->first - 2);
  const int markedTo = std::min(at->second, at->first + 7);
  const int to = std::min(static_cast<int>(lines.size()), markedTo + 2);
  f.Excerpt.clear();
  for (int k = from; k <= to; ++k) {
    const bool marked = k >= at->first && k <= markedTo;
    f.Excerpt.push_back(fmt::format("{:>4} | {}{}", k, marked ? ">>> " : "    ",
                                    CutLine(lines[k - 1], kOutputWidth)));
  }
}

std::string Describe(const BuildFailure& f) {
  std::string out = "build failed: " + f.Cause;
  if (f.Line > 0) {
    out += fmt::format("\n  {}:{}: {}", f.Dockerfile, f.Line, f.Step);
    for (const std::string& l : f.Excerpt) out += "\n    " + l;
  } else if (!f.Step.empty()) {
    out += "\n  step " + f.Step;
    if (!f.Dockerfile.empty()) out += " (its line in " + f.Dockerfile + " is not known)";
  }
  // The exit code is shown once: in the heading of the output, or on a line of its own when there
  // is none.
  const std::string code = f.ExitCode ? fmt::format("exit code {}", *f.ExitCode) : "";
  if (!f.Output.empty()) {
    out += fmt::format("\n  its output, last {} line(s){}:", f.Output.size(),
                       code.empty() ? "" : ", " + code);
    for (const std::string& l : f.Output) out += "\n    " + l;
  } else if (!code.empty()) {
    out += "\n  " + code + ", no output";
  }
  return out;
}

base::Error FailureError(BuildFailure f) {
  // The text has to be made first, as the next statement moves the failure into the payload.
  std::string text = Describe(f);
  return base::Error::WithPayload(std::move(text), std::move(f));
}

std::optional<int> ExitCodeOf(std::string_view error) {
  // The number must end the text, so "exit code: 1: context canceled" gives nothing. Neither does
  // a number too large for an int.
  static const RE2 code(R"(exit code: (\d+)\s*$)");
  int n = 0;
  if (!RE2::PartialMatch(error, code, &n)) return std::nullopt;
  return n;
}

// Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. For "héllo!" and
// width 5, cut is set at "o", the fifth character; the sixth exceeds the width, so "héll…" is
// returned. The width must be at least 1.
std::string CutLine(std::string_view line, size_t width) {
  size_t runes = 0, cut = std::string_view::npos;
  for (size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (runes == width - 1) cut = i;
    if (++runes > width) return std::string(line.substr(0, cut)) + "…";
  }
  return std::string(line);
}

}  // namespace zemko::builder
