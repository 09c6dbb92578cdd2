// Strict decoding of YAML nodes into records: every key must be one the record accepts, every
// value must have the YAML type its field needs, and each problem is reported with its line and
// column, the offending key, what the record accepts and a suggestion for a near miss.
#pragma once

#include <yaml-cpp/yaml.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zemko::manifest::resources {

// The type a plain scalar resolves to under YAML's core schema (or its explicit tag).
enum class ScalarKind { Null, Bool, Int, Float, Text };

// A position in the file for messages (1-based line and column), taken from the node, or from its
// key when the node itself has no position (an empty value).
struct Where {
  int line = 0;
  int column = 0;
  static Where Of(const YAML::Node& node, const Where& fallback);
  static Where Of(const YAML::Node& node) { return Of(node, Where{}); }
};

class Decoder {
 public:
  // `budget` caps the values visited, so that aliases cannot make decoding unbounded.
  explicit Decoder(size_t budget = 1'000'000) : budget_(budget) {}

  base::Error At(const Where& w, std::string message) const;

  // Counts one visited value against the budget.
  base::Status Visit(const Where& w);

  static ScalarKind KindOf(const YAML::Node& scalar);
  static bool IsNull(const YAML::Node& n) { return !n.IsDefined() || n.IsNull(); }

  // A text field: any scalar as its literal text, an empty value as "".
  base::Result<std::string> Text(const YAML::Node& n, const Where& w, std::string_view field);
  // An integer field: nullopt for an empty value.
  base::Result<std::optional<int>> Int(const YAML::Node& n, const Where& w, std::string_view field);

  // One pair of a mapping as handed to a record's field handler.
  struct Field {
    const std::string& key;
    const YAML::Node& value;
    Where at;     // the value's position (the key's when the value is empty)
    Where keyAt;  // the key's position
  };
  using FieldFn = std::function<base::Status(const Field&)>;

  // Walks a mapping's pairs in order. Keys must be text, appear once, and be among `accepted`
  // (keys in `skip` are passed over without a word). `what` names the record in messages.
  base::Status Record(const YAML::Node& map, const Where& w, std::string_view what,
                      const std::vector<std::string_view>& accepted, const FieldFn& fn,
                      const std::vector<std::string_view>& skip = {});

  // Walks a mapping of text keys to values, checking that keys are text and appear once.
  base::Status Entries(const YAML::Node& map, const Where& w, std::string_view what,
                       const FieldFn& fn);

  // "the text \"x\"", "a mapping", ... for messages about a value of the wrong type.
  static std::string Describe(const YAML::Node& n);

 private:
  size_t budget_;
  size_t visited_ = 0;
};

// The accepted name nearest to `got` when it is a plausible typo, or "".
std::string Suggest(std::string_view got, const std::vector<std::string_view>& accepted);

}  // namespace zemko::manifest::resources
