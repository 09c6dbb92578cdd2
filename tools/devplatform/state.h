// What the local platform remembers: projects, their services, deployments and volumes, and the
// answers given to idempotent deploy requests. Kept as one JSON document, saved atomically to the
// data folder after every change.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace devplatform {

using nlohmann::json;

int64_t NowMillis();

// How long each phase of a deployment task takes.
struct Timing {
  int64_t step_ms = 800;
};

class State {
 public:
  State(std::string path, Timing timing);
  // Loads the saved document; an error text or "".
  std::string Load();

  std::mutex& mu() { return mu_; }
  // All accessors below expect mu() to be held.
  json& doc() { return doc_; }
  // Saves the document through a temporary file and a rename.
  bool Save();

  // The owner's project with that name (or, failing that, that slug), or nullptr.
  json* FindProject(const std::string& owner, const std::string& name_or_slug);
  json* ProjectBySlug(const std::string& slug);

  // The task's public form at `now`: state, steps, active step, error, warnings, retryable.
  json TaskView(const json& deployment, int64_t now) const;
  // A service's detail in the API's form.
  json ServiceDetail(const json& project, const std::string& name, int64_t now) const;

 private:
  std::string path_;
  Timing timing_;
  std::mutex mu_;
  json doc_;
};

}  // namespace devplatform
