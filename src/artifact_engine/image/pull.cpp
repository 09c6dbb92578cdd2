/*
 * Pulls an image through the Docker daemon and reports what the daemon then holds. A pull loads
 * the Docker configuration, parses the reference, encodes the registry's credentials, drains the
 * progress stream to its end and inspects the image last. The daemon can report failure by
 * refusing the request or by an error line within the stream, and both end the pull before the
 * inspection. Errors are prefixed with the step and the requested reference.
 */
#include <nlohmann/json.hpp>

#include "artifact_engine/image/credentials.h"
#include "artifact_engine/image/image.h"
#include "artifact_engine/image/reference.h"
#include "base/http.h"
#include "base/json_member.h"
#include "engine/client.h"
#include "engine/images.h"
#include "engine/stream.h"

namespace zemko::artifact_engine::image {

namespace {

// The "message" of an "errorDetail" object, or "".
std::string detailMessage(const nlohmann::json& j) {
  auto d = j.find("errorDetail");
  if (d == j.end() || !d->is_object()) return "";
  std::string msg;
  return base::StringMember(*d, "message", msg) ? msg : "";
}

// Sizes as the Docker tools print them: three significant digits and decimal units.
std::string humanSize(double bytes) {
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB"};
  size_t u = 0;
  // Bytes are divided by 1000 until below 1000 or at the last unit: 45600000 takes two steps and
  // prints "45.6MB". The bound on the index keeps larger values in PB.
  while (bytes >= 1000 && u + 1 < std::size(kUnits)) {
    bytes /= 1000;
    ++u;
  }
  return fmt::format("{:.3g}{}", bytes, kUnits[u]);
}

// "current/total" from a "progressDetail" object with a known total, or "".
std::string detailProgress(const nlohmann::json& j) {
  auto d = j.find("progressDetail");
  if (d == j.end() || !d->is_object()) return "";
  auto cur = d->find("current");
  auto total = d->find("total");
  if (cur == d->end() || total == d->end() || !cur->is_number() || !total->is_number()) return "";
  double t = total->get<double>();
  // A total of zero or less is treated as unknown, so no "/0B" is shown.
  if (t <= 0) return "";
  return humanSize(cur->get<double>()) + "/" + humanSize(t);
}

class daemonClient final : public Client {
 public:
  explicit daemonClient(engine::Client docker) : docker_(std::move(docker)) {}

  base::Result<Image> Pull(const base::Context& ctx, const std::string& ref,
                           const std::string& platform, const ProgressFunc& progress) override {
    // Read anew for each pull, so a login changed in between takes effect without a new client.
    DockerConfig cfg = LoadDockerConfig();
    // Parsing comes before the lookup because the credential key is derived from the parsed
    // domain.
    auto parsed = ParseReference(ref);
    if (!parsed) {
      return base::Fail(
          base::Errorf("resolve registry credentials for {}: {}", ref, parsed.error()));
    }
    auto auth = registryAuthFor(ctx, cfg, *parsed);
    if (!auth) {
      return base::Fail(base::Errorf("resolve registry credentials for {}: {}", ref, auth.error()));
    }

    std::optional<base::Error> refused;
    base::Status drained = drainPullEvents(
        engine::PullImage(ctx, docker_,
                          {parsed->FamiliarName(), parsed->PullTag(), platform, *auth}, refused),
        progress);
    // Tested before the stream's own result, so the daemon's refusal takes precedence over a read
    // error. It is looked at only after the stream has been drained.
    if (refused) return base::Fail(base::Errorf("pull {}: {}", ref, *refused));
    if (!drained) return base::Fail(base::Errorf("pull {}: {}", ref, drained.error()));

    auto info = engine::InspectImage(ctx, docker_, ref);
    if (!info) return base::Fail(base::Errorf("inspect {}: {}", ref, info.error()));
    return Image{ref, info->Id, manifestDigest(info->RepoDigests)};
  }

 private:
  static base::Result<std::string> registryAuthFor(const base::Context& ctx,
                                                   const DockerConfig& cfg, const Reference& ref) {
    // No stored login is not a failure: the empty record is encoded as "{}" and the pull goes on
    // without a login.
    auto creds = LookupCredentials(ctx, cfg, ref.CredentialKey());
    if (!creds) return base::Fail(creds.error());
    return EncodeAuthConfig(*creds);
  }

  engine::Client docker_;
};

}  // namespace

base::Result<std::unique_ptr<Client>> NewClient() {
  auto docker = engine::Client::Connect();
  if (!docker) return base::Fail(docker.error());
  return std::unique_ptr<Client>(new daemonClient(std::move(*docker)));
}

std::string manifestDigest(const std::vector<std::string>& repo_digests) {
  for (const std::string& d : repo_digests) {
    // Taking the text after the last "@" turns "r1/a@sha256:1" into "sha256:1".
    if (auto at = d.rfind('@'); at != std::string::npos) return d.substr(at + 1);
  }
  return "";
}

base::Status drainPullEvents(const base::ByteStream& stream, const ProgressFunc& progress) {
  std::optional<base::Error> failed;
  base::Status read = engine::ReadLines(stream, [&](std::string_view line) {
    std::string status, id, prog, error;
    // Exceptions are turned off, so text that is not JSON gives a discarded value, which fails the
    // object test and is skipped.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) return true;
    for (auto [name, out] : {std::pair{"status", &status}, std::pair{"id", &id},
                             std::pair{"progress", &prog}, std::pair{"error", &error}}) {
      // An absent member leaves its string empty; if StringMember returns false, the whole line is
      // skipped.
      if (!base::StringMember(j, name, *out)) return true;
    }
    // Newer daemons may leave out the text forms and send only the structured ones.
    if (error.empty()) error = detailMessage(j);
    if (!error.empty()) {
      failed = base::Error(error);
      // Returning false stops the reading, so nothing after the error line is reported as
      // progress.
      return false;
    }
    // The daemon's own progress text is preferred; sizes are formatted here only when it is
    // missing.
    if (prog.empty()) prog = detailProgress(j);
    if (progress && !status.empty()) {
      std::string text = id.empty() ? status : id + " " + status;
      if (!prog.empty()) text += " " + prog;
      progress(text);
    }
    return true;
  });
  // An error line outranks the result of the read, which was cut short on purpose.
  if (failed) return base::Fail(*failed);
  return read;
}

}  // namespace zemko::artifact_engine::image
