// Reflection-free typing for the action graph. Every type the engine touches gets one runtime
// descriptor (`TypeInfo`) with its identifier, its display name, its kind and a few type-erased
// operations; records publish a static table of field descriptors (`FieldDesc`) with their
// annotations, so the engine reads a record's fields without any run-time reflection.
//
// A record publishes its fields with a static member function:
//
//   struct pullKey {
//     std::string Ref, Platform;
//     ZEMKO_PLEX_FIELDS(pullKey, Ref, Platform)
//   };
//
// or, when fields carry annotations or are private, with the builder:
//
//   struct deps : plex::In {
//     std::vector<Artifact> Images;
//     static std::vector<plex::FieldDesc> PlexFields() {
//       return {plex::Field("Images", &deps::Images).Group("images")};
//     }
//   };
//
// A type that cannot be edited specialises `Describe<T>` with the same static `PlexFields`.
#pragma once

#include <any>
#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zemko::plex::identity {

enum class Kind {
  Bool,
  Int,
  Float,
  String,
  List,
  Map,
  Pointer,  // optional, smart and raw pointers: a reference to one value or nothing
  Any,      // std::any: the empty interface every type implements
  Record,   // publishes field descriptors (or is an empty class)
  Json,     // supplies its own JSON form (nlohmann::json, or an ADL to_json)
  Func,     // something callable: it has no JSON form
  Other,    // anything else (locks, threads, opaque handles): no JSON form
};

struct TypeInfo;
struct FieldDesc;
using TypeRef = const TypeInfo& (*)();

// The descriptor of one type. Instances live for the whole program, one per type.
struct TypeInfo {
  std::type_index index{typeid(void)};
  Kind kind = Kind::Other;
  std::string id;          // stable identifier: namespace path and name, or the written form
  std::string name;        // name shown in messages: last namespace, a dot and the name
  TypeRef elem = nullptr;  // List element, Map value, Pointer target

  // Copies a value of this type from src onto dst (both of this type).
  void (*assign)(void* dst, const void* src) = nullptr;
  // A shared copy of a value of this type.
  std::shared_ptr<const void> (*clone)(const void* src) = nullptr;
  // The value wrapped in std::any (for fields of the empty-interface type).
  std::any (*toAny)(const void* src) = nullptr;

  // Leaf readers, by kind.
  bool (*boolean)(const void*) = nullptr;
  std::string (*integer)(const void*) = nullptr;  // decimal text
  double (*floating)(const void*) = nullptr;
  std::string_view (*text)(const void*) = nullptr;
  nlohmann::json (*ownJson)(const void*) = nullptr;

  // Lists and maps.
  size_t (*len)(const void*) = nullptr;
  const void* (*at)(const void*, size_t) = nullptr;
  void* (*appendDefault)(void* list) = nullptr;  // appends an empty element, returns it
  void (*reserve)(void* list, size_t n) = nullptr;
  std::vector<std::pair<std::string, const void*>> (*entries)(const void*) = nullptr;
  // Pointers: the target, or nullptr when there is none.
  const void* (*deref)(const void*) = nullptr;
  // Records: the field table.
  const std::vector<FieldDesc>& (*fields)() = nullptr;

  bool operator==(const TypeInfo& o) const { return index == o.index; }
};

// One field of a record, in declaration order.
struct FieldDesc {
  std::string name;
  TypeRef type = nullptr;
  bool exported = true;   // a private field is ignored by the engine and by the JSON form
  bool embedded = false;  // an unnamed member: a record included whole, such as a marker
  std::optional<std::string> tags, group, optional;
  const void* (*get)(const FieldDesc&, const void* record) = nullptr;
  void* (*mut)(const FieldDesc&, void* record) = nullptr;
  // The member pointer, kept type-erased for get and mut.
  std::shared_ptr<const void> member;

  const void* Get(const void* record) const { return get(*this, record); }
  void* Mut(void* record) const { return mut(*this, record); }

  // Annotation builders, for chaining after Field().
  FieldDesc Tags(std::string v) && { return with(&FieldDesc::tags, std::move(v)); }
  FieldDesc Group(std::string v) && { return with(&FieldDesc::group, std::move(v)); }
  FieldDesc Optional(std::string v = "true") && { return with(&FieldDesc::optional, std::move(v)); }
  FieldDesc Private() && {
    exported = false;
    return std::move(*this);
  }

 private:
  FieldDesc with(std::optional<std::string> FieldDesc::*a, std::string v) {
    this->*a = std::move(v);
    return std::move(*this);
  }
};

template <typename T>
const TypeInfo& TypeOf();

// Non-intrusive descriptors for a record type that cannot be edited.
template <typename T>
struct Describe;

template <typename T>
concept HasOwnFields = requires {
  { T::PlexFields() } -> std::convertible_to<std::vector<FieldDesc>>;
};
template <typename T>
concept HasDescribedFields = requires {
  { Describe<T>::PlexFields() } -> std::convertible_to<std::vector<FieldDesc>>;
};
template <typename T>
concept PublishesFields = HasOwnFields<T> || HasDescribedFields<T>;

// The field table of record type T, built once.
template <typename T>
const std::vector<FieldDesc>& FieldsOf() {
  static const std::vector<FieldDesc> table = [] {
    if constexpr (HasOwnFields<T>) {
      return std::vector<FieldDesc>(T::PlexFields());
    } else if constexpr (HasDescribedFields<T>) {
      return std::vector<FieldDesc>(Describe<T>::PlexFields());
    } else {
      return std::vector<FieldDesc>{};
    }
  }();
  return table;
}

namespace detail {
std::string demangle(const std::type_info& t);
// The display name of a class type from its demangled name: "zemko::manifest::image::Artifact"
// shows as "image.Artifact".
std::string shortName(const std::string& demangled);
// The last segment alone ("Artifact"): the name of an unnamed member.
std::string baseName(const std::string& demangled);

template <typename C, typename M>
const void* getMember(const FieldDesc& f, const void* rec) {
  auto mp = *static_cast<M C::*const*>(f.member.get());
  return &(static_cast<const C*>(rec)->*mp);
}
template <typename C, typename M>
void* mutMember(const FieldDesc& f, void* rec) {
  auto mp = *static_cast<M C::*const*>(f.member.get());
  return &(static_cast<C*>(rec)->*mp);
}
}  // namespace detail

// A public named field.
template <typename C, typename M>
FieldDesc Field(std::string name, M C::*member) {
  FieldDesc f;
  f.name = std::move(name);
  f.type = &TypeOf<M>;
  f.member = std::make_shared<M C::*>(member);
  f.get = &detail::getMember<C, M>;
  f.mut = &detail::mutMember<C, M>;
  return f;
}
// An unnamed member: a record included whole (a marker, for instance). Its name is its type's.
template <typename C, typename M>
FieldDesc Embed(M C::*member) {
  FieldDesc f = Field(detail::baseName(detail::demangle(typeid(M))), member);
  f.embedded = true;
  return f;
}

// Type classification.
namespace detail {
template <typename T>
struct isVector : std::false_type {};
template <typename E, typename A>
struct isVector<std::vector<E, A>> : std::true_type {
  using elem = E;
};
template <typename T>
struct isArray : std::false_type {};
template <typename E, size_t N>
struct isArray<std::array<E, N>> : std::true_type {
  using elem = E;
  static constexpr size_t size = N;
};
template <typename T>
struct isMap : std::false_type {};
template <typename K, typename V, typename... R>
struct isMap<std::map<K, V, R...>> : std::true_type {
  using key = K;
  using mapped = V;
};
template <typename K, typename V, typename... R>
struct isMap<std::unordered_map<K, V, R...>> : std::true_type {
  using key = K;
  using mapped = V;
};
template <typename T>
struct isPointer : std::false_type {};
template <typename E>
struct isPointer<std::optional<E>> : std::true_type {
  using elem = E;
};
template <typename E>
struct isPointer<std::shared_ptr<E>> : std::true_type {
  using elem = E;
};
template <typename E, typename D>
struct isPointer<std::unique_ptr<E, D>> : std::true_type {
  using elem = E;
};
template <typename E>
struct isPointer<E*> : std::true_type {
  using elem = E;
};

template <typename T>
concept StringLike = std::same_as<T, std::string> || std::same_as<T, std::string_view> ||
    std::same_as<T, const char*> || std::same_as<T, char*>;
template <typename T>
concept MapWithTextKeys = isMap<T>::value &&
    (StringLike<typename isMap<T>::key> || std::integral<typename isMap<T>::key>);
template <typename T>
concept AdlToJson = requires(nlohmann::json& j, const T& v) {
  to_json(j, v);
};
template <typename T>
concept Callable = std::is_function_v<std::remove_pointer_t<T>> || requires {
  &T::operator();
};

template <typename T>
std::string intName() {
  std::string n = std::is_signed_v<T> ? "int" : "uint";
  if (sizeof(T) == 1) return n + "8";
  if (sizeof(T) == 2) return n + "16";
  if (sizeof(T) == 8) return n + "64";
  return n;
}

template <typename T>
void fillNames(TypeInfo& t) {
  if constexpr (std::same_as<T, bool>) {
    t.id = t.name = "bool";
  } else if constexpr (StringLike<T>) {
    t.id = t.name = "string";
  } else if constexpr (std::integral<T>) {
    t.id = t.name = intName<T>();
  } else if constexpr (std::floating_point<T>) {
    t.id = t.name = sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (isVector<T>::value) {
    const TypeInfo& e = TypeOf<typename isVector<T>::elem>();
    t.id = "[]" + e.id;
    t.name = "[]" + e.name;
  } else if constexpr (isArray<T>::value) {
    const TypeInfo& e = TypeOf<typename isArray<T>::elem>();
    std::string n = "[" + std::to_string(isArray<T>::size) + "]";
    t.id = n + e.id;
    t.name = n + e.name;
  } else if constexpr (isMap<T>::value) {
    const TypeInfo& k = TypeOf<typename isMap<T>::key>();
    const TypeInfo& v = TypeOf<typename isMap<T>::mapped>();
    t.id = "map[" + k.id + "]" + v.id;
    t.name = "map[" + k.name + "]" + v.name;
  } else if constexpr (isPointer<T>::value && !Callable<T>) {
    const TypeInfo& e = TypeOf<typename isPointer<T>::elem>();
    t.id = "*" + e.id;
    t.name = "*" + e.name;
  } else if constexpr (std::same_as<T, std::any>) {
    t.id = t.name = "interface {}";
  } else if constexpr (std::same_as<T, std::nullptr_t>) {
    t.id = t.name = "nil";
  } else if constexpr (std::same_as<T, nlohmann::json>) {
    t.id = t.name = "json.Value";
  } else {
    t.id = demangle(typeid(T));
    t.name = shortName(t.id);
  }
}
}  // namespace detail

template <typename T>
const TypeInfo& TypeOf() {
  static const TypeInfo info = [] {
    using namespace detail;
    TypeInfo t;
    t.index = std::type_index(typeid(T));
    fillNames<T>(t);
    if constexpr (std::is_copy_assignable_v<T>) {
      t.assign = [](void* dst, const void* src) {
        *static_cast<T*>(dst) = *static_cast<const T*>(src);
      };
    }
    if constexpr (std::is_copy_constructible_v<T>) {
      t.clone = [](const void* src) -> std::shared_ptr<const void> {
        return std::make_shared<const T>(*static_cast<const T*>(src));
      };
      t.toAny = [](const void* src) -> std::any {
        if constexpr (std::same_as<T, std::any>) {
          return *static_cast<const std::any*>(src);
        } else {
          return std::any(*static_cast<const T*>(src));
        }
      };
    }
    if constexpr (PublishesFields<T>) {
      t.kind = Kind::Record;
      t.fields = &FieldsOf<T>;
    } else if constexpr (std::same_as<T, bool>) {
      t.kind = Kind::Bool;
      t.boolean = [](const void* v) { return *static_cast<const bool*>(v); };
    } else if constexpr (StringLike<T>) {
      t.kind = Kind::String;
      t.text = [](const void* v) -> std::string_view {
        const T& s = *static_cast<const T*>(v);
        if constexpr (std::is_pointer_v<T>) {
          return s == nullptr ? std::string_view() : std::string_view(s);
        } else {
          return std::string_view(s);
        }
      };
    } else if constexpr (std::integral<T>) {
      t.kind = Kind::Int;
      t.integer = [](const void* v) { return std::to_string(*static_cast<const T*>(v)); };
    } else if constexpr (std::floating_point<T>) {
      t.kind = Kind::Float;
      t.floating = [](const void* v) { return static_cast<double>(*static_cast<const T*>(v)); };
    } else if constexpr (isVector<T>::value || isArray<T>::value) {
      using E = typename std::conditional_t<isVector<T>::value, isVector<T>, isArray<T>>::elem;
      t.kind = Kind::List;
      t.elem = &TypeOf<E>;
      t.len = [](const void* v) { return static_cast<const T*>(v)->size(); };
      if constexpr (!std::same_as<T, std::vector<bool>>) {
        t.at = [](const void* v, size_t i) -> const void* {
          return &(*static_cast<const T*>(v))[i];
        };
      }
      if constexpr (isVector<T>::value && std::is_default_constructible_v<E> &&
                    !std::same_as<E, bool>) {
        t.appendDefault = [](void* l) -> void* { return &static_cast<T*>(l)->emplace_back(); };
        t.reserve = [](void* l, size_t n) { static_cast<T*>(l)->reserve(n); };
      }
    } else if constexpr (MapWithTextKeys<T>) {
      using K = typename isMap<T>::key;
      t.kind = Kind::Map;
      t.elem = &TypeOf<typename isMap<T>::mapped>;
      t.entries = [](const void* v) {
        std::vector<std::pair<std::string, const void*>> out;
        for (const auto& [k, val] : *static_cast<const T*>(v)) {
          if constexpr (StringLike<K>) {
            out.emplace_back(std::string(k), &val);
          } else {
            out.emplace_back(std::to_string(k), &val);
          }
        }
        return out;
      };
    } else if constexpr (isPointer<T>::value && !Callable<T>) {
      t.kind = Kind::Pointer;
      t.elem = &TypeOf<std::remove_cv_t<typename isPointer<T>::elem>>;
      t.deref = [](const void* v) -> const void* {
        const T& p = *static_cast<const T*>(v);
        if constexpr (std::is_pointer_v<T>) {
          return p;
        } else {
          return p ? static_cast<const void*>(&*p) : nullptr;
        }
      };
    } else if constexpr (std::same_as<T, std::any>) {
      t.kind = Kind::Any;
    } else if constexpr (std::same_as<T, std::nullptr_t>) {
      t.kind = Kind::Json;
      t.ownJson = [](const void*) { return nlohmann::json(nullptr); };
    } else if constexpr (std::same_as<T, nlohmann::json> || AdlToJson<T>) {
      t.kind = Kind::Json;
      t.ownJson = [](const void* v) {
        nlohmann::json j = *static_cast<const T*>(v);
        return j;
      };
    } else if constexpr (Callable<T>) {
      t.kind = Kind::Func;
    } else if constexpr (std::is_empty_v<T>) {
      t.kind = Kind::Record;
      t.fields = &FieldsOf<T>;
    } else {
      t.kind = Kind::Other;
    }
    return t;
  }();
  return info;
}

}  // namespace zemko::plex::identity

// Publishes the listed public members of a record under their own names.
#define ZEMKO_PLEX_FIELD_(T, m) ::zemko::plex::identity::Field(#m, &T::m)
#define ZEMKO_PLEX_EACH_1(T, a) ZEMKO_PLEX_FIELD_(T, a)
#define ZEMKO_PLEX_EACH_2(T, a, ...) ZEMKO_PLEX_FIELD_(T, a), ZEMKO_PLEX_EACH_1(T, __VA_ARGS__)
#define ZEMKO_PLEX_EACH_3(T, a, ...) ZEMKO_PLEX_FIELD_(T, a), ZEMKO_PLEX_EACH_2(T, __VA_ARGS__)
#define ZEMKO_PLEX_EACH_4(T, a, ...) ZEMKO_PLEX_FIELD_(T, a), ZEMKO_PLEX_EACH_3(T, __VA_ARGS__)
#define ZEMKO_PLEX_EACH_5(T, a, ...) ZEMKO_PLEX_FIELD_(T, a), ZEMKO_PLEX_EACH_4(T, __VA_ARGS__)
#define ZEMKO_PLEX_EACH_6(T, a, ...) ZEMKO_PLEX_FIELD_(T, a), ZEMKO_PLEX_EACH_5(T, __VA_ARGS__)
#define ZEMKO_PLEX_EACH_7(T, a, ...) ZEMKO_PLEX_FIELD_(T, a), ZEMKO_PLEX_EACH_6(T, __VA_ARGS__)
#define ZEMKO_PLEX_EACH_8(T, a, ...) ZEMKO_PLEX_FIELD_(T, a), ZEMKO_PLEX_EACH_7(T, __VA_ARGS__)
#define ZEMKO_PLEX_EACH_9(T, a, ...) ZEMKO_PLEX_FIELD_(T, a), ZEMKO_PLEX_EACH_8(T, __VA_ARGS__)
#define ZEMKO_PLEX_EACH_10(T, a, ...) ZEMKO_PLEX_FIELD_(T, a), ZEMKO_PLEX_EACH_9(T, __VA_ARGS__)
#define ZEMKO_PLEX_EACH_11(T, a, ...) ZEMKO_PLEX_FIELD_(T, a), ZEMKO_PLEX_EACH_10(T, __VA_ARGS__)
#define ZEMKO_PLEX_EACH_12(T, a, ...) ZEMKO_PLEX_FIELD_(T, a), ZEMKO_PLEX_EACH_11(T, __VA_ARGS__)
#define ZEMKO_PLEX_PICK_(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, N, ...) N
#define ZEMKO_PLEX_EACH_(T, ...)                                                               \
  ZEMKO_PLEX_PICK_(__VA_ARGS__, ZEMKO_PLEX_EACH_12, ZEMKO_PLEX_EACH_11, ZEMKO_PLEX_EACH_10,    \
                   ZEMKO_PLEX_EACH_9, ZEMKO_PLEX_EACH_8, ZEMKO_PLEX_EACH_7, ZEMKO_PLEX_EACH_6, \
                   ZEMKO_PLEX_EACH_5, ZEMKO_PLEX_EACH_4, ZEMKO_PLEX_EACH_3, ZEMKO_PLEX_EACH_2, \
                   ZEMKO_PLEX_EACH_1)                                                          \
  (T, __VA_ARGS__)
#define ZEMKO_PLEX_FIELDS(T, ...)                                       \
  static std::vector<::zemko::plex::identity::FieldDesc> PlexFields() { \
    return {ZEMKO_PLEX_EACH_(T, __VA_ARGS__)};                          \
  }
