/*
 * Turns YAML nodes into typed values and reports each problem with its position in the file.
 * Record checks keys against the accepted names and relies on Entries for the walk and the
 * duplicate check; the caller's handler then reads each value through Text or Int. These all count
 * their values through Visit, so one Decoder shares one budget over everything it reads. The first
 * error ends the walk and is returned to the caller.
 */
#include "manifest/resources/decode.h"

// g++ 12 reports a false "dangling pointer" inside yaml-cpp's inlined map iterators.
#pragma GCC diagnostic ignored "-Wdangling-pointer"

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>

#include "base/env.h"
#include "base/quote.h"
#include "base/text.h"

namespace zemko::manifest::resources {
namespace {

using base::quote;

const std::string kStrTag = "tag:yaml.org,2002:str";
const std::string kIntTag = "tag:yaml.org,2002:int";
const std::string kFloatTag = "tag:yaml.org,2002:float";
const std::string kBoolTag = "tag:yaml.org,2002:bool";
const std::string kNullTag = "tag:yaml.org,2002:null";

// Folds ASCII case and turns '-' into '_', so that "Size-GB" and "size_gb" compare as equal when a
// suggestion is sought.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = '_';
  }
  return out;
}

// Accepts signed decimal and unsigned 0x and 0o forms. A leading zero alone does not mean octal:
// "010" is 10. Returns false both for other text and for a number that does not fit a long long.
bool parseInt(const std::string& s, long long& out) {
  static const RE2 dec("[-+]?[0-9]+");
  static const RE2 hex("0x[0-9a-fA-F]+");
  static const RE2 oct("0o[0-7]+");
  int base = 10;
  std::string digits = s;
  if (RE2::FullMatch(s, hex)) {
    base = 16;
    digits = s.substr(2);
  } else if (RE2::FullMatch(s, oct)) {
    base = 8;
    // The prefix is cut off because strtoll does not know "0o".
    digits = s.substr(2);
  } else if (!RE2::FullMatch(s, dec)) {
    return false;
  }
  // strtoll reports overflow through errno and leaves it alone on success, so an old value must be
  // cleared first.
  errno = 0;
  char* end = nullptr;
  out = std::strtoll(digits.c_str(), &end, base);
  return errno == 0;
}

}  // namespace

Where Where::Of(const YAML::Node& node, const Where& fallback) {
  // An empty value has no useful position of its own, so the caller's, usually that of the key,
  // stands in.
  if (!node.IsDefined() || node.IsNull() || node.Mark().is_null()) return fallback;
  return Where{node.Mark().line + 1, node.Mark().column + 1};
}

base::Error Decoder::At(const Where& w, std::string message) const {
  if (w.line <= 0) return base::Error(std::move(message));
  return base::Error(fmt::format("line {}:{}: {}", w.line, w.column, message));
}

base::Status Decoder::Visit(const Where& w) {
  // Counts first and compares after, so exactly budget_ values pass and the next one fails. A node
  // reached through several aliases counts at each visit.
  if (++visited_ > budget_) {
    return base::Fail(At(w, fmt::format("the document expands to more than {} values through "
                                        "aliases — refusing to read it",
                                        budget_)));
  }
  return {};
}

ScalarKind Decoder::KindOf(const YAML::Node& n) {
  if (IsNull(n)) return ScalarKind::Null;
  const std::string& tag = n.Tag();
  // yaml-cpp tags a quoted scalar "!" and a plain one "?". A quoted "5" is therefore text, while a
  // plain 5 goes on to the pattern checks below.
  if (tag == "!" || tag == kStrTag) return ScalarKind::Text;
  if (tag == kIntTag) return ScalarKind::Int;
  if (tag == kFloatTag) return ScalarKind::Float;
  if (tag == kBoolTag) return ScalarKind::Bool;
  if (tag == kNullTag) return ScalarKind::Null;
  if (tag != "?") return ScalarKind::Text;  // a local tag: take the text as written
  static const std::set<std::string> bools{"true", "True", "TRUE", "false", "False", "FALSE"};
  static const std::set<std::string> nulls{"~", "null", "Null", "NULL", ""};
  static const RE2 floatRe(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  static const RE2 special(R"([-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  const std::string& s = n.Scalar();
  if (nulls.contains(s)) return ScalarKind::Null;
  if (bools.contains(s)) return ScalarKind::Bool;
  long long v;
  if (parseInt(s, v)) return ScalarKind::Int;
  static const RE2 intLike("[-+]?[0-9]+|0x[0-9a-fA-F]+|0o[0-7]+");
  // Keeping 99999999999999999999 an integer lets Int say that it is out of range instead of
  // calling it text.
  if (RE2::FullMatch(s, intLike)) return ScalarKind::Int;  // out of range, still an integer
  if (RE2::FullMatch(s, floatRe) || RE2::FullMatch(s, special)) return ScalarKind::Float;
  return ScalarKind::Text;
}

std::string Decoder::Describe(const YAML::Node& n) {
  if (IsNull(n)) return "an empty value";
  if (n.IsMap()) return "a mapping";
  if (n.IsSequence()) return "a sequence";
  switch (KindOf(n)) {
    case ScalarKind::Int:
    case ScalarKind::Float:
      return "the number " + n.Scalar();
    case ScalarKind::Bool:
      return "the boolean " + n.Scalar();
    default:
      return "the text " + quote(n.Scalar());
  }
}

base::Result<std::string> Decoder::Text(const YAML::Node& n, const Where& w,
                                        std::string_view field) {
  if (auto s = Visit(w); !s) return base::Fail(s.error());
  if (IsNull(n)) return std::string();
  if (!n.IsScalar()) {
    return base::Fail(At(w, fmt::format("{} must be text, not {}", field, Describe(n))));
  }
  return n.Scalar();
}

base::Result<std::optional<int>> Decoder::Int(const YAML::Node& n, const Where& w,
                                              std::string_view field) {
  if (auto s = Visit(w); !s) return base::Fail(s.error());
  if (IsNull(n)) return std::optional<int>();
  long long v = 0;
  if (n.IsScalar() && KindOf(n) == ScalarKind::Int) {
    // Checked in long long before the cast, so 3000000000 is refused rather than cut down to an
    // int.
    if (!parseInt(n.Scalar(), v) || v < INT_MIN || v > INT_MAX) {
      return base::Fail(At(w, fmt::format("{} {} is out of range", field, n.Scalar())));
    }
    return std::optional<int>(static_cast<int>(v));
  }
  std::string msg = fmt::format("{} must be an integer, not {}", field, Describe(n));
  // Reached for a quoted number such as "20", where the type is wrong but the fix is obvious to
  // name.
  if (n.IsScalar() && KindOf(n) == ScalarKind::Text && parseInt(n.Scalar(), v)) {
    msg += " — write the number without quotes";
  }
  return base::Fail(At(w, std::move(msg)));
}

base::Status Decoder::Entries(const YAML::Node& map, const Where& w, std::string_view what,
                              const FieldFn& fn) {
  if (auto s = Visit(w); !s) return s;
  if (!map.IsMap()) {
    return base::Fail(At(w, fmt::format("{} must be a mapping, not {}", what, Describe(map))));
  }
  std::map<std::string, int> seen;
  for (auto it = map.begin(); it != map.end(); ++it) {
    // The iterator hands out its pair by value, so keep copies (nodes are cheap handles).
    const YAML::Node k = it->first;
    Where kw = Where::Of(k, w);
    if (auto s = Visit(kw); !s) return s;
    if (!k.IsScalar()) {
      return base::Fail(At(kw, fmt::format("keys of {} must be text, not {}", what, Describe(k))));
    }
    const std::string& key = k.Scalar();
    // The iterator yields a repeated key as a pair of its own, so repeats have to be caught here.
    // The stored line lets the message point to the first one.
    auto [prev, fresh] = seen.emplace(key, kw.line);
    if (!fresh) {
      return base::Fail(At(kw, fmt::format("key {} appears twice in {} (first on line {})",
                                           quote(key), what, prev->second)));
    }
    const YAML::Node value = it->second;
    Field f{key, value, Where::Of(value, kw), kw};
    if (auto s = fn(f); !s) return s;
  }
  return {};
}

base::Status Decoder::Record(const YAML::Node& map, const Where& w, std::string_view what,
                             const std::vector<std::string_view>& accepted, const FieldFn& fn,
                             const std::vector<std::string_view>& skip) {
  if (IsNull(map)) return Visit(w);  // an empty value decodes to the empty record
  return Entries(map, w, what, [&](const Field& f) -> base::Status {
    // Skipped keys are tested first, so they need not be among the accepted ones. Entries has
    // already checked them for repeats.
    if (std::find(skip.begin(), skip.end(), f.key) != skip.end()) return {};
    if (std::find(accepted.begin(), accepted.end(), f.key) == accepted.end()) {
      std::vector<std::string> names(accepted.begin(), accepted.end());
      const Where& kw = f.keyAt;
      std::string hint = Suggest(f.key, accepted);
      std::string msg = fmt::format("unknown key {} in {}", quote(f.key), what);
      if (!hint.empty()) msg += fmt::format(" — did you mean {}?", quote(hint));
      msg += fmt::format(" (supported: {})", base::Join(names, ", "));
      return base::Fail(At(kw, std::move(msg)));
    }
    return fn(f);
  });
}

std::string Suggest(std::string_view got, const std::vector<std::string_view>& accepted) {
  if (got.empty() || got.size() > 64) return "";
  std::string g = lower(got);
  std::string best;
  size_t bestDist = SIZE_MAX;
  for (std::string_view a : accepted) {
    size_t d = base::EditDistance(g, lower(a));
    // The strict comparison leaves a tie with the name listed first in accepted.
    if (d < bestDist) {
      bestDist = d;
      best = std::string(a);
    }
  }
  // Short names allow fewer edits, or nearly any would match: one up to 3 characters, two up to 6,
  // three beyond. "imge" is one edit from "image" and passes.
  size_t limit = got.size() <= 3 ? 1 : got.size() <= 6 ? 2 : 3;
  if (bestDist <= limit) return best;
  // A shortened or lengthened name ("size" for "size_gb") is a near miss too.
  if (g.size() >= 3) {
    // "size" is three edits from "size_gb", over its limit of two, but is a prefix of it. The
    // first such name in accepted order wins.
    for (std::string_view a : accepted) {
      std::string l = lower(a);
      if (l.starts_with(g) || g.starts_with(l)) return std::string(a);
    }
  }
  return "";
}

}  // namespace zemko::manifest::resources
