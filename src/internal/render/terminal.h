// A small inline terminal renderer on termios and ANSI sequences: it redraws a region of lines
// in place at the cursor (no alternate screen), reads keys in raw mode, and puts the terminal
// back as it found it on every way out. This is the only file that speaks to the terminal.
#pragma once

#include <termios.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/exit_now.h"

namespace zemko::render {

struct TermSize {
  int cols = 0;
  int rows = 0;
};

// The size of the terminal on `fd`, or zeros when it cannot be read.
TermSize terminalSize(int fd);

class InlineTerminal {
 public:
  // Draws on `out`; when `in` is a terminal it is put in raw mode so that keys arrive one by
  // one and unechoed, and ctrl+c arrives as a key rather than as a signal.
  InlineTerminal(int in, int out);
  ~InlineTerminal();
  InlineTerminal(const InlineTerminal&) = delete;
  InlineTerminal& operator=(const InlineTerminal&) = delete;

  bool readsInput() const { return raw_; }
  TermSize size() const { return terminalSize(out_); }

  // Replaces the region drawn last with `view` (lines ending in newlines); an empty view erases
  // the region and leaves the cursor where it began.
  void draw(std::string_view view);
  // Erases nothing more; shows the cursor and restores the input mode. Idempotent and safe from
  // another thread.
  void restore();

 private:
  void writeAll(std::string_view s);
  int rowsOf(const std::string& line, int cols) const;

  int in_;
  int out_;
  bool raw_ = false;
  bool restored_ = false;
  termios saved_{};
  std::mutex mu_;
  std::vector<std::string> lines_;  // the region on screen, one entry per drawn line
  int drawnCols_ = 0;               // the width the region was drawn at
  // Shows the cursor and restores the input mode if the process leaves at once.
  base::ExitAction undo_;
};

// Reads keys from a raw-mode terminal on a thread of its own and reports each chunk of bytes.
class KeyReader {
 public:
  KeyReader(int in, std::function<void(std::string_view)> onKeys);
  ~KeyReader();
  KeyReader(const KeyReader&) = delete;
  KeyReader& operator=(const KeyReader&) = delete;

 private:
  int wake_[2] = {-1, -1};
  std::jthread reader_;
};

// The visible width of a line: code points outside escape sequences.
int visibleWidth(std::string_view line);

}  // namespace zemko::render
