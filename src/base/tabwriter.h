// Elastic tab stops: text is buffered until Flush; each tab ends a cell, and within a run of
// consecutive lines that all have a cell in some column, that column is padded to its widest cell
// plus the padding. The text after a line's last tab belongs to no column and is written
// unpadded, so a line without tabs ends every run.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zemko::base {

struct TabWriterOptions {
  int minwidth = 0;    // smallest column width, padding included
  int tabwidth = 8;    // tab stop width when padchar is '\t'
  int padding = 1;     // added to the widest cell of a column
  char padchar = ' ';  // '\t' pads with tabs to multiples of tabwidth
};

class TabWriter {
 public:
  TabWriter(std::ostream& out, TabWriterOptions options) : out_(out), options_(options) {}
  ~TabWriter() = default;
  TabWriter(const TabWriter&) = delete;
  TabWriter& operator=(const TabWriter&) = delete;

  // Buffers text; nothing reaches the output before Flush.
  void Write(std::string_view text) { buf_.append(text); }
  // Lays out everything buffered, writes it and empties the buffer. A failing output stream is
  // the error.
  Status Flush();

 private:
  std::ostream& out_;
  TabWriterOptions options_;
  std::string buf_;
};

// The aligned form of `text` with the given settings.
std::string AlignTabs(std::string_view text, TabWriterOptions options);

}  // namespace zemko::base
