// The manifest file zemko.yaml: its strict reading, the linked registry of its resources, the
// choice of the deployment a command targets, and the Generator that plans a deployment.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "artifact_engine/directory/directory.h"
#include "base/error.h"
#include "manifest/deployment/deployment.h"
#include "manifest/image/image.h"
#include "manifest/service/service.h"

namespace zemko::manifest::resources {

inline constexpr const char* kManifestName = "zemko.yaml";
inline constexpr const char* kResourceNamePattern = "^[a-z0-9]+(?:(?:__?|-+)[a-z0-9]+)*$";

// One manifest file handed to Link: its name (used in messages) and its bytes.
struct ManifestFile {
  std::string Name;
  std::string Bytes;
};

class Generator;

// Something worth telling about a deployment's instance without refusing the manifest.
struct Warning {
  std::string Instance;
  std::string Text;
  bool operator==(const Warning&) const = default;
};

class Registry {
 public:
  // The deployment a command works on: the named one, else the default, else the only one.
  base::Result<deployment::ID> Target(std::string_view name) const;

  // Plain look-ups; nullptr when there is no such resource.
  const service::Manifest* Service(const service::ID& id) const;
  const deployment::Manifest* Deployment(const deployment::ID& id) const;

  // Binds the registry and the bundle; the registry must outlive the generator.
  resources::Generator Generator(image::IO io) const;

  // Every resource name in declaration order.
  const std::vector<std::string>& Order() const { return order_; }
  const deployment::ID& DefaultName() const { return defaultName_; }
  // What is worth telling about a deployment without refusing it: references to services that
  // are not its instances, which the platform resolves (or not) on its side.
  const std::vector<Warning>& Warnings(const deployment::ID& id) const;

 private:
  friend base::Result<Registry> Link(const std::vector<ManifestFile>& files);

  deployment::ID defaultName_;
  std::vector<std::string> order_;
  std::map<service::ID, service::Manifest> services_;
  std::map<deployment::ID, deployment::Manifest> deployments_;
  std::map<std::string, std::string> origin_;  // resource name to the file that declared it
  std::map<deployment::ID, std::vector<Warning>> warnings_;
};

// Plans deployments of a registry, and serves as their Services: each instance is planned
// from its service definition with the bundle.
class Generator : public deployment::Services {
 public:
  Generator(const Registry& reg, image::IO io) : reg_(&reg), io_(std::move(io)) {}

  base::Result<service::Planned> Instance(const std::string& name,
                                          const service::ID& from) override;
  base::Result<deployment::Planned> Deployment(const deployment::ID& id);

 private:
  const Registry* reg_;
  image::IO io_;
};

// Reads "zemko.yaml" at the directory's root (and nothing else) and links it.
base::Result<Registry> Load(const artifact_engine::directory::Directory& dir);

// Reads each file strictly, checks and links its resources across all files.
base::Result<Registry> Link(const std::vector<ManifestFile>& files);

}  // namespace zemko::manifest::resources
