// The link between a project directory and a remote project: the file .zemko/deploy.json, and the
// flow that chooses the project from the account's list and writes it.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/gateway/types.h"

namespace zemko::platform::link {

struct DeployConfig {
  std::string ProjectSlug;  // "project_slug", always written
  std::string ProjectName;  // "project_name", left out when empty
  std::string GatewayURL;   // "gateway_url", left out when empty
  std::string PlatformURL;  // "platform_url", left out when empty
};

// The fixed error of an account without projects, recognisable with err.is().
const base::Error& ErrNoProjects();
// The fixed error of a picker whose input ended before an answer (a script or CI job with
// nothing on standard input), recognisable with err.is().
const base::Error& ErrNoSelection();

// The largest link file that is read: a real one is a few hundred bytes.
inline constexpr size_t kMaxLinkFileSize = 64 * 1024;

// dir/.zemko/deploy.json
std::string File(const std::string& dir);
// The link, or nullopt when the directory is not linked.
base::Result<std::optional<DeployConfig>> Load(const std::string& dir);
base::Status Save(const std::string& dir, const DeployConfig& cfg);
// The link of a link file's text (`path` names the file in errors), as Load reads it.
base::Result<std::optional<DeployConfig>> parseLink(const std::string& path,
                                                    const std::string& text);

// Lists the account's projects, chooses one by slug, name or interactively, writes the link and
// confirms on standard error. Returns the link written. A platform URL or a gateway URL with a
// user name before the host (or otherwise unfit to send a token to) is refused.
base::Result<DeployConfig> LinkProject(const base::Context& ctx, const std::string& dir,
                                       const std::string& access_token, const std::string& query);
// LinkProject, returning the linked slug.
base::Result<std::string> Run(const base::Context& ctx, const std::string& dir,
                              const std::string& access_token, const std::string& query);

// A line source for the picker: a file descriptor with its own buffer, so text after one answer
// stays for the next prompt.
class LineInput {
 public:
  explicit LineInput(int fd) : fd_(fd) {}
  // One line without its newline. nullopt at end of input (a last line without newline included)
  // or when `stop` is requested; an error for a failed read.
  base::Result<std::optional<std::string>> ReadLine(std::stop_token stop);

 private:
  int fd_;
  std::string buf_;
  bool eof_ = false;
};

// Lists the projects under `header` and asks for a number.
base::Result<gateway::Project> Pick(const base::Context& ctx, LineInput& in, std::ostream& out,
                                    const std::vector<gateway::Project>& projects,
                                    const std::string& header);
// Pick reading standard input and writing to standard error.
base::Result<gateway::Project> PickInteractive(const base::Context& ctx,
                                               const std::vector<gateway::Project>& projects,
                                               const std::string& header);

// "https://" + slug + "." + the project gateway domain.
std::string GatewayURL(const std::string& slug);
// ZEMKO_PROJECT_DOMAIN, or the built-in project domain.
std::string ProjectDomain();

}  // namespace zemko::platform::link
