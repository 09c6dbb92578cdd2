// The final tree: a plain-text summary of a finished tree. A failure is shown where it happened:
// the path from the root down to the failed node is expanded, siblings that succeeded take one
// line each, and the failed node's board or log tail and its error stand under it.
#include <fmt/format.h>

#include "base/quote.h"
#include "internal/render/render.h"

namespace zemko::render {
namespace {

using task::Node;

const char* finalMark(task::Status s) {
  switch (s) {
    case task::StatusDone:
      return "✓";
    case task::StatusFailed:
      return "✗";
    default:
      return "…";
  }
}

class finalWriter {
 public:
  explicit finalWriter(std::string& out) : out_(out) {}

  void writeLine(int depth, std::string_view extra, const Node& n) {
    out_.append(2 * depth, ' ');
    out_ += finalMark(n.Status);
    out_ += ' ';
    out_ += base::Visible(n.Label);
    if (!n.Summary.empty()) out_ += "  " + base::Visible(n.Summary);
    if (!extra.empty()) {
      out_ += "  ";
      out_ += extra;
    }
    std::string d = durationLabel(depth, n);
    if (!d.empty()) out_ += "  (" + d + ")";
    out_ += '\n';
  }

  void writeChildren(int depth, const Node& n) {
    bool anyBroken = false;
    for (const Node& c : n.Children) {
      if (task::Broken(c)) {
        anyBroken = true;
        writeSpine(depth + 1, c);
      } else if (c.Status == task::StatusDone) {
        writeLine(depth + 1, {}, c);
      } else {
        writeSpine(depth + 1, c);
      }
    }
    if (n.Status == task::StatusFailed && !anyBroken) writeEvidence(depth, n);
  }

 private:
  void writeSpine(int depth, const Node& n) {
    writeLine(depth, {}, n);
    writeChildren(depth, n);
    writeProduct(depth, n);
  }

  void writeProduct(int depth, const Node& n) {
    for (const std::string& line : n.Product) {
      if (!line.empty()) out_.append(2 * (depth + 2), ' ') += base::Visible(line);
      out_ += '\n';
    }
  }

  // Why a node failed: its last board, or else its log tail, then its error text.
  void writeEvidence(int depth, const Node& n) {
    std::string indent(2 * (depth + 2), ' ');
    if (!n.Display.empty()) {
      for (const std::string& line : n.Display) writeEntry(indent, line);
    } else {
      if (n.Dropped > 0) out_ += fmt::format("{}… {} earlier line(s) dropped\n", indent, n.Dropped);
      for (const std::string& line : n.Lines) writeEntry(indent, line);
    }
    if (!n.Err.empty()) writeEntry(indent, n.Err);
  }

  // An entry may hold several lines; each is indented on its own.
  void writeEntry(const std::string& indent, std::string_view entry) {
    for (const std::string& line : entryLines(entry)) out_ += indent + line + '\n';
  }

  std::string& out_;
};

}  // namespace

std::string Final(const Verdict& verdict, const Node& root) {
  std::string out;
  finalWriter w(out);
  w.writeLine(0, verdict.label(), root);
  if (task::Broken(root)) {
    w.writeChildren(0, root);
  } else {
    for (const Node& c : root.Children) w.writeLine(1, {}, c);
  }
  if (!root.Product.empty()) {
    out += '\n';
    for (const std::string& line : root.Product) out += base::Visible(line) + '\n';
  }
  return out;
}

}  // namespace zemko::render
