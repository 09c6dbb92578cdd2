// What a failed build step leaves for the user: the daemon's cause, the step, where it stands in
// the Dockerfile with the lines around it, the last lines of its own output and its exit code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zemko::builder {

// The payload of a failed build's error.
struct BuildFailure {
  std::string Cause;  // the daemon's error text
  std::string Step;   // the failing step as BuildKit names it ("[3/3] RUN make"); "" when unknown
  std::vector<std::string> Output;   // the step's last output lines, oldest first
  std::optional<int> ExitCode;       // the exit code of a failing RUN step
  std::string Dockerfile;            // the Dockerfile's name as the user knows it
  int Line = 0;                      // the step's first line in it; 0 when not known
  int LastLine = 0;                  // the step's last line (continuations, here-documents)
  std::vector<std::string> Excerpt;  // numbered lines around the step, the step's own marked
};

// The most output lines a failure keeps, and the width they are cut to.
inline constexpr size_t kFailureOutputLines = 20;
inline constexpr size_t kOutputWidth = 200;

// The error of a failed build: its text is Describe of the failure, which it carries.
base::Error FailureError(BuildFailure f);
// "build failed: <cause>", then the step's place in the Dockerfile with the excerpt, then its
// output and exit code, each part on lines of its own (two spaces in).
std::string Describe(const BuildFailure& f);

// Fills the failure's Dockerfile, line and excerpt from the Dockerfile's text; a step whose line
// cannot be told for sure gets none.
void Locate(BuildFailure& f, std::string_view dockerfileName, std::string_view dockerfileText);

// The first and last line (1-based) of the instruction that a BuildKit step name such as
// "[stage-1 2/5] RUN make" stands for, or nothing when the text does not tell it for sure.
std::optional<std::pair<int, int>> StepLines(std::string_view dockerfileText,
                                             std::string_view stepName);

// The exit code named at the end of a failed RUN step's error ("... exit code: 3").
std::optional<int> ExitCodeOf(std::string_view error);

// At most `width` code points of a line: longer ones keep width − 1 and end in "…".
std::string CutLine(std::string_view line, size_t width);

}  // namespace zemko::builder
