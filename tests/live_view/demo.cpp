// A scripted deploy-like tree drawn by the live view, for driving in a real terminal. It runs
// until the file named by its first argument exists (or an interrupt arrives), then finishes
// the tree, stops the display and prints the final tree. With "handle" as second argument it
// handles SIGINT the way the deploy command does; without, SIGINT keeps its default action.
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/interrupt.h"
#include "internal/render/render.h"
#include "task/task.h"

using namespace zemko;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: live_view_demo <trigger-file> [handle]\n";
    return 2;
  }
  std::string trigger = argv[1];
  bool handle = argc > 2 && std::string(argv[2]) == "handle";
  std::optional<base::InterruptScope> scope;
  base::Context ctx = base::Context::Background();
  if (handle) {
    scope.emplace(ctx);
    ctx = scope->ctx();
  }

  task::Task root = task::New("deploy");
  render::StopFunc stop = render::Watch(root);
  task::Task plan = root.Child("plan");
  plan.Done("sha256:0123456789ab");
  task::Task build = root.Child("build");
  build.Logf("pulling layer 1");
  build.Logf("pulling layer 2");
  build.Logf("a very long log line {}", std::string(120, 'x'));
  task::Task push = root.Child("push " + std::string(100, 'w'));
  push.Display({"layer 1/3", "layer 2/3"});

  while (::access(trigger.c_str(), F_OK) != 0 && !ctx.Done()) {
    ctx.SleepFor(std::chrono::milliseconds(50));
  }
  render::Verdict verdict;
  if (ctx.Done()) {
    verdict.Code = "internal";
    build.Fail(base::Errorf("build: {}", base::Canceled()));
    root.Fail(base::Errorf("build: {}", base::Canceled()));
  } else {
    build.Done("1 image(s)");
    push.Done("sha256:fedcba987654");
    root.Done("", {"project  demo"});
  }
  stop();
  std::cout << render::Final(verdict, root.Snapshot()) << "demo finished\n" << std::flush;
  return 0;
}
