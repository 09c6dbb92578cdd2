// The manifest layer's entry for the commands: Extract turns a project directory and an optional
// resource name into a BuildPlan; Build obtains its images through the engine while a
// BuildProgress follows each obtainment step.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "artifact_engine/directory/directory.h"
#include "artifact_engine/image/image.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wake.h"
#include "builder/builder.h"
#include "deployable/deployable.h"
#include "manifest/deployment/deployment.h"
#include "manifest/plan/tree.h"
#include "manifest/resources/registry.h"

namespace zemko::manifest {

// The patterns the commands check names against.
inline constexpr const char* kResourceNamePattern = resources::kResourceNamePattern;
inline constexpr const char* kDNSLabelPattern = deployment::kDNSLabelPattern;

// What is left out of the view the manifest is read from (not of build contexts).
const std::vector<std::string>& DefaultExcludes();

// One row of the plan view: a service as the deployable holds it, the definition it instantiates
// and the action that obtains its image.
struct ServicePlan {
  deployable::Service Service;
  std::string From;
  plan::Node Obtain;
};

struct PlanTree {
  std::string Target;
  std::string Digest;
  std::vector<ServicePlan> Services;
};

// The images a build plan obtained, by service instance.
class DeploymentPlan {
 public:
  explicit DeploymentPlan(std::map<std::string, artifact_engine::image::Image> images)
      : images_(std::move(images)) {}
  const std::map<std::string, artifact_engine::image::Image>& Images() const { return images_; }
  // Each service instance's local image ID.
  std::map<std::string, std::string> LocalImageIDs() const;

 private:
  std::map<std::string, artifact_engine::image::Image> images_;
};

enum StepState { StepPending = 0, StepRunning = 1, StepDone = 2, StepFailed = 3, StepCanceled = 4 };

// One row of the deploy board.
struct BuildStep {
  std::string Label;
  // Whose image the step obtains, for people: the service name(s) of a build, the reference of
  // a pull.
  std::string Owner;
  StepState State = StepPending;
  std::string Status;  // the latest progress line of a running step
  std::string Err;     // the failure's text of a failed step
  std::chrono::system_clock::time_point Started{};
  std::chrono::system_clock::time_point Ended{};
};

// One row per obtainment step, fed by the engine as its trace and read by the board. Writers
// never wait for readers: wake-ups are posted after the lock is released, and several changes
// between two reads merge into one.
class BuildProgress : public plex::Trace {
 public:
  // Appends a pending step for each key not seen yet, with its label and owner (owners may be
  // fewer than keys).
  void Seed(const std::vector<std::string>& keys, const std::vector<std::string>& labels,
            const std::vector<std::string>& owners = {});
  // A copy of the steps.
  std::vector<BuildStep> View() const;
  // A new one-slot signal that every later change posts to.
  std::shared_ptr<base::WakeSignal> Changed();

  void Started(const std::string& key) override;
  void Detail(const std::string& key, const std::string& line) override;
  void Finished(const std::string& key, const std::optional<base::Error>& err) override;
  // Keeps a line for the step's log (its build steps, their output) until the reader takes it.
  void Log(const std::string& key, const std::string& line) override;

  // One kept log line: the position of its step and the line.
  struct LogLine {
    size_t Step = 0;
    std::string Line;
  };
  // The log lines kept since the reader's position `next` (which it keeps, starting at 0), and
  // how many lines were dropped before it could take them. At most kKeptLogLines are kept.
  std::vector<LogLine> Logs(uint64_t& next, uint64_t& dropped) const;
  static constexpr size_t kKeptLogLines = 1000;

 private:
  void notify();
  template <typename F>
  void color(const std::string& key, F change);

  mutable std::mutex mu_;
  std::vector<BuildStep> steps_;
  std::map<std::string, size_t> index_;
  std::vector<std::shared_ptr<base::WakeSignal>> subs_;
  std::deque<LogLine> logs_;
  uint64_t logsTotal_ = 0;  // every line ever kept; logs_ holds the last of them
};

std::shared_ptr<BuildProgress> NewBuildProgress();

// A chosen deployment, its composed deployable and the source directory builds read from.
class BuildPlan {
 public:
  const deployment::ID& Target() const { return target_; }
  // A copy of the composed deployable, free to keep or change.
  deployable::Deployable Deployable() const { return deployable_.Clone(); }
  base::Result<std::string> DeployableJSON() const { return deployable_.JSON(); }
  const artifact_engine::Digest& Digest() const { return deployable_.Digest(); }
  // What the manifest says about the deployment that is worth a warning (see resources::Warning).
  const std::vector<resources::Warning>& Warnings() const { return reg_.Warnings(target_); }

  // Declares the deployment's actions for `platform` and resolves them with a new engine. With
  // `only`, just the images of those instances are obtained (and seeded on the board).
  // `cache_from` names the images each build may take its cache from, by source key, and `login`
  // is the daemon's login for their registry.
  base::Result<DeploymentPlan> Build(
      const base::Context& ctx, artifact_engine::image::Client* client, builder::Client* builder,
      const std::string& platform, std::shared_ptr<BuildProgress> progress,
      const std::set<std::string>& only = {},
      const std::map<std::string, std::vector<std::string>>& cache_from = {},
      const builder::RegistryLogin& login = {}) const;

  // The plan view's rows: one per service, in composed order.
  base::Result<PlanTree> Tree() const;

 private:
  friend base::Result<BuildPlan> Extract(const base::Context& ctx, std::string_view path,
                                         std::string_view resource);
  BuildPlan(deployment::ID target, resources::Registry reg, deployment::Deployable d,
            artifact_engine::directory::Directory dir,
            std::shared_ptr<const deployment::Planned> preview)
      : target_(std::move(target)),
        reg_(std::move(reg)),
        deployable_(std::move(d)),
        dir_(std::move(dir)),
        preview_(std::move(preview)) {}

  base::Result<deployment::Planned> generate(const image::IO& io) const;

  deployment::ID target_;
  resources::Registry reg_;
  deployment::Deployable deployable_;
  artifact_engine::directory::Directory dir_;
  // The actions Extract declared with the empty bundle: the same declarations Tree would make
  // again, kept so that the plan view does not declare the whole graph a second time. Its
  // Deployable has been moved into deployable_.
  std::shared_ptr<const deployment::Planned> preview_;
};

// Reads the project's manifest, chooses the deployment, composes it and checks every build
// source; nothing is built.
base::Result<BuildPlan> Extract(const base::Context& ctx, std::string_view path,
                                std::string_view resource);

// Reads the build secrets of the services (the values are not kept), so that a missing variable or
// file stops a deploy before anything is built: "service %q: %w". Previews do not need them.
base::Status CheckSecrets(const std::string& project_dir,
                          const std::vector<deployable::Service>& services);

// The obtainment steps of a planned deployment: one per distinct action, in composed order.
std::pair<std::vector<std::string>, std::vector<std::string>> obtainmentSteps(
    const deployment::Deployable& composed, const deployment::Planned& planned);

}  // namespace zemko::manifest
