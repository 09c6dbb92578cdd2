// Deployments: the service instances that run together, their composition into the deployable
// artifact, and the action that gathers every instance's image.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "artifact_engine/digest.h"
#include "artifact_engine/document/document.h"
#include "base/error.h"
#include "deployable/deployable.h"
#include "manifest/image/image.h"
#include "manifest/service/service.h"
#include "plex/plex.h"

namespace zemko::manifest::deployment {

// The resource name of a deployment.
using ID = std::string;

// One instance as the manifest writes it: the definition it instantiates and its port claims
// (absent when the manifest has no public_ports, present and possibly empty otherwise).
struct Ref {
  service::ID From;
  std::optional<std::vector<deployable::PublicPort>> PublicPorts;

  bool operator==(const Ref&) const = default;
};

// The listing form of one instance.
struct Instance {
  std::string Name;
  service::ID From;
  std::optional<std::vector<deployable::PublicPort>> PublicPorts;
};

struct Manifest {
  std::map<std::string, Ref> Services;  // instance name to instance

  // The deployment's shape: at least one instance, names, definitions named, exposure kinds.
  base::Status Validate(std::string_view name) const;
  // Every instance, sorted by name in ascending byte order.
  std::vector<Instance> Instances() const;
};

// A composed deployable: the services in composed order, the artifact document and its digest.
class Deployable {
 public:
  const std::vector<deployable::Service>& Services() const { return d_.Services; }
  const artifact_engine::document::Document& Doc() const { return doc_; }
  const artifact_engine::Digest& Digest() const { return digest_; }
  // The canonical bytes of the document: the very bytes that were digested.
  base::Result<std::string> JSON() const { return doc_.Canonical(); }
  // A deep copy of the services, free to keep or change.
  deployable::Deployable Clone() const { return deployable::Clone(d_); }

 private:
  friend base::Result<Deployable> Compose(std::vector<deployable::Service> services);
  deployable::Deployable d_;
  artifact_engine::document::Document doc_;
  artifact_engine::Digest digest_;
};

// What the gathering "deployment" action yields: each service instance's image.
struct Built {
  std::map<std::string, artifact_engine::image::Image> Images;
};

// Plans one service instance; the registry's Generator implements it.
class Services {
 public:
  virtual ~Services() = default;
  virtual base::Result<service::Planned> Instance(const std::string& name,
                                                  const service::ID& from) = 0;
};

// A planned deployment: its composed deployable, the "deployment" action over the group
// "images", and each instance's obtainment action.
struct Planned {
  deployment::Deployable Deployable;
  plex::Action<Built> Build;
  std::map<std::string, image::ObtainAction> Obtainments;
};

// Plans every instance through `services`, composes the deployable and declares the
// "deployment" action that gathers the images.
base::Result<Planned> Plan(const Manifest& m, Services& services, const image::IO& io);

// Declares the "deployment" action that gathers the images of the composed services, over the
// obtainment actions of the instances named in `only` (every instance when it is empty).
plex::Action<Built> Gather(const Deployable& composed,
                           const std::map<std::string, image::ObtainAction>& obtainments,
                           const std::string& platform, const std::set<std::string>& only = {});

// Sorts the services by name, canonicalises their port claims, checks names, volume names,
// cross-service references and value cycles, and builds the artifact document and its digest.
base::Result<Deployable> Compose(std::vector<deployable::Service> services);

// A sorted copy of the claims (by port, then type); absent stays absent.
std::optional<std::vector<deployable::PublicPort>> canonicalClaims(
    const std::optional<std::vector<deployable::PublicPort>>& claims);

// Patterns of the names a deployment uses.
inline constexpr const char* kInstanceNamePattern = "^[a-z0-9]+(?:(?:__?|-+)[a-z0-9]+)*$";
inline constexpr const char* kDNSLabelPattern = "^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$";
inline constexpr const char* kVolumeNamePattern =
    "^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$";

bool IsDNSLabel(std::string_view name);

}  // namespace zemko::manifest::deployment
