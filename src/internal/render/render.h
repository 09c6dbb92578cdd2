// The progress display: a live view on standard error when it is a terminal, an append-only line
// stream when asked for, and the final tree printed once everything has finished.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "task/task.h"

namespace zemko::render {

// Stops a running display. It returns once the renderer has drawn its last state and released
// the terminal; calling it again does nothing.
using StopFunc = std::function<void()>;

enum Mode : int {
  ModeOff = 0,
  ModeStream = 1,
  ModeLive = 2,
};

// The mode for a ZEMKO_PROGRESS setting ("none" or "0", "plain" or "1", "live", "auto"), whether
// standard error is a terminal with a readable width, TERM, and whether this runs in CI. Without
// a setting: the line stream in CI; live on a terminal, the line stream on a terminal whose TERM
// is "dumb", off otherwise.
Mode modeFor(std::optional<std::string> setting, bool terminal, std::optional<std::string> term,
             bool ci = false);
// Whether CI is set to a value other than "false" and "0" (an empty value counts as unset).
bool inCI();
// modeFor of this process's environment and standard error.
Mode mode();
// False when NO_COLOR is set to a non-empty value: the live view then draws no colour.
bool colorEnabled();

// Starts the display the mode calls for. Call the stop function once the root has finished.
StopFunc Watch(task::Task root);
// The same with an explicit mode and stream output; Watch uses standard error.
StopFunc WatchMode(Mode m, task::Task root, std::ostream& streamOut);

// The outcome on the final tree's root line.
struct Verdict {
  std::string Code;  // empty on success
  bool Retryable = false;

  std::string label() const;
};

// The final tree of a snapshot, ready to print.
std::string Final(const Verdict& verdict, const task::Node& root);

// "999ms", "1.5s", "2m05s".
std::string Duration(std::chrono::nanoseconds span);
// The elapsed time shown beside a node: always at the root, elsewhere from one second on.
std::string durationLabel(int depth, const task::Node& n);
// At most w code points: longer texts keep w − 1 of them and end in "…".
std::string truncate(std::string_view text, int w);
size_t runeCount(std::string_view text);
// The lines of a board or log entry, control characters made visible. An entry may hold several
// lines; newlines at its end make no empty lines.
std::vector<std::string> entryLines(std::string_view entry);

// The live view on standard error, from a thread of its own.
StopFunc runTUI(task::Task root);

// One frame of the live view; without colour the marks and log lines carry no colour codes.
std::string live(int frame, int width, const task::Node& root, bool color = true);

}  // namespace zemko::render
