// The init command's dialogue: propose a service name, show the starter manifest, write it.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zemko::cli {

// Runs the dialogue for `dir`, reading answers from `in` and writing to `out`.
base::Status initProject(std::string_view dir, std::istream& in, std::ostream& out);

// A DNS-label service name derived from a folder name, or "app".
std::string sanitizeName(std::string_view name);

// The ten-line starter manifest for the service `name` and the deployment "main".
std::string starterManifest(std::string_view name);

}  // namespace zemko::cli
