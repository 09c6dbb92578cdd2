#include "base/tabwriter.h"

#include <algorithm>
#include <vector>

#include "base/quote.h"

namespace zemko::base {
namespace {

struct Cell {
  std::string_view text;
  int width = 0;  // in code points
};

struct Line {
  std::vector<Cell> cells;
  bool newline = false;  // false only for a last line that the text did not end
};

int runeCount(std::string_view s) {
  int n = 0;
  for (size_t i = 0; i < s.size(); n++) i += decodeRune(s, i).size;
  return n;
}

std::vector<Line> splitCells(std::string_view text) {
  std::vector<Line> lines;
  Line line;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c != '\t' && c != '\n') continue;
    std::string_view cell = text.substr(start, i - start);
    line.cells.push_back({cell, runeCount(cell)});
    start = i + 1;
    if (c == '\n') {
      line.newline = true;
      lines.push_back(std::move(line));
      line = Line{};
    }
  }
  // An unterminated last line keeps its trailing text as its last cell; an empty remainder is
  // no cell at all.
  if (start < text.size()) {
    std::string_view cell = text.substr(start);
    line.cells.push_back({cell, runeCount(cell)});
  }
  if (!line.cells.empty()) lines.push_back(std::move(line));
  return lines;
}

class Formatter {
 public:
  Formatter(const std::vector<Line>& lines, const TabWriterOptions& options, std::string& out)
      : lines_(lines), options_(options), out_(out) {}

  // Finds each block of lines that have a cell in the current column, fixes that column's width,
  // then lays out the columns to its right within the block.
  void format(size_t line0, size_t line1) {
    size_t column = widths_.size();
    for (size_t self = line0; self < line1; self++) {
      if (!hasColumn(self, column)) continue;
      writeLines(line0, self);
      line0 = self;
      int width = options_.minwidth;
      for (; self < line1 && hasColumn(self, column); self++) {
        width = std::max(width, lines_[self].cells[column].width + options_.padding);
      }
      widths_.push_back(width);
      format(line0, self);
      widths_.pop_back();
      line0 = self;
      if (self == line1) break;
    }
    writeLines(line0, line1);
  }

 private:
  // The last cell of a line is not tab-terminated and belongs to no column.
  bool hasColumn(size_t line, size_t column) const {
    return column + 1 < lines_[line].cells.size();
  }

  void writeLines(size_t line0, size_t line1) {
    for (size_t i = line0; i < line1; i++) {
      const Line& line = lines_[i];
      for (size_t j = 0; j < line.cells.size(); j++) {
        const Cell& c = line.cells[j];
        out_.append(c.text);
        if (j < widths_.size()) pad(c.width, widths_[j]);
      }
      if (line.newline) out_.push_back('\n');
    }
  }

  void pad(int textw, int cellw) {
    if (options_.padchar == '\t') {
      if (options_.tabwidth <= 0) return;
      cellw = (cellw + options_.tabwidth - 1) / options_.tabwidth * options_.tabwidth;
      int n = cellw - textw;
      out_.append(static_cast<size_t>((n + options_.tabwidth - 1) / options_.tabwidth), '\t');
      return;
    }
    if (cellw > textw) out_.append(static_cast<size_t>(cellw - textw), options_.padchar);
  }

  const std::vector<Line>& lines_;
  const TabWriterOptions& options_;
  std::string& out_;
  std::vector<int> widths_;
};

}  // namespace

std::string AlignTabs(std::string_view text, TabWriterOptions options) {
  std::vector<Line> lines = splitCells(text);
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  Formatter(lines, options, out).format(0, lines.size());
  return out;
}

Status TabWriter::Flush() {
  std::string text = AlignTabs(buf_, options_);
  buf_.clear();
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  out_.flush();
  if (!out_) return Fail(Error("write: output stream failed"));
  return {};
}

}  // namespace zemko::base
