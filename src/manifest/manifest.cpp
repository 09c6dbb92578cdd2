/*
 * Takes a project folder to a deployment's images in two stages. Extract loads the manifest,
 * declares the actions with an empty IO, checks the build sources and keeps the result as a
 * BuildPlan. Build declares the deployment again with real clients, may narrow it to some
 * instances, and resolves it through a new engine. Board rows, owners and error wording are all
 * matched by action ID, so the helpers must be given the same Planned that is resolved.
 */
#include "manifest/manifest.h"

#include <functional>
#include <set>

#include "base/quote.h"

namespace zemko::manifest {

using artifact_engine::directory::At;
using artifact_engine::directory::Options;
using base::quote;

const std::vector<std::string>& DefaultExcludes() {
  // The list is made on the first call and lives until the program ends, so callers may keep the
  // reference.
  static const std::vector<std::string> list{".git", ".zemko", "nixpacks.json", "nixpacks.toml"};
  return list;
}

std::map<std::string, std::string> DeploymentPlan::LocalImageIDs() const {
  std::map<std::string, std::string> out;
  for (const auto& [name, img] : images_) out[name] = img.LocalID;
  return out;
}

base::Result<deployment::Planned> BuildPlan::generate(const image::IO& io) const {
  // The platform is part of an action's key, so IDs from one IO need not match those declared with
  // another.
  return reg_.Generator(io).Deployment(target_);
}

base::Result<BuildPlan> Extract(const base::Context&, std::string_view path,
                                std::string_view resource) {
  auto view = At(path, Options{DefaultExcludes(), true});
  if (!view) return base::Fail(view.error());
  auto reg = resources::Load(*view);
  if (!reg) return base::Fail(reg.error());
  auto target = reg->Target(resource);
  if (!target) return base::Fail(target.error());
  auto planned = reg->Generator(image::IO{}).Deployment(*target);
  if (!planned) return base::Fail(planned.error());
  // Builds read from a directory opened without the exclusions, so a context may hold files such
  // as nixpacks.json. The checks below use this same directory and therefore see what Build will
  // see.
  auto dir = At(path, Options{});
  if (!dir) return base::Fail(dir.error());
  for (const deployable::Service& s : planned->Deployable.Services()) {
    const auto& build = s.Container.Source.Build;
    if (!build) continue;
    image::BuildSpec spec = image::SpecOf(*build);
    if (auto c = image::CheckSource(*dir, spec); !c) {
      return base::Fail(base::Errorf("service {}: {}", quote(s.Name), c.error()));
    }
  }
  // The deployable must be taken out before the next line, which moves the rest into a const
  // object that nothing can be moved out of.
  deployment::Deployable composed = std::move(planned->Deployable);
  auto preview = std::make_shared<const deployment::Planned>(std::move(*planned));
  return BuildPlan(std::move(*target), std::move(*reg), std::move(composed), std::move(*dir),
                   std::move(preview));
}

base::Status CheckSecrets(const std::string& project_dir,
                          const std::vector<deployable::Service>& services) {
  for (const deployable::Service& s : services) {
    const auto& build = s.Container.Source.Build;
    if (!build || build->Secrets.empty()) continue;
    // Only success or failure matters here. Build reads the values again, so a variable unset in
    // between still fails there.
    if (auto v = image::SecretValues(project_dir, build->Secrets); !v) {
      return base::Fail(base::Errorf("service {}: {}", quote(s.Name), v.error()));
    }
  }
  return {};
}

std::pair<std::vector<std::string>, std::vector<std::string>> obtainmentSteps(
    const deployment::Deployable& composed, const deployment::Planned& planned) {
  std::map<std::string, std::string> verbs;
  // Maps each action's ID to a short verb for its label: "image-pull" loses its six-character
  // prefix and becomes "pull", giving "pull nginx:alpine".
  for (const plex::GraphNode& g : plex::Graph(planned.Build.Node())) {
    std::string verb = g.Name;
    if (verb.starts_with("image-")) verb = verb.substr(6);
    verbs[g.Digest] = verb;
  }
  std::vector<std::string> keys, labels;
  std::set<std::string> taken;
  for (const deployable::Service& s : composed.Services()) {
    auto it = planned.Obtainments.find(s.Name);
    // An instance has no entry here when Build was limited to other instances, so it gets no step.
    if (it == planned.Obtainments.end()) continue;
    std::string key = it->second.ID();
    // Services that share an action share one step, and the first of them in composed order fixes
    // its position and label.
    if (!taken.insert(key).second) continue;
    const deployable::Source& src = s.Container.Source;
    keys.push_back(key);
    labels.push_back(src.Build ? src.String() : verbs[key] + " " + src.Ref);
  }
  return {keys, labels};
}

namespace {

// Who each obtainment step is for: `owners` (the service names of a build, the reference of a
// pull) for the board, `phrases` (`service "api"`, `services "a", "b"`, `image "ref"`) for
// errors, both by the step's key.
struct stepOwners {
  std::map<std::string, std::string> owners, phrases;
};

stepOwners ownersOf(const deployment::Deployable& composed, const deployment::Planned& planned) {
  std::map<std::string, std::vector<std::string>> services;
  std::map<std::string, std::string> refs;
  for (const deployable::Service& s : composed.Services()) {
    auto it = planned.Obtainments.find(s.Name);
    if (it == planned.Obtainments.end()) continue;
    const std::string key = it->second.ID();
    services[key].push_back(s.Name);
    // Services under one pull key have the same reference, so overwriting the entry changes
    // nothing.
    if (!s.Container.Source.Build) refs[key] = s.Container.Source.Ref;
  }
  stepOwners out;
  for (const auto& [key, names] : services) {
    // A pull is named by its reference, however many services use it.
    if (auto r = refs.find(key); r != refs.end()) {
      out.owners[key] = r->second;
      out.phrases[key] = "image " + quote(r->second);
      continue;
    }
    std::string plain, quoted;
    // With "web" and "worker" on one build, `plain` becomes "web, worker" and the phrase becomes
    // `services "web", "worker"`.
    for (const std::string& n : names) {
      plain += (plain.empty() ? "" : ", ") + n;
      quoted += (quoted.empty() ? "" : ", ") + quote(n);
    }
    out.owners[key] = plain;
    out.phrases[key] = (names.size() > 1 ? "services " : "service ") + quoted;
  }
  return out;
}

// The engine's failure with every failed action named by whose image it was for (the service or
// the image) instead of by the action's key; each cause stays attached.
base::Error namedFailure(const base::Error& err, const stepOwners& owners) {
  std::vector<base::Error> named;
  std::function<void(const base::Error&)> walk = [&](const base::Error& e) {
    // The walk stops at the first action failure on each path, and whatever lies beneath it stays
    // attached as its cause.
    if (const plex::NodeFailure* f = e.payload<plex::NodeFailure>(); f && e.cause()) {
      auto it = owners.phrases.find(f->digest);
      // A failed action that is no obtainment step has no phrase and keeps its own text. A known
      // one reads like `service "api": build failed: exit code 1`.
      named.push_back(it == owners.phrases.end() ? e
                                                 : base::Errorf("{}: {}", it->second, *e.cause()));
      return;
    }
    for (const base::Error& c : e.causes()) walk(c);
  };
  walk(err);
  // An error without any action failure in it is returned unchanged.
  if (named.empty()) return err;
  if (named.size() == 1) return named.front();
  return base::Error::Join(std::move(named));
}

}  // namespace

base::Result<DeploymentPlan> BuildPlan::Build(
    const base::Context& ctx, artifact_engine::image::Client* client, builder::Client* builder,
    const std::string& platform, std::shared_ptr<BuildProgress> progress,
    const std::set<std::string>& only,
    const std::map<std::string, std::vector<std::string>>& cache_from,
    const builder::RegistryLogin& login) const {
  // An empty IO is valid for declaring, so missing clients have to be refused here, before
  // anything runs.
  if (client == nullptr) return base::Fail("build: an image client is required");
  if (builder == nullptr) return base::Fail("build: a builder client is required");
  auto planned = generate(image::IO{client, builder, platform, dir_, cache_from, login});
  if (!planned) return base::Fail(planned.error());
  if (auto err = planned->Build.Err()) return base::Fail(*err);
  if (!only.empty()) {
    std::erase_if(planned->Obtainments, [&](const auto& o) { return !only.contains(o.first); });
    // The gathering action was declared over all obtainments, so erasing entries is not enough: it
    // must be made again, or the engine would still obtain the images left out.
    planned->Build = deployment::Gather(deployable_, planned->Obtainments, platform, only);
  }
  base::Context run = ctx;
  // Computed after the narrowing, so a step shared by several services names only the chosen ones.
  const stepOwners owners = ownersOf(deployable_, *planned);
  if (progress) {
    auto [keys, labels] = obtainmentSteps(deployable_, *planned);
    std::vector<std::string> stepOwner;
    for (const std::string& k : keys)
      stepOwner.push_back(owners.owners.contains(k) ? owners.owners.at(k) : "");
    // The rows must exist before the engine starts to report on them, so seeding comes before the
    // trace is used.
    progress->Seed(keys, labels, stepOwner);
    run = plex::WithTrace(ctx, progress);
  }
  auto engine = plex::New();
  auto built = plex::Resolve(run, engine, planned->Build);
  if (!built) return base::Fail(namedFailure(built.error(), owners));
  return DeploymentPlan(std::move(built->Images));
}

base::Result<PlanTree> BuildPlan::Tree() const {
  // The preview's declarations are those of an empty bundle, which is what the view shows.
  std::shared_ptr<const deployment::Planned> planned = preview_;
  if (!planned) {
    // An empty IO is enough, since the tree only shows declarations and runs none.
    auto fresh = generate(image::IO{});
    if (!fresh) return base::Fail(fresh.error());
    planned = std::make_shared<const deployment::Planned>(std::move(*fresh));
  }
  auto listing = plex::Graph(planned->Build.Node());
  const plan::Forest forest(listing);
  std::map<std::string, std::string> from;
  if (const deployment::Manifest* m = reg_.Deployment(target_)) {
    for (const deployment::Instance& i : m->Instances()) from[i.Name] = i.From;
  }
  PlanTree out{target_, deployable_.Digest(), {}};
  for (const deployable::Service& s : deployable_.Services()) {
    ServicePlan row{s, from[s.Name], {}};
    auto ob = planned->Obtainments.find(s.Name);
    if (ob != planned->Obtainments.end()) {
      // The ID must come from the same Planned as the forest. If no node matches, the row keeps an
      // empty Obtain.
      auto [node, found] = forest.Tree(ob->second.ID());
      if (found) row.Obtain = std::move(node);
    }
    out.Services.push_back(std::move(row));
  }
  return out;
}

}  // namespace zemko::manifest
