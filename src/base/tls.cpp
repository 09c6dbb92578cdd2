/*
 * Prepares OpenSSL for client connections in two stages: settings shared through the SSL_CTX, then
 * the server's name on each SSL before its handshake. Load failures are worded from OpenSSL's
 * error queue, which belongs to the calling thread, so the text must be fetched on the thread that
 * failed.
 */
#include "base/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace zemko::base {

std::string TlsErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "tls failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

Status ConfigureTlsClient(SSL_CTX* ctx, const TlsClientSettings& s) {
  auto fail = [](std::string_view what) { return Fail(Errorf("{}: {}", what, TlsErrorText())); };
  // TlsErrorText reports the oldest entry, so an error left by earlier work would otherwise be
  // given as the reason here.
  ERR_clear_error();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (!s.cert_file.empty() && SSL_CTX_use_certificate_chain_file(ctx, s.cert_file.c_str()) != 1) {
    return fail("load client certificate");
  }
  if (!s.key_file.empty() &&
      SSL_CTX_use_PrivateKey_file(ctx, s.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return fail("load client key");
  }
  // The client certificate and key are already loaded by now, so they are shown even without
  // verification; ca_file is then ignored.
  if (!s.verify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return {};
  }
  if (!s.ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, s.ca_file.c_str(), nullptr) != 1) {
      return fail("load CA certificate");
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return fail("load the system's trusted certificates");
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return {};
}

void SetTlsServerName(SSL* ssl, const std::string& host, bool verify) {
  in6_addr a6{};
  in_addr a4{};
  const bool literal =
      inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
  // SNI carries host names only.
  if (!literal) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (!verify) return;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    // Length 0 tells OpenSSL to measure the name as a C string.
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
}

}  // namespace zemko::base
