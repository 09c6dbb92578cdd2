#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <optional>

#include "base/env.h"
#include "internal/render/render.h"
#include "internal/render/stream.h"
#include "internal/render/terminal.h"

namespace zemko::render {

Mode modeFor(std::optional<std::string> setting, bool terminal, std::optional<std::string> term,
             bool ci) {
  const bool dumb = term && *term == "dumb";
  if (setting) {
    if (*setting == "0" || *setting == "none") return ModeOff;
    if (*setting == "1" || *setting == "plain") return ModeStream;
    // Asked for live: without a terminal that can move its cursor the line stream stands in.
    if (*setting == "live") return terminal && !dumb ? ModeLive : ModeStream;
  }
  // The default ("auto" or any value not listed): the line stream in CI, whose logs keep every
  // line; live on a capable terminal, the line stream on a terminal that cannot move its cursor,
  // nothing when standard error is a file or a pipe.
  if (ci) return ModeStream;
  if (!terminal) return ModeOff;
  return dumb ? ModeStream : ModeLive;
}

Mode mode() {
  const bool terminal = ::isatty(STDERR_FILENO) && terminalSize(STDERR_FILENO).cols > 0;
  return modeFor(base::Getenv("ZEMKO_PROGRESS"), terminal, base::Getenv("TERM"), inCI());
}

bool inCI() {
  std::optional<std::string> ci = base::Getenv("CI");
  return ci && *ci != "false" && *ci != "0";
}

bool colorEnabled() {
  // Any non-empty NO_COLOR turns colour off.
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0';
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
