/*
 * Turns the build board and the release report into lines of text, folds the states read after a
 * release into the report, words the daemon error and stores the release record. watchBoard is the
 * one piece with a thread: at each change of the board it redraws the build task's display through
 * boardLines and logs what is new through transitionLine. What has been logged so far sits in a
 * boardSeen that the watcher thread alone touches. mergeRelease changes the report in place, so
 * productLines shows the read states only when it runs afterwards.
 */
#include <chrono>
#include <ctime>
#include <sstream>
#include <thread>

#include "artifact_engine/document/document.h"
#include "artifact_engine/store/store.h"
#include "engine/endpoint.h"
#include "engine/version.h"
#include "internal/cli/deploy.h"

namespace zemko::cli {

std::string stepGlyph(manifest::StepState s) {
  switch (s) {
    case manifest::StepRunning:
      return "…";
    case manifest::StepDone:
      return "✓";
    case manifest::StepFailed:
      return "✗";
    case manifest::StepCanceled:
      return "–";
    default:
      return "·";
  }
}

std::string stepDuration(const manifest::BuildStep& s) {
  // A default time point means "not set", so a step that never started or has not ended gets no
  // duration.
  if (s.Started == std::chrono::system_clock::time_point{} ||
      s.Ended == std::chrono::system_clock::time_point{})
    return "";
  return render::Duration(s.Ended - s.Started);
}

std::vector<std::string> boardLines(const std::vector<manifest::BuildStep>& steps) {
  std::vector<std::string> lines;
  for (const manifest::BuildStep& s : steps) {
    std::string line = stepGlyph(s.State) + " " + s.Label;
    if (std::string d = stepDuration(s); !d.empty()) line += "  (" + d + ")";
    lines.push_back(std::move(line));
    // A failed step keeps its status line because it tells where the step broke; done and canceled
    // steps drop theirs even if Status is still filled.
    if (!s.Status.empty() &&
        (s.State == manifest::StepRunning || s.State == manifest::StepFailed)) {
      lines.push_back("    " + s.Status);
    }
  }
  return lines;
}

// Unlike on the board, a running step is logged by its bare label, and a failed one carries its
// cause in place of its duration.
std::string transitionLine(const manifest::BuildStep& s) {
  switch (s.State) {
    case manifest::StepRunning:
      return s.Label;
    case manifest::StepDone: {
      std::string line = "✓ " + s.Label;
      if (std::string d = stepDuration(s); !d.empty()) line += "  (" + d + ")";
      return line;
    }
    // For a one-line cause find gives npos, and substr then takes the whole text.
    case manifest::StepFailed:
      // The first line of the cause; the build task's error carries all of it.
      return "✗ " + s.Label + ": " + s.Err.substr(0, s.Err.find('\n'));
    case manifest::StepCanceled:
      return "– " + s.Label + " (canceled)";
    default:
      return "";
  }
}

namespace {

// How often a running step's progress line (bytes sent or pulled, the step under way) goes into
// the log when it keeps changing.
constexpr std::chrono::seconds kProgressEvery{3};

// What the watcher remembers between two looks at the board.
struct boardSeen {
  // Empty until the step is first looked at, so that the first look counts as a change whatever
  // the state is.
  std::vector<std::optional<manifest::StepState>> states;
  std::vector<std::string> status;  // the progress line last logged per step
  // When the step last changed state or last had its progress logged, on the steady clock so that
  // wall clock changes do not disturb the interval.
  std::vector<std::chrono::steady_clock::time_point> statusAt;
  // Handed to Logs at each look, so that lines already logged are not read again.
  uint64_t nextLog = 0;
};

}  // namespace

render::StopFunc watchBoard(std::shared_ptr<manifest::BuildProgress> board,
                            const task::Task& build) {
  auto changed = board->Changed();
  // Held by pointer because refresh captures by value: its copies must share one memory, and its
  // const call operator could not change a captured struct.
  auto seen = std::make_shared<boardSeen>();
  auto refresh = [board, build, seen] {
    // One snapshot serves the whole look, so the display and the logged lines agree even if the
    // board changes meanwhile.
    std::vector<manifest::BuildStep> view = board->View();
    build.Display(boardLines(view));
    // With several steps, each line names whose image it is about.
    auto owned = [&](size_t i, const std::string& line) {
      if (view.size() < 2 || view[i].Owner.empty()) return line;
      return view[i].Owner + ": " + line;
    };
    // Slots are added when the board has grown; the existing ones keep what they remember.
    if (seen->states.size() < view.size()) {
      seen->states.resize(view.size());
      seen->status.resize(view.size());
      seen->statusAt.resize(view.size());
    }
    // The steps' own log (their build steps and output) first: a step's end comes after it.
    uint64_t dropped = 0;
    // Logs runs once, before the first pass, and sets dropped; the reset to 0 below makes the
    // notice appear once, ahead of the kept lines.
    for (const manifest::BuildProgress::LogLine& l : board->Logs(seen->nextLog, dropped)) {
      if (dropped > 0) {
        build.Logf("… {} build log line(s) dropped", dropped);
        dropped = 0;
      }
      // The snapshot is older than this read, so the index is checked before owned uses it.
      if (l.Step < view.size()) build.Logf("{}", owned(l.Step, l.Line));
    }
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < view.size(); ++i) {
      // Only the state found at this look counts: a step that ran and finished between two looks
      // gets its done line alone.
      if (seen->states[i] != view[i].State) {
        seen->states[i] = view[i].State;
        if (std::string line = transitionLine(view[i]); !line.empty()) {
          build.Logf("{}", owned(i, line));
        }
        // Restarting the interval here holds back the first progress line too: with the running
        // state seen at 0s, a status found at 1s is not logged, one found at 3s or later is.
        seen->statusAt[i] = now;
      }
      if (view[i].State == manifest::StepRunning && !view[i].Status.empty() &&
          view[i].Status != seen->status[i] && now - seen->statusAt[i] >= kProgressEvery) {
        seen->status[i] = view[i].Status;
        seen->statusAt[i] = now;
        build.Logf("{}", owned(i, view[i].Status));
      }
    }
  };
  // Wait ends the loop once a stop is requested; the extra refresh then picks up changes that came
  // after the last look.
  auto watcher = std::make_shared<std::jthread>([changed, refresh](std::stop_token stop) {
    while (changed->Wait(stop)) refresh();
    refresh();
  });
  // The function shares ownership of the thread. After the first call the thread is no longer
  // joinable, so a second call does nothing; if the function is dropped uncalled, the jthread's
  // destructor stops and joins it.
  return [watcher] {
    if (watcher->joinable()) {
      watcher->request_stop();
      watcher->join();
    }
  };
}

std::vector<std::string> productLines(const report::State& state) {
  std::ostringstream out;
  // A failed render yields no lines at all, not a partial report.
  if (!report::Render(out, state)) return {};
  std::string text = out.str();
  // Only line breaks at the two ends are cut; empty lines between sections stay. For "\nproject
  // shop\n" begin is 1 and end is 13, which leaves the 13 characters of the text.
  size_t begin = text.find_first_not_of('\n');
  if (begin == std::string::npos) return {};
  size_t end = text.find_last_not_of('\n');
  text = text.substr(begin, end - begin + 1);
  std::vector<std::string> lines;
  size_t start = 0;
  // The last piece has no line break after it, so it is pushed before the loop ends.
  for (;;) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

void mergeRelease(report::State& state, const std::map<std::string, report::Service>& read) {
  for (report::Service& s : state.Services) {
    auto it = read.find(s.Name);
    // A service that was not read at all stays as it is, without a warning.
    if (it == read.end()) continue;
    // An empty name marks a read that brought nothing back; the deploy's own entry then stays and
    // gains the warning.
    if (!it->second.Name.empty()) {
      // The read states come in a const map, so the entry is copied. Its own warnings come first,
      // the deploy's after them; both must be taken from s before s is overwritten.
      report::Service merged = it->second;
      merged.Warnings.insert(merged.Warnings.end(), s.Warnings.begin(), s.Warnings.end());
      // The digest this deploy pushed stands over the one the platform reports.
      if (!s.Digest.empty()) merged.Digest = s.Digest;
      s = std::move(merged);
    } else {
      s.Warnings.push_back(
          "state unread — the platform read path did not answer; run `zemko status`");
    }
  }
}

base::Error dockerDaemonError(const base::Error& cause) {
  // The daemon answered but speaks no API version of ours: its message carries the advice.
  if (cause.find<engine::VersionMismatch>() != nullptr) {
    return base::Errorf("docker daemon: {}", cause);
  }
  // No line break follows the hint's placeholder, so with an empty hint and a one-line cause the
  // text has exactly four lines.
  return base::Errorf(
      "docker daemon: {}\ndeploy pulls and builds images through the local Docker daemon, which "
      "is not reachable\n{}\n{}re-run `zemko deploy` once the daemon is up",
      cause, "start the daemon: systemctl start docker — or install it: " ZEMKO_DOCKER_INSTALL_URL,
      engine::OtherEngineHint());
}

base::Status writeReleaseRecord(const std::string& deployable_digest, const platform::Target& t,
                                const std::map<std::string, std::string>& digests) {
  auto root = artifact_engine::store::DefaultRoot();
  if (!root) return base::Fail(root.error());
  auto store = artifact_engine::store::Open(*root);
  if (!store) return base::Fail(store.error());

  // The trailing Z in the format is plain text and holds because gmtime_r gives UTC. The stamp
  // takes 20 characters and its terminator, well within the buffer.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);

  artifact_engine::document::Document doc;
  doc.Set("kind", "release");
  doc.Set("deployable", deployable_digest);
  doc.Set("target", t.Stage.BackendURL());
  // Made an object explicitly, since a default json value is null: without digests the record then
  // holds {}.
  nlohmann::json services = nlohmann::json::object();
  for (const auto& [name, digest] : digests) services[name] = digest;
  doc.Set("services", std::move(services));
  doc.Set("released_at", stamp);
  auto put = store->PutDocument(doc);
  if (!put) return base::Fail(put.error());
  return {};
}

}  // namespace zemko::cli
