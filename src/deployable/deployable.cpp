/*
 * Turns deployables into JSON and derives two identities from them: a text key for one source and
 * a digest for a list of services. The ToJSON overloads nest, from a deployable down to its build
 * settings, and leave out members at their defaults. Both Source::Key and BuildDocument rely on
 * them, so a change in what they write changes keys and digests alike.
 */
#include "deployable/deployable.h"

namespace zemko::deployable {

namespace {
namespace document = artifact_engine::document;
using nlohmann::json;
}  // namespace

// The text is put together by hand because a json object sorts its members: root "api" with
// dockerfile "d" gives build:{"root":"api","dockerfile":"d"}, where sorting would put dockerfile
// first. A set Build wins over Ref.
std::string Source::Key() const {
  if (!Build) return Ref;
  std::string out = "build:{";
  bool first = true;
  auto member = [&](const char* name, const std::string& value) {
    if (value.empty()) return;
    if (!first) out += ',';
    first = false;
    document::AppendCanonicalString(out, name);
    out += ':';
    document::AppendCanonicalString(out, value);
  };
  member("root", Build->Root);
  member("context", Build->Context);
  member("dockerfile", Build->Dockerfile);
  member("target", Build->Target);
  // The members that are not plain texts, in their canonical JSON form.
  json extra = ToJSON(*Build);
  // ToJSON has already dropped empty maps and an enabled cache, so a missing name here means the
  // default and adds nothing to the key.
  for (const char* name : {"args", "secrets", "cache"}) {
    auto it = extra.find(name);
    if (it == extra.end()) continue;
    if (!first) out += ',';
    first = false;
    document::AppendCanonicalString(out, name);
    out += ':';
    // Texts, objects of texts and booleans always encode.
    (void)document::AppendCanonical(out, *it);
  }
  out += '}';
  return out;
}

// For display only: builds that differ just in context, target or arguments read the same, so Key
// must be used to tell sources apart.
std::string Source::String() const {
  if (!Build) return Ref;
  if (!Build->Root.empty()) return "build ./" + Build->Root;
  return "build .";
}

json ToJSON(const BuildSource& b) {
  json j = json::object();
  if (!b.Root.empty()) j["root"] = b.Root;
  if (!b.Context.empty()) j["context"] = b.Context;
  if (!b.Dockerfile.empty()) j["dockerfile"] = b.Dockerfile;
  if (!b.Target.empty()) j["target"] = b.Target;
  if (!b.Args.empty()) j["args"] = b.Args;
  if (!b.Secrets.empty()) {
    json secrets = json::object();
    for (const auto& [id, src] : b.Secrets) {
      // Env takes precedence when both members are set, and only the place to read from is
      // written.
      secrets[id] = src.Env.empty() ? json{{"file", src.File}} : json{{"env", src.Env}};
    }
    j["secrets"] = std::move(secrets);
  }
  if (!b.Cache) j["cache"] = false;
  return j;
}

// Ref and Build are written independently, so a source with neither becomes {}.
json ToJSON(const Source& s) {
  json j = json::object();
  if (!s.Ref.empty()) j["ref"] = s.Ref;
  if (s.Build) j["build"] = ToJSON(*s.Build);
  return j;
}

json ToJSON(const Container& c) { return json{{"source", ToJSON(c.Source)}}; }

json ToJSON(const PublicPort& p) { return json{{"port", p.Port}, {"type", p.Type}}; }

json ToJSON(const Volume& v) {
  return json{{"name", v.Name}, {"mount_path", v.MountPath}, {"size_gb", v.SizeGB}};
}

json ToJSON(const Service& s) {
  json j = json::object();
  j["name"] = s.Name;
  j["container"] = ToJSON(s.Container);
  if (s.Env && !s.Env->empty()) j["env"] = *s.Env;
  if (!s.StartCommand.empty()) j["start_command"] = s.StartCommand;
  if (!s.Kind.empty()) j["kind"] = s.Kind;
  // Tests presence, not size, unlike env above: an empty list still writes [].
  if (s.PublicPorts) {
    json ports = json::array();
    for (const PublicPort& p : *s.PublicPorts) ports.push_back(ToJSON(p));
    j["public_ports"] = std::move(ports);
  }
  if (s.Volume) j["volume"] = ToJSON(*s.Volume);
  return j;
}

json ToJSON(const Deployable& d) {
  json services = json::array();
  for (const Service& s : d.Services) services.push_back(ToJSON(s));
  return json{{"services", std::move(services)}};
}

// Every member is a value type (std::optional, std::map, std::vector), so a member-wise copy is
// already deep and keeps absent and empty apart.
Deployable Clone(const Deployable& d) { return Deployable{d.Services}; }

// The digest is taken over the whole document, kind included, and follows the order of the
// services.
base::Result<ComposedDocument> BuildDocument(const std::vector<Service>& services) {
  json list = json::array();
  for (const Service& s : services) list.push_back(ToJSON(s));
  auto bytes = document::EncodeCanonical(list);
  if (!bytes) return base::Fail(bytes.error());
  json decoded = json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (decoded.is_discarded()) return base::Fail("decode deployable services: invalid JSON");

  ComposedDocument out;
  out.Doc.Set("kind", "deployable");
  out.Doc.Set("services", std::move(decoded));
  auto digest = out.Doc.Digest();
  if (!digest) return base::Fail(digest.error());
  out.Digest = std::move(*digest);
  return out;
}

}  // namespace zemko::deployable
