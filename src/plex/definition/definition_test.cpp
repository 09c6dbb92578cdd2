/*
 * Checks how actions are declared, grouped and invoked through the typed front end. Small shared
 * functions serve as the work of leaf actions, and the tests then inspect the errors, bindings,
 * digests and labels of the nodes built on them. Where a result is needed, invoke runs a single
 * node and serves its dependency values from a map keyed by digest, so the dependencies' own
 * functions do not run. Many messages are compared in full, which pins both their wording and
 * their order.
 */
#include <gtest/gtest.h>

#include <any>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "plex/definition/act.h"

namespace zemko::plex::definition {
namespace {

using base::Context;
using base::Result;

// A plain result type that publishes no fields. Act accepts this because the type does not derive
// from Out, and the whole value becomes one unnamed port.
struct Artifact {
  std::string Source;
};
struct Other {
  int N = 0;
};

// A result with two named ports, one renamed by its tags.
struct Pair : Out {
  std::string Left;
  int Right = 0;
  // Left has no tags and is published as "left", while Right is published as "r". The Out base is
  // not listed here; Act detects it through the base class.
  static std::vector<identity::FieldDesc> PlexFields() {
    return {identity::Field("Left", &Pair::Left), identity::Field("Right", &Pair::Right).Tags("r")};
  }
};

// Being empty, it passes Act's compile-time check without publishing any fields.
struct noDeps : In {};

struct pullKey {
  std::string Ref, Platform;
  ZEMKO_PLEX_FIELDS(pullKey, Ref, Platform)
};

Result<Artifact> produce(const Context&, noDeps) { return Artifact{"a"}; }
Result<Other> produceOther(const Context&, noDeps) { return Other{7}; }
// The leading empty braces initialise the Out base, which comes first in aggregate initialisation.
Result<Pair> producePair(const Context&, noDeps) { return Pair{{}, "left", 9}; }

// Leaves differ only in their key, so two calls with the same ref give separate nodes with equal
// digests.
Action<Artifact> leaf(const std::string& ref) {
  return Act("image-pull", pullKey{ref, ""}, &produce);
}

// Runs a node's work with the given dependency values.
template <typename R>
Result<std::any> invoke(const Action<R>& a, std::map<std::string, Value> vals) {
  Lookup lookup = [&](const std::string& d) -> Result<std::any> {
    auto it = vals.find(d);
    // A digest missing from the map is a lookup failure. This differs from an entry holding an
    // empty Value, which counts as absent and is no error.
    if (it == vals.end()) return base::Fail("missing " + d);
    return std::any(it->second);
  };
  return a.Node()->Invoke(Context::Background(), lookup);
}

template <typename T>
T valueOf(const Result<std::any>& r) {
  EXPECT_TRUE(r.has_value()) << base::ErrorText(r);
  const Value& v = std::any_cast<const Value&>(*r);
  // The cast from the untyped pointer is unchecked, so T must be exactly the result type of the
  // action that was invoked.
  return *static_cast<const T*>(v.data.get());
}

// Gives an empty string when there is no error, so it can be compared directly or streamed into a
// failed assertion.
template <typename R>
std::string errText(const Action<R>& a) {
  auto e = a.Err();
  return e ? e->message() : "";
}

// "web" asks for the unnamed port of the dependency labelled web; the other two tags ask for named
// ports of the one labelled p.
struct byLabel : In {
  Artifact Web;
  std::string Left;
  int Right = 0;
  static std::vector<identity::FieldDesc> PlexFields() {
    return {identity::Field("Web", &byLabel::Web).Tags("web"),
            identity::Field("Left", &byLabel::Left).Tags("p.left"),
            identity::Field("Right", &byLabel::Right).Tags("p.r")};
  }
};

TEST(Act, FeedsFieldsFromLabelsAndPorts) {
  auto web = leaf("nginx");
  auto pair = Act("pair", nullptr, &producePair);
  // The unary plus turns the captureless lambda into a plain function pointer, which needs no key.
  auto fn = +[](const Context&, byLabel p) -> Result<std::string> {
    return p.Web.Source + "/" + p.Left + "/" + std::to_string(p.Right);
  };
  auto top = Act("top", nullptr, fn, web.As("web"), pair.As("p"));
  ASSERT_FALSE(top.Err()) << errText(top);
  EXPECT_EQ(top.Node()->Deps().size(), 2u);
  // The supplied pair holds "L" and 3, not the "left" and 9 that producePair returns, so the
  // result shows that the values come from the lookup.
  auto r = invoke(
      top, {{web.ID(), MakeValue(Artifact{"nginx"})}, {pair.ID(), MakeValue(Pair{{}, "L", 3})}});
  EXPECT_EQ(valueOf<std::string>(r), "nginx/L/3");
  // Bindings follow the order of the parameter fields. The port is empty for Web because a plain
  // result has a single unnamed port.
  std::vector<Binding> want = {
      {"Web", "", "", web.ID()}, {"Left", "left", "", pair.ID()}, {"Right", "r", "", pair.ID()}};
  EXPECT_EQ(top.Node()->Bindings(), want);
}

struct untagged : In {
  Artifact Source;
  ZEMKO_PLEX_FIELDS(untagged, Source)
};

TEST(Act, UntaggedFieldLooksUpItsLowerCaseName) {
  auto src = leaf("x");
  auto fn = +[](const Context&, untagged p) -> Result<std::string> { return p.Source.Source; };
  // The field Source has no tags, so it asks for "source", and the label must be written in lower
  // case to match.
  auto top = Act("top", nullptr, fn, src.As("source"));
  ASSERT_FALSE(top.Err()) << errText(top);
  EXPECT_EQ(valueOf<std::string>(invoke(top, {{src.ID(), MakeValue(Artifact{"x"})}})), "x");
}

struct collect : In {
  std::vector<Artifact> Images;
  static std::vector<identity::FieldDesc> PlexFields() {
    return {identity::Field("Images", &collect::Images).Group("images")};
  }
};
Result<std::vector<std::string>> gather(const Context&, collect p) {
  std::vector<std::string> out;
  for (const auto& a : p.Images) out.push_back(a.Source);
  return out;
}

// The dependencies are passed as c, other, a, b to show that neither the order of arguments nor a
// member of a foreign type affects what the field receives.
TEST(Act, GroupReceivesMembersOfItsTypeInDigestOrder) {
  auto a = leaf("a"), b = leaf("b"), c = leaf("c");
  auto other = Act("other", nullptr, &produceOther);
  auto top = Act("deployment", nullptr, &gather, c.InGroup("images"), other.InGroup("images"),
                 a.InGroup("images"), b.InGroup("images"));
  ASSERT_FALSE(top.Err()) << errText(top);
  std::vector<Action<Artifact>> sorted = {a, b, c};
  // The members have no labels and share the unnamed port, so the source digest alone decides
  // their order. The test sorts by it too, rather than assume how the digests compare.
  std::sort(sorted.begin(), sorted.end(), [](auto& x, auto& y) { return x.ID() < y.ID(); });
  auto bindings = top.Node()->Bindings();
  // The Other result joined the group but does not fit a list of Artifact, so three of the four
  // members are bound and no error is recorded.
  ASSERT_EQ(bindings.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(bindings[i], (Binding{"Images", "", "images", sorted[i].ID()}));
  }
  auto r = invoke(top, {{a.ID(), MakeValue(Artifact{"a"})},
                        {b.ID(), MakeValue(Artifact{"b"})},
                        {c.ID(), MakeValue(Artifact{"c"})},
                        {other.ID(), MakeValue(Other{})}});
  std::vector<std::string> want;
  // Maps each sorted handle back to the text supplied for it, giving the expected list in digest
  // order.
  for (auto& s : sorted) want.push_back(s.ID() == a.ID() ? "a" : s.ID() == b.ID() ? "b" : "c");
  EXPECT_EQ(valueOf<std::vector<std::string>>(r), want);
  // Four dependencies, all of which run first.
  EXPECT_EQ(top.Node()->Deps().size(), 4u);
}

TEST(Act, IdentityIgnoresDependencyOrderAndDuplicates) {
  auto a = leaf("a"), b = leaf("b");
  auto one = Act("deployment", nullptr, &gather, a.InGroup("images"), b.InGroup("images"));
  auto two = Act("deployment", nullptr, &gather, b.InGroup("images"), a.InGroup("images"));
  EXPECT_EQ(one.ID(), two.ID());
  // Same compares nodes, not digests: two declarations stay distinct even when their identities
  // agree.
  EXPECT_FALSE(one.Same(two));
  // A relabelled handle is a copy that still refers to the same node.
  EXPECT_TRUE(one.Same(one.As("x")));
  // Empty handles are not the same as anything, not even each other; their ID is empty and they
  // carry no error.
  EXPECT_FALSE(Action<int>().Same(Action<int>()));
  EXPECT_EQ(Action<int>().ID(), "");
  EXPECT_FALSE(Action<int>().Err());
  // The same leaf declared twice is two nodes with one identity.
  EXPECT_EQ(leaf("a").ID(), a.ID());
  EXPECT_NE(leaf("b").ID(), a.ID());
  EXPECT_EQ(a.ID().size(), 64u);
}

TEST(Act, NodeAccessorsAndLabel) {
  auto a = leaf("nginx");
  EXPECT_EQ(a.Node()->Name(), "image-pull");
  // The canonical key puts Platform before Ref, although the struct declares Ref first.
  EXPECT_EQ(a.Node()->Key(), R"({"Platform":"","Ref":"nginx"})");
  EXPECT_EQ(a.Node()->Label(), R"(image-pull[{"Platform":"","Ref":"nginx"}])");
  EXPECT_FALSE(a.Node()->Poisoned());
  auto plain = Act("plain", nullptr, &produce);
  EXPECT_EQ(plain.Node()->Key(), "");
  // Without a key the label is the bare name, with no brackets.
  EXPECT_EQ(plain.Node()->Label(), "plain");
  // A key whose canonical form is null counts as no key.
  auto nullKey = Act("nk", std::optional<int>(), &produce);
  EXPECT_EQ(nullKey.Node()->Key(), "");
  EXPECT_FALSE(nullKey.Err());
}

struct onlyMarker : In {};
// Publishes its field, so it compiles as a parameter record, but lacks the In marker and is
// therefore refused when the action is declared.
struct notIn {
  int X = 0;
  ZEMKO_PLEX_FIELDS(notIn, X)
};
// One annotation problem per field from A to F, found while the parameters are analysed. H is well
// formed but gets the wrong type, so it fails later, during matching. G is optional with no
// publisher and hidden is private; neither may produce a message.
struct badAnnotations : In {
  std::string A, B, C, D, E, F, G;
  int H = 0;
  std::string hidden;
  static std::vector<identity::FieldDesc> PlexFields() {
    using identity::Field;
    return {Field("A", &badAnnotations::A).Optional("yes"),
            Field("B", &badAnnotations::B).Group(""),
            Field("C", &badAnnotations::C).Group("g"),
            Field("D", &badAnnotations::D).Group("g").Tags("d"),
            Field("E", &badAnnotations::E).Tags(""),
            Field("F", &badAnnotations::F).Tags("a.b.c"),
            Field("G", &badAnnotations::G).Tags("missing").Optional(),
            Field("H", &badAnnotations::H).Tags("src"),
            Field("hidden", &badAnnotations::hidden).Private()};
  }
};
// Places a record with a private field inside a map, so the visibility check has to look through
// the container to find it.
struct key {
  std::map<std::string, badAnnotations> Spec;
  ZEMKO_PLEX_FIELDS(key, Spec)
};
// A and B fail on their tag values. C then takes port "c", and D is reported as the duplicate.
struct badResult : Out {
  std::string A, B, C, D;
  static std::vector<identity::FieldDesc> PlexFields() {
    using identity::Field;
    return {Field("A", &badResult::A).Tags(""), Field("B", &badResult::B).Tags("x.y"),
            Field("C", &badResult::C).Tags("c"), Field("D", &badResult::D).Tags("c")};
  }
};
// Both fields are required. Web falls back to the tag "web", and Others accepts only group members
// of type Other.
struct wantsMissing : In {
  std::string Web;
  std::vector<Other> Others;
  static std::vector<identity::FieldDesc> PlexFields() {
    return {identity::Field("Web", &wantsMissing::Web),
            identity::Field("Others", &wantsMissing::Others).Group("images")};
  }
};

TEST(Act, RecordsEveryDeclarationProblem) {
  auto a = leaf("a");
  auto b = leaf("b");
  // declare is a callback, so the faulty declaration is made inside the checking loop and returns
  // its error text.
  struct Case {
    std::string what;
    std::function<std::string()> declare;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"params without In",
       [] {
         auto x = Act(
             "x", nullptr, +[](const Context&, notIn) -> Result<int> { return 1; });
         return errText(x);
       },
       R"(action "x": params type definition.notIn does not embed plex.In)"},
      {"annotations",
       [&] {
         auto x = Act(
             "x", nullptr, +[](const Context&, badAnnotations) -> Result<int> { return 1; },
             a.As("src"));
         return errText(x);
       },
       "action \"x\" field \"A\": optional must be \"true\", got \"yes\"\n"
       "action \"x\" field \"B\": has an empty group value\n"
       "action \"x\" field \"C\": group field must be a slice, got string\n"
       "action \"x\" field \"D\": cannot combine tags and group\n"
       "action \"x\" field \"E\": has an empty tags value\n"
       "action \"x\" field \"F\": tag \"a.b.c\": want \"label\" or \"label.port\"\n"
       "action \"x\" field \"H\": port \"src\" has type definition.Artifact, field is int"},
      {"result ports",
       [] {
         auto x = Act(
             "x", nullptr, +[](const Context&, noDeps) -> Result<badResult> { return {}; });
         return errText(x);
       },
       "action \"x\": result type definition.badResult field \"A\" has an empty tags value\n"
       "action \"x\": result type definition.badResult field \"B\" publishes port \"x.y\": a port "
       "name may not contain \".\"\n"
       "action \"x\": result type definition.badResult publishes port \"c\" more than once"},
      {"missing inputs list what is published",
       [&] {
         // Nothing matches: "web2" is not "web", and b joins the right group with the wrong type.
         // The list of available names is sorted, so p.left and p.r come before web2 although web2
         // was passed first.
         auto x = Act(
             "x", nullptr, +[](const Context&, wantsMissing) -> Result<int> { return 1; },
             a.As("web2"), Act("pair", nullptr, &producePair).As("p"), b.InGroup("images"));
         return errText(x);
       },
       "action \"x\" field \"Web\": no dependency publishes \"web\"\n"
       "    (available: p.left, p.r, web2)\n"
       "action \"x\" field \"Others\": group \"images\" has no members of type definition.Other"},
      {"nothing labelled",
       [] {
         // With no dependencies at all, the list of available names is empty, and the group
         // message is the same as for a group with only foreign members.
         auto x = Act(
             "x", nullptr, +[](const Context&, wantsMissing) -> Result<int> { return 1; });
         return errText(x);
       },
       "action \"x\" field \"Web\": no dependency publishes \"web\"\n    (available: )\n"
       "action \"x\" field \"Others\": group \"images\" has no members of type definition.Other"},
      {"same label twice",
       [&] {
         // a and b are different nodes competing for one key. The message identifies each by the
         // first 12 characters of its digest.
         auto x = Act(
             "x", nullptr, +[](const Context&, onlyMarker) -> Result<int> { return 1; }, a.As("w"),
             b.As("w"));
         return errText(x);
       },
       "action \"x\": dependencies " + a.ID().substr(0, 12) + " and " + b.ID().substr(0, 12) +
           " both publish \"w\""},
      {"label with a dot, nil dependency",
       [&] {
         // The nil dependency is reported first even though it is passed second, because declare
         // walks all handles before it checks any label.
         auto x = Act(
             "x", nullptr, +[](const Context&, onlyMarker) -> Result<int> { return 1; },
             a.As("a.b"), Action<int>());
         return errText(x);
       },
       "action \"x\": nil dependency\n"
       "action \"x\": dependency label \"a.b\" may not contain \".\""},
      {"nil fn",
       [] {
         // A typed null pointer is needed here, since Act deduces the parameter and result types
         // from the function's type.
         Result<int> (*fn)(const Context&, onlyMarker) = nullptr;
         return errText(Act("x", nullptr, fn));
       },
       "action \"x\": fn is nil"},
      {"closure without key",
       [] {
         int captured = 3;
         auto x = Act("x", nullptr,
                      [captured](const Context&, onlyMarker) -> Result<int> { return captured; });
         return errText(x);
       },
       "action \"x\": fn "},
      {"unexported key field",
       [] {
         // The function is a plain one, so the key problem is the only message; a closure would
         // add its own error once the key is rejected.
         key k;
         k.Spec["one"] = {};
         return errText(Act("x", k, &produce));
       },
       "action \"x\": key definition.key describes nothing to the hasher: field "
       "Spec[…].hidden of definition.badAnnotations is unexported, so the hasher cannot see it"},
      {"key without JSON form",
       [] {
         // The key is fully visible but NaN cannot be written as JSON, so the failure comes from
         // the canonical form and not from the visibility check.
         return errText(Act("x", std::vector<double>{1.0, std::nan("")}, &produce));
       },
       "action \"x\": key []float64 is not JSON-marshalable: no JSON form for NaN"},
  };
  for (const auto& c : cases) {
    std::string got = c.declare();
    // The message contains the closure's type name, which depends on the compiler, so only the
    // text before and after it is compared.
    if (c.what == "closure without key") {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
      EXPECT_TRUE(
          got.ends_with(" is a closure and may capture inputs the hasher cannot see; pass "
                        "a key describing what it captured (or use a top-level function, "
                        "which provably captures nothing)"))
          << got;
    } else {
      EXPECT_EQ(got, c.want) << c.what;
    }
  }
}

TEST(Act, ClosuresNeedAKeyButStatelessFunctionsDoNot) {
  std::string captured = "x";
  auto closure = [captured](const Context&, noDeps) -> Result<int> { return 1; };
  EXPECT_TRUE(Act("x", nullptr, closure).Node()->Poisoned());
  EXPECT_FALSE(Act("x", pullKey{"r", "p"}, closure).Err());
  // Wrapping the closure in a std::function does not hide the capture, while a std::function
  // around a plain function, further down, is accepted.
  std::function<Result<int>(const Context&, noDeps)> wrapped = closure;
  EXPECT_TRUE(Act("x", nullptr, wrapped).Node()->Poisoned());
  // A null key counts as no key.
  EXPECT_TRUE(Act("x", std::optional<pullKey>(), closure).Node()->Poisoned());
  auto stateless = [](const Context&, noDeps) -> Result<int> { return 1; };
  EXPECT_FALSE(Act("x", nullptr, stateless).Err());
  EXPECT_FALSE(Act("x", nullptr, &produce).Err());
  std::function<Result<Artifact>(const Context&, noDeps)> plainFn = &produce;
  EXPECT_FALSE(Act("x", nullptr, plainFn).Err());
}

// The two declarations are identical, yet their digests must differ, so that failed nodes are not
// mistaken for one another.
TEST(Act, PoisonedNodesGetTheirOwnPlaceholderDigest) {
  std::string captured;
  auto fn = [captured](const Context&, noDeps) -> Result<int> { return 1; };
  auto x = Act("x", nullptr, fn);
  auto y = Act("x", nullptr, fn);
  EXPECT_TRUE(x.Node()->Poisoned());
  EXPECT_NE(x.ID(), y.ID());
  EXPECT_EQ(x.ID().size(), 64u);
  // A poisoned node gets no run function from Act, so invoking it reports an error; an empty
  // lookup is enough here.
  EXPECT_FALSE(x.Node()->Invoke(Context::Background(), {}).has_value());
}

TEST(Act, ErrListsTheGraphDepthFirstFromTheLastDependency) {
  std::string cap;
  auto bad = [cap](const Context&, noDeps) -> Result<Artifact> { return Artifact{}; };
  auto d1 = Act("d1", nullptr, bad);
  auto d2 = Act("d2", nullptr, bad);
  auto mid = Act("mid", nullptr, &gather, d1.InGroup("images"));
  // The refused InGroup call hands mid back unchanged, so mid still becomes a dependency, but
  // outside any group. d2 alone satisfies the "images" field, which leaves top without errors of
  // its own.
  auto top = Act("top", nullptr, &gather, mid.InGroup("wrong", "port"), d2.InGroup("images"));
  auto closure = [](const std::string& n) { return "action \"" + n + "\": fn "; };
  auto e = top.Err();
  ASSERT_TRUE(e);
  std::vector<std::string> lines;
  std::string text = e->message();
  // Splits the text at newlines. At the last line find returns npos, the substring runs to the
  // end, and the loop stops after storing it.
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // top has none of its own; then d2 (its last dependency), mid (refused after Act), d1.
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_TRUE(lines[0].starts_with(closure("d2"))) << lines[0];
  EXPECT_EQ(lines[1],
            "action \"mid\": InGroup(\"wrong\", \"port\"): result type []string "
            "publishes a single unnamed port; omit the port name");
  EXPECT_TRUE(lines[2].starts_with(closure("d1"))) << lines[2];
  // The combined error keeps one cause per problem besides the joined text.
  EXPECT_EQ(e->causes().size(), 3u);
  // Errors further down the graph show up in Err but do not poison the nodes above. mid also stays
  // unpoisoned, since its refusal came after its declaration.
  EXPECT_FALSE(top.Node()->Poisoned());
  EXPECT_FALSE(mid.Node()->Poisoned());
}

TEST(InGroup, RefusalsLeaveTheHandleUnchangedAndRecordOnTheNode) {
  auto a = leaf("a");
  auto pair = Act("pair", nullptr, &producePair);
  // on names the node whose error list must grow by exactly one when call runs.
  struct Case {
    std::function<bool()> call;  // true when the handle came back unchanged
    std::shared_ptr<Node> on;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[&] { return a.InGroup("").Groups().empty(); }, a.Node(),
       "action \"image-pull\": InGroup requires a group name"},
      {[&] { return a.InGroup("g", "x", "y").Groups().empty(); }, a.Node(),
       "action \"image-pull\": InGroup(\"g\", \"x, y\"): result type definition.Artifact "
       "publishes a single unnamed port; omit the port name"},
      {[&] { return pair.InGroup("g").Groups().empty(); }, pair.Node(),
       "action \"pair\": InGroup(\"g\"): result type definition.Pair publishes named ports; name "
       "which port joins the group (available: left, r)"},
      {[&] { return pair.InGroup("g", "left", "nope").Groups().empty(); }, pair.Node(),
       "action \"pair\": InGroup(\"g\", \"nope\"): result type definition.Pair publishes no port "
       "\"nope\" (available: left, r)"},
  };
  for (const auto& c : cases) {
    // Two cases share each node, so errors accumulate. Only the growth and the newest entry are
    // checked.
    size_t before = c.on->errs.size();
    EXPECT_TRUE(c.call());
    ASSERT_EQ(c.on->errs.size(), before + 1);
    EXPECT_EQ(c.on->errs.back().message(), c.want);
  }
  // Refusals do not poison and do not change the identity.
  EXPECT_FALSE(a.Node()->Poisoned());
  EXPECT_EQ(a.ID(), leaf("a").ID());

  // Chained calls build on the copy returned before, so both memberships are kept in call order,
  // while the original pair handle still has none.
  auto joined = pair.InGroup("g", "left").InGroup("h", "r");
  ASSERT_EQ(joined.Groups().size(), 2u);
  EXPECT_EQ(joined.Groups()[0].name, "g");
  EXPECT_EQ(joined.Groups()[1].ports, std::vector<std::string>{"r"});
  EXPECT_TRUE(pair.Groups().empty());
  // A plain result joins with the empty string as its port name, the same key under which its only
  // port is stored.
  EXPECT_EQ(a.InGroup("images").Groups()[0].ports, std::vector<std::string>{""});
}

struct optionalInputs : In {
  std::string Web;
  std::vector<Artifact> Images;
  static std::vector<identity::FieldDesc> PlexFields() {
    return {identity::Field("Web", &optionalInputs::Web).Optional(),
            identity::Field("Images", &optionalInputs::Images).Group("images").Optional()};
  }
};

TEST(Act, OptionalInputsMayStayEmpty) {
  auto dep = leaf("a");
  auto fn = +[](const Context&, optionalInputs p) -> Result<size_t> {
    return p.Web.size() + p.Images.size();
  };
  // The dependency has neither label nor group. It feeds no field and creates no binding, but it
  // still counts as a dependency.
  auto x = Act("x", nullptr, fn, dep);
  ASSERT_FALSE(x.Err()) << errText(x);
  EXPECT_TRUE(x.Node()->Bindings().empty());
  EXPECT_EQ(x.Node()->Deps().size(), 1u);
  // The empty map is enough: unmatched optional fields have no setters, so nothing is looked up
  // and both sizes are 0.
  EXPECT_EQ(valueOf<size_t>(invoke(x, {})), 0u);
}

// Fields of type std::any accept a value of any type, both alone and as elements of a group list.
struct anyInput : In {
  std::any Web;
  std::vector<std::any> All;
  static std::vector<identity::FieldDesc> PlexFields() {
    return {identity::Field("Web", &anyInput::Web),
            identity::Field("All", &anyInput::All).Group("all")};
  }
};

TEST(Act, InterfaceFieldsTakeAnyType) {
  auto a = leaf("a");
  auto o = Act("other", nullptr, &produceOther);
  auto fn = +[](const Context&, anyInput p) -> Result<std::string> {
    // The cast succeeds only if the field holds the Artifact itself and not the Value wrapper it
    // was stored in.
    return std::any_cast<Artifact>(p.Web).Source + std::to_string(p.All.size());
  };
  // One handle can carry both a label and a group: a feeds Web and is also one of the two members
  // of All, hence "a2".
  auto x = Act("x", nullptr, fn, a.As("web").InGroup("all"), o.InGroup("all"));
  ASSERT_FALSE(x.Err()) << errText(x);
  auto r = invoke(x, {{a.ID(), MakeValue(Artifact{"a"})}, {o.ID(), MakeValue(Other{})}});
  EXPECT_EQ(valueOf<std::string>(r), "a2");
}

TEST(Invoke, ExtractionErrorsAndAbsentValues) {
  auto a = leaf("a");
  auto pair = Act("pair", nullptr, &producePair);
  auto fn = +[](const Context&, byLabel p) -> Result<std::string> { return p.Web.Source + p.Left; };
  auto x = Act("x", nullptr, fn, a.As("web"), pair.As("p"));
  ASSERT_FALSE(x.Err());
  std::string shortA = a.ID().substr(0, 12);
  // A value of the wrong type is stored under a's digest. Declaration cannot foresee this, so
  // extract checks the type again at run time; Web is filled first and its error ends the run.
  auto r = invoke(x, {{a.ID(), MakeValue(Other{})}, {pair.ID(), MakeValue(Pair{})}});
  EXPECT_EQ(base::ErrorText(r), "dependency " + shortA +
                                    ": result has type definition.Other, want definition.Artifact");
  r = invoke(x, {{pair.ID(), MakeValue(Pair{})}});
  EXPECT_EQ(base::ErrorText(r), "missing " + a.ID());
  // An absent value leaves the field empty.
  r = invoke(x, {{a.ID(), Value{}}, {pair.ID(), MakeValue(Pair{{}, "L", 1})}});
  // Web keeps its default empty Source, so only the "L" from the pair remains in the joined text.
  EXPECT_EQ(valueOf<std::string>(r), "L");
}

}  // namespace
}  // namespace zemko::plex::definition
