// The one TLS client set-up: every TLS connection zemko makes (the HTTP client's exchanges and the
// raw connection of an upgraded engine request) trusts, shows and checks the same way.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "base/error.h"

namespace zemko::base {

struct TlsClientSettings {
  // The trusted roots. Empty: the system's default verify paths, which SSL_CERT_FILE and
  // SSL_CERT_DIR replace when set (a local platform's or engine's own certificate authority).
  std::string ca_file;
  // The certificate chain and key this side shows, "" for none.
  std::string cert_file;
  std::string key_file;
  // Check the server's chain and name. Off only where the user turned checks off.
  bool verify = true;
};

// Loads `s` into `ctx`: TLS 1.2 at least, the client certificate and key, the trusted roots and
// peer verification. The error says which part could not be loaded, with OpenSSL's reason.
Status ConfigureTlsClient(SSL_CTX* ctx, const TlsClientSettings& s);

// Names the server on `ssl`: for SNI and, when verifying, for the certificate's name check (a
// literal IP address is checked as an address).
void SetTlsServerName(SSL* ssl, const std::string& host, bool verify);

// The oldest queued OpenSSL error as text ("tls failure" when there is none); clears the queue.
std::string TlsErrorText();

}  // namespace zemko::base
