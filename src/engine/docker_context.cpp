#include "engine/docker_context.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/env.h"
#include "base/json_member.h"
#include "base/quote.h"

namespace zemko::engine {

namespace {

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A context's files sit under the SHA-256 of its name, in hexadecimal.
std::string sha256Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

base::Result<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Errorf("open {}: {}", path, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string DockerConfigDir() {
  if (auto d = base::GetenvRaw("DOCKER_CONFIG"); d && !d->empty()) return *d;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.docker";
}

base::Result<std::optional<DockerContextEndpoint>> CurrentDockerContext(std::string& name,
                                                                        std::string& source) {
  using base::Errorf;
  using base::Fail;
  using base::quote;
  const std::string dir = DockerConfigDir();
  if (auto c = base::GetenvRaw("DOCKER_CONTEXT"); c && !c->empty()) {
    name = *c;
    source = "DOCKER_CONTEXT";
  } else {
    const std::string cfg = dir + "/config.json";
    auto text = readWhole(cfg);
    if (!text) return std::optional<DockerContextEndpoint>();  // no configuration: the default
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_object() || !base::StringMember(j, "currentContext", name)) {
      return Fail(
          Errorf("read Docker configuration {}: not a JSON object with a text "
                 "currentContext",
                 quote(cfg)));
    }
    source = "currentContext in " + cfg;
  }
  if (name.empty() || name == "default") return std::optional<DockerContextEndpoint>();

  const std::string id = sha256Hex(name);
  const std::string meta_path = dir + "/contexts/meta/" + id + "/meta.json";
  auto meta = readWhole(meta_path);
  if (!meta) {
    return Fail(
        Errorf("Docker context {} (set by {}) does not exist: no {} — see `docker "
               "context ls`",
               quote(name), source, meta_path));
  }
  auto j = nlohmann::json::parse(*meta, nullptr, false);
  const nlohmann::json* ep = nullptr;
  if (j.is_object() && j.contains("Endpoints") && j["Endpoints"].is_object() &&
      j["Endpoints"].contains("docker") && j["Endpoints"]["docker"].is_object()) {
    ep = &j["Endpoints"]["docker"];
  }
  DockerContextEndpoint out;
  if (ep == nullptr || !base::StringMember(*ep, "Host", out.host)) {
    return Fail(Errorf("Docker context {} (set by {}): {} has no docker endpoint", quote(name),
                       source, meta_path));
  }
  if (auto v = ep->find("SkipTLSVerify"); v != ep->end() && v->is_boolean()) {
    out.skip_verify = v->get<bool>();
  }
  const std::string tls = dir + "/contexts/tls/" + id + "/docker";
  for (const char* f : {"/ca.pem", "/cert.pem", "/key.pem"}) {
    if (fileExists(tls + f)) out.tls_dir = tls;
  }
  return std::optional<DockerContextEndpoint>(std::move(out));
}

}  // namespace zemko::engine
