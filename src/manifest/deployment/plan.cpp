/*
 * Plans a deployment from its manifest. Plan asks for each instance in name order, collects the
 * planned services and their obtainment actions, and composes the services. The composed digest
 * and the platform then key a "deployment" action that depends on those obtainments. When that
 * action runs, gather pairs each service with the artifact obtained for its source.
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

struct deploymentKey {
  std::string Deployable, Platform;
  ZEMKO_PLEX_FIELDS(deploymentKey, Deployable, Platform)
};

// Matches each composed service to the artifact obtained for its source.
base::Result<Built> gather(const std::vector<deployable::Service>& services,
                           const collectDeps& deps) {
  // Keyed by source, so services that share a source share one artifact. The pointers refer into
  // deps.Images, which outlives the map.
  std::map<std::string, const image::Artifact*> bySource;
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

base::Result<Planned> Plan(const Manifest& m, Services& services, const image::IO& io) {
  std::vector<deployable::Service> list;
  std::vector<plex::Dep> deps;
  std::map<std::string, image::ObtainAction> obtainments;
  for (const Instance& inst : m.Instances()) {
    auto planned = services.Instance(inst.Name, inst.From);
    if (!planned)
      return base::Fail(base::Errorf("instance {}: {}", quote(inst.Name), planned.error()));
    // The claims come from the manifest and replace those of the planned service. They must be set
    // before Compose, which sorts them and builds the digest with them.
    planned->Service.PublicPorts = inst.PublicPorts;
    list.push_back(std::move(planned->Service));
    deps.emplace_back(planned->Obtain.InGroup("images"));
    obtainments[inst.Name] = planned->Obtain;
  }
  auto composed = Compose(std::move(list));
  if (!composed) return base::Fail(composed.error());
  deploymentKey key{composed->Digest(), io.Platform};
  auto build = plex::Act(
      "deployment", key,
      [services = composed->Services()](const base::Context&, collectDeps d)
          -> base::Result<Built> { return gather(services, d); },
      deps);
  return Planned{std::move(*composed), std::move(build), std::move(obtainments)};
}

}  // namespace zemko::manifest::deployment
