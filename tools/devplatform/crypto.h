// Key material of the local platform: its TLS certificate for the loopback address and the
// HS256-signed access tokens it issues.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace devplatform {

// The data folder holds the keys that sign tokens and serve TLS: a folder (or one of the named
// files in it) that another user owns or may write could hand us their keys. Returns an error
// text or "".
std::string CheckPrivate(const std::string& folder, const std::vector<std::string>& files);

// Makes a self-signed leaf certificate for 127.0.0.1, ::1 and localhost with a fresh P-256 key,
// unless both files already exist. It cannot sign other certificates, so trusting it vouches for
// this server only. Returns an error text or "".
std::string EnsureCertificate(const std::string& cert_path, const std::string& key_path);

// Reads a secret kept in the data folder, creating it (0600, 32 random bytes as hex) when absent.
std::string LoadOrCreateSecret(const std::string& path);

// Writes a fresh one-time sign-in code (0600, 24 hexadecimal digits) to `path` and returns it, or
// "" when it cannot be written.
std::string NewSignInCode(const std::string& path);
// Compares two secrets in a time that does not depend on where they differ.
bool SameSecret(const std::string& a, const std::string& b);

// An HS256 JWT over the given claims.
std::string SignToken(const std::string& key, const nlohmann::json& claims);
// The claims of a token whose signature checks and whose "exp" lies in the future.
std::optional<nlohmann::json> VerifyToken(const std::string& key, const std::string& token,
                                          int64_t now);

}  // namespace devplatform
