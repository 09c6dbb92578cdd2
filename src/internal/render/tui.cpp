// The live view's loop: one thread owns the model and redraws from a fresh snapshot on every
// change of the tree and on every tick of the spinner.
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "internal/render/render.h"
#include "internal/render/terminal.h"

namespace zemko::render {
namespace {

using namespace std::chrono_literals;

constexpr auto kTick = 120ms;
// Bursts of changes are drawn at most this often; the terminal cannot show more anyway.
constexpr auto kMinFrame = 16ms;

struct model {
  int frame = 0;
  int width = 0;
  bool quitting = false;
};

// ctrl+c in raw mode is only a key: raise it as SIGINT to our own process, where the command's
// interrupt handling takes it. When nothing handles SIGINT the process is about to die, so the
// terminal is put back first.
void interruptSelf(InlineTerminal& term) {
  struct sigaction current {};
  ::sigaction(SIGINT, nullptr, &current);
  bool dies = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
  if (dies) term.restore();
  ::kill(::getpid(), SIGINT);
}

void loop(std::stop_token stop, const task::Task& root, const task::Subscription& sub) {
  InlineTerminal term(::isatty(STDIN_FILENO) ? STDIN_FILENO : -1, STDERR_FILENO);
  std::optional<KeyReader> keys;
  if (term.readsInput()) {
    keys.emplace(STDIN_FILENO, [&term](std::string_view bytes) {
      if (bytes.find('\x03') != std::string_view::npos) interruptSelf(term);
    });
  }

  model m;
  const bool color = colorEnabled();
  std::string shown;
  auto lastDraw = base::Clock::now() - kMinFrame;
  auto view = [&] {
    if (m.quitting) return std::string();
    return live(m.frame % 10, m.width > 0 ? m.width : 80, root.Snapshot(), color);
  };
  auto redraw = [&](bool force) {
    std::string v = view();
    if (!force && v == shown) return;
    term.draw(v);
    shown = std::move(v);
    lastDraw = base::Clock::now();
  };

  m.width = term.size().cols;
  redraw(true);
  auto nextTick = base::Clock::now() + kTick;
  for (;;) {
    bool changed = sub->Wait(stop, nextTick);
    if (stop.stop_requested()) break;
    if (changed) {
      auto earliest = lastDraw + kMinFrame;
      if (base::Clock::now() < earliest) std::this_thread::sleep_until(earliest);
    }
    if (base::Clock::now() >= nextTick) {
      m.frame++;
      nextTick = base::Clock::now() + kTick;
    }
    bool resized = false;
    if (int cols = term.size().cols; cols > 0 && cols != m.width) {
      m.width = cols;
      resized = true;
    }
    redraw(resized);
  }
  m.quitting = true;
  redraw(true);
  keys.reset();
  term.restore();
}

struct tuiRun {
  std::jthread thread;
  std::once_flag stopped;
};

}  // namespace

StopFunc runTUI(task::Task root) {
  if (!root) return [] {};
  auto run = std::make_shared<tuiRun>();
  task::Subscription sub = root.Subscribe();
  run->thread = std::jthread([root, sub](std::stop_token stop) { loop(stop, root, sub); });
  return [run] {
    std::call_once(run->stopped, [&] {
      run->thread.request_stop();
      run->thread.join();
    });
  };
}

}  // namespace zemko::render
