/*
 * Checks and creates the key files of a data folder, and signs and verifies tokens with
 * HMAC-SHA256. Failures come back as values: an error text, an empty string or nullopt.
 * Certificates, secrets and sign-in codes go to disk through one helper that replaces a file by
 * rename. Signing and verification share one HMAC helper and keep no state, so a token verifies
 * only with the same key string that signed it.
 */
#include "crypto.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/env.h"

namespace devplatform {
namespace {

namespace fs = std::filesystem;

// Passing the certificate as both issuer and subject suits a self-signed one. The "hash" key
// identifier is computed from its public key, so the key must be set before this is called.
bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked; -1
  // appends it.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// The data goes to a sibling temporary file, is synced and then renamed, so a reader of the path
// sees the old content or the new, not a partial file.
bool writeFile(const std::string& path, const std::string& data, mode_t mode) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // The mode given to open is reduced by the umask and ignored for a leftover temporary file, so
  // it is set again before any data is written.
  bool ok = ::fchmod(fd, mode) == 0 &&
            ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
            ::fsync(fd) == 0;
  // close comes first in the expression so that the descriptor is released even after a failed
  // step.
  ok = (::close(fd) == 0) && ok;
  return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

std::string hmac(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::string CheckPrivate(const std::string& folder, const std::vector<std::string>& files) {
  auto check = [](const std::string& path, bool is_folder) -> std::string {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      // A missing file is fine, as it may not have been created yet; a missing folder is an error.
      if (errno == ENOENT && !is_folder) return "";
      return fmt::format("cannot read {}: {}", path, std::strerror(errno));
    }
    const char* what = is_folder ? "data folder" : "data file";
    if (is_folder && !S_ISDIR(st.st_mode)) return fmt::format("{} is not a folder", path);
    if (st.st_uid != ::geteuid()) {
      return fmt::format("{} {} belongs to another user (uid {}); use a data folder of your own",
                         what, path, st.st_uid);
    }
    // Only write bits count: 0755 passes, while 0775 has the group bit 0020 and is refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return fmt::format("{} {} is writable by other users; use a data folder only you can write",
                         what, path);
    }
    return "";
  };
  if (auto e = check(folder, true); !e.empty()) return e;
  for (const std::string& f : files) {
    if (auto e = check((fs::path(folder) / f).string(), false); !e.empty()) return e;
  }
  return "";
}

std::string EnsureCertificate(const std::string& cert_path, const std::string& key_path) {
  // If just one of the two exists, both are made anew, since a key and certificate must match.
  if (fs::exists(cert_path) && fs::exists(key_path)) return "";
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return "cannot create key or certificate";
  X509* x = cert.get();
  // The encoded version counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  std::string serial = zemko::base::RandomBytes(16);
  // Clearing the top bit keeps the serial positive and within 16 bytes: a first byte of 0xff
  // becomes 0x7f.
  serial[0] = static_cast<char>(serial[0] & 0x7f);
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), 16, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // Starting an hour in the past tolerates a client whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 10L * 365 * 24 * 3600);
  X509_set_pubkey(x, key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("zemko-devplatform"), -1, -1,
                             0);
  X509_set_issuer_name(x, name);
  if (!addExtension(x, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost") ||
      !addExtension(x, NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(x, NID_key_usage, "critical,digitalSignature") ||
      !addExtension(x, NID_ext_key_usage, "serverAuth") ||
      !addExtension(x, NID_subject_key_identifier, "hash")) {
    return "cannot add certificate extensions";
  }
  // The signature covers all fields and extensions, so nothing may change after this.
  if (X509_sign(x, key.get(), EVP_sha256()) == 0) return "cannot sign certificate";

  auto pem = [](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    write(bio.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    // The memory belongs to the BIO, so it is copied before the BIO is freed.
    return std::string(data, static_cast<size_t>(n));
  };
  std::string key_pem = pem([&](BIO* b) {
    PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  std::string cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  if (!writeFile(key_path, key_pem, 0600) || !writeFile(cert_path, cert_pem, 0644)) {
    return "cannot write certificate files";
  }
  return "";
}

std::string LoadOrCreateSecret(const std::string& path) {
  std::ifstream f(path);
  if (f) {
    std::string s;
    std::getline(f, s);
    // Only the first line counts, and an empty one is treated like an absent file.
    if (!s.empty()) return s;
  }
  std::string secret = zemko::base::RandomHex(32);
  writeFile(path, secret + "\n", 0600);
  return secret;
}

std::string NewSignInCode(const std::string& path) {
  std::string code = zemko::base::RandomHex(12);
  return writeFile(path, code + "\n", 0600) ? code : "";
}

bool SameSecret(const std::string& a, const std::string& b) {
  // Sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string SignToken(const std::string& key, const nlohmann::json& claims) {
  using zemko::base::Base64URLEncode;
  std::string head = Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})", false);
  std::string body = Base64URLEncode(claims.dump(), false);
  std::string signing = head + "." + body;
  return signing + "." + Base64URLEncode(hmac(key, signing), false);
}

// The header's "alg" is not consulted: the signature is always checked as HMAC-SHA256, and the
// payload is decoded only after it matches.
std::optional<nlohmann::json> VerifyToken(const std::string& key, const std::string& token,
                                          int64_t now) {
  auto d1 = token.find('.');
  if (d1 == std::string::npos) return std::nullopt;
  auto d2 = token.find('.', d1 + 1);
  if (d2 == std::string::npos || token.find('.', d2 + 1) != std::string::npos) return std::nullopt;
  // The signed part is everything before the second dot: for "aa.bb.cc", d1 is 2 and d2 is 5, so
  // "aa.bb" is signed and "cc" is the signature.
  std::string want = zemko::base::Base64URLEncode(hmac(key, token.substr(0, d2)), false);
  std::string got = token.substr(d2 + 1);
  if (want.size() != got.size() || CRYPTO_memcmp(want.data(), got.data(), want.size()) != 0) {
    return std::nullopt;
  }
  auto payload = zemko::base::Base64URLDecode(token.substr(d1 + 1, d2 - d1 - 1));
  if (!payload) return std::nullopt;
  try {
    auto claims = nlohmann::json::parse(*payload);
    if (!claims.is_object() || !claims.contains("exp") || !claims["exp"].is_number()) {
      return std::nullopt;
    }
    // A token expires at the very second of "exp": with exp 100 it passes at 99 and fails at 100.
    if (claims["exp"].get<int64_t>() <= now) return std::nullopt;
    if (!claims.contains("sub") || !claims["sub"].is_string()) return std::nullopt;
    return claims;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace devplatform
