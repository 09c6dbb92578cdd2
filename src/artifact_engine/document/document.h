// JSON documents with one canonical byte form, and the digest of that form.
//
// The canonical encoding is compact, sorts the members of every object by the UTF-8 bytes of their
// keys, writes numbers as the shortest decimal that reads back to the same double (exponent form
// below 1e-6 and from 1e21 on), and escapes strings with a fixed set of escapes, so that two
// documents with the same members always have the same bytes.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "artifact_engine/digest.h"
#include "base/error.h"

namespace zemko::artifact_engine::document {

// Appends s as a quoted JSON string: \" \\ \b \f \n \r \t, \u00XX for other bytes below 0x20,
// \u003c \u003e \u0026 for < > &, \u2028 and \u2029 for those characters, \ufffd for each byte
// that is not part of valid UTF-8; everything else (0x7F and valid non-ASCII included) as is.
void AppendCanonicalString(std::string& out, std::string_view s);

// Appends a number in its canonical form; a NaN or an infinity cannot be encoded and is an error
// (nothing is appended then).
base::Status AppendCanonicalNumber(std::string& out, double v);

// Appends the canonical encoding of any JSON value (every number is taken as a double).
base::Status AppendCanonical(std::string& out, const nlohmann::json& value);
base::Result<std::string> EncodeCanonical(const nlohmann::json& value);
// Sum of the canonical encoding, computed while encoding without holding all of it.
base::Result<Digest> DigestCanonical(const nlohmann::json& value);

// The one indented JSON text, for people and for the program's own files: two spaces a level,
// ": " after keys, "{}" and "[]" for empty containers, members in the value's own order (sorted
// for json, as written for ordered_json), strings escaped as AppendCanonicalString escapes them,
// whole numbers as written and other numbers in their canonical form. A NaN or an infinity is an
// error.
base::Result<std::string> EncodeIndented(const nlohmann::json& value);
base::Result<std::string> EncodeIndented(const nlohmann::ordered_json& value);

// A JSON object: text keys mapped to generic JSON values. Records with a JSON form of their own
// are turned into generic values before they go in.
class Document {
 public:
  Document() = default;
  // The members of an object value; anything other than an object is refused.
  static base::Result<Document> FromObject(nlohmann::json object);

  void Set(const std::string& key, nlohmann::json value) { members_[key] = std::move(value); }
  bool Contains(const std::string& key) const { return members_.contains(key); }
  // The value of a member, or null when there is none.
  const nlohmann::json& Get(const std::string& key) const;
  size_t Size() const { return members_.size(); }
  // The whole document as one JSON object value.
  const nlohmann::json& AsJSON() const { return members_; }

  // The canonical bytes; the only error is a value JSON cannot express.
  base::Result<std::string> Canonical() const;
  // Sum of the canonical bytes.
  base::Result<artifact_engine::Digest> Digest() const;

 private:
  nlohmann::json members_ = nlohmann::json::object();
};

}  // namespace zemko::artifact_engine::document
