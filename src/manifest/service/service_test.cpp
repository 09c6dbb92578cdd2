/*
 * Checks how a service definition is validated and how it becomes one instance of a deployment.
 * The validation test edits a fresh copy of a valid image definition per case and compares the
 * whole error text, so the wording is part of what is tested. The second test instantiates a
 * built, stateful definition, then runs the source conversion alone over several spellings of
 * build paths, because equal builds must compare equal.
 */
#include "manifest/service/service.h"

#include <gtest/gtest.h>

namespace zemko::manifest::service {
namespace {

// A definition that validates as it stands, so whatever a case reports comes from that case's own
// edit.
Manifest img() {
  Manifest m;
  m.Image = "nginx:alpine";
  return m;
}

// Validation stops at the first failure, so each failing case should hold one fault. Volume cases
// therefore set the kind to stateful: without it the definition would break two rules and the text
// would depend on their order.
TEST(Validate, EveryRuleInOrder) {
  struct Case {
    const char* name;
    std::function<void(Manifest&)> edit;
    std::string want;  // "" for valid
  };
  const Case cases[] = {
      {"valid image", [](Manifest&) {}, ""},
      {"no source", [](Manifest& m) { m.Image.clear(); },
       R"(service "web" declares no source (set image: or build:))"},
      {"both sources", [](Manifest& m) { m.Build = BuildSpec{}; },
       R"(service "web" declares both image and build — a service has one source)"},
      {"root escapes",
       [](Manifest& m) {
         // Clearing the image leaves the build as the one source; with both set, the case would
         // also break the one-source rule.
         m.Image.clear();
         m.Build = BuildSpec{"../shared"};
       },
       R"(service "web": build root: "../shared" escapes the directory it is declared against)"},
      {"root absolute",
       [](Manifest& m) {
         m.Image.clear();
         m.Build = BuildSpec{"/srv"};
       },
       R"(service "web": build root: "/srv" is absolute — build paths are relative)"},
      {"context escapes",
       [](Manifest& m) {
         m.Image.clear();
         // A normal first component does not hide the climb: one step down and three up end two
         // levels above the start.
         m.Build = BuildSpec{"api", "a/../../.."};
       },
       R"(service "web": build context: "a/../../.." escapes the directory it is declared against)"},
      {"dockerfile absolute",
       [](Manifest& m) {
         m.Image.clear();
         m.Build = BuildSpec{"", "", "/Dockerfile"};
       },
       R"(service "web": build dockerfile: "/Dockerfile" is absolute — build paths are relative)"},
      {"inner dots pass",
       [](Manifest& m) {
         m.Image.clear();
         // Dots pass while the path stays inside: "a/../b" cleans to "b". The fourth field is not
         // checked as a path, so its leading ".." passes.
         m.Build = BuildSpec{"./api/", "a/../b", "", "../anything-goes-for-target"};
       },
       ""},
      {"volume on service",
       [](Manifest& m) {
         // The volume itself is valid; the kind, left at its default, is what makes it refused.
         m.Volumes = {{"data", "/data", 1}};
       },
       "service \"web\" declares volumes but is not stateful — durable storage needs the "
       "single-writer guarantee (`type: stateful`)"},
      {"two volumes",
       [](Manifest& m) {
         m.Kind = "stateful";
         m.Volumes = {{"a", "/a", 1}, {"b", "/b", 1}};
       },
       R"(service "web" declares 2 volumes; one volume per service for now)"},
      {"volume name with dot",
       [](Manifest& m) {
         m.Kind = "stateful";
         // Instantiate joins instance and local name with a dot, as in "db.data", so a dot inside
         // the local name would blur where one ends.
         m.Volumes = {{"data.db", "/data", 1}};
       },
       "service \"web\": volume name \"data.db\" must be a lowercase label (dashes inside, no dots "
       "— the instance name scopes it)"},
      {"zero size",
       [](Manifest& m) {
         m.Kind = "stateful";
         // Zero is also the default of SizeGB, so a volume whose size was never set is refused the
         // same way.
         m.Volumes = {{"data", "/data", 0}};
       },
       R"(service "web": volume "data" needs a positive size_gb)"},
      {"trailing slash mount",
       [](Manifest& m) {
         m.Kind = "stateful";
         // Mount paths are refused, not corrected, when they differ from their cleaned form, here
         // "/data". Build paths are instead normalised by source().
         m.Volumes = {{"data", "/data/", 1}};
       },
       R"(service "web": volume "data": mount_path "/data/" must be a normalized absolute path (not /))"},
      {"relative mount",
       [](Manifest& m) {
         m.Kind = "stateful";
         m.Volumes = {{"data", "data", 1}};
       },
       R"(service "web": volume "data": mount_path "data" must be a normalized absolute path (not /))"},
      {"root mount",
       [](Manifest& m) {
         m.Kind = "stateful";
         m.Volumes = {{"data", "/", 1}};
       },
       R"(service "web": volume "data": mount_path "/" must be a normalized absolute path (not /))"},
      {"double slash mount",
       [](Manifest& m) {
         m.Kind = "stateful";
         m.Volumes = {{"data", "//data", 1}};
       },
       R"(service "web": volume "data": mount_path "//data" must be a normalized absolute path (not /))"},
      {"good mount",
       [](Manifest& m) {
         m.Kind = "stateful";
         m.Volumes = {{"data", "/var/lib/data", 1}};
       },
       ""},
      {"env key invalid",
       [](Manifest& m) {
         m.Env = {{{"1ABC", "x"}}};
       },
       R"(service "web": env key "1ABC" is invalid)"},
      {"env key reserved",
       [](Manifest& m) {
         // Fits the key pattern, yet is refused because ${{self.host}} already has a meaning. The
         // match is case-sensitive, so HOST passes in the next case.
         m.Env = {{{"host", "x"}}};
       },
       R"(service "web": env key "host" is reserved for ${{self.host}})"},
      {"env key HOST allowed",
       [](Manifest& m) {
         m.Env = {{{"HOST", "x"}}};
       },
       ""},
      {"malformed reference",
       [](Manifest& m) {
         // An opened reference with one closing brace is an error; it is not kept as literal text.
         m.Env = {{{"URL", "${{self.PORT}"}}};
       },
       R"(service "web": env URL: malformed reference at "${{self.PORT}" — expected ${{service.VAR}} or ${{self.VAR}})"},
      {"undeclared self",
       [](Manifest& m) {
         m.Env = {{{"URL", "${{ self.PORT }}"}}};
       },
       R"(service "web": env URL references ${{self.PORT}} but no such variable is declared)"},
      {"declared self and host",
       [](Manifest& m) {
         // self.host needs no entry in the map, while self.PORT passes because PORT is declared
         // beside it.
         m.Env = {{{"URL", "${{self.host}}:${{ self.PORT }}"}, {"PORT", "80"}}};
       },
       ""},
      {"other services unchecked",
       [](Manifest& m) {
         // Validation sees one definition, so it cannot tell whether another service declares the
         // variable.
         m.Env = {{{"DB", "${{db.NOPE}}"}}};
       },
       ""},
  };
  for (const Case& c : cases) {
    Manifest m = img();
    c.edit(m);
    auto got = m.Validate("web");
    if (c.want.empty()) {
      // The streamed operands are evaluated only on failure, so error() is not called on a good
      // result.
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
}

TEST(Instantiate, NormalisesTheSourceAndScopesTheVolume) {
  Manifest m;
  m.Build = BuildSpec{"./api/", ".", "./Dockerfile", "runtime"};
  m.Kind = "stateful";
  m.Env = {{{"A", "1"}}};
  m.StartCommand = "run";
  m.Volumes = {{"data", "/var/lib/data", 5}};
  deployable::Service s = Instantiate("db", m);
  EXPECT_EQ(s.Name, "db");
  ASSERT_TRUE(s.Container.Source.Build.has_value());
  EXPECT_EQ(*s.Container.Source.Build, (deployable::BuildSource{"api", "", "", "runtime"}));
  EXPECT_EQ(s.Container.Source.Ref, "");
  EXPECT_EQ(s.Kind, "stateful");
  EXPECT_EQ(s.StartCommand, "run");
  EXPECT_EQ(s.Env, m.Env);
  EXPECT_FALSE(s.PublicPorts.has_value());
  ASSERT_TRUE(s.Volume.has_value());
  EXPECT_EQ(*s.Volume, (deployable::Volume{"db.data", "/var/lib/data", 5}));

  // Root and context "." become empty, and so does a Dockerfile path that cleans to the default
  // "Dockerfile". A Dockerfile path of "." is kept.
  const std::pair<BuildSpec, deployable::BuildSource> builds[] = {
      {{".", "", "", ""}, {"", "", "", ""}},
      {{"", "", "deploy/Dockerfile.prod", ""}, {"", "", "deploy/Dockerfile.prod", ""}},
      {{"", "", "sub/../Dockerfile", ""}, {"", "", "", ""}},
      {{"", "", ".", ""}, {"", "", ".", ""}},
      {{"a//b/", "./src", "", ""}, {"a/b", "src", "", ""}},
  };
  for (const auto& [in, want] : builds) {
    Manifest b;
    b.Build = in;
    EXPECT_EQ(*source(b).Build, want) << in.Root << "|" << in.Context << "|" << in.Dockerfile;
  }
  EXPECT_EQ(source(img()), (deployable::Source{"nginx:alpine", std::nullopt}));
  EXPECT_FALSE(Instantiate("web", img()).Volume.has_value());
}

}  // namespace
}  // namespace zemko::manifest::service
