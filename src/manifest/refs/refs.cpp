/*
 * Finds variable references in a text and knows the built-in variable names. Scan jumps from one
 * opening marker to the next and requires a full reference at each, so a single malformed one
 * fails the whole text.
 */
#include "manifest/refs/refs.h"

#include <re2/re2.h>

#include "base/quote.h"

namespace zemko::manifest::refs {
namespace {

const RE2& referencePattern() {
  // RE2's \s is [\t\n\f\r ], the white space the grammar allows.
  static const RE2 re(R"(\$\{\{\s*([a-z0-9][a-z0-9_-]*|self)\.([A-Za-z_][A-Za-z0-9_]*)\s*\}\})");
  return re;
}

}  // namespace

const std::vector<std::string>& Builtins() {
  static const std::vector<std::string> names{"host"};
  return names;
}

bool IsBuiltin(std::string_view name) {
  for (const std::string& b : Builtins()) {
    if (b == name) return true;
  }
  return false;
}

// Text without a marker gives an empty list.
base::Result<std::vector<Ref>> Scan(std::string_view text) {
  std::vector<Ref> out;
  size_t pos = 0;
  while (true) {
    size_t at = text.find("${{", pos);
    if (at == std::string_view::npos) return out;
    std::string_view rest = text.substr(at);
    re2::StringPiece groups[3];
    // Anchored at the marker, so a later valid reference cannot hide a malformed one before it.
    if (!referencePattern().Match(re2::StringPiece(rest.data(), rest.size()), 0, rest.size(),
                                  RE2::ANCHOR_START, groups, 3)) {
      return base::Fail(fmt::format(
          "malformed reference at {} — expected ${{{{service.VAR}}}} or ${{{{self.VAR}}}}",
          base::quote(rest.substr(0, 24))));
    }
    out.push_back(Ref{std::string(groups[1].data(), groups[1].size()),
                      std::string(groups[2].data(), groups[2].size())});
    // groups[0] is the whole reference, so the search resumes right behind it.
    pos = at + groups[0].size();
  }
}

}  // namespace zemko::manifest::refs
