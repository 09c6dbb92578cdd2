#include "base/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <cstring>
#include <optional>
#include <vector>

#include "base/env.h"
#include "base/url.h"

namespace zemko::base {

namespace {

std::string envAny(const char* upper, const char* lower) {
  if (auto v = GetenvRaw(upper); v && !v->empty()) return *v;
  if (auto v = GetenvRaw(lower); v && !v->empty()) return *v;
  return "";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An address of either family, as 16 bytes (IPv4 in its IPv4-mapped form).
using Addr = std::array<unsigned char, 16>;

std::optional<Addr> parseAddr(const std::string& text) {
  Addr a{};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    a[10] = a[11] = 0xff;
    std::memcpy(&a[12], &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(a.data(), &v6, 16);
    return a;
  }
  return std::nullopt;
}

bool isV4(const std::string& text) {
  in_addr v4{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1;
}

// Whether `a` lies in the range `net`/`bits` (bits counted in the 16-byte form).
bool inRange(const Addr& a, const Addr& net, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

// A range entry "address/bits"; nullopt when `entry` is not one.
std::optional<std::pair<Addr, int>> parseRange(const std::string& entry) {
  size_t slash = entry.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string addr = entry.substr(0, slash), bits = entry.substr(slash + 1);
  if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != bits.npos) {
    return std::nullopt;
  }
  auto a = parseAddr(addr);
  if (!a) return std::nullopt;
  int n = std::stoi(bits);
  const bool v4 = isV4(addr);
  if (n > (v4 ? 32 : 128)) return std::nullopt;
  return std::pair{*a, v4 ? n + 96 : n};
}

// Splits "host:port", "[v6]:port", "host" and "v6" into host and port ("" when none).
std::pair<std::string, std::string> splitHostPort(const std::string& entry) {
  if (entry.starts_with('[')) {
    size_t close = entry.find(']');
    if (close == std::string::npos) return {entry, ""};
    std::string host = entry.substr(1, close - 1);
    if (close + 1 < entry.size() && entry[close + 1] == ':') return {host, entry.substr(close + 2)};
    return {host, ""};
  }
  size_t colon = entry.find(':');
  // Two or more colons without brackets: a bare IPv6 address.
  if (colon == std::string::npos || entry.find(':', colon + 1) != std::string::npos) {
    return {entry, ""};
  }
  return {entry.substr(0, colon), entry.substr(colon + 1)};
}

// Whether NO_PROXY sends a request to `host` (lower case, no brackets) on `port` directly.
bool bypassed(const std::string& no_proxy, const std::string& host, const std::string& port) {
  const auto addr = parseAddr(host);
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    std::string entry = lower(TrimSpace(std::string_view(no_proxy).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start)));
    start = comma == std::string::npos ? no_proxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto range = parseRange(entry)) {
      if (addr && inRange(*addr, range->first, range->second)) return true;
      continue;
    }
    auto [ehost, eport] = splitHostPort(entry);
    if (ehost.empty()) continue;
    const bool port_ok = eport.empty() || eport == port;
    if (auto eaddr = parseAddr(ehost)) {
      if (addr && *addr == *eaddr && port_ok) return true;
      continue;
    }
    // A name: "example.com" covers itself and every name under it, ".example.com" and
    // "*.example.com" only the names under it.
    if (ehost.starts_with("*.")) ehost.erase(0, 1);
    const bool covers_itself = ehost[0] != '.';
    if (covers_itself) ehost = "." + ehost;
    const bool under = host.size() > ehost.size() && host.ends_with(ehost);
    if ((under || (covers_itself && host == ehost.substr(1))) && port_ok) return true;
  }
  return false;
}

}  // namespace

ProxySettings ProxySettingsFromEnv() {
  return ProxySettings{envAny("HTTP_PROXY", "http_proxy"), envAny("HTTPS_PROXY", "https_proxy"),
                       envAny("NO_PROXY", "no_proxy")};
}

std::string ProxyFor(const ProxySettings& s, std::string_view url) {
  auto u = ParseURL(url);
  if (!u || u->host.empty()) return "";
  std::string proxy;
  if (u->scheme == "http") {
    proxy = s.http_proxy;
  } else if (u->scheme == "https") {
    proxy = s.https_proxy;
  }
  proxy = std::string(TrimSpace(proxy));
  if (proxy.empty()) return "";
  if (u->host == "localhost" || IsLoopbackHost(u->host)) return "";
  if (bypassed(s.no_proxy, u->host, u->PortOrDefault())) return "";
  // A proxy written without a scheme ("proxy.example:3128") is an http proxy.
  auto p = ParseURL(proxy);
  if (!p || p->scheme.empty() || p->host.empty()) return "http://" + proxy;
  return proxy;
}

}  // namespace zemko::base
