/*
 * Checks the shape of a manifest's services and lists them by name. Validate stops at the first
 * broken rule, and as the services sit in a sorted map, the lowest failing name is the one
 * reported. Instances does not call Validate, so a caller that wants the rules held must run it
 * first.
 */
#include "manifest/deployment/deployment.h"

#include <re2/re2.h>

#include "base/quote.h"

namespace zemko::manifest::deployment {

using base::quote;

base::Status Manifest::Validate(std::string_view name) const {
  static const RE2 instanceName(kInstanceNamePattern);
  if (Services.empty()) {
    return base::Fail(
        fmt::format("resource {} must instantiate at least one service", quote(name)));
  }
  for (const auto& [inst, ref] : Services) {
    if (!RE2::FullMatch(inst, instanceName)) {
      return base::Fail(fmt::format("resource {}: service instance name {} must match {}",
                                    quote(name), quote(inst), kInstanceNamePattern));
    }
    if (ref.From.empty()) {
      return base::Fail(fmt::format("resource {}: service instance {} names no service definition",
                                    quote(name), quote(inst)));
    }
    // Absent and empty claims both pass. Beyond that only the kind is checked: port 0 or the same
    // claim twice is accepted.
    if (!ref.PublicPorts) continue;
    for (const deployable::PublicPort& p : *ref.PublicPorts) {
      if (p.Type == deployable::kPortHTTP || p.Type == deployable::kPortTCP) continue;
      return base::Fail(fmt::format(
          "resource {}: service instance {}: public port {} claims unknown exposure kind {} "
          "(supported: {}, {})",
          quote(name), quote(inst), p.Port, quote(p.Type), deployable::kPortHTTP,
          deployable::kPortTCP));
    }
  }
  return {};
}

std::vector<Instance> Manifest::Instances() const {
  std::vector<Instance> out;
  out.reserve(Services.size());
  for (const auto& [name, ref] : Services) out.push_back(Instance{name, ref.From, ref.PublicPorts});
  return out;
}

}  // namespace zemko::manifest::deployment
