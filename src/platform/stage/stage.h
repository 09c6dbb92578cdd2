// The deploy stage: the base URL of the project's own gateway and the project's name on the
// platform API, from the link or from the ZEMKO_PROJECT_URL override.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "platform/link/link.h"

namespace zemko::platform::stage {

class Stage {
 public:
  Stage() = default;
  Stage(std::string backend_url, std::string project_name)
      : backend_url_(std::move(backend_url)), project_name_(std::move(project_name)) {}
  // Never ends in "/".
  const std::string& BackendURL() const { return backend_url_; }
  // Empty when the stage comes from the ZEMKO_PROJECT_URL override.
  const std::string& ProjectName() const { return project_name_; }

 private:
  std::string backend_url_;
  std::string project_name_;
};

// The error of a directory that is neither linked nor overridden.
const base::Error& ErrNotLinked();

base::Result<Stage> Default(const std::string& dir);
// The stage of the ZEMKO_PROJECT_URL override, else of a link already read (nullopt: not linked).
base::Result<Stage> FromLink(const std::optional<link::DeployConfig>& linked);

}  // namespace zemko::platform::stage
