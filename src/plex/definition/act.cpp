/*
 * Turns an untyped declaration into a graph node and later moves dependency values into a
 * parameter record. declare reads the ports off the result type and the requirements off the
 * parameter type, indexes what the dependencies publish, and matches the two into setters. fill
 * replays those setters at run time, fetching stored values by source digest. Declaration problems
 * are appended to the node's error list rather than returned, so one pass can report several.
 * inGroup runs later, on a finished node, and checks group requests against the ports declare
 * recorded.
 */
#include "plex/definition/act.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "base/quote.h"

namespace zemko::plex::definition {

using base::quote;

namespace {

// A parameter field that wants a value. Either group or tag is filled, not both, and
// resolveBindings chooses its path by whether group is empty.
struct requirement {
  int fieldIndex = -1;
  std::string fieldName;
  const TypeInfo* fieldType = nullptr;
  std::string tag;
  std::string group;
  bool optional = false;
};

// One dependency handle as seen by the declaring node. ports points into the dependency's node,
// which the declaration's own handle keeps alive, so an edge must not outlive declare.
struct edge {
  std::string source;
  const TypeInfo* result = nullptr;
  const std::map<std::string, port>* ports = nullptr;
  std::string label;
  std::vector<groupSpec> groups;
};

// One port on offer. sourceType describes the dependency's whole result and typ the port alone;
// they agree when portIndex is -1, which means the whole result is the value.
struct provided {
  std::string source;
  const TypeInfo* sourceType = nullptr;
  std::string label;
  std::string port;
  int portIndex = -1;
  const TypeInfo* typ = nullptr;
};

// Keys of direct are "label" or "label.port" and hold one offer each, while a group collects many.
// available repeats the direct keys for use in error text.
struct index {
  std::unordered_map<std::string, provided> direct;
  std::map<std::string, std::vector<provided>> groups;
  std::vector<std::string> available;
};

// Changes ASCII letters only and leaves other bytes alone, so the derived tag does not depend on
// the locale.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string short12(const std::string& digest) { return digest.substr(0, 12); }

// Both conditions matter: an ordinary named field that happens to have the marker's type is still
// a real field.
bool isMarker(const identity::FieldDesc& f, const TypeInfo& marker) {
  return f.embedded && f.type() == marker;
}

// A value of type `from` may be stored where `to` is wanted: the same type, or the empty
// interface that every type implements.
bool assignable(const TypeInfo& from, const TypeInfo& to) {
  return from == to || to.kind == identity::Kind::Any;
}

// Fills n.ports in one of two shapes: a single unnamed port for the whole result, or one port per
// accepted field when the result carries Out. A rejected field is reported and skipped, and the
// scan goes on.
void analyzeResult(Node& n, bool baseOut) {
  const TypeInfo& r = *n.resultType;
  const auto* fields = r.kind == identity::Kind::Record ? &r.fields() : nullptr;
  // A marker held as a C++ base class is detected at compile time and arrives in baseOut; the loop
  // finds one listed as an embedded field.
  bool carriesOut = baseOut;
  if (fields != nullptr) {
    for (const auto& f : *fields) carriesOut = carriesOut || isMarker(f, TypeOf<Out>());
  }
  if (!carriesOut) {
    n.ports[""] = port{-1, &r};
    n.outResult = false;
    return;
  }
  n.outResult = true;
  for (size_t i = 0; i < fields->size(); ++i) {
    const auto& f = (*fields)[i];
    if (isMarker(f, TypeOf<Out>()) || !f.exported) continue;
    std::string name;
    if (f.tags) {
      if (f.tags->empty()) {
        n.errorf("action {}: result type {} field {} has an empty tags value", quote(n.name),
                 r.name, quote(f.name));
        continue;
      }
      if (f.tags->find('.') != std::string::npos) {
        n.errorf(
            "action {}: result type {} field {} publishes port {}: a port name may not "
            "contain {}",
            quote(n.name), r.name, quote(f.name), quote(*f.tags), quote("."));
        continue;
      }
      name = *f.tags;
    } else {
      name = lower(f.name);
    }
    // The first field to claim a name keeps it. With C and D both tagged "c", C owns the port and
    // D is reported.
    if (n.ports.contains(name)) {
      n.errorf("action {}: result type {} publishes port {} more than once", quote(n.name), r.name,
               quote(name));
      continue;
    }
    // The index counts skipped fields too, because extract uses it directly on the record's full
    // field list.
    n.ports[name] = port{static_cast<int>(i), &f.type()};
  }
}

// Returns the accepted requirements in field order. A field with a faulty annotation is left out,
// so resolveBindings does not report the same field a second time.
std::vector<requirement> analyzeParams(Node& n, bool baseIn) {
  const TypeInfo& p = *n.paramType;
  const auto* fields = p.kind == identity::Kind::Record ? &p.fields() : nullptr;
  bool carriesIn = baseIn;
  if (fields != nullptr) {
    for (const auto& f : *fields) carriesIn = carriesIn || isMarker(f, TypeOf<In>());
  }
  if (!carriesIn) {
    n.errorf("action {}: params type {} does not embed plex.In", quote(n.name), p.name);
    return {};
  }
  std::vector<requirement> reqs;
  for (size_t i = 0; i < fields->size(); ++i) {
    const auto& f = (*fields)[i];
    if (isMarker(f, TypeOf<In>()) || !f.exported) continue;
    requirement rq{static_cast<int>(i), f.name, &f.type()};
    if (f.optional) {
      if (*f.optional != "true") {
        n.errorf("action {} field {}: optional must be {}, got {}", quote(n.name), quote(f.name),
                 quote("true"), quote(*f.optional));
        continue;
      }
      rq.optional = true;
    }
    if (f.group && !f.tags) {
      if (f.group->empty()) {
        n.errorf("action {} field {}: has an empty group value", quote(n.name), quote(f.name));
        continue;
      }
      // fill grows the list through appendDefault, so a list type without it cannot take group
      // members.
      if (rq.fieldType->kind != identity::Kind::List || rq.fieldType->appendDefault == nullptr) {
        n.errorf("action {} field {}: group field must be a slice, got {}", quote(n.name),
                 quote(f.name), rq.fieldType->name);
        continue;
      }
      rq.group = *f.group;
    } else if (f.group && f.tags) {
      n.errorf("action {} field {}: cannot combine tags and group", quote(n.name), quote(f.name));
      continue;
    } else if (f.tags) {
      if (f.tags->empty()) {
        n.errorf("action {} field {}: has an empty tags value", quote(n.name), quote(f.name));
        continue;
      }
      // One dot separates label from port, so "web" and "p.left" pass, while "a.b.c" has two dots
      // and is refused.
      if (std::count(f.tags->begin(), f.tags->end(), '.') > 1) {
        n.errorf("action {} field {}: tag {}: want {} or {}", quote(n.name), quote(f.name),
                 quote(*f.tags), quote("label"), quote("label.port"));
        continue;
      }
      rq.tag = *f.tags;
    } else {
      rq.tag = lower(f.name);
    }
    reqs.push_back(std::move(rq));
  }
  return reqs;
}

// Collects offers under their direct keys and groups. A label containing a dot drops the whole
// edge, including its group entries, since "a.b" would read as port b of label a.
index buildIndex(Node& n, const std::vector<edge>& edges) {
  index ix;
  for (const edge& e : edges) {
    if (e.label.find('.') != std::string::npos) {
      n.errorf("action {}: dependency label {} may not contain {}", quote(n.name), quote(e.label),
               quote("."));
      continue;
    }
    // A dependency without a label offers nothing directly but can still join groups below.
    if (!e.label.empty()) {
      for (const auto& [pname, p] : *e.ports) {
        // An unnamed port is published under the bare label, such as "web"; port "left" of label
        // "p" becomes "p.left".
        std::string key = pname.empty() ? e.label : e.label + "." + pname;
        // The key alone decides, so even the same node passed twice under one label is a conflict.
        // The first offer stays in place.
        if (auto it = ix.direct.find(key); it != ix.direct.end()) {
          n.errorf("action {}: dependencies {} and {} both publish {}", quote(n.name),
                   short12(it->second.source), short12(e.source), quote(key));
          continue;
        }
        ix.direct.emplace(key, provided{e.source, e.result, e.label, pname, p.fieldIndex, p.typ});
        ix.available.push_back(key);
      }
    }
    for (const groupSpec& g : e.groups) {
      for (const std::string& pname : g.ports) {
        auto it = e.ports->find(pname);
        if (it == e.ports->end()) continue;
        ix.groups[g.name].push_back(
            provided{e.source, e.result, e.label, pname, it->second.fieldIndex, it->second.typ});
      }
    }
  }
  std::sort(ix.available.begin(), ix.available.end());
  for (auto& [_, members] : ix.groups) {
    // Sorting by label, port and digest makes member positions independent of the order in which
    // dependencies were passed. Repeated entries are kept.
    std::stable_sort(members.begin(), members.end(), [](const provided& a, const provided& b) {
      return std::tie(a.label, a.port, a.source) < std::tie(b.label, b.port, b.source);
    });
  }
  return ix;
}

std::string joined(const std::vector<std::string>& items) {
  return fmt::format("{}", fmt::join(items, ", "));
}

// Each match yields a setter, which fill uses to move the value, and a binding, which declare
// feeds into the digest. Unmatched optional fields yield neither and keep their default value.
void resolveBindings(Node& n, const std::vector<requirement>& reqs, const index& ix,
                     std::vector<setter>& direct, std::vector<groupSetter>& groups) {
  for (const requirement& rq : reqs) {
    if (!rq.group.empty()) {
      const TypeInfo& elem = rq.fieldType->elem();
      groupSetter gs{rq.fieldIndex, rq.fieldType, {}};
      if (auto it = ix.groups.find(rq.group); it != ix.groups.end()) {
        for (const provided& m : it->second) {
          // Members of another type are passed over without an error, and pos counts accepted ones
          // only: if the second of three is skipped, the others get positions 0 and 1.
          if (!assignable(*m.typ, elem)) continue;
          int pos = static_cast<int>(gs.members.size());
          gs.members.push_back(setter{rq.fieldIndex, m.source, m.sourceType, m.portIndex, &elem});
          n.bindings.push_back(
              binding{rq.fieldIndex, rq.fieldName, m.source, m.port, rq.group, pos});
        }
      }
      if (!gs.members.empty()) {
        groups.push_back(std::move(gs));
      } else if (!rq.optional) {
        n.errorf("action {} field {}: group {} has no members of type {}", quote(n.name),
                 quote(rq.fieldName), quote(rq.group), elem.name);
      }
      continue;
    }
    auto it = ix.direct.find(rq.tag);
    if (it != ix.direct.end()) {
      const provided& pv = it->second;
      // A type mismatch is an error for optional fields too; optional excuses only a missing
      // publisher.
      if (!assignable(*pv.typ, *rq.fieldType)) {
        n.errorf("action {} field {}: port {} has type {}, field is {}", quote(n.name),
                 quote(rq.fieldName), quote(rq.tag), pv.typ->name, rq.fieldType->name);
        continue;
      }
      direct.push_back(setter{rq.fieldIndex, pv.source, pv.sourceType, pv.portIndex, rq.fieldType});
      n.bindings.push_back(binding{rq.fieldIndex, rq.fieldName, pv.source, pv.port, "", -1});
    } else if (!rq.optional) {
      n.errorf("action {} field {}: no dependency publishes {}\n    (available: {})", quote(n.name),
               quote(rq.fieldName), quote(rq.tag), joined(ix.available));
    }
  }
}

}  // namespace

// Later checks still run after an earlier one fails, so messages come in a fixed order: key, fn,
// result, parameters, nil dependencies, index, bindings. The setters are handed back only when no
// check failed.
std::shared_ptr<Node> declare(const declaration& d, std::vector<setter>& direct,
                              std::vector<groupSetter>& groups) {
  auto n = std::make_shared<Node>();
  n->name = d.name;
  n->paramType = d.param;
  n->resultType = d.result;

  if (d.keyType != nullptr) {
    if (auto finding = identity::Visible(*d.keyType, d.key)) {
      n->errorf("action {}: key {} describes nothing to the hasher: {}", quote(n->name),
                d.keyType->name, finding->message());
    } else if (auto canon = identity::Canonical(*d.keyType, d.key); !canon) {
      n->errorf("action {}: key {} is not JSON-marshalable: {}", quote(n->name), d.keyType->name,
                canon.error().message());
    } else if (*canon != "null") {
      // A key that encodes as null counts as no key, so keyCanon stays empty and fn must pass the
      // capture check below.
      n->keyCanon = std::move(*canon);
    }
  }

  if (d.fnNil) {
    n->errorf("action {}: fn is nil", quote(n->name));
  } else if (!n->keyCanon) {
    // A key that failed its own check also leads here, so a closure can then collect both errors.
    identity::Capture c = d.capture();
    if (c.mayCapture) {
      n->errorf(
          "action {}: fn {} is a closure and may capture inputs the hasher cannot see; "
          "pass a key describing what it captured (or use a top-level function, which "
          "provably captures nothing)",
          quote(n->name), c.name);
    }
  }

  analyzeResult(*n, d.resultOut);
  std::vector<requirement> reqs = analyzeParams(*n, d.paramIn);

  std::vector<edge> edges;
  edges.reserve(d.deps.size());
  for (const depRef& r : d.deps) {
    if (!r.n) {
      n->errorf("action {}: nil dependency", quote(n->name));
      continue;
    }
    edges.push_back(edge{r.n->digest, r.n->resultType, &r.n->ports, r.label, r.groups});
    // Edges are kept per handle but deps per node: one node used under two labels gives two edges
    // and one dependency. Pointers are compared, so separate nodes with equal digests both stay.
    if (std::find(n->deps.begin(), n->deps.end(), r.n) == n->deps.end()) n->deps.push_back(r.n);
  }

  index ix = buildIndex(*n, edges);
  resolveBindings(*n, reqs, ix, direct, groups);

  if (!n->errs.empty()) {
    // Only this node's own errors poison it, not those of its dependencies. The sequence number
    // keeps two failed declarations of the same name from sharing a digest.
    n->poisoned = true;
    n->digest = identity::Unplanned(n->name, identity::NextSeq());
    direct.clear();
    groups.clear();
  } else {
    std::vector<identity::Binding> ib;
    ib.reserve(n->bindings.size());
    for (const binding& b : n->bindings) ib.push_back({b.fieldName, b.index, b.source, b.port});
    // Every dependency is passed to the digest, including one that feeds no field.
    std::vector<std::string> depDigests;
    depDigests.reserve(n->deps.size());
    for (const auto& dn : n->deps) depDigests.push_back(dn->digest);
    n->digest = identity::Of(n->name, n->keyCanon, n->resultType, ib, depDigests);
  }
  n->label = n->keyCanon ? n->name + "[" + *n->keyCanon + "]" : n->name;
  return n;
}

namespace {

// Turns a dependency's stored value into the value a field wants; writes it at dst.
base::Status extract(const setter& s, const std::any& stored, void* dst) {
  // The pointer form of any_cast gives null instead of throwing when the type differs, and that is
  // treated as an absent value.
  const Value* v = std::any_cast<Value>(&stored);
  if (v == nullptr || !v->data) return {};  // an absent value leaves the field empty
  // This must precede the field access below, because portIndex was computed from sourceType's
  // field list.
  if (!assignable(*v->type, *s.sourceType)) {
    return base::Fail(fmt::format("dependency {}: result has type {}, want {}", short12(s.source),
                                  v->type->name, s.sourceType->name));
  }
  const void* src = v->data.get();
  const TypeInfo* srcType = v->type;
  if (s.portIndex >= 0) {
    const auto& f = srcType->fields()[s.portIndex];
    src = f.Get(src);
    srcType = &f.type();
  }
  if (!assignable(*srcType, *s.want)) {
    return base::Fail(fmt::format("dependency {}: port value has type {}, field is {}",
                                  short12(s.source), srcType->name, s.want->name));
  }
  // Equal types are copied directly, including std::any to std::any, which avoids nesting. The one
  // other case assignable admits is a want of kind Any, whose storage is a std::any.
  if (*srcType == *s.want) {
    s.want->assign(dst, src);
  } else {
    *static_cast<std::any*>(dst) = srcType->toAny(src);
  }
  return {};
}

}  // namespace

// Stops at the first failure and may leave the record partly filled, so the caller must discard it
// on error. p must point at a constructed record of type param.
base::Status fill(const TypeInfo& param, void* p, const std::vector<setter>& direct,
                  const std::vector<groupSetter>& groups, const Lookup& lookup) {
  const auto& fields = param.fields();
  for (const setter& s : direct) {
    base::Result<std::any> v = lookup(s.source);
    if (!v) return base::Fail(v.error());
    if (auto st = extract(s, *v, fields[s.fieldIndex].Mut(p)); !st) return st;
  }
  for (const groupSetter& g : groups) {
    void* list = fields[g.fieldIndex].Mut(p);
    g.sliceType->reserve(list, g.members.size());
    for (const setter& s : g.members) {
      base::Result<std::any> v = lookup(s.source);
      if (!v) return base::Fail(v.error());
      // The element is appended before extract looks at the value, so an absent member leaves a
      // default element and later members keep their positions.
      if (auto st = extract(s, *v, g.sliceType->appendDefault(list)); !st) return st;
    }
  }
  return {};
}

// Returns an extended copy and leaves the input list untouched. A refusal is added after the
// digest was set, so it shows up in the node's errors without poisoning it.
std::optional<std::vector<groupSpec>> inGroup(Node& n, const std::vector<groupSpec>& groups,
                                              const std::string& group,
                                              const std::vector<std::string>& ports) {
  if (group.empty()) {
    n.errorf("action {}: InGroup requires a group name", quote(n.name));
    return std::nullopt;
  }
  std::vector<std::string> joining = ports;
  if (n.outResult) {
    if (ports.empty()) {
      n.errorf(
          "action {}: InGroup({}): result type {} publishes named ports; name which port "
          "joins the group (available: {})",
          quote(n.name), quote(group), n.resultType->name, joined(n.portNames()));
      return std::nullopt;
    }
    for (const std::string& p : ports) {
      // One bad name refuses the whole request, even if the ports before it exist.
      if (p.empty() || !n.ports.contains(p)) {
        n.errorf("action {}: InGroup({}, {}): result type {} publishes no port {} (available: {})",
                 quote(n.name), quote(group), quote(p), n.resultType->name, quote(p),
                 joined(n.portNames()));
        return std::nullopt;
      }
    }
  } else {
    if (!ports.empty()) {
      n.errorf(
          "action {}: InGroup({}, {}): result type {} publishes a single unnamed port; omit "
          "the port name",
          quote(n.name), quote(group), quote(joined(ports)), n.resultType->name);
      return std::nullopt;
    }
    // The empty string is the key analyzeResult gives a plain result, so buildIndex will find the
    // port.
    joining = {""};
  }
  std::vector<groupSpec> out = groups;
  out.push_back(groupSpec{group, std::move(joining)});
  return out;
}

}  // namespace zemko::plex::definition
