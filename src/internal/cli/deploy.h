// Pieces of the deploy command that stand on their own: the build board's lines, the report's
// product lines, the merge of states read after a release, the daemon error and the release
// record.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/render/render.h"
#include "internal/report/report.h"
#include "manifest/manifest.h"
#include "platform/target.h"
#include "task/task.h"

namespace zemko::cli {

std::string stepGlyph(manifest::StepState s);
// The step's duration once it has ended, "" before.
std::string stepDuration(const manifest::BuildStep& s);
// One line per step, and a second line with the status of a running or failed step.
std::vector<std::string> boardLines(const std::vector<manifest::BuildStep>& steps);
// The log line for a step that has just reached its state; "" for a pending step.
std::string transitionLine(const manifest::BuildStep& s);

// Mirrors the board into the build task until the returned function is called; that function
// draws the board one last time and returns once the watcher has ended.
render::StopFunc watchBoard(std::shared_ptr<manifest::BuildProgress> board,
                            const task::Task& build);

// The report body as lines, without leading and trailing empty lines.
std::vector<std::string> productLines(const report::State& state);

// Replaces report services by the states read after the release, keeping the pushed digest; a
// service whose read gave nothing gets the state-unread warning.
void mergeRelease(report::State& state, const std::map<std::string, report::Service>& read);

// The four-line error of a Docker daemon that cannot be reached.
base::Error dockerDaemonError(const base::Error& cause);

// Stores {"kind":"release",...} in the local object store.
base::Status writeReleaseRecord(const std::string& deployable_digest, const platform::Target& t,
                                const std::map<std::string, std::string>& digests);

}  // namespace zemko::cli
