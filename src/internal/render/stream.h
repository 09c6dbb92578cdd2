// The line stream: an append-only, colourless rendering of a task tree for logs and scripts.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <unordered_map>

#include "internal/render/render.h"
#include "task/task.h"

namespace zemko::render {

// What the stream has already printed of one node.
struct nodeMark {
  bool announced = false;
  bool finished = false;
  int64_t lines = 0;  // counted from the node's very first line, dropped ones included
};

// Prints, for each snapshot it is given, whatever it has not printed yet. Nodes are identified
// by their path ("r", "r.0", "r.2.1"), stable because children are only appended.
class streamer {
 public:
  // Appends the new output for `root` to `out`.
  void emit(const task::Node& root, std::string& out);

 private:
  void emitNode(const task::Node& n, const std::string& path, int depth, std::string& out);

  std::unordered_map<std::string, nodeMark> seen_;
  bool owned_ = false;  // log lines carry their task's label in this emit
};

// Streams `root` to `out` from a thread of its own until the returned function is called.
StopFunc runStream(task::Task root, std::ostream& out);

}  // namespace zemko::render
