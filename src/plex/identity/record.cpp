/*
 * Turns compiler type names into readable ones, with the short forms cut from the demangled text
 * at its top-level "::" separators.
 */
#include "plex/identity/record.h"

#include <cxxabi.h>

#include <cstdlib>

namespace zemko::plex::identity::detail {

std::string demangle(const std::type_info& t) {
  int status = 0;
  char* out = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  if (out == nullptr) return t.name();
  std::string s(out);
  // The demangler allocates its result with malloc, so it is released with free once copied.
  std::free(out);
  return s;
}

namespace {

// Splits a demangled name at "::" outside brackets, dropping anonymous namespaces.
std::vector<std::string> segments(const std::string& n) {
  std::vector<std::string> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    // Text in brackets stays whole: std::map<a::B, int> splits only after std.
    if (c == '<' || c == '(' || c == '{' || c == '[') ++depth;
    if (c == '>' || c == ')' || c == '}' || c == ']') --depth;
    if (depth == 0 && c == ':' && i + 1 < n.size() && n[i + 1] == ':') {
      out.push_back(n.substr(start, i - start));
      start = i + 2;
      ++i;
    }
  }
  out.push_back(n.substr(start));
  // Otherwise identity::(anonymous namespace)::Artifact would show as "(anonymous
  // namespace).Artifact" instead of "identity.Artifact".
  std::erase(out, std::string("(anonymous namespace)"));
  return out;
}

}  // namespace

std::string shortName(const std::string& demangled) {
  auto segs = segments(demangled);
  if (segs.empty()) return demangled;
  if (segs.size() == 1) return segs.back();
  return segs[segs.size() - 2] + "." + segs.back();
}

std::string baseName(const std::string& demangled) {
  auto segs = segments(demangled);
  return segs.empty() ? demangled : segs.back();
}

}  // namespace zemko::plex::identity::detail
