/*
 * Reads manifest files into a registry of services and deployments, and picks and plans the
 * deployment to run. Each file passes through parseEnvelope, which separates the resources, then
 * through a decode step that fills a loose schema with optional fields, then through declaration,
 * which insists on the required ones. Link runs this for all files before it checks instances,
 * references and the default, so order of declaration does not matter. Target then chooses a
 * deployment by name, by default or as the only one, and Generator plans it from the registry.
 */
#include "manifest/resources/registry.h"

// g++ 12 reports a false "dangling pointer" inside yaml-cpp's inlined map iterators.
#pragma GCC diagnostic ignored "-Wdangling-pointer"

#include <re2/re2.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <optional>
#include <set>

#include "artifact_engine/image/reference.h"
#include "base/env.h"
#include "base/quote.h"
#include "manifest/refs/refs.h"
#include "manifest/resources/decode.h"

namespace zemko::manifest::resources {
namespace {

using base::Errorf;
using base::quote;

// Used for an empty build and for one of the wrong type, such as a number or a sequence.
const char* kBuildValueMessage = "build: takes a root path or an object; use \".\" for defaults";

// A resource before its type is acted on. The body still contains the "type" pair, which is why
// the decoders of services and deployments pass "type" as a key to skip.
struct resource {
  std::string name;
  std::string typ;
  YAML::Node body;
  Where at;
};

// What one file declares at the top level, with resources kept in document order.
struct envelope {
  std::string runtime;
  std::string deflt;
  std::vector<resource> resources;
};

// The optionals tell a missing value from a given one. Decoding leaves gaps open, and declaration
// reports them later with the index of the volume.
struct volumeSchema {
  std::optional<std::string> Name;
  std::optional<int> SizeGB;
  std::optional<std::string> MountPath;
};

struct serviceSchema {
  std::string Image;
  std::map<std::string, Where> EnvAt;  // where each env value stands, for later messages
  std::optional<service::BuildSpec> Build;
  std::optional<std::map<std::string, std::string>> Env;
  std::string StartCommand;
  std::optional<std::vector<volumeSchema>> Volumes;
};

struct publicPortSchema {
  std::optional<int> Port;
  std::optional<std::string> Type;
};

// PublicPorts has three states: unset when the key is absent or empty, an empty list for [], and a
// list of claims. The difference between unset and [] is carried through to the deployment
// manifest.
struct serviceRef {
  std::string From;
  std::optional<std::vector<publicPortSchema>> PublicPorts;
};

struct deploymentSchema {
  std::map<std::string, serviceRef> Services;
};

// Loads the first YAML document; syntax errors become decoder errors with their position.
base::Result<YAML::Node> loadDocument(const std::string& bytes) {
  // DeepRecursion derives from YAML::Exception, so its handler must stay ahead of the general one.
  // yaml-cpp counts lines and columns from 0, hence the + 1.
  try {
    return YAML::Load(bytes);
  } catch (const YAML::DeepRecursion& e) {
    // The parser's own text for this is "bad file"; say what is wrong instead.
    return base::Fail(
        fmt::format("line {}:{}: values nest too deeply", e.mark.line + 1, e.mark.column + 1));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return base::Fail(e.msg);
    return base::Fail(fmt::format("line {}:{}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

bool matchesResourceName(const std::string& name) {
  static const RE2 re(kResourceNamePattern);
  return RE2::FullMatch(name, re);
}

// Puts the manifest's name in front of a cause. Used for problems with the syntax or the shape of
// the top level.
base::Status fileError(base::Error cause) {
  return base::Fail(Errorf("invalid {}: {}", kManifestName, cause));
}

// Decodes the top level strictly and collects the resources in document order.
base::Result<envelope> parseEnvelope(const std::string& bytes) {
  const std::string file = kManifestName;
  auto doc = loadDocument(bytes);
  if (!doc) return base::Fail(fileError(doc.error()).error());
  Decoder dec;
  Where top{1, 1};
  if (Decoder::IsNull(*doc)) {
    return base::Fail(fileError(base::Error("the document is empty")).error());
  }
  if (!doc->IsMap()) {
    return base::Fail(fileError(dec.At(Where::Of(*doc, top),
                                       fmt::format("the top level must be a mapping, not {}",
                                                   Decoder::Describe(*doc))))
                          .error());
  }
  envelope env;
  YAML::Node resources;
  // Tells a missing key from an empty one: without "resources" the error is that it is required,
  // while "resources:" with nothing after it fails the mapping check below.
  bool hasResources = false;
  Where resourcesAt = top;
  auto s = dec.Record(*doc, top, "the top level", {"runtime", "default", "resources"},
                      [&](const Decoder::Field& f) -> base::Status {
                        if (f.key == "resources") {
                          resources = f.value;
                          hasResources = true;
                          resourcesAt = f.at;
                          return {};
                        }
                        // Record lets only the accepted keys through, so what arrives here is
                        // "runtime" or "default".
                        auto t = dec.Text(f.value, f.at, f.key);
                        if (!t) return base::Fail(t.error());
                        (f.key == "runtime" ? env.runtime : env.deflt) = *t;
                        return {};
                      });
  if (!s) return base::Fail(fileError(s.error()).error());

  // A missing and an empty runtime both mean "yaml", the one value accepted.
  if (env.runtime.empty()) env.runtime = "yaml";
  if (env.runtime != "yaml") {
    return base::Fail(fmt::format("{}: runtime {} is not supported (only {})", file,
                                  quote(env.runtime), quote("yaml")));
  }
  if (!hasResources) return base::Fail(fmt::format("{}: 'resources' is required", file));
  if (!resources.IsMap()) {
    return base::Fail(fmt::format("{}: 'resources' must be a mapping of name to resource", file));
  }
  std::map<std::string, bool> seen;
  // Walks the mapping directly instead of through Entries, so a bad or repeated name gets a
  // message about resources. Visits are therefore counted by hand.
  for (auto it = resources.begin(); it != resources.end(); ++it) {
    Where at = Where::Of(it->first, resourcesAt);
    if (auto v = dec.Visit(at); !v) return base::Fail(fileError(v.error()).error());
    // A key that is itself a mapping or sequence is tested as the empty name, since it has no
    // text.
    std::string name = it->first.IsScalar() ? it->first.Scalar() : "";
    if (!matchesResourceName(name)) {
      return base::Fail(fmt::format("{}: resource name {} must match {}", file, quote(name),
                                    kResourceNamePattern));
    }
    if (seen.contains(name)) {
      return base::Fail(fmt::format("{}: duplicate resource {}", file, quote(name)));
    }
    seen[name] = true;
    // splitType: the "type" pair is taken out of a mapping; anything else must decode into a
    // record holding only "type".
    resource r{name, "", it->second, Where::Of(it->second, at)};
    if (it->second.IsMap()) {
      for (auto p = it->second.begin(); p != it->second.end(); ++p) {
        // A type that is not a scalar leaves typ empty and is reported as missing. A repeated
        // "type" key does not fail here; Entries refuses it when the body is decoded.
        if (p->first.IsScalar() && p->first.Scalar() == "type") {
          r.typ = p->second.IsScalar() ? p->second.Scalar() : "";
        }
      }
    } else if (!Decoder::IsNull(it->second)) {
      return base::Fail(Errorf("{}: resource {}: {}", file, quote(name),
                               dec.At(r.at, fmt::format("a resource must be a mapping, not {}",
                                                        Decoder::Describe(it->second)))));
    }
    // An empty resource body also ends here, as it is neither a mapping nor refused by the branch
    // above.
    if (r.typ.empty()) {
      return base::Fail(fmt::format("{}: resource {}: 'type' is required", file, quote(name)));
    }
    env.resources.push_back(std::move(r));
  }
  // Catches "resources: {}", which passes the mapping check but leaves nothing to link.
  if (env.resources.empty()) {
    return base::Fail(fmt::format("{}: 'resources' declares no resources", file));
  }
  return env;
}

// Looks for a "build" key with nothing after it. decodeService asks this before reading any field,
// so this message comes ahead of other problems in the same service.
bool holdsEmptyBuild(const YAML::Node& body) {
  if (!body.IsMap()) return false;
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (it->first.IsScalar() && it->first.Scalar() == "build" && Decoder::IsNull(it->second)) {
      return true;
    }
  }
  return false;
}

// build.args: a mapping of argument names to texts.
base::Status decodeBuildArgs(Decoder& dec, const Decoder::Field& f,
                             std::map<std::string, std::string>& out) {
  // An empty args value is the same as no args; out keeps what it had.
  if (Decoder::IsNull(f.value)) return {};
  return dec.Entries(f.value, f.at, "build.args", [&](const Decoder::Field& g) -> base::Status {
    auto t = dec.Text(g.value, g.at, "build.args." + g.key);
    if (!t) return base::Fail(t.error());
    // Plain assignment is enough, because Entries has already refused a repeated argument name.
    out[g.key] = std::move(*t);
    return {};
  });
}

// build.secrets: a mapping of secret ids to {env: NAME} or {file: PATH}, exactly one of the two.
base::Status decodeBuildSecrets(Decoder& dec, const Decoder::Field& f,
                                std::map<std::string, deployable::BuildSource::Secret>& out) {
  if (Decoder::IsNull(f.value)) return {};
  return dec.Entries(f.value, f.at, "build.secrets", [&](const Decoder::Field& g) -> base::Status {
    const std::string where = "build.secrets." + g.key;
    deployable::BuildSource::Secret secret;
    auto st = dec.Record(g.value, g.at, where, {"env", "file"},
                         [&](const Decoder::Field& h) -> base::Status {
                           auto t = dec.Text(h.value, h.at, where + "." + h.key);
                           if (!t) return base::Fail(t.error());
                           (h.key == "env" ? secret.Env : secret.File) = std::move(*t);
                           return {};
                         });
    if (!st) return st;
    // True when both are empty or both are set. {env: A, file: b} gives false == false and is
    // refused, and so is {}; an empty text counts as not given.
    if (secret.Env.empty() == secret.File.empty()) {
      return base::Fail(dec.At(
          g.at, fmt::format("{} must name one source: {{env: NAME}} or {{file: PATH}}", where)));
    }
    out[g.key] = std::move(secret);
    return {};
  });
}

// Reads the short form, a text that becomes the root, or the full mapping. "build: api" sets Root
// to "api" and leaves the rest at its defaults; "build: 5" is a number, so it gets the message
// about the accepted forms.
base::Result<service::BuildSpec> decodeBuild(Decoder& dec, const Decoder::Field& f) {
  const YAML::Node& v = f.value;
  service::BuildSpec b;
  if (v.IsScalar() && Decoder::KindOf(v) == ScalarKind::Text) {
    // The short form bypasses Text, which would otherwise count the value against the budget.
    if (auto s = dec.Visit(f.at); !s) return base::Fail(s.error());
    b.Root = v.Scalar();
    return b;
  }
  if (!v.IsMap()) return base::Fail(kBuildValueMessage);
  auto s = dec.Record(
      v, f.at, "build", {"root", "context", "dockerfile", "target", "args", "secrets", "cache"},
      [&](const Decoder::Field& g) -> base::Status {
        if (g.key == "args") return decodeBuildArgs(dec, g, b.Args);
        if (g.key == "secrets") return decodeBuildSecrets(dec, g, b.Secrets);
        if (g.key == "cache") {
          // Quoting matters here: a quoted "true" is text to KindOf and is refused.
          if (!g.value.IsScalar() || Decoder::KindOf(g.value) != ScalarKind::Bool) {
            return base::Fail(dec.At(g.at, fmt::format("build.cache must be true or false, not {}",
                                                       Decoder::Describe(g.value))));
          }
          if (auto st = dec.Visit(g.at); !st) return st;
          b.Cache = g.value.as<bool>();
          return {};
        }
        // The four remaining keys are plain texts, so one read serves them all and the key decides
        // where the value goes.
        auto t = dec.Text(g.value, g.at, "build." + g.key);
        if (!t) return base::Fail(t.error());
        if (g.key == "root") b.Root = *t;
        if (g.key == "context") b.Context = *t;
        if (g.key == "dockerfile") b.Dockerfile = *t;
        if (g.key == "target") b.Target = *t;
        return {};
      });
  if (!s) return base::Fail(s.error());
  return b;
}

// Fills the schema for both the "service" and the "stateful" type. It checks types and keys only;
// missing volume fields are left to declaration.
base::Result<serviceSchema> decodeService(Decoder& dec, const resource& r) {
  if (holdsEmptyBuild(r.body)) return base::Fail(kBuildValueMessage);
  serviceSchema out;
  auto s = dec.Record(
      r.body, r.at, "the service", {"image", "build", "env", "start_command", "volumes"},
      [&](const Decoder::Field& f) -> base::Status {
        if (f.key == "image" || f.key == "start_command") {
          auto t = dec.Text(f.value, f.at, f.key);
          if (!t) return base::Fail(t.error());
          // A reference the registry would refuse is caught here, where its line is known.
          if (f.key == "image" && !t->empty()) {
            if (auto ref = artifact_engine::image::ParseReference(*t); !ref) {
              return base::Fail(
                  dec.At(f.at, fmt::format("image {} is not a valid image reference: {}", quote(*t),
                                           ref.error().message())));
            }
          }
          (f.key == "image" ? out.Image : out.StartCommand) = *t;
          return {};
        }
        if (f.key == "build") {
          auto b = decodeBuild(dec, f);
          if (!b) return base::Fail(b.error());
          out.Build = std::move(*b);
          return {};
        }
        if (f.key == "env") {
          // An env key without a value leaves Env unset, whereas "env: {}" sets it to an empty
          // map.
          if (Decoder::IsNull(f.value)) return {};
          std::map<std::string, std::string> env;
          auto e = dec.Entries(f.value, f.at, "env", [&](const Decoder::Field& g) -> base::Status {
            auto t = dec.Text(g.value, g.at, "env." + g.key);
            if (!t) return base::Fail(t.error());
            env[g.key] = std::move(*t);
            // The position is kept apart from the value because the warnings about references are
            // made long after the YAML nodes are gone.
            out.EnvAt[g.key] = g.at;
            return {};
          });
          if (!e) return e;
          out.Env = std::move(env);
          return {};
        }
        // volumes
        if (Decoder::IsNull(f.value)) return {};
        // Every other accepted key has returned by now, so this value belongs to "volumes".
        if (!f.value.IsSequence()) {
          return base::Fail(dec.At(
              f.at, fmt::format("volumes must be a sequence, not {}", Decoder::Describe(f.value))));
        }
        std::vector<volumeSchema> vols;
        size_t i = 0;
        for (auto it = f.value.begin(); it != f.value.end(); ++it, ++i) {
          std::string where = fmt::format("volumes[{}]", i);
          // An empty entry has no position and takes that of the whole sequence.
          Where at = Where::Of(*it, f.at);
          volumeSchema v;
          // Record takes an empty entry as a volume without fields, which declaration then refuses
          // for its missing name.
          auto e = dec.Record(*it, at, where, {"name", "size_gb", "mount_path"},
                              [&](const Decoder::Field& g) -> base::Status {
                                std::string field = where + "." + g.key;
                                if (g.key == "size_gb") {
                                  auto n = dec.Int(g.value, g.at, field);
                                  if (!n) return base::Fail(n.error());
                                  // An empty size_gb yields nullopt, so it is later reported as
                                  // missing, not as zero.
                                  v.SizeGB = *n;
                                  return {};
                                }
                                auto t = dec.Text(g.value, g.at, field);
                                if (!t) return base::Fail(t.error());
                                // An empty value counts as missing.
                                if (Decoder::IsNull(g.value)) return {};
                                (g.key == "name" ? v.Name : v.MountPath) = *t;
                                return {};
                              });
          if (!e) return e;
          vols.push_back(std::move(v));
        }
        out.Volumes = std::move(vols);
        return {};
      },
      {"type"});
  if (!s) return base::Fail(s.error());
  return out;
}

// Turns a decoded service into its manifest and requires all three fields of a volume, checked in
// the order name, size_gb, mount_path. A first volume with only a name gives "volumes[0]:
// 'size_gb' is required". Without a volumes key the manifest's list stays as it was constructed.
base::Result<service::Manifest> declaration(serviceSchema s, const deployable::Kind& kind) {
  service::Manifest m;
  m.Image = std::move(s.Image);
  m.Build = std::move(s.Build);
  m.Env = std::move(s.Env);
  m.StartCommand = std::move(s.StartCommand);
  m.Kind = kind;
  if (!s.Volumes) return m;
  for (size_t i = 0; i < s.Volumes->size(); ++i) {
    const volumeSchema& v = (*s.Volumes)[i];
    if (!v.Name) return base::Fail(fmt::format("volumes[{}]: 'name' is required", i));
    if (!v.SizeGB) return base::Fail(fmt::format("volumes[{}]: 'size_gb' is required", i));
    if (!v.MountPath) return base::Fail(fmt::format("volumes[{}]: 'mount_path' is required", i));
    m.Volumes.push_back(service::Volume{*v.Name, *v.MountPath, *v.SizeGB});
  }
  return m;
}

// Decodes three nested levels: the services mapping, each instance in it, and each public port of
// an instance. The path grows along the way, so a message can name
// "services.api.public_ports[0].port".
base::Result<deploymentSchema> decodeDeployment(Decoder& dec, const resource& r) {
  deploymentSchema out;
  auto s = dec.Record(
      r.body, r.at, "the deployment", {"services"},
      [&](const Decoder::Field& f) -> base::Status {
        // A services key with no value leaves the map empty and is not an error at this stage.
        if (Decoder::IsNull(f.value)) return {};
        return dec.Entries(
            f.value, f.at, "services", [&](const Decoder::Field& inst) -> base::Status {
              std::string where = "services." + inst.key;
              serviceRef ref;
              auto e = dec.Record(
                  inst.value, inst.at, where, {"from", "public_ports"},
                  [&](const Decoder::Field& g) -> base::Status {
                    if (g.key == "from") {
                      auto t = dec.Text(g.value, g.at, where + ".from");
                      if (!t) return base::Fail(t.error());
                      ref.From = std::move(*t);
                      return {};
                    }
                    // Only "public_ports" is left here. With no value it keeps PublicPorts unset,
                    // as if the key were absent.
                    if (Decoder::IsNull(g.value)) return {};
                    if (!g.value.IsSequence()) {
                      return base::Fail(
                          dec.At(g.at, fmt::format("{}.public_ports must be a sequence, not {}",
                                                   where, Decoder::Describe(g.value))));
                    }
                    std::vector<publicPortSchema> ports;
                    // A port with its type to the entry that claims it: the same port may be
                    // claimed once per type (80 tcp and 80 http), an identical claim is a slip.
                    std::map<std::pair<int64_t, std::string>, size_t> claimed;
                    size_t i = 0;
                    for (auto it = g.value.begin(); it != g.value.end(); ++it, ++i) {
                      std::string pw = fmt::format("{}.public_ports[{}]", where, i);
                      publicPortSchema p;
                      // Remembered for the claim check after the record is read, when the field
                      // itself is out of reach. It is set whenever p.Port holds a number in range,
                      // and the claim check runs only in that case.
                      Where portAt;
                      auto pe = dec.Record(*it, Where::Of(*it, g.at), pw, {"port", "type"},
                                           [&](const Decoder::Field& h) -> base::Status {
                                             if (h.key == "port") {
                                               auto n = dec.Int(h.value, h.at, pw + ".port");
                                               if (!n) return base::Fail(n.error());
                                               p.Port = *n;
                                               // An empty port is not tested for range;
                                               // publicPortClaims reports it as missing.
                                               if (!*n) return {};
                                               if (**n < 1 || **n > 65535) {
                                                 return base::Fail(dec.At(
                                                     h.at, fmt::format("{}.port {} is out of range "
                                                                       "(1 to 65535)",
                                                                       pw, **n)));
                                               }
                                               portAt = h.at;
                                               return {};
                                             }
                                             auto t = dec.Text(h.value, h.at, pw + ".type");
                                             if (!t) return base::Fail(t.error());
                                             if (!Decoder::IsNull(h.value)) p.Type = std::move(*t);
                                             return {};
                                           });
                      if (!pe) return pe;
                      // An entry lacking either half cannot be compared and is left for
                      // publicPortClaims to refuse.
                      if (p.Port && p.Type) {
                        // For 80 tcp, 80 http, 80 tcp the first two are fresh. The third finds the
                        // first, and the message points back to public_ports[0].
                        auto [prev, fresh] =
                            claimed.emplace(std::pair<int64_t, std::string>(*p.Port, *p.Type), i);
                        if (!fresh) {
                          return base::Fail(dec.At(
                              portAt, fmt::format("{}.port {} ({}) is already claimed by "
                                                  "{}.public_ports[{}]",
                                                  pw, *p.Port, *p.Type, where, prev->second)));
                        }
                      }
                      ports.push_back(std::move(p));
                    }
                    // Set for an empty sequence too, which keeps [] distinct from an absent key.
                    ref.PublicPorts = std::move(ports);
                    return {};
                  });
              if (!e) return e;
              out.Services[inst.key] = std::move(ref);
              return {};
            });
      },
      {"type"});
  if (!s) return base::Fail(s.error());
  return out;
}

// Requires both fields of each claim and stops at the first gap. The caller adds the instance name
// to the error.
base::Result<std::vector<deployable::PublicPort>> publicPortClaims(
    const std::vector<publicPortSchema>& ports) {
  std::vector<deployable::PublicPort> out;
  for (size_t i = 0; i < ports.size(); ++i) {
    if (!ports[i].Port) return base::Fail(fmt::format("public_ports[{}]: 'port' is required", i));
    if (!ports[i].Type) return base::Fail(fmt::format("public_ports[{}]: 'type' is required", i));
    out.push_back(deployable::PublicPort{*ports[i].Port, *ports[i].Type});
  }
  return out;
}

// Builds the deployment manifest from the schema, giving each instance its claims only when
// public_ports was present.
base::Result<deployment::Manifest> declaration(const deploymentSchema& s) {
  deployment::Manifest m;
  for (const auto& [name, ref] : s.Services) {
    deployment::Ref r{ref.From, std::nullopt};
    if (ref.PublicPorts) {
      auto claims = publicPortClaims(*ref.PublicPorts);
      if (!claims)
        return base::Fail(Errorf("service instance {}: {}", quote(name), claims.error()));
      r.PublicPorts = std::move(*claims);
    }
    m.Services[name] = std::move(r);
  }
  return m;
}

// Every ${{instance.VAR}} in the environment of a deployment's instances that names no instance of
// that deployment (nor self). Such a reference is valid: it travels unresolved to the platform,
// which may run that service in another deployment of the project. It is worth a warning all the
// same, with the nearest instance name when the reference looks like a slip.
std::vector<Warning> referencesOutside(
    const std::string& file, const std::string& name, const deployment::Manifest& dep,
    const std::map<service::ID, service::Manifest>& services,
    const std::map<std::string, std::map<std::string, Where>>& envAt) {
  // Used only to format positions; no value is read here, so its budget plays no part.
  Decoder dec;
  std::vector<Warning> out;
  // Views into the keys of dep.Services, valid while dep is. The keys come sorted, so of two
  // equally near names the alphabetically first is suggested.
  std::vector<std::string_view> have;
  for (const auto& [n, r] : dep.Services) have.push_back(n);
  for (const deployment::Instance& inst : dep.Instances()) {
    // at() throws for an unknown service. Link calls this only after it has found every instance's
    // service in the map.
    const service::Manifest& svc = services.at(inst.From);
    if (!svc.Env) continue;
    for (const auto& [key, value] : *svc.Env) {
      auto refs = refs::Scan(value);
      if (!refs) continue;  // malformed references were refused with the service
      // Starts afresh for each env value: a reference repeated inside one value warns once, the
      // same reference under another key warns again.
      std::set<std::string> warned;
      for (const refs::Ref& ref : *refs) {
        if (ref.Service == "self" || dep.Services.contains(ref.Service)) continue;
        if (!warned.insert(ref.Service + "." + ref.Name).second) continue;
        // Stays without a position if the lookup below finds none, and At then leaves the line out
        // of the message.
        Where at;
        if (auto byService = envAt.find(inst.From); byService != envAt.end()) {
          if (auto it = byService->second.find(key); it != byService->second.end()) at = it->second;
        }
        std::string msg = fmt::format(
            "instance {}: env {} references {}.{}, but {} is not an instance of {}; the "
            "reference is passed on unresolved",
            quote(inst.Name), key, ref.Service, ref.Name, quote(ref.Service), quote(name));
        if (std::string near = Suggest(ref.Service, have); !near.empty()) {
          msg += fmt::format(" \u2014 did you mean {}?", quote(near));
        }
        out.push_back({inst.Name, fmt::format("{}: deployment {}: {}", file, quote(name),
                                              dec.At(at, msg).message())});
      }
    }
  }
  return out;
}

}  // namespace

// Returns null for an unknown id. The pointer leads into the registry's own map, so it must not be
// used after the registry is gone.
const service::Manifest* Registry::Service(const service::ID& id) const {
  auto it = services_.find(id);
  return it == services_.end() ? nullptr : &it->second;
}

const deployment::Manifest* Registry::Deployment(const deployment::ID& id) const {
  auto it = deployments_.find(id);
  return it == deployments_.end() ? nullptr : &it->second;
}

// Works in two passes. The first decodes and registers the resources of every file; the second
// checks what refers to something else, so a deployment may use a service declared below it or in
// a later file. The first error ends the run and no registry is returned.
base::Result<Registry> Link(const std::vector<ManifestFile>& files) {
  Registry reg;
  std::string defaultFile;
  std::map<std::string, std::map<std::string, Where>> envAt;  // service to env key to position
  for (const ManifestFile& f : files) {
    auto env = parseEnvelope(f.Bytes);
    if (!env) return base::Fail(env.error());
    Decoder dec;
    for (const resource& r : env->resources) {
      // Services and deployments share one set of names across all files, and origin_ records
      // which file declared each.
      auto prev = reg.origin_.find(r.name);
      if (prev != reg.origin_.end()) {
        // parseEnvelope has already refused repeats within one file, so this is reached when two
        // entries of the list carry the same file name.
        if (prev->second == f.Name) {
          return base::Fail(fmt::format("{}: duplicate resource {}", f.Name, quote(r.name)));
        }
        return base::Fail(fmt::format("{}: resource {} is already declared in {}", f.Name,
                                      quote(r.name), prev->second));
      }
      // Adds the file and resource name to a cause from decoding or declaration, neither of which
      // knows them.
      auto wrap = [&](const base::Error& cause) {
        return base::Fail(Errorf("{}: resource {}: {}", f.Name, quote(r.name), cause));
      };
      if (r.typ == "service" || r.typ == "stateful") {
        auto schema = decodeService(dec, r);
        if (!schema) return wrap(schema.error());
        // Must come before the schema is moved into declaration on the next line.
        envAt[r.name] = schema->EnvAt;
        // Both types share one schema and differ only in the kind passed on, which is empty for a
        // plain service.
        auto m = declaration(std::move(*schema), r.typ == "stateful" ? deployable::kStateful : "");
        if (!m) return wrap(m.error());
        // Validate is given the resource name itself, so its error is prefixed with the file
        // alone.
        if (auto v = m->Validate(r.name); !v) {
          return base::Fail(Errorf("{}: {}", f.Name, v.error()));
        }
        reg.services_[r.name] = std::move(*m);
      } else if (r.typ == "deployment") {
        auto schema = decodeDeployment(dec, r);
        if (!schema) return wrap(schema.error());
        auto m = declaration(*schema);
        if (!m) return wrap(m.error());
        if (auto v = m->Validate(r.name); !v) {
          return base::Fail(Errorf("{}: {}", f.Name, v.error()));
        }
        reg.deployments_[r.name] = std::move(*m);
      } else {
        return base::Fail(fmt::format("{}: resource {}: unknown type {} (supported: {}, {}, {})",
                                      f.Name, quote(r.name), quote(r.typ), "service", "stateful",
                                      "deployment"));
      }
      reg.origin_[r.name] = f.Name;
      // Keeps the order of declaration, which the maps lose; the "have" lists in messages and the
      // choice in Target use it.
      reg.order_.push_back(r.name);
    }
    if (!env->deflt.empty()) {
      // An empty default counts as not set, so several files may leave it out while just one may
      // name a deployment.
      if (!defaultFile.empty()) {
        return base::Fail(
            fmt::format("{}: 'default' is already set by {} — a project has one default deployment",
                        f.Name, defaultFile));
      }
      reg.defaultName_ = env->deflt;
      defaultFile = f.Name;
    }
  }
  for (const auto& [name, dep] : reg.deployments_) {
    const std::string& file = reg.origin_[name];
    for (const deployment::Instance& inst : dep.Instances()) {
      if (reg.services_.contains(inst.From)) continue;
      // Separate from the unknown name below, so that using a deployment as a service gets an
      // explanation instead of "no service".
      if (reg.deployments_.contains(inst.From)) {
        return base::Fail(fmt::format(
            "{}: deployment {}: instance {}: {} is a deployment — only services are instantiable",
            file, quote(name), quote(inst.Name), quote(inst.From)));
      }
      return base::Fail(fmt::format("{}: deployment {}: instance {}: no service {}", file,
                                    quote(name), quote(inst.Name), quote(inst.From)));
    }
    // Such references do not fail the link. They are stored under the deployment, and one without
    // any gets no entry.
    if (auto w = referencesOutside(file, name, dep, reg.services_, envAt); !w.empty()) {
      reg.warnings_[name] = std::move(w);
    }
  }
  // Checked after all files are read, since the default may name a deployment from a later file.
  if (!reg.defaultName_.empty() && !reg.deployments_.contains(reg.defaultName_)) {
    if (reg.services_.contains(reg.defaultName_)) {
      return base::Fail(
          fmt::format("{}: default {} is a service — only deployments are deployable targets",
                      defaultFile, quote(reg.defaultName_)));
    }
    return base::Fail(fmt::format("{}: default {} names no resource (have: {})", defaultFile,
                                  quote(reg.defaultName_), base::Join(reg.order_, ", ")));
  }
  return reg;
}

const std::vector<Warning>& Registry::Warnings(const deployment::ID& id) const {
  // A shared empty list, so that a reference can be returned for a deployment without warnings or
  // an unknown id.
  static const std::vector<Warning> kNone;
  auto it = warnings_.find(id);
  return it == warnings_.end() ? kNone : it->second;
}

// Picks the deployment to work on. A given name must match a deployment exactly; an empty one
// falls back to the default and then to the only deployment. With several deployments and no
// default it refuses to guess and lists them.
base::Result<deployment::ID> Registry::Target(std::string_view name) const {
  if (!name.empty()) {
    std::string n(name);
    if (deployments_.contains(n)) return n;
    if (services_.contains(n)) {
      return base::Fail(fmt::format(
          "resource {} is a service — services are reusable definitions, not directly "
          "deployable; instantiate it in a deployment:\n  <name>:\n    type: deployment\n    "
          "services:\n      {}: {{ from: {} }}",
          quote(n), n, n));
    }
    return base::Fail(fmt::format("no resource {} in {} (have: {})", quote(n), kManifestName,
                                  base::Join(order_, ", ")));
  }
  // Needs no further check, because Link accepts only a default that names a deployment.
  if (!defaultName_.empty()) return defaultName_;
  std::vector<std::string> deps;
  // Walks order_ rather than the map, so the message lists deployments as the document does.
  for (const std::string& r : order_) {
    if (deployments_.contains(r)) deps.push_back(r);
  }
  if (deps.size() == 1) return deps.front();
  if (deps.size() > 1) {
    return base::Fail(
        fmt::format("{} has multiple deployments and no 'default'; name one (have: {})",
                    kManifestName, base::Join(deps, ", ")));
  }
  return base::Fail(fmt::format(
      "{} declares no deployment — services are reusable definitions; add one:\n  <name>:\n    "
      "type: deployment\n    services:\n      <instance>: {{ from: <service> }}",
      kManifestName));
}

resources::Generator Registry::Generator(image::IO io) const {
  return resources::Generator(*this, std::move(io));
}

// Plans one service under the given instance name. Two instances from the same service share its
// manifest and differ here only in the name.
base::Result<service::Planned> Generator::Instance(const std::string& name,
                                                   const service::ID& from) {
  const service::Manifest* m = reg_->Service(from);
  if (m == nullptr) return base::Fail(fmt::format("no service {}", quote(from)));
  return service::Plan(name, *m, io_);
}

base::Result<deployment::Planned> Generator::Deployment(const deployment::ID& id) {
  const deployment::Manifest* m = reg_->Deployment(id);
  if (m == nullptr) return base::Fail(fmt::format("no deployment {}", quote(id)));
  // The generator passes itself along, which gives deployment planning access to Instance for its
  // services.
  auto planned = deployment::Plan(*m, *this, io_);
  if (!planned) return base::Fail(Errorf("deployment {}: {}", quote(id), planned.error()));
  return planned;
}

// Reads the one manifest at the root of the directory and links it. With a single file in the
// list, the checks between files in Link have nothing to compare.
base::Result<Registry> Load(const artifact_engine::directory::Directory& dir) {
  auto bytes = dir.Open(kManifestName);
  if (!bytes) {
    return base::Fail(fmt::format("no {} found in the project directory", kManifestName));
  }
  return Link({ManifestFile{kManifestName, std::move(*bytes)}});
}

}  // namespace zemko::manifest::resources
