/*
 * Plans a deployment and builds the action that collects the image of each service. Plan turns the
 * manifest's instances into services and obtain actions, composes the services and hands both to
 * Gather. Gather makes the obtain actions dependencies in the group "images"; when its action
 * runs, their artifacts arrive in collectDeps and gather matches them to services by source key.
 */
#include "base/quote.h"
#include "manifest/deployment/deployment.h"

namespace zemko::manifest::deployment {
namespace {

using base::quote;

// The parameters of the "deployment" action: every member of the group "images".
struct collectDeps : plex::In {
  std::vector<image::Artifact> Images;
  static std::vector<plex::FieldDesc> PlexFields() {
    return {plex::Field("Images", &collectDeps::Images).Group("images")};
  }
};

// The key of a gathering over the whole deployable: its digest and the platform identify it
// without naming services.
struct deploymentKey {
  std::string Deployable, Platform;
  ZEMKO_PLEX_FIELDS(deploymentKey, Deployable, Platform)
};

// The key of a gathering over some instances only: which ones, by name, comma-separated.
struct partialKey {
  std::string Deployable, Platform, Only;
  ZEMKO_PLEX_FIELDS(partialKey, Deployable, Platform, Only)
};

// Matches each composed service to the artifact obtained for its source.
base::Result<Built> gather(const std::vector<deployable::Service>& services,
                           const collectDeps& deps) {
  std::map<std::string, const image::Artifact*> bySource;
  // Artifacts with the same source share one entry and the last one wins. The pointers refer into
  // deps.Images, which outlives this map.
  for (const image::Artifact& a : deps.Images) bySource[a.Source] = &a;
  Built out;
  for (const deployable::Service& s : services) {
    auto it = bySource.find(s.Container.Source.Key());
    if (it == bySource.end()) {
      return base::Fail(fmt::format("service {}: no container artifact obtained for {}",
                                    quote(s.Name), s.Container.Source.String()));
    }
    out.Images[s.Name] = it->second->Image;
  }
  return out;
}

}  // namespace

plex::Action<Built> Gather(const Deployable& composed,
                           const std::map<std::string, image::ObtainAction>& obtainments,
                           const std::string& platform, const std::set<std::string>& only) {
  std::vector<deployable::Service> selected;
  std::vector<plex::Dep> deps;
  std::string names;
  for (const deployable::Service& s : composed.Services()) {
    // An empty set selects every service, not none.
    if (!only.empty() && !only.contains(s.Name)) continue;
    selected.push_back(s);
    // A service without an obtain action is not refused here; the action fails later if no
    // artifact matches its source.
    if (auto it = obtainments.find(s.Name); it != obtainments.end()) {
      deps.emplace_back(it->second.InGroup("images"));
    }
    names += (names.empty() ? "" : ",") + s.Name;
  }
  // The action owns its copy of the selected services, so it does not depend on composed staying
  // alive. Plan relies on this when it moves the deployable away.
  auto fn = [services = std::move(selected)](const base::Context&,
                                             collectDeps d) -> base::Result<Built> {
    return gather(services, d);
  };
  if (only.empty())
    return plex::Act("deployment", deploymentKey{composed.Digest(), platform}, fn, deps);
  // Names follow the composed order, not the order of the set: services web and db selected in
  // that order give "web,db".
  return plex::Act("deployment", partialKey{composed.Digest(), platform, names}, fn, deps);
}

base::Result<Planned> Plan(const Manifest& m, Services& services, const image::IO& io) {
  std::vector<deployable::Service> list;
  std::map<std::string, image::ObtainAction> obtainments;
  for (const Instance& inst : m.Instances()) {
    auto planned = services.Instance(inst.Name, inst.From);
    if (!planned)
      return base::Fail(base::Errorf("instance {}: {}", quote(inst.Name), planned.error()));
    planned->Service.PublicPorts = inst.PublicPorts;
    list.push_back(std::move(planned->Service));
    // Stored under the instance name, while Gather looks it up by the composed service's name, so
    // the two must agree.
    obtainments[inst.Name] = planned->Obtain;
  }
  auto composed = Compose(std::move(list));
  if (!composed) return base::Fail(composed.error());
  auto build = Gather(*composed, obtainments, io.Platform);
  // The moves come after Gather has read both values. The build action is returned, not run.
  return Planned{std::move(*composed), std::move(build), std::move(obtainments)};
}

}  // namespace zemko::manifest::deployment
