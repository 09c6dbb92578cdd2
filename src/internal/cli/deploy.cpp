#include "internal/cli/deploy.h"

#include <functional>
#include <iostream>

#include "artifact_engine/digest.h"
#include "artifact_engine/image/image.h"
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

// Releases a Docker client's idle connections on every way out of the workflow.
template <typename C>
struct Closer {
  std::unique_ptr<C>& client;
  ~Closer() {
    if (client) (void)client->Close();
  }
};

base::Status orchestrateDeploy(const base::Context& ctx, report::Report& rep,
                               const task::Task& root, const std::function<void()>& startDisplay,
                               const std::string& dir, const std::string& resource) {
  // Plan phase.
  task::Task planTask = root.Child("plan");
  auto plan = manifest::Extract(ctx, dir, resource);
  if (!plan) {
    planTask.Fail(plan.error());
    return base::Fail(report::phaseError("manifest", plan.error()));
  }
  root.Relabel("deploy " + plan->Target());
  std::vector<deployable::Service> services = plan->Deployable().Services;
  if (services.size() != 1) {
    base::Error err = base::Errorf(
        "deployment {} instantiates {} services; multi-service deployments are not yet supported",
        base::quote(plan->Target()), services.size());
    planTask.Fail(err);
    return base::Fail(report::phaseError("manifest", err));
  }
  planTask.Done(artifact_engine::ShortDigest(plan->Digest()));

  // Link phase.
  task::Task linkTask = root.Child("link");
  auto slug = platform::EnsureLinked(ctx, dir, linkTask);
  if (!slug) {
    linkTask.Fail(slug.error());
    return base::Fail(slug.error());
  }
  auto target = platform::ResolveTarget(ctx, dir, linkTask);
  if (!target) {
    linkTask.Fail(target.error());
    return base::Fail(target.error());
  }
  linkTask.Done(*slug);
  std::string project = firstOf({target->Stage.ProjectName(), *slug});
  rep.Update([&](report::State& s) {
    if (!project.empty()) s.Project = project;
    s.PlatformURL = report::reportedPlatform(target->PlatformURL);
  });
  startDisplay();

  // Build phase.
  task::Task buildTask = root.Child("build");
  auto images = artifact_engine::image::NewClient();
  if (!images) {
    base::Error err = dockerDaemonError(images.error());
    buildTask.Fail(err);
    return base::Fail(report::phaseError("build", err));
  }
  Closer<artifact_engine::image::Client> closeImages{*images};
  auto builds = builder::NewClient();
  if (!builds) {
    base::Error err = dockerDaemonError(builds.error());
    buildTask.Fail(err);
    return base::Fail(report::phaseError("build", err));
  }
  Closer<builder::Client> closeBuilds{*builds};

  std::shared_ptr<manifest::BuildProgress> board = manifest::NewBuildProgress();
  render::StopFunc stopBoard = watchBoard(board, buildTask);
  auto built = plan->Build(ctx, images->get(), builds->get(), target->Platform, board);
  stopBoard();
  if (!built) {
    buildTask.Fail(built.error());
    return base::Fail(report::phaseError("build", built.error()));
  }
  std::map<std::string, std::string> localImages = built->LocalImageIDs();
  buildTask.Donef("{} image(s)", localImages.size());

  // Release phase.
  platform::release::Outcome released =
      platform::release::Run(ctx, *target, services, localImages, root);
  if (released.result) {
    rep.Update([&](report::State& s) {
      for (const platform::ServiceState& st : released.result->Services) {
        s.Services.push_back(report::serviceState(st));
      }
    });
  }
  if (released.err) return base::Fail(*released.err);

  std::map<std::string, report::Service> read;
  for (const platform::ServiceState& st : released.result->Services) {
    if (!st.Status.empty()) continue;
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
  fs.SetUsageLines({"Usage: zemko deploy [--dir <path>] [resource]", "",
                    "  resource       zemko.yaml resource to deploy (default: the manifest's",
                    "                 'default', or the only deployment).", "",
                    "  Deploys to the linked remote project (reads .zemko/deploy.json).",
                    "  Preview the deployable without deploying: zemko plan."});
  std::string& dir = fs.String("dir", ".", "project directory holding zemko.yaml");
  if (auto o = fs.Parse(args); !o.proceed) return o.status;

  base::InterruptScope interrupt(base::Context::Background());
  report::Report rep;
  task::Task root = task::New("deploy");
  render::StopFunc stopDisplay = [] {};
  auto startDisplay = [&] { stopDisplay = render::Watch(root); };

  auto outcome = orchestrateDeploy(interrupt.ctx(), rep, root, startDisplay, dir, at(fs.Args(), 0));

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

  std::cout << render::Final(verdict, root.Snapshot());
  std::cout.flush();
  return rep.Exit();
}

}  // namespace zemko::cli
