#include "internal/cli/deploy.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <set>

#include "artifact_engine/digest.h"
#include "artifact_engine/image/image.h"
#include "base/duration.h"
#include "base/env.h"
#include "base/interrupt.h"
#include "base/quote.h"
#include "builder/builder.h"
#include "internal/cli/commands.h"
#include "internal/cli/common.h"
#include "internal/cli/flags.h"
#include "platform/observe/observe.h"
#include "platform/release/release.h"

namespace zemko::cli {

namespace {

// The number of distinct local images among the services' images.
size_t distinctImages(const std::map<std::string, std::string>& local_images) {
  std::set<std::string> ids;
  for (const auto& [service, id] : local_images) ids.insert(id);
  return ids.size();
}

// The phases of a deploy, in order; an interruption is told by the phase it came in.
enum class Phase { Plan, Link, Build, Release };

// The outcome of a deploy the user interrupted, saying what may already have happened: before
// the release nothing has left this machine; during it, the release names each service it
// interrupted and what may have become of it. The interruption and the phase's own error stay
// in the chain.
base::Error interruptedOutcome(Phase phase, const base::Error& err) {
  std::string what;
  switch (phase) {
    case Phase::Plan:
      what = "interrupted while planning \u2014 nothing was built, pushed or deployed";
      break;
    case Phase::Link:
      what = "interrupted while linking \u2014 nothing was built, pushed or deployed";
      break;
    case Phase::Build:
      what = "interrupted during the build \u2014 nothing was pushed or deployed";
      break;
    case Phase::Release:
      what = platform::release::isInterruption(err)
                 ? err.message()
                 : "interrupted during the release \u2014 see `zemko status` for what was "
                   "deployed";
      break;
  }
  return base::Error::Wrap(std::move(what), base::Error::Join({base::Interrupted(), err}));
}

// What the deploy flags ask beyond the resource.
struct deployControl {
  std::set<std::string> only;  // the instances to deploy; empty means all
  bool detach = false;
  std::optional<std::chrono::milliseconds> timeout;
};

// Keeps the services named in `only` (all when it is empty). A name the deployment does not
// instantiate is a usage error that lists the instances it has.
base::Status selectInstances(const std::string& deployment, const std::set<std::string>& only,
                             std::vector<deployable::Service>& services) {
  if (only.empty()) return {};
  std::vector<std::string> have;
  for (const deployable::Service& s : services) have.push_back(s.Name);
  for (const std::string& name : only) {
    if (std::find(have.begin(), have.end(), name) == have.end()) {
      return base::Fail(report::phaseError(
          "usage",
          base::Errorf("--only: deployment {} has no instance {} (have: {})",
                       base::quote(deployment), base::quote(name), base::Join(have, ", "))));
    }
  }
  std::erase_if(services, [&](const deployable::Service& s) { return !only.contains(s.Name); });
  return {};
}

// The images each build may take its cache from, by source: the last pushed image of every
// service built from that source, unless the service turned its cache off.
std::map<std::string, std::vector<std::string>> cacheSources(
    const std::vector<deployable::Service>& services, const std::string& registry_host) {
  std::map<std::string, std::vector<std::string>> out;
  if (registry_host.empty()) return out;
  for (const deployable::Service& s : services) {
    const deployable::Source& src = s.Container.Source;
    if (!src.Build || !src.Build->Cache) continue;
    out[src.Key()].push_back(registry_host + "/" + s.Name + ":latest");
  }
  return out;
}

// Runs the deploy into the report and the task tree; `digest` receives the deployable's digest
// once the plan is known, `phase` the phase under way.
base::Status orchestrateDeploy(const base::Context& ctx, report::Report& rep,
                               const task::Task& root, const std::function<void()>& startDisplay,
                               const base::Result<std::string>& found, const std::string& resource,
                               const deployControl& control, std::string& digest, Phase& phase) {
  // A phase cut short by an interrupt says so on its task, with what may already have happened;
  // its own error stays in the chain.
  auto failPhase = [&](const task::Task& t, const base::Error& err) {
    std::optional<base::Error> stop = ctx.Err();
    t.Fail(stop && stop->is(base::Interrupted()) ? interruptedOutcome(phase, err) : err);
  };

  // Plan phase.
  phase = Phase::Plan;
  task::Task planTask = root.Child("plan");
  if (!found) {
    failPhase(planTask, found.error());
    return base::Fail(report::phaseError("manifest", found.error()));
  }
  const std::string& dir = *found;
  auto plan = manifest::Extract(ctx, dir, resource);
  if (!plan) {
    failPhase(planTask, plan.error());
    return base::Fail(report::phaseError("manifest", plan.error()));
  }
  root.Relabel("deploy " + plan->Target());
  std::vector<deployable::Service> services = plan->Deployable().Services;
  if (services.empty()) {
    base::Error err =
        base::Errorf("deployment {} instantiates no services", base::quote(plan->Target()));
    failPhase(planTask, err);
    return base::Fail(report::phaseError("manifest", err));
  }
  if (auto st = selectInstances(plan->Target(), control.only, services); !st) {
    failPhase(planTask, st.error());
    return st;
  }
  if (auto st = manifest::CheckSecrets(dir, services); !st) {
    planTask.Fail(st.error());
    return base::Fail(report::phaseError("manifest", st.error()));
  }
  digest = plan->Digest();
  for (const manifest::resources::Warning& w : plan->Warnings())
    planTask.Logf("warning: {}", w.Text);
  planTask.Done(artifact_engine::ShortDigest(plan->Digest()));

  // Link phase.
  phase = Phase::Link;
  task::Task linkTask = root.Child("link");
  std::optional<platform::link::DeployConfig> linked;
  auto slug = platform::EnsureLinked(ctx, dir, linkTask, linked);
  if (!slug) {
    failPhase(linkTask, slug.error());
    return base::Fail(slug.error());
  }
  auto target = platform::ResolveTarget(ctx, dir, linked, linkTask);
  if (!target) {
    failPhase(linkTask, target.error());
    return base::Fail(target.error());
  }
  if (auto st = platform::CheckAccess(ctx, *target, linkTask); !st) {
    failPhase(linkTask, st.error());
    return base::Fail(st.error());
  }
  linkTask.Done(*slug);
  std::string project = firstOf({target->Stage.ProjectName(), *slug});
  rep.Update([&](report::State& s) {
    if (!project.empty()) s.Project = project;
    s.PlatformURL = report::reportedPlatform(target->PlatformURL);
  });
  startDisplay();

  // Build phase.
  phase = Phase::Build;
  task::Task buildTask = root.Child("build");
  auto images = artifact_engine::image::NewClient();
  if (!images) {
    base::Error err = dockerDaemonError(images.error());
    failPhase(buildTask, err);
    return base::Fail(report::phaseError("build", err));
  }
  auto builds = builder::NewClient();
  if (!builds) {
    base::Error err = dockerDaemonError(builds.error());
    failPhase(buildTask, err);
    return base::Fail(report::phaseError("build", err));
  }

  std::shared_ptr<manifest::BuildProgress> board = manifest::NewBuildProgress();
  render::StopFunc stopBoard = watchBoard(board, buildTask);
  // The registry login reaches the daemon for the project registry only, as for the push.
  builder::RegistryLogin login;
  if (!target->Client.accessToken().empty()) {
    login = {target->Client.registryHost(), "oauth2accesstoken", target->Client.accessToken()};
  }
  auto built = plan->Build(ctx, images->get(), builds->get(), target->Platform, board, control.only,
                           cacheSources(services, target->Client.registryHost()), login);
  stopBoard();
  if (!built) {
    failPhase(buildTask, built.error());
    return base::Fail(report::phaseError("build", built.error()));
  }
  std::map<std::string, std::string> localImages = built->LocalImageIDs();
  buildTask.Donef("{} image(s)", distinctImages(localImages));

  // Release phase.
  phase = Phase::Release;
  platform::release::Outcome released = platform::release::Run(
      ctx, *target, services, localImages, root, {control.timeout, control.detach});
  if (released.result) {
    rep.Update([&](report::State& s) {
      for (const platform::release::Released& r : released.result->Services) {
        report::Service svc = report::serviceState(r.State);
        if (r.Err) {
          report::Classified c = report::classify(*r.Err);
          svc.Failure = report::Error{c.Code, c.Message, c.Retryable};
        }
        for (const manifest::resources::Warning& w : plan->Warnings()) {
          if (w.Instance == svc.Name) svc.Warnings.push_back(w.Text);
        }
        s.Services.push_back(std::move(svc));
      }
    });
  }
  if (released.err) return base::Fail(*released.err);
  if (control.detach) rep.Update([](report::State& s) { s.Detached = true; });

  std::map<std::string, report::Service> read;
  for (const platform::release::Released& r : released.result->Services) {
    const platform::ServiceState& st = r.State;
    if (!st.Status.empty() || control.detach) continue;
    report::Service entry;
    if (!target->Stage.ProjectName().empty()) {
      auto observed = platform::observe::Service(ctx, *target, st.Name);
      if (observed && !observed->Status.empty()) entry = report::serviceState(*observed);
    }
    read[st.Name] = std::move(entry);
  }
  if (!read.empty()) rep.Update([&](report::State& s) { mergeRelease(s, read); });

  if (auto st = writeReleaseRecord(plan->Digest(), *target, released.result->Digests()); !st) {
    std::string warning = "release record not written: " + st.error().message();
    rep.Update([&](report::State& s) {
      for (report::Service& svc : s.Services) svc.Warnings.push_back(warning);
    });
  }
  return {};
}

}  // namespace

int runDeploy(const std::vector<std::string>& args) {
  FlagSet fs("deploy");
  fs.SetUsageLines(
      {"Usage: zemko deploy [--json] [--dir <path>] [--only <instance>[,...]] [--detach]",
       "                    [--timeout <duration>] [resource]", "",
       "  resource       zemko.yaml resource to deploy (default: the manifest's",
       "                 'default', or the only deployment).", "",
       "  Deploys to the linked remote project (reads .zemko/deploy.json).",
       "  Preview the deployable without deploying: zemko plan.",
       "  With --json the final tree goes to standard error, beside the progress."});
  std::string& dir = fs.String("dir", ".", "project directory holding zemko.yaml");
  bool& json = fs.Bool("json", false, "write the result to standard output as one JSON document");
  deployControl control;
  fs.Func("only",
          "deploy just these `instances` of the deployment (comma-separated; may be repeated)",
          [&](const std::string& value) -> base::Status {
            for (size_t start = 0;;) {
              size_t comma = value.find(',', start);
              std::string_view name = base::TrimSpace(std::string_view(value).substr(
                  start, comma == std::string::npos ? std::string::npos : comma - start));
              if (name.empty()) return base::Fail("empty instance name");
              control.only.insert(std::string(name));
              if (comma == std::string::npos) return {};
              start = comma + 1;
            }
          });
  fs.BoolVar(&control.detach, "detach", false,
             "register the services and exit once the platform accepted them, without following "
             "the rollouts");
  fs.Func("timeout",
          "how long to follow the rollouts: a `duration` such as 90s or 10m (default 5m)",
          [&](const std::string& value) -> base::Status {
            auto d = base::ParseDuration(value);
            if (!d) return base::Fail(d.error());
            control.timeout = *d;
            return {};
          });
  if (auto o = fs.Parse(args, 1); !o.proceed) return o.status;

  base::InterruptScope interrupt(base::Context::Background());
  report::Report rep;
  task::Task root = task::New("deploy");
  render::StopFunc stopDisplay = [] {};
  auto startDisplay = [&] { stopDisplay = render::Watch(root); };

  std::string digest;
  Phase phase = Phase::Plan;
  auto outcome =
      orchestrateDeploy(interrupt.ctx(), rep, root, startDisplay, FindProjectDir(fs, dir),
                        at(fs.Args(), 0), control, digest, phase);
  // Whatever a step reported after the user asked to stop, the outcome is the interruption.
  if (!outcome && interrupt.interrupted()) {
    outcome = base::Fail(interruptedOutcome(phase, outcome.error()));
  }

  render::Verdict verdict;
  if (!outcome) {
    report::Classified c = report::classify(outcome.error());
    rep.Fail(c.Code, c.Message, c.Retryable);
    root.Fail(outcome.error(), productLines(rep.State()));
    verdict = {c.Code, c.Retryable};
  } else {
    root.Done("", productLines(rep.State()));
  }
  stopDisplay();
  stopDisplay = [] {};

  std::string tree = render::Final(verdict, root.Snapshot());
  if (!json) {
    std::cout << tree;
    return exitAfterOutput({}, rep.Exit());
  }
  // Standard output holds only the document; the tree goes where the progress went, if anywhere.
  if (render::mode() != render::ModeOff) {
    std::cerr << tree;
    std::cerr.flush();
  }
  return exitAfterOutput(report::RenderJSON(std::cout, rep.State(), {.Deployable = digest}),
                         rep.Exit());
}

}  // namespace zemko::cli
