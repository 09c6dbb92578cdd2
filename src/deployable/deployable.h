// The deployable artifact: what a deployment runs, one entry per service instance, and the
// document (with its digest) that identifies a composed artifact.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "artifact_engine/digest.h"
#include "artifact_engine/document/document.h"
#include "base/error.h"

namespace zemko::deployable {

// "stateful" (owns durable storage, single writer) or empty for an ordinary service.
using Kind = std::string;
inline constexpr const char* kStateful = "stateful";

// The exposure kind of a public port: "http" or "tcp".
using PortType = std::string;
inline constexpr const char* kPortHTTP = "http";
inline constexpr const char* kPortTCP = "tcp";

// A build of the project's sources. Empty members mean the defaults (the project folder, its
// Dockerfile, the last stage); a BuildSource with all four empty is the default build.
struct BuildSource {
  std::string Root;
  std::string Context;
  std::string Dockerfile;
  std::string Target;
  // Build arguments, name to value.
  std::map<std::string, std::string> Args;
  // Build secrets, id to where the value is read when building; values never enter the artifact.
  struct Secret {
    std::string Env;   // an environment variable's name, or
    std::string File;  // a file path, relative to the project folder or absolute
    bool operator==(const Secret&) const = default;
  };
  std::map<std::string, Secret> Secrets;
  // Whether the build uses the service's last pushed image as a cache source.
  bool Cache = true;

  bool operator==(const BuildSource&) const = default;
};

// Where a service's image comes from: an image reference or a build (a valid service has
// exactly one of the two).
struct Source {
  std::string Ref;
  std::optional<BuildSource> Build;

  // The identity of what the source produces: the reference, or "build:" and the compact JSON of
  // the build members in declaration order, empty ones left out.
  std::string Key() const;
  // The source as shown to people: the reference, "build ./<root>" or "build .".
  std::string String() const;

  bool operator==(const Source&) const = default;
};

struct Container {
  deployable::Source Source;

  bool operator==(const Container&) const = default;
};

struct PublicPort {
  int Port = 0;
  PortType Type;

  bool operator==(const PublicPort&) const = default;
};

struct Volume {
  std::string Name;  // "<instance>.<local>"
  std::string MountPath;
  int SizeGB = 0;

  bool operator==(const Volume&) const = default;
};

struct Service {
  std::string Name;
  deployable::Container Container;
  // Absent and empty are written alike (not at all) but kept apart for copies.
  std::optional<std::map<std::string, std::string>> Env;
  std::string StartCommand;
  deployable::Kind Kind;
  // Absent is not written; present and empty is written as [] and changes the digest.
  std::optional<std::vector<PublicPort>> PublicPorts;
  std::optional<deployable::Volume> Volume;

  bool operator==(const Service&) const = default;
};

struct Deployable {
  std::vector<Service> Services;

  bool operator==(const Deployable&) const = default;
};

// JSON forms, with exactly the members the artifact writes.
nlohmann::json ToJSON(const BuildSource& b);
nlohmann::json ToJSON(const Source& s);
nlohmann::json ToJSON(const Container& c);
nlohmann::json ToJSON(const PublicPort& p);
nlohmann::json ToJSON(const Volume& v);
nlohmann::json ToJSON(const Service& s);
nlohmann::json ToJSON(const Deployable& d);  // {"services": [...]}

// A deep copy; absent optional members stay absent, empty ones stay empty.
Deployable Clone(const Deployable& d);

// The artifact document of a list of composed services and its digest.
struct ComposedDocument {
  artifact_engine::document::Document Doc;
  artifact_engine::Digest Digest;
};

// Builds {"kind":"deployable","services":[...]} from the services in the given order, as generic
// JSON values (encoded and decoded again, so text reads exactly as a reader of the artifact sees
// it), and computes its digest. An encoding failure is returned unchanged.
base::Result<ComposedDocument> BuildDocument(const std::vector<Service>& services);

}  // namespace zemko::deployable
