/*
 * Implements `zemko status`: it finds the platform target of a project folder, reads what is
 * running there and prints a report as text or JSON. runStatus parses the flags and owns the
 * report, observeProject fills it step by step, and unknownService rewords one kind of failure. An
 * error does not skip the output: it is classified, stored in the report and rendered with
 * whatever was gathered before it.
 */
#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "base/env.h"
#include "base/http.h"
#include "base/quote.h"
#include "internal/cli/commands.h"
#include "internal/cli/common.h"
#include "internal/cli/flags.h"
#include "internal/report/report.h"
#include "platform/observe/observe.h"
#include "platform/target.h"

namespace zemko::cli {

namespace {

// A service the platform does not know (404) in a project it knows is the user's slip: a usage
// error naming it, with the project's services. Any other failure stays as it is.
base::Error unknownService(const base::Context& ctx, const platform::Target& target,
                           const std::string& service, const base::Error& err) {
  // Only a 404 is worth a second request; other errors go back untouched.
  const base::HttpStatus* status = err.find<base::HttpStatus>();
  if (status == nullptr || status->Status != 404) return err;
  // If the list cannot be read, nothing proves that the service name is wrong, so the first error
  // is kept.
  auto services = target.API.ProjectServices(ctx, target.Stage.ProjectName());
  if (!services) return err;
  std::vector<std::string> names;
  for (const platform::gateway::ServiceSummary& s : *services) {
    // The project does list this service, so the 404 had another cause and must not be presented
    // as a mistyped name.
    if (s.Name == service) return err;
    names.push_back(s.Name);
  }
  // Sorting makes the message independent of the order in which the platform lists services.
  std::sort(names.begin(), names.end());
  base::Error unknown(
      names.empty()
          ? fmt::format("no service {} in project {} (it has no services yet)",
                        base::quote(service), base::quote(target.Stage.ProjectName()))
          : fmt::format("no service {} in project {} (have: {})", base::quote(service),
                        base::quote(target.Stage.ProjectName()), base::Join(names, ", ")));
  return report::phaseError("usage", unknown);
}

// Fills rep from the platform. With a service name it reads that one service and returns before
// the volume list; with an empty name it reads the whole project.
base::Status observeProject(const base::Context& ctx, report::Report& rep, const std::string& dir,
                            const std::string& service) {
  auto target = platform::ResolveTarget(ctx, dir, {});
  if (!target) return base::Fail(target.error());
  // Recorded before any service is read, so a later failure still shows which project and platform
  // it concerns.
  rep.Update([&](report::State& s) {
    s.Project = target->Stage.ProjectName();
    s.PlatformURL = report::reportedPlatform(target->PlatformURL);
  });

  if (!service.empty()) {
    auto st = platform::observe::Service(ctx, *target, service);
    if (!st) return base::Fail(unknownService(ctx, *target, service, st.error()));
    rep.Update([&](report::State& s) { s.Services = {report::serviceState(*st)}; });
    return {};
  }

  auto services = platform::observe::Project(ctx, *target, {});
  if (!services) return base::Fail(services.error());
  rep.Update([&](report::State& s) {
    for (const platform::ServiceState& st : *services) {
      s.Services.push_back(report::serviceState(st));
    }
  });
  // The volume list is a bonus: without it the report simply has no volume blocks.
  if (auto volumes = platform::observe::Volumes(ctx, *target)) {
    rep.Update([&](report::State& s) {
      for (const platform::VolumeState& v : *volumes) {
        s.Volumes.push_back({v.Name, v.SizeGB, v.State, v.ServiceName});
      }
    });
  }
  return {};
}

}  // namespace

int runStatus(const std::vector<std::string>& args) {
  FlagSet fs("status");
  fs.SetUsageLines({"Usage: zemko status [--json] [--dir <path>] [service]", "",
                    "  service        report one service instead of the whole project.", "",
                    "  Reads what the linked project is running. Changes nothing."});
  // Both flags are references that Parse writes through, so they must be read after it.
  std::string& dir = fs.String("dir", ".", "project directory holding .zemko/deploy.json");
  bool& json = fs.Bool("json", false, "write the report to standard output as one JSON document");
  if (auto o = fs.Parse(args, 1); !o.proceed) return o.status;

  report::Report rep;
  // Without a zemko.yaml above, the working folder's own link decides, as it always has.
  const std::string project = FindProjectDir(fs, dir).value_or(dir);
  // A failure is stored in the report rather than returned, so both output forms below can show
  // it.
  if (auto st = observeProject(base::Context::Background(), rep, project, at(fs.Args(), 0)); !st) {
    report::Classified c = report::classify(st.error());
    rep.Fail(c.Code, c.Message, c.Retryable);
  }

  // Taken after the failure is recorded, so the snapshot includes the error.
  report::State state = rep.State();
  if (json)
    return exitAfterOutput(report::RenderJSON(std::cout, state, {.Volumes = true}), rep.Exit());
  base::Status written = report::Render(std::cout, state, true);
  // The error block is written only if the report itself got out; otherwise the first write
  // failure is the one handed on.
  if (written && state.Error) {
    std::cout << "\n";
    written = report::RenderError(std::cout, state.Error);
  }
  return exitAfterOutput(written, rep.Exit());
}

}  // namespace zemko::cli
