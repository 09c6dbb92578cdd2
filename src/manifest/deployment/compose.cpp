/*
 * Turns a list of services into one checked Deployable. Compose sorts the list and orders the port
 * claims, then checks each instance and volume name while it fills a map from name to service.
 * That map serves the check of references between services and the search for value cycles. The
 * document and its digest are built once these checks have passed, and the first failure ends the
 * run. The map holds pointers into the service vector, so the vector must not be resized or
 * reordered while the map is in use.
 */
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/env.h"
#include "base/quote.h"
#include "manifest/deployment/deployment.h"
#include "manifest/refs/refs.h"

namespace zemko::manifest::deployment {
namespace {

using base::quote;
using ServiceMap = std::map<std::string, const deployable::Service*>;

bool declaresVariable(const deployable::Service& s, const std::string& v) {
  return refs::IsBuiltin(v) || (s.Env && s.Env->contains(v));
}

std::vector<std::string> availableVariables(const deployable::Service& s) {
  std::vector<std::string> out(refs::Builtins());
  if (s.Env) {
    for (const auto& kv : *s.Env) out.push_back(kv.first);  // std::map: ascending byte order
  }
  return out;
}

// A value that refs::Scan rejects counts as having no references, so the checks below pass over it
// instead of reporting it.
std::vector<refs::Ref> scanned(const std::string& value) {
  auto r = refs::Scan(value);
  return r ? std::move(*r) : std::vector<refs::Ref>{};  // validated earlier
}

base::Status resolveNames(const std::vector<deployable::Service>& services,
                          const ServiceMap& byName) {
  for (const deployable::Service& a : services) {
    if (!a.Env) continue;
    for (const auto& [key, value] : *a.Env) {
      for (const refs::Ref& r : scanned(value)) {
        if (r.Service == "self") continue;
        auto b = byName.find(r.Service);
        // A name that is not among the composed services is passed over, not refused:
        // ${{db.PASSWORD}} composes when there is no service db.
        if (b == byName.end()) continue;
        if (declaresVariable(*b->second, r.Name)) continue;
        return base::Fail(fmt::format(
            "service {}: env {} references {}.{}, but {} declares no such variable (available: {})",
            quote(a.Name), key, r.Service, r.Name, quote(r.Service),
            base::Join(availableVariables(*b->second), ", ")));
      }
    }
  }
  return {};
}

// Depth-first search over (service, variable) vertices for a reference chain that comes back to
// where it started instead of ending in a literal.
class CycleCheck {
 public:
  explicit CycleCheck(const ServiceMap& byName) : byName_(byName) {}

  // The service must have an Env that holds the key, since at() reads it unchecked. The path lists
  // the vertices above this one and is back to its old content on return.
  base::Status visit(const deployable::Service& s, const std::string& key,
                     std::vector<std::string>& path) {
    auto vertex = std::make_pair(s.Name, key);
    auto st = state_.find(vertex);
    // In progress means the vertex is already on the current chain. For api.URL and db.URL naming
    // each other, the path holds both when api.URL comes up again, and the message adds it as the
    // closing step.
    if (st != state_.end() && st->second == kInProgress) {
      return base::Fail(fmt::format("value-resolution cycle {} → {}.{} never grounds in a literal",
                                    base::Join(path, " → "), s.Name, key));
    }
    // A finished vertex reached by a second route is no cycle, and skipping it means each variable
    // is expanded once.
    if (st != state_.end()) return {};
    state_[vertex] = kInProgress;
    for (const refs::Ref& r : scanned(s.Env->at(key))) {
      const std::string& target = r.Service == "self" ? s.Name : r.Service;
      if (refs::IsBuiltin(r.Name)) continue;
      auto t = byName_.find(target);
      // Undeclared targets end the chain here, which also keeps the precondition of visit for the
      // call below.
      if (t == byName_.end() || !t->second->Env || !t->second->Env->contains(r.Name)) continue;
      path.push_back(s.Name + "." + key);
      auto res = visit(*t->second, r.Name, path);
      path.pop_back();
      if (!res) return res;
    }
    state_[vertex] = kDone;
    return {};
  }

 private:
  enum State { kInProgress, kDone };
  const ServiceMap& byName_;
  std::map<std::pair<std::string, std::string>, State> state_;
};

base::Status checkValueCycles(const std::vector<deployable::Service>& services,
                              const ServiceMap& byName) {
  CycleCheck check(byName);
  for (const deployable::Service& a : services) {
    if (!a.Env) continue;
    for (const auto& kv : *a.Env) {
      // The path starts empty for each variable, while the states in the checker carry over from
      // one start to the next.
      std::vector<std::string> path;
      if (auto s = check.visit(a, kv.first, path); !s) return s;
    }
  }
  return {};
}

}  // namespace

bool IsDNSLabel(std::string_view name) {
  // One leading character, up to 61 inner ones and one trailing make 63; the optional group lets a
  // single character pass.
  static const RE2 re(kDNSLabelPattern);
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), re);
}

std::optional<std::vector<deployable::PublicPort>> canonicalClaims(
    const std::optional<std::vector<deployable::PublicPort>>& claims) {
  if (!claims) return std::nullopt;
  std::vector<deployable::PublicPort> sorted = *claims;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a.Port != b.Port) return a.Port < b.Port;
    return a.Type < b.Type;
  });
  return sorted;
}

base::Result<Deployable> Compose(std::vector<deployable::Service> services) {
  static const RE2 volumeName(kVolumeNamePattern);
  // Sorting first makes the document and its digest independent of the input order.
  std::stable_sort(services.begin(), services.end(),
                   [](const auto& a, const auto& b) { return a.Name < b.Name; });
  ServiceMap byName;
  for (deployable::Service& s : services) {
    s.PublicPorts = canonicalClaims(s.PublicPorts);
    if (byName.contains(s.Name)) {
      return base::Fail(fmt::format("duplicate service instance {}", quote(s.Name)));
    }
    if (!IsDNSLabel(s.Name)) {
      return base::Fail(fmt::format(
          "service instance name {} is not a DNS label (lowercase letters, digits and dashes, "
          "starting and ending with a letter or digit, at most 63 chars)",
          quote(s.Name)));
    }
    if (s.Volume) {
      const std::string& v = s.Volume->Name;
      // Two labels of 63 characters and the dot make 127, so the longest name the pattern takes
      // just fits the length bound.
      if (v.size() >= 128 || !RE2::FullMatch(v, volumeName)) {
        return base::Fail(
            fmt::format("service {}: composed volume name {} does not fit the platform grammar "
                        "(`<instance>.<local>`, lowercase, one dot, at most 127 chars)",
                        quote(s.Name), quote(v)));
      }
    }
    byName[s.Name] = &s;
  }
  if (auto r = resolveNames(services, byName); !r) return base::Fail(r.error());
  if (auto r = checkValueCycles(services, byName); !r) return base::Fail(r.error());
  auto doc = deployable::BuildDocument(services);
  if (!doc) return base::Fail(doc.error());
  Deployable d;
  // The move comes after the last use of the name map and after the document is built from the
  // same services.
  d.d_.Services = std::move(services);
  d.doc_ = std::move(doc->Doc);
  d.digest_ = std::move(doc->Digest);
  return d;
}

}  // namespace zemko::manifest::deployment
