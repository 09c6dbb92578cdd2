#include "manifest/manifest.h"

namespace zemko::manifest {

std::shared_ptr<BuildProgress> NewBuildProgress() { return std::make_shared<BuildProgress>(); }

void BuildProgress::Seed(const std::vector<std::string>& keys,
                         const std::vector<std::string>& labels) {
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (index_.contains(keys[i])) continue;
      index_[keys[i]] = steps_.size();
      steps_.push_back(BuildStep{i < labels.size() ? labels[i] : std::string()});
    }
  }
  notify();
}

std::vector<BuildStep> BuildProgress::View() const {
  std::lock_guard lock(mu_);
  return steps_;
}

std::shared_ptr<base::WakeSignal> BuildProgress::Changed() {
  auto s = std::make_shared<base::WakeSignal>();
  std::lock_guard lock(mu_);
  subs_.push_back(s);
  return s;
}

void BuildProgress::notify() {
  std::vector<std::shared_ptr<base::WakeSignal>> subs;
  {
    std::lock_guard lock(mu_);
    subs = subs_;
  }
  for (const auto& s : subs) s->Post();
}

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
      s.Err = err->message();
    }
    return true;
  });
}

}  // namespace zemko::manifest
