/*
 * Builds SHA-256 digests from names, keys, bindings and dependencies, so that equal inputs give
 * equal digests whatever order they were gathered in. A key first goes through Canonical: encode
 * walks the value by its TypeInfo into a JValue tree, and writeCanonical prints that tree with
 * sorted members. Of places the resulting text in a larger JSON text and hashes it. Visible walks
 * a value separately and reports a field that the encoding would leave out. The only state shared
 * between calls is the counter behind NextSeq.
 */
#include "plex/identity/identity.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>

#include "artifact_engine/document/document.h"

namespace zemko::plex::identity {

using base::Error;

namespace {

// Writes two lowercase hex digits per byte, high half first, so the byte 0x4f becomes "4f" and a
// 32-byte digest 64 characters.
std::string sha256Hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md.data(), &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  return out;
}

void appendString(std::string& out, std::string_view s) {
  artifact_engine::document::AppendCanonicalString(out, s);
}

void appendStringList(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    appendString(out, items[i]);
  }
  out += ']';
}

// A generic JSON value whose numbers keep the literal text they were first written with.
struct JValue {
  // Tells which of the fields below counts; the others keep their defaults.
  enum class K { Null, Bool, Number, String, Array, Object } k = K::Null;
  bool b = false;
  std::string s;  // a number's literal text, or a string
  std::vector<JValue> items;
  // Kept in the order of arrival and possibly with repeated names; writeCanonical sorts and
  // settles them.
  std::vector<std::pair<std::string, JValue>> members;
};

// Values nested deeper than this are refused as a likely cycle rather than encoded without end.
constexpr int kMaxEncodeDepth = 1000;

// Refuses NaN and the infinities, which JSON cannot express. The text is cleared first because the
// number is appended to it.
base::Status floatValue(double d, JValue& out) {
  if (std::isnan(d)) return base::Fail("no JSON form for NaN");
  if (std::isinf(d)) return base::Fail(d > 0 ? "no JSON form for +Inf" : "no JSON form for -Inf");
  out.k = JValue::K::Number;
  out.s.clear();
  return artifact_engine::document::AppendCanonicalNumber(out.s, d);
}

// Copies a JSON value into a tree node by node and stops at the first part without a form. The
// target must be fresh, since items and members are appended to it.
base::Status fromJson(const nlohmann::json& j, JValue& out) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out.k = JValue::K::Null;
      return {};
    case nlohmann::json::value_t::boolean:
      out.k = JValue::K::Bool;
      out.b = j.get<bool>();
      return {};
    case nlohmann::json::value_t::number_integer:
      out.k = JValue::K::Number;
      // Integers are printed directly and never pass through a double, so 9007199254740993 keeps
      // its last digit.
      out.s = std::to_string(j.get<int64_t>());
      return {};
    case nlohmann::json::value_t::number_unsigned:
      out.k = JValue::K::Number;
      out.s = std::to_string(j.get<uint64_t>());
      return {};
    case nlohmann::json::value_t::number_float:
      return floatValue(j.get<double>(), out);
    case nlohmann::json::value_t::string:
      out.k = JValue::K::String;
      out.s = j.get_ref<const std::string&>();
      return {};
    case nlohmann::json::value_t::binary:
      return base::Fail("no JSON form for binary data");
    case nlohmann::json::value_t::array:
      out.k = JValue::K::Array;
      for (const auto& e : j) {
        JValue v;
        if (auto st = fromJson(e, v); !st) return st;
        out.items.push_back(std::move(v));
      }
      return {};
    case nlohmann::json::value_t::object:
      out.k = JValue::K::Object;
      for (const auto& [k, e] : j.items()) {
        JValue v;
        if (auto st = fromJson(e, v); !st) return st;
        out.members.emplace_back(k, std::move(v));
      }
      return {};
  }
  return {};
}

// Declared early because encodeRecord and encode call each other.
base::Status encode(const TypeInfo& t, const void* v, JValue& out, int depth);

// Adds the record's fields to the members of out. The caller has to set the kind to Object, as
// this function fills in members only.
base::Status encodeRecord(const TypeInfo& t, const void* v, JValue& out, int depth) {
  for (const FieldDesc& f : t.fields()) {
    // Left out without an error; Visible is what tells a caller about hidden fields.
    if (!f.exported) continue;
    const TypeInfo& ft = f.type();
    if (f.embedded && ft.kind == Kind::Record) {
      // An unnamed record's public fields are written inline, as if they were this record's.
      JValue inner;
      inner.k = JValue::K::Object;
      if (auto st = encodeRecord(ft, f.Get(v), inner, depth + 1); !st) return st;
      for (auto& m : inner.members) out.members.push_back(std::move(m));
      continue;
    }
    JValue fv;
    if (auto st = encode(ft, f.Get(v), fv, depth + 1); !st) return st;
    out.members.emplace_back(f.name, std::move(fv));
  }
  return {};
}

// Turns the value at v, described by t, into a tree. Every step into an element, field or pointer
// target adds one to depth, so a value that points back to itself ends in an error at depth 1001.
// After a failure out may be half filled and must not be used.
base::Status encode(const TypeInfo& t, const void* v, JValue& out, int depth) {
  if (depth > kMaxEncodeDepth) {
    return base::Fail(fmt::format("no JSON form for a cycle through {}", t.name));
  }
  switch (t.kind) {
    case Kind::Bool:
      out.k = JValue::K::Bool;
      out.b = t.boolean(v);
      return {};
    case Kind::Int:
      out.k = JValue::K::Number;
      out.s = t.integer(v);
      return {};
    case Kind::Float:
      return floatValue(t.floating(v), out);
    case Kind::String:
      out.k = JValue::K::String;
      out.s = std::string(t.text(v));
      return {};
    case Kind::List: {
      out.k = JValue::K::Array;
      // A list type without element access is refused even when the list is empty.
      if (t.at == nullptr) return base::Fail(fmt::format("no JSON form for type {}", t.name));
      const TypeInfo& et = t.elem();
      size_t n = t.len(v);
      // Sized up front so that each element is encoded in place; an empty list stays an empty
      // array.
      out.items.resize(n);
      for (size_t i = 0; i < n; ++i) {
        if (auto st = encode(et, t.at(v, i), out.items[i], depth + 1); !st) return st;
      }
      return {};
    }
    case Kind::Map: {
      out.k = JValue::K::Object;
      const TypeInfo& et = t.elem();
      // The order of the entries does not matter here, because members are sorted when written.
      for (auto& [k, ev] : t.entries(v)) {
        JValue mv;
        if (auto st = encode(et, ev, mv, depth + 1); !st) return st;
        out.members.emplace_back(std::move(k), std::move(mv));
      }
      return {};
    }
    case Kind::Pointer: {
      // A pointer is encoded as what it points to, so a value and a pointer to it give the same
      // text; a null pointer becomes null.
      const void* target = t.deref(v);
      if (target == nullptr) {
        out.k = JValue::K::Null;
        return {};
      }
      return encode(t.elem(), target, out, depth + 1);
    }
    case Kind::Any:
      // Only an empty std::any has a form. With a value inside, there is no TypeInfo to walk it
      // by, so the error names the held type instead.
      if (!static_cast<const std::any*>(v)->has_value()) {
        out.k = JValue::K::Null;
        return {};
      }
      return base::Fail(fmt::format("no JSON form for type {}",
                                    detail::demangle(static_cast<const std::any*>(v)->type())));
    case Kind::Record:
      out.k = JValue::K::Object;
      return encodeRecord(t, v, out, depth);
    case Kind::Json:
      return fromJson(t.ownJson(v), out);
    case Kind::Func:
    case Kind::Other:
      break;
  }
  return base::Fail(fmt::format("no JSON form for type {}", t.name));
}

// Appends the tree to out without any spaces. The value is not const because the members of
// objects are sorted in place.
void writeCanonical(JValue& v, std::string& out) {
  switch (v.k) {
    case JValue::K::Null:
      out += "null";
      return;
    case JValue::K::Bool:
      out += v.b ? "true" : "false";
      return;
    case JValue::K::Number:
      out += v.s;
      return;
    case JValue::K::String:
      appendString(out, v.s);
      return;
    case JValue::K::Array:
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        writeCanonical(v.items[i], out);
      }
      out += ']';
      return;
    case JValue::K::Object: {
      // Members sorted by the bytes of their keys; of repeated keys the last one counts, as when
      // the encoded form is read back into a map.
      auto& m = v.members;
      // The sort must be stable: it keeps repeated keys in their order of arrival, so the last of
      // a group is the last one added. Members b:1, a:2, b:3 are written as {"a":2,"b":3}.
      std::stable_sort(m.begin(), m.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      out += '{';
      bool first = true;
      for (size_t i = 0; i < m.size(); ++i) {
        if (i + 1 < m.size() && m[i + 1].first == m[i].first) continue;
        // The index cannot decide about the comma, since skipped repeats also advance it: for a:1,
        // a:2 the first member written has index 1.
        if (!first) out += ',';
        first = false;
        appendString(out, m[i].first);
        out += ':';
        writeCanonical(m[i].second, out);
      }
      out += '}';
      return;
    }
  }
}

// Searches depth first and returns the first unexported field it meets, or nothing. The path grows
// on the way down, as in "items[2].name", and ends up in the message.
std::optional<Error> walk(const TypeInfo& t, const void* v, const std::string& path, int level) {
  // A null pointer leads nowhere, and the level limit ends the walk on values that point back to
  // themselves; levels 0 to 32 are looked at.
  if (v == nullptr || level > 32) return std::nullopt;
  switch (t.kind) {
    case Kind::Pointer:
      return walk(t.elem(), t.deref(v), path, level + 1);
    case Kind::List: {
      if (t.at == nullptr) return std::nullopt;
      const TypeInfo& et = t.elem();
      size_t n = t.len(v);
      for (size_t i = 0; i < n; ++i) {
        auto f = walk(et, t.at(v, i), fmt::format("{}[{}]", path, i), level + 1);
        if (f) return f;
      }
      return std::nullopt;
    }
    case Kind::Map: {
      const TypeInfo& et = t.elem();
      for (const auto& [k, ev] : t.entries(v)) {
        // The key is not shown in the path, so the message does not tell which entry held the
        // field.
        auto f = walk(et, ev, path + "[…]", level + 1);
        if (f) return f;
      }
      return std::nullopt;
    }
    case Kind::Record:
      for (const FieldDesc& fd : t.fields()) {
        std::string fpath = path.empty() ? fd.name : path + "." + fd.name;
        if (!fd.exported) {
          if (fd.embedded) continue;
          return Error(fmt::format("field {} of {} is unexported, so the hasher cannot see it",
                                   fpath, t.name));
        }
        if (auto f = walk(fd.type(), fd.Get(v), fpath, level + 1)) return f;
      }
      return std::nullopt;
    default:
      // Own JSON forms are not examined; scalars have nothing to hide.
      return std::nullopt;
  }
}

// Shared by the whole process and atomic, so concurrent NextSeq calls get different numbers.
std::atomic<uint64_t> placeholderSeq{0};

}  // namespace

// Hashes one JSON text with the members name, key, result, bindings and deps, in that order. The
// order of bindings and deps makes no difference, nor do repeated deps, while a repeated binding
// is kept and changes the digest. Any change to the layout of this text changes every digest.
std::string Of(std::string_view name, const std::optional<std::string>& keyCanon,
               const TypeInfo* result, const std::vector<Binding>& bindings,
               const std::vector<std::string>& deps) {
  std::vector<std::array<std::string, 3>> triples;
  triples.reserve(bindings.size());
  for (const Binding& b : bindings) {
    // A negative index means the binding fills the field as a whole; Field "in" with Index 2
    // becomes "in[2]".
    std::string field = b.Index < 0 ? b.Field : fmt::format("{}[{}]", b.Field, b.Index);
    triples.push_back({std::move(field), b.Source, b.Port});
  }
  // Compares field, then source, then port, as text. "in[10]" thus comes before "in[2]", which is
  // fine because the order only has to be the same each time.
  std::sort(triples.begin(), triples.end());
  std::vector<std::string> ds(deps);
  std::sort(ds.begin(), ds.end());
  ds.erase(std::unique(ds.begin(), ds.end()), ds.end());

  std::string pre;
  pre.reserve(128 + 100 * triples.size() + 70 * ds.size());
  pre += "{\"name\":";
  appendString(pre, name);
  pre += ",\"key\":";
  // Inserted as it stands, without quoting, so it must already be canonical JSON such as Canonical
  // returns.
  pre += keyCanon ? *keyCanon : std::string("null");
  pre += ",\"result\":";
  appendString(pre, typeID(result));
  pre += ",\"bindings\":[";
  for (size_t i = 0; i < triples.size(); ++i) {
    if (i > 0) pre += ',';
    appendStringList(pre, {triples[i].begin(), triples[i].end()});
  }
  pre += "],\"deps\":";
  appendStringList(pre, ds);
  pre += '}';
  return sha256Hex(pre);
}

// Gives a digest to something identified only by a name and a number. The text starts with
// "invalid" where Of starts with "name", so the two never hash the same text, and different
// numbers keep equal names apart.
std::string Unplanned(std::string_view name, uint64_t seq) {
  std::string pre = "{\"invalid\":\"plex\",\"name\":";
  appendString(pre, name);
  pre += fmt::format(",\"seq\":{}}}", seq);
  return sha256Hex(pre);
}

// fetch_add returns the value before the addition, so the first call yields 1.
uint64_t NextSeq() { return placeholderSeq.fetch_add(1) + 1; }

// A null type gives an empty id, which lets Of accept a missing result type.
std::string typeID(const TypeInfo* t) { return t == nullptr ? std::string() : t->id; }

// Encodes the whole value before writing anything, so a failure returns the error and no partial
// text. The tree is local, which allows writeCanonical to reorder it.
base::Result<std::string> Canonical(const TypeInfo& type, const void* key) {
  JValue v;
  if (auto st = encode(type, key, v, 0); !st) return base::Fail(st.error());
  std::string out;
  writeCanonical(v, out);
  return out;
}

// Starts with an empty path, so top-level fields are named without a leading dot.
std::optional<Error> Visible(const TypeInfo& type, const void* key) {
  return walk(type, key, "", 0);
}

// Looks up the symbol for a code address. The result is empty when the address or its symbol is
// not found, and the raw symbol name when that cannot be demangled, as with a C function.
std::string symbolName(const void* fn) {
  Dl_info info{};
  if (dladdr(fn, &info) == 0 || info.dli_sname == nullptr) return {};
  int status = 0;
  char* out = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  if (out == nullptr) return info.dli_sname;
  std::string s(out);
  // __cxa_demangle allocates its result with malloc, so it is copied first and then released with
  // free.
  std::free(out);
  return s;
}

}  // namespace zemko::plex::identity
