// The properties the URL parser, the proxy rules and the bounded file reader keep for any input,
// shared by their fuzz targets and by the unit tests that replay the kept inputs. Each returns ""
// when the property holds, else what broke.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/file.h"
#include "base/proxy.h"
#include "base/url.h"

namespace zemko::testing {

// Input: NO_PROXY, a newline, then a URL.
inline std::string CheckProxyRules(std::string_view input) {
  size_t nl = input.find('\n');
  std::string no_proxy(input.substr(0, nl));
  std::string url(nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1));
  const base::ProxySettings s{"http://hp:1", "http://sp:1", no_proxy};
  const std::string proxy = base::ProxyFor(s, url);
  auto u = base::ParseURL(url);
  if (!u || u->host.empty() || (u->scheme != "http" && u->scheme != "https")) {
    return proxy.empty() ? "" : "a proxy for a URL without an http host";
  }
  if (base::IsLoopbackHost(u->host) && !proxy.empty()) return "a proxy for this machine";
  if (!proxy.empty() && proxy != (u->scheme == "http" ? "http://hp:1" : "http://sp:1")) {
    return "a proxy of the other scheme";
  }
  if (!base::ProxyFor({"http://hp:1", "http://sp:1", "*," + no_proxy}, url).empty()) {
    return "a proxy despite \"*\"";
  }
  if (proxy.empty() && no_proxy.empty() && !base::IsLoopbackHost(u->host)) {
    return "no proxy without NO_PROXY";
  }
  // A server URL says exactly where it goes: its host and port, written again, read the same.
  if (auto srv = base::ParseServerURL(url)) {
    if (srv->has_userinfo) return "a server URL with user-info";
    auto again = base::ParseServerURL(srv->scheme + "://" + srv->Authority() + "/");
    if (!again || again->host != srv->host || again->port != srv->port) {
      return "a server URL whose authority reads differently when written again";
    }
  }
  return "";
}

// Input: a limit byte, then the file's content. The reader returns the content when it fits and
// refuses it otherwise.
inline std::string CheckBoundedRead(std::string_view input) {
  if (input.empty()) return "";
  const size_t limit = static_cast<unsigned char>(input[0]) * 16;
  std::string_view content = input.substr(1);
  int fd = ::memfd_create("bounded-read", MFD_CLOEXEC);
  if (fd < 0) return "";
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::lseek(fd, 0, SEEK_SET);
  auto got = base::ReadRegularFd(fd, "f", limit);
  ::close(fd);
  if (content.size() <= limit) {
    if (!got) return "refused a file within the limit: " + got.error().message();
    if (*got != content) return "read other bytes than the file holds";
    return "";
  }
  if (got) return "read a file larger than the limit";
  if (got.error().message() != "read f: larger than " + base::LimitText(limit)) {
    return "unexpected refusal: " + got.error().message();
  }
  return "";
}

}  // namespace zemko::testing
