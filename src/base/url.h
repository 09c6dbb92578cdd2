// The one URL parser behind every decision about where a request goes (which gateway gets the
// token, whether a host is this machine, which proxy applies, which address the sign-in listens
// on). It splits an absolute or relative URL into its parts without decoding them; ServerURL adds
// the checks that make the host unambiguous, so that the transport connects to exactly the host
// the decision was made for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zemko::base {

struct URL {
  std::string scheme;  // lower case, "" for a relative URL
  bool has_authority = false;
  bool has_userinfo = false;
  std::string userinfo;  // as written, before the last "@" of the authority
  std::string host;      // as written, lower case, without IPv6 brackets
  std::string port;      // the digits after ":", "" when none
  std::string path;      // as written
  std::string query;     // after "?", as written
  std::string fragment;  // after "#", as written

  // host (IPv6 in brackets) and ":" port when there is one.
  std::string Authority() const;
  // The port, or the scheme's default (80 for http, 443 for https), or "".
  std::string PortOrDefault() const;
};

// Splits `raw`. Fails on control characters or white space anywhere, a scheme that is not
// letters, digits, "+", "-" and "." after a letter, an unclosed "[", or a port that is not
// decimal digits.
Result<URL> ParseURL(std::string_view raw);

// ParseURL for an address that requests are sent to: it must have a scheme and a host, and no
// user-info (a name and "@" before the host would let two readers see two hosts). The host must be
// a DNS name (letters, digits, "-", "_", "."), an IPv4 address or a bracketed IPv6 address, and the
// port 1 to 65535. The error says what is wrong, without the URL.
Result<URL> ParseServerURL(std::string_view raw);

// Whether `host` (as URL.host holds it) names this machine: "localhost", 127.0.0.0/8 or ::1 (also
// as an IPv4-mapped IPv6 address).
bool IsLoopbackHost(std::string_view host);

}  // namespace zemko::base
