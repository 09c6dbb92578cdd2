#include <unistd.h>

#include <iostream>

#include "base/env.h"
#include "internal/render/render.h"
#include "internal/render/stream.h"
#include "internal/render/terminal.h"

namespace zemko::render {

Mode mode() {
  if (auto v = base::Getenv("ZEMKO_PROGRESS")) {
    if (*v == "0") return ModeOff;
    if (*v == "1") return ModeStream;
  }
  if (::isatty(STDERR_FILENO) && terminalSize(STDERR_FILENO).cols > 0) return ModeLive;
  return ModeOff;
}

StopFunc WatchMode(Mode m, task::Task root, std::ostream& streamOut) {
  switch (m) {
    case ModeStream:
      return runStream(std::move(root), streamOut);
    case ModeLive:
      return runTUI(std::move(root));
    default:
      return [] {};
  }
}

StopFunc Watch(task::Task root) { return WatchMode(mode(), std::move(root), std::cerr); }

}  // namespace zemko::render
