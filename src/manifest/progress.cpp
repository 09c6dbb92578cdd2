/*
 * Holds the steps and recent log lines of a build behind one mutex and wakes subscribers when they
 * change. Seed gives each key a position in the step list; later updates look the key up, change
 * the step under the lock and then post to the signals. A signal carries no data: a woken reader
 * fetches the current state again as a copy.
 */
#include <algorithm>

#include "manifest/manifest.h"

namespace zemko::manifest {

std::shared_ptr<BuildProgress> NewBuildProgress() { return std::make_shared<BuildProgress>(); }

void BuildProgress::Seed(const std::vector<std::string>& keys,
                         const std::vector<std::string>& labels,
                         const std::vector<std::string>& owners) {
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < keys.size(); ++i) {
      // A repeated key keeps its first step. Labels and owners go by input position, so keys a, a,
      // b with labels x, y, z give steps x and z.
      if (index_.contains(keys[i])) continue;
      index_[keys[i]] = steps_.size();
      steps_.push_back(BuildStep{i < labels.size() ? labels[i] : std::string(),
                                 i < owners.size() ? owners[i] : std::string()});
    }
  }
  // Called after the lock is released, because notify takes mu_ itself.
  notify();
}

std::vector<BuildStep> BuildProgress::View() const {
  std::lock_guard lock(mu_);
  return steps_;
}

// Subscribe before reading View, or a change between the two calls goes unnoticed.
std::shared_ptr<base::WakeSignal> BuildProgress::Changed() {
  auto s = std::make_shared<base::WakeSignal>();
  std::lock_guard lock(mu_);
  subs_.push_back(s);
  return s;
}

// Copies the list so that Post runs without the lock and a woken reader can call View at once.
void BuildProgress::notify() {
  std::vector<std::shared_ptr<base::WakeSignal>> subs;
  {
    std::lock_guard lock(mu_);
    subs = subs_;
  }
  for (const auto& s : subs) s->Post();
}

// Applies change to the step of key. An unknown key, or a change that returns false, wakes nobody.
template <typename F>
void BuildProgress::color(const std::string& key, F change) {
  {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return;
    if (!change(steps_[it->second])) return;
  }
  notify();
}

void BuildProgress::Started(const std::string& key) {
  color(key, [](BuildStep& s) {
    s.State = StepRunning;
    s.Started = std::chrono::system_clock::now();
    return true;
  });
}

void BuildProgress::Detail(const std::string& key, const std::string& line) {
  color(key, [&](BuildStep& s) {
    if (s.State != StepRunning) return false;
    s.Status = line;
    return true;
  });
}

void BuildProgress::Finished(const std::string& key, const std::optional<base::Error>& err) {
  color(key, [&](BuildStep& s) {
    s.Ended = std::chrono::system_clock::now();
    if (!err) {
      s.State = StepDone;
      s.Status.clear();
    } else if (err->is(base::Canceled())) {
      s.State = StepCanceled;
      s.Status.clear();
    } else {
      s.State = StepFailed;
      // The engine's error names the action; the step's own row needs only the cause.
      const base::Error* cause = err->payload<plex::NodeFailure>() ? err->cause() : nullptr;
      // Without a NodeFailure payload, or without a cause under it, the whole message is kept.
      s.Err = (cause != nullptr ? *cause : *err).message();
    }
    return true;
  });
}

void BuildProgress::Log(const std::string& key, const std::string& line) {
  {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return;
    logs_.push_back(LogLine{it->second, line});
    // Counts dropped lines too, so log positions never shift.
    ++logsTotal_;
    if (logs_.size() > kKeptLogLines) logs_.pop_front();
  }
  notify();
}

// Returns the lines from position next on and moves next to the end. With 10 lines logged and 4
// kept, first is 6: next 3 gives dropped 3, four lines, and next 10. Start from 0 or a value
// returned earlier; a larger one would step past the end.
std::vector<BuildProgress::LogLine> BuildProgress::Logs(uint64_t& next, uint64_t& dropped) const {
  std::lock_guard lock(mu_);
  const uint64_t first = logsTotal_ - logs_.size();
  dropped = next < first ? first - next : 0;
  next = std::max(next, first);
  std::vector<LogLine> out(logs_.begin() + static_cast<std::ptrdiff_t>(next - first), logs_.end());
  next = logsTotal_;
  return out;
}

}  // namespace zemko::manifest
