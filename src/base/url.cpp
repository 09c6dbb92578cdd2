/*
 * Splits URLs into parts and decides whether an address may be used as a server and whether a host
 * is this machine. ParseURL only cuts the text and leaves percent escapes alone; ParseServerURL
 * runs it first and then narrows what it accepts, relying on its lower-cased host and digits-only
 * port. Errors travel as plain messages in the Result.
 */
#include "base/url.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cctype>

#include "base/quote.h"

namespace zemko::base {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char above 0x7F can be, hence the
  // cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

}  // namespace

std::string URL::Authority() const {
  // Without brackets the colons of an IPv6 host would run into the port: "::1" and "8080" give
  // "[::1]:8080".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port.empty() ? h : h + ":" + port;
}

std::string URL::PortOrDefault() const {
  if (!port.empty()) return port;
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return "";
}

Result<URL> ParseURL(std::string_view raw) {
  // As unsigned char, UTF-8 bytes from 0x80 up do not fall below 0x20 and are let through.
  for (unsigned char c : raw) {
    // The text itself stays out of the message: a URL may carry a token.
    if (c < 0x20 || c == 0x7f) return Fail("invalid control character in URL");
    if (c == ' ') return Fail("invalid space in URL");
  }
  URL u;
  std::string_view rest = raw;
  // The fragment is cut before the query, because a "?" after "#" belongs to the fragment:
  // "/a#b?c" has the fragment "b?c" and no query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // A scheme is letters, digits, "+", "-" and "." after a letter, up to the first ":" that comes
  // before any "/".
  if (size_t colon = rest.find(':'); colon != std::string_view::npos && colon < rest.find('/')) {
    // "localhost:80" also lands here, with scheme "localhost" and path "80"; ParseServerURL then
    // turns it down for having no host.
    std::string_view scheme = rest.substr(0, colon);
    if (scheme.empty()) return Fail("missing protocol scheme");
    if (!isAlpha(scheme[0])) return Fail("first path segment in URL cannot contain colon");
    for (char c : scheme) {
      if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') {
        return Fail("invalid character in URL scheme");
      }
    }
    u.scheme = lower(scheme);
    rest = rest.substr(colon + 1);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    u.has_authority = true;
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last "@" ends the user-info, so "u@v@h" has the user-info "u@v" and the host "h".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.has_userinfo = true;
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    std::string_view hostpart = authority, portpart;
    bool has_port = false;
    // Inside brackets colons are part of the address, so the port is looked for only after the
    // "]".
    if (authority.starts_with('[')) {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return Fail("missing ']' in host");
      hostpart = authority.substr(1, close - 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return Fail("invalid text after ']' in host");
        portpart = after.substr(1);
        has_port = true;
      }
    } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
      hostpart = authority.substr(0, c);
      portpart = authority.substr(c + 1);
      has_port = true;
    }
    if (has_port && !allDigits(portpart)) {
      return Fail(fmt::format("invalid port {} after host", quote(portpart)));
    }
    u.host = lower(hostpart);
    u.port = std::string(portpart);
  }
  u.path = std::string(rest);
  return u;
}

Result<URL> ParseServerURL(std::string_view raw) {
  auto bad = [](std::string_view why) { return Fail(std::string(why)); };
  auto u = ParseURL(raw);
  if (!u) return bad(u.error().message());
  if (u->scheme.empty()) return bad("no scheme");
  if (!u->has_authority || u->host.empty()) return bad("no host");
  if (u->has_userinfo) return bad("a user name or password before the host is not accepted");
  in6_addr a6{};
  const bool bracketed = u->host.find(':') != std::string::npos;
  if (bracketed) {
    if (inet_pton(AF_INET6, u->host.c_str(), &a6) != 1) return bad("invalid IPv6 address");
  } else {
    // Escapes were not decoded, so a host such as "a%2eb" fails on its "%".
    for (char c : u->host) {
      if (!isAlpha(c) && !isDigit(c) && c != '-' && c != '_' && c != '.') {
        return bad(fmt::format("invalid character {} in host", quote(std::string(1, c))));
      }
    }
  }
  if (!u->port.empty()) {
    // The length test must come first: it keeps std::stoi within the range of int, and ParseURL
    // has already ensured digits only. "00080" passes as 80, while "000080" is refused for its six
    // digits.
    if (u->port.size() > 5 || std::stoi(u->port) < 1 || std::stoi(u->port) > 65535) {
      return bad("port out of range");
    }
  }
  return u;
}

// Judges the text alone and looks nothing up, so a name other than "localhost" is not loopback,
// whatever it resolves to.
bool IsLoopbackHost(std::string_view host) {
  std::string h = lower(host);
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  if (h == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace zemko::base
