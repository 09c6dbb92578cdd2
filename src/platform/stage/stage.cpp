/*
 * Chooses the stage from ZEMKO_PROJECT_URL first and from the link second. Default does not read
 * the link file when the override is set, so a broken link cannot fail it; FromLink makes the
 * choice for both paths.
 */
#include "platform/stage/stage.h"

#include "base/env.h"
#include "base/text.h"
#include "platform/link/link.h"

namespace zemko::platform::stage {
const base::Error& ErrNotLinked() {
  static const base::Error e("project not linked. Run `zemko link` or set ZEMKO_PROJECT_URL");
  return e;
}

base::Result<Stage> Default(const std::string& dir) {
  if (base::Getenv("ZEMKO_PROJECT_URL")) return FromLink(std::nullopt);
  auto cfg = link::Load(dir);
  if (!cfg) return base::Fail(cfg.error());
  return FromLink(*cfg);
}

base::Result<Stage> FromLink(const std::optional<link::DeployConfig>& linked) {
  if (auto override = base::Getenv("ZEMKO_PROJECT_URL")) {
    // A value without "://" is taken as a slug and expanded by link::GatewayURL.
    if (override->find("://") != std::string::npos)
      return Stage(std::string(base::TrimTrailingSlashes(*override)), "");
    return Stage(link::GatewayURL(*override), "");
  }
  // An empty slug counts as not linked, even beside a stored gateway URL.
  if (linked && !linked->ProjectSlug.empty()) {
    std::string url(base::TrimTrailingSlashes(linked->GatewayURL));
    if (url.empty()) url = link::GatewayURL(linked->ProjectSlug);
    return Stage(url, linked->ProjectName);
  }
  return base::Fail(ErrNotLinked());
}

}  // namespace zemko::platform::stage
