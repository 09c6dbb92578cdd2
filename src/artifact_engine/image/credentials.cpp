/*
 * Finds the registry credentials that a Docker client configuration provides and encodes them for
 * a request header. The configuration text is parsed into a DockerConfig, a lookup by registry key
 * then picks an external helper program or a stored entry, and the resulting AuthConfig can be
 * turned into base64url JSON. Having no credentials is a normal outcome, expressed as an empty
 * AuthConfig, while a helper that fails is an error.
 */
#include "artifact_engine/image/credentials.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/env.h"
#include "base/process.h"
#include "base/quote.h"

namespace zemko::artifact_engine::image {

namespace {

// Compared with the helper's whole trimmed output, so any extra text makes the answer an ordinary
// failure.
constexpr std::string_view kNotFound = "credentials not found in native keychain";

// An empty DOCKER_CONFIG counts as unset. With no home directory either, the result is relative to
// the working directory.
std::string configDir() {
  if (auto d = base::GetenvRaw("DOCKER_CONFIG"); d && !d->empty()) return *d;
  auto home = base::HomeDir();
  return home ? *home + "/.docker" : ".docker";
}

// A missing member and one of another type both read as empty, so callers cannot tell them apart.
std::string stringMember(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Runs "docker-credential-" plus the helper's name, so "pass" starts docker-credential-pass, with
// the registry key on its standard input.
base::Result<AuthConfig> fromHelper(const base::Context& ctx, const std::string& helper,
                                    const std::string& key) {
  // The helper's standard error goes to the user's terminal; it runs in a process group of its
  // own, so that when the context ends the whole group is killed (a shell-script helper's own
  // children would otherwise outlive it and keep its output open).
  auto run = base::RunWithInput(ctx, {"docker-credential-" + helper, "get"}, key);
  if (!run) return base::Fail(run.error());
  std::string out(base::TrimSpace(run->out));
  if (run->status != 0) {
    if (out == kNotFound) return AuthConfig{};
    return base::Fail(base::Errorf("error getting credentials - err: exit status {}, out: `{}`",
                                   run->status, out));
  }
  auto j = nlohmann::json::parse(out, nullptr, false);
  // Parsing runs without exceptions, and malformed text gives a discarded value. That is not an
  // object, so this one test refuses both bad JSON and JSON of another kind.
  if (!j.is_object()) {
    return base::Fail(base::Errorf("error getting credentials - err: invalid answer from {}",
                                   base::quote("docker-credential-" + helper)));
  }
  AuthConfig a;
  std::string user = stringMember(j, "Username");
  std::string secret = stringMember(j, "Secret");
  // This special user name marks the secret as an identity token, so the user name and password
  // stay empty.
  if (user == "<token>") {
    a.IdentityToken = secret;
  } else {
    a.Username = user;
    a.Password = secret;
  }
  return a;
}

// Reduces a legacy key ("https://host:port/v1/") to its host.
std::string keyHost(std::string_view key) {
  if (key.starts_with("http://")) key.remove_prefix(7);
  if (key.starts_with("https://")) key.remove_prefix(8);
  // Without a "/" the search gives npos and the whole rest is kept, so "localhost:5000" comes back
  // unchanged, port included.
  return std::string(key.substr(0, key.find('/')));
}

}  // namespace

// Members of an unexpected type are skipped, but one undecodable "auth" value fails the whole
// parse, and the entries already read are lost with it.
base::Result<DockerConfig> ParseDockerConfig(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("invalid JSON");
  DockerConfig cfg;
  cfg.CredsStore = stringMember(j, "credsStore");
  if (auto h = j.find("credHelpers"); h != j.end() && h->is_object()) {
    for (const auto& [k, v] : h->items()) {
      if (v.is_string()) cfg.CredHelpers[k] = v.get<std::string>();
    }
  }
  if (auto a = j.find("auths"); a != j.end() && a->is_object()) {
    for (const auto& [k, v] : a->items()) {
      if (!v.is_object()) continue;
      AuthConfig ac;
      ac.Username = stringMember(v, "username");
      ac.Password = stringMember(v, "password");
      ac.IdentityToken = stringMember(v, "identitytoken");
      ac.RegistryToken = stringMember(v, "registrytoken");
      ac.ServerAddress = k;
      // A non-empty "auth" replaces the separate user name and password. The split is at the first
      // colon: "user:a:b" gives "user" and "a:b", so a password may contain colons and a user name
      // may not.
      if (std::string auth = stringMember(v, "auth"); !auth.empty()) {
        auto decoded = base::Base64Decode(auth);
        if (!decoded) return base::Fail(base::Errorf("invalid auth for {}", base::quote(k)));
        auto colon = decoded->find(':');
        if (colon == std::string::npos) return base::Fail("Invalid auth configuration file");
        ac.Username = decoded->substr(0, colon);
        ac.Password = decoded->substr(colon + 1);
        while (!ac.Password.empty() && ac.Password.back() == '\0') ac.Password.pop_back();
      }
      cfg.Auths[k] = ac;
    }
  }
  return cfg;
}

// Failures end in an empty configuration instead of an error, so callers carry on without
// credentials.
DockerConfig LoadDockerConfig() {
  const std::string path = configDir() + "/config.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // An absent file is the normal state of a machine with no configuration and gets no warning.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    std::fprintf(stderr, "WARNING: Error loading config file: %s: %s\n", path.c_str(),
                 std::strerror(errno));
    return {};
  }
  std::stringstream ss;
  ss << in.rdbuf();
  auto cfg = ParseDockerConfig(ss.str());
  if (!cfg) {
    std::fprintf(stderr, "WARNING: Error loading config file: %s: %s\n", path.c_str(),
                 cfg.error().message().c_str());
    return {};
  }
  return *cfg;
}

// Sources are tried from most to least specific: the key's own helper, the general store, then the
// stored entries. A helper's answer is final, so neither its error nor an empty result falls
// through to the entries in the file.
base::Result<AuthConfig> LookupCredentials(const base::Context& ctx, const DockerConfig& cfg,
                                           const std::string& key) {
  if (auto h = cfg.CredHelpers.find(key); h != cfg.CredHelpers.end()) {
    return fromHelper(ctx, h->second, key);
  }
  if (!cfg.CredsStore.empty()) return fromHelper(ctx, cfg.CredsStore, key);
  if (auto a = cfg.Auths.find(key); a != cfg.Auths.end()) return a->second;
  for (const auto& [k, v] : cfg.Auths) {
    if (keyHost(k) == key) return v;
  }
  return AuthConfig{};
}

// Empty fields are left out, so an empty AuthConfig encodes the text "{}".
std::string EncodeAuthConfig(const AuthConfig& a) {
  // The members in a fixed order (ordered_json keeps the order written), so the same
  // credentials always encode to the same header.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!a.Username.empty()) j["username"] = a.Username;
  if (!a.Password.empty()) j["password"] = a.Password;
  if (!a.ServerAddress.empty()) j["serveraddress"] = a.ServerAddress;
  if (!a.IdentityToken.empty()) j["identitytoken"] = a.IdentityToken;
  if (!a.RegistryToken.empty()) j["registrytoken"] = a.RegistryToken;
  // The replace handler substitutes U+FFFD for invalid UTF-8, where the default handler would
  // throw on such a user name or password.
  return base::Base64URLEncode(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                               true);
}

}  // namespace zemko::artifact_engine::image
