// One frame of the live view: running subtrees expanded with their newest log lines or board,
// finished ones collapsed to their line, every line cut to the terminal width.
#include <array>

#include "base/quote.h"
#include "internal/render/render.h"

namespace zemko::render {
namespace {

using task::Node;

constexpr std::array<const char*, 10> kSpinner = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr size_t kLogTail = 3;

class liveWriter {
 public:
  liveWriter(std::string& out, int frame, int width, bool color)
      : out_(out), frame_(frame), width_(width), color_(color) {}

  void writeLive(int depth, const Node& n) {
    writeLiveLine(depth, n);
    if (n.Status == task::StatusRunning) {
      for (const Node& c : n.Children) writeLive(depth + 1, c);
      std::string indent(2 * (depth + 2), ' ');
      if (!n.Display.empty()) {
        for (const std::string& line : n.Display) writeEntry(indent, line, false);
      } else {
        size_t from = n.Lines.size() > kLogTail ? n.Lines.size() - kLogTail : 0;
        for (size_t i = from; i < n.Lines.size(); i++) writeEntry(indent, n.Lines[i], true);
      }
    } else if (n.Status == task::StatusFailed) {
      for (const Node& c : n.Children) {
        if (task::Broken(c)) {
          writeLive(depth + 1, c);
        } else {
          writeLiveLine(depth + 1, c);
        }
      }
    }
  }

 private:
  void writeLiveLine(int depth, const Node& n) {
    out_.append(2 * depth, ' ');
    switch (n.Status) {
      case task::StatusDone:
        out_ += color_ ? "\x1b[32m✓\x1b[0m" : "✓";
        break;
      case task::StatusFailed:
        out_ += color_ ? "\x1b[31m✗\x1b[0m" : "✗";
        break;
      default:
        if (color_) out_ += "\x1b[36m";
        out_ += kSpinner[frame_ % 10];
        if (color_) out_ += "\x1b[0m";
    }
    out_ += ' ';
    std::string text = base::Visible(n.Label);
    if (!n.Summary.empty()) text += "  " + base::Visible(n.Summary);
    std::string d = durationLabel(depth, n);
    if (!d.empty()) text += "  (" + d + ")";
    int room = width_ - 2 * depth - 2;
    if (room > 1) text = truncate(text, room);
    out_ += text;
    out_ += '\n';
  }

  // A board or log entry; an entry holding newlines is drawn as several lines so that the
  // region's line count stays what the terminal shows.
  void writeEntry(const std::string& indent, std::string_view entry, bool dim) {
    dim = dim && color_;
    for (const std::string& piece : entryLines(entry)) {
      if (dim) out_ += "\x1b[2m";
      size_t fits = indent.size() + piece.size();
      if (width_ > 1 && fits > static_cast<size_t>(width_) &&
          indent.size() + runeCount(piece) > static_cast<size_t>(width_)) {
        out_ += truncate(indent + piece, width_);
      } else {
        out_ += indent;
        out_ += piece;
      }
      if (dim) out_ += "\x1b[0m";
      out_ += '\n';
    }
  }

  std::string& out_;
  int frame_;
  int width_;
  bool color_;
};

}  // namespace

std::string live(int frame, int width, const Node& root, bool color) {
  std::string out;
  out.reserve(16384);
  liveWriter(out, frame, width, color).writeLive(0, root);
  return out;
}

}  // namespace zemko::render
