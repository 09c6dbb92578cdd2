// Which proxy, if any, a request goes through, by the rules the Docker tools follow:
// HTTP_PROXY (else http_proxy) for http URLs, HTTPS_PROXY (else https_proxy) for https URLs, a
// proxy given without a scheme taken as http://, and NO_PROXY (else no_proxy) listing what goes
// direct. Requests to "localhost" and to loopback addresses never go through a proxy.
#pragma once

#include <string>
#include <string_view>

namespace zemko::base {

struct ProxySettings {
  std::string http_proxy;
  std::string https_proxy;
  // Comma-separated entries, each of them one of:
  //   "*"                      nothing is proxied
  //   1.2.3.4, ::1, [::1]:80   that address (on that port only, when one is given)
  //   10.0.0.0/8, fd00::/8     any address in the range
  //   example.com[:port]       that name and every name under it
  //   .example.com, *.example.com   only names under it
  // Entries are trimmed and compared without regard to case; malformed ones are ignored.
  std::string no_proxy;
};

ProxySettings ProxySettingsFromEnv();

// The proxy URL for a request to `url`, or "" to connect directly.
std::string ProxyFor(const ProxySettings& s, std::string_view url);

}  // namespace zemko::base
