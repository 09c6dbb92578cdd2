#include "internal/render/stream.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "base/quote.h"

namespace zemko::render {
namespace {

// A log entry may hold several lines; each gets the entry's indent.
void writeEntry(std::string& out, const std::string& indent, std::string_view entry) {
  for (const std::string& line : entryLines(entry)) out += indent + line + '\n';
}

}  // namespace

namespace {

// Running nodes none of whose children run: the work under way right now.
int activeLeaves(const task::Node& n) {
  if (n.Status != task::StatusRunning) return 0;
  int below = 0;
  for (const task::Node& c : n.Children) below += activeLeaves(c);
  return below > 0 ? below : 1;
}

}  // namespace

void streamer::emit(const task::Node& root, std::string& out) {
  // When several tasks run at once their lines interleave; each then names its task.
  owned_ = activeLeaves(root) > 1;
  emitNode(root, "r", 0, out);
}

void streamer::emitNode(const task::Node& n, const std::string& path, int depth, std::string& out) {
  nodeMark& mark = seen_[path];
  std::string indent(2 * depth, ' ');
  if (!mark.announced) {
    out += indent + base::Visible(n.Label) + '\n';
    mark.announced = true;
  }
  int64_t total = n.Dropped + static_cast<int64_t>(n.Lines.size());
  if (mark.lines < total) {
    if (mark.lines < n.Dropped) {
      out += fmt::format("{}  … {} line(s) dropped\n", indent, n.Dropped - mark.lines);
      mark.lines = n.Dropped;
    }
    const std::string lineIndent = indent + "  " + (owned_ ? n.Label + ": " : "");
    for (size_t i = static_cast<size_t>(mark.lines - n.Dropped); i < n.Lines.size(); i++) {
      writeEntry(out, lineIndent, n.Lines[i]);
    }
    mark.lines = total;
  }
  // The result line follows the children's, so that the root's verdict comes last.
  for (size_t i = 0; i < n.Children.size(); i++) {
    emitNode(n.Children[i], path + "." + std::to_string(i), depth + 1, out);
  }
  if (!mark.finished && n.Status != task::StatusRunning) {
    if (n.Status == task::StatusFailed) {
      out += indent + "✗ " + base::Visible(n.Label) + ": " + base::VisibleLines(n.Err) + '\n';
    } else {
      out += indent + "✓ " + base::Visible(n.Label);
      if (!n.Summary.empty()) out += "  " + base::Visible(n.Summary);
      out += '\n';
    }
    mark.finished = true;
  }
}

namespace {

constexpr auto kMinEmit = std::chrono::milliseconds(10);

struct streamRun {
  std::jthread walker;
  std::once_flag stopped;
};

}  // namespace

StopFunc runStream(task::Task root, std::ostream& out) {
  if (!root) return [] {};
  auto run = std::make_shared<streamRun>();
  task::Subscription sub = root.Subscribe();
  run->walker = std::jthread([root, sub, &out](std::stop_token stop) {
    streamer s;
    std::string text;
    auto emit = [&] {
      text.clear();
      s.emit(root.Snapshot(), text);
      if (text.empty()) return;
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      out.flush();
    };
    // A flood of changes is printed in batches at most every kMinEmit: each snapshot costs the
    // producers a lock hold and a copy of the ring they log into next, and a batch loses nothing
    // (lines that scroll out of the cap meanwhile are reported as dropped).
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      bool woke = sub->Wait(stop);
      if (stop.stop_requested()) break;
      if (!woke) continue;
      if (std::chrono::steady_clock::now() < next) std::this_thread::sleep_until(next);
      emit();
      next = std::chrono::steady_clock::now() + kMinEmit;
    }
    emit();
  });
  return [run] {
    std::call_once(run->stopped, [&] {
      run->walker.request_stop();
      run->walker.join();
    });
  };
}

}  // namespace zemko::render
