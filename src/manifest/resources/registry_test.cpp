/*
 * Pins down how manifest text becomes a linked registry, and what a refused manifest says. Most
 * tests pass YAML text through a small helper to Link, then either compare the error message or
 * follow the registry through its look-ups, its warnings and the choice of a target; the Load test
 * goes through a real directory instead. Error texts are mostly compared word for word, with line
 * and column, so rewording a message in the reader means changing it here too. The last groups
 * feed hostile or odd documents and also measure time, because a slow refusal counts as a failure
 * there.
 */
#include "manifest/resources/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "manifest/resources/decode.h"
#include "support/temp_dir.h"

namespace zemko::manifest::resources {
namespace {

// Links the text as a single file called zemko.yaml. Link puts the file name in its messages, so
// the expected texts in the tests that use this helper start with that name or with "invalid
// zemko.yaml".
base::Result<Registry> link(const std::string& yaml) {
  return Link({ManifestFile{"zemko.yaml", yaml}});
}

const char* kSvc = "  web:\n    type: service\n    image: nginx\n";
// A deployment that instantiates "web", so it links only together with a resource of that name
// that is a service, such as the one above.
const char* kDep = "  main:\n    type: deployment\n    services:\n      web: { from: web }\n";

std::string withResources(const std::string& body) { return "resources:\n" + body; }

// Holds manifests that Link must refuse, with the message for each. The opening words matter:
// "invalid zemko.yaml:" starts faults in the YAML itself or in reading the top-level keys, such as
// the unknown key "resource", while a missing or misshapen 'resources' and faults inside a
// resource start with plain "zemko.yaml:".
TEST(Link, ManifestErrors) {
  struct Case {
    const char* name;
    std::string yaml;
    // The full message, or just its beginning when the text ends in a colon and a space.
    std::string want;
  };
  // Copies as std::string, because two C strings cannot be joined with +, and the rows below need
  // S + D and S + S.
  const std::string S = kSvc, D = kDep;
  // A position points at the key when the key is at fault and at the value when the value is. In
  // the volume rows, "      - {name: data, size" puts the key at column 22, where "volume typo" is
  // reported, and the value after "size_gb: " at column 31, where "volume size text" is reported.
  // Some rows hold two faults and so fix which one is told first: "build empty" also misspells
  // image but must complain about build, and "volume typo" also lacks required keys but must
  // complain about the unknown one.
  const Case cases[] = {
      // The top level.
      {"syntax", "resources: [\n", "invalid zemko.yaml: line 2:1: end of sequence flow not found"},
      {"empty file", "", "invalid zemko.yaml: the document is empty"},
      {"comments only", "# nothing\n", "invalid zemko.yaml: the document is empty"},
      {"top is a list", "- a\n",
       "invalid zemko.yaml: line 1:1: the top level must be a mapping, not a sequence"},
      {"unknown top key", "runtime: yaml\nresource: {}\n",
       "invalid zemko.yaml: line 2:1: unknown key \"resource\" in the top level — did you mean "
       "\"resources\"? (supported: runtime, default, resources)"},
      {"unknown far key", "colour: blue\n",
       "invalid zemko.yaml: line 1:1: unknown key \"colour\" in the top level (supported: runtime, "
       "default, resources)"},
      {"repeated top key", "default: a\ndefault: b\n",
       "invalid zemko.yaml: line 2:1: key \"default\" appears twice in the top level (first on "
       "line 1)"},
      {"runtime wrong type", "runtime: [yaml]\n",
       "invalid zemko.yaml: line 1:10: runtime must be text, not a sequence"},
      {"runtime json", "runtime: json\n" + withResources(S + D),
       R"(zemko.yaml: runtime "json" is not supported (only "yaml"))"},
      {"no resources", "runtime: yaml\n", "zemko.yaml: 'resources' is required"},
      {"resources list", "resources: [a]\n",
       "zemko.yaml: 'resources' must be a mapping of name to resource"},
      {"resources empty value", "resources:\n",
       "zemko.yaml: 'resources' must be a mapping of name to resource"},
      {"resources empty mapping", "resources: {}\n",
       "zemko.yaml: 'resources' declares no resources"},
      // Resource names and types.
      {"capital name", withResources("  Web:\n    type: service\n"),
       R"(zemko.yaml: resource name "Web" must match ^[a-z0-9]+(?:(?:__?|-+)[a-z0-9]+)*$)"},
      {"dotted name", withResources("  web.api:\n    type: service\n"),
       R"(zemko.yaml: resource name "web.api" must match ^[a-z0-9]+(?:(?:__?|-+)[a-z0-9]+)*$)"},
      {"three underscores", withResources("  web___api:\n    type: service\n"),
       R"(zemko.yaml: resource name "web___api" must match ^[a-z0-9]+(?:(?:__?|-+)[a-z0-9]+)*$)"},
      {"duplicate resource", withResources(S + S), R"(zemko.yaml: duplicate resource "web")"},
      {"resource is text", withResources("  web: service\n"),
       "zemko.yaml: resource \"web\": line 2:8: a resource must be a mapping, not the text "
       "\"service\""},
      {"no type", withResources("  web:\n    image: nginx\n"),
       R"(zemko.yaml: resource "web": 'type' is required)"},
      {"empty resource", withResources("  web:\n"),
       R"(zemko.yaml: resource "web": 'type' is required)"},
      {"capital type", withResources("  web:\n    type: Service\n"),
       R"(zemko.yaml: resource "web": unknown type "Service" (supported: service, stateful, deployment))"},
      // Service bodies.
      {"typo in service", withResources("  web:\n    type: service\n    imgae: nginx\n"),
       "zemko.yaml: resource \"web\": line 4:5: unknown key \"imgae\" in the service — did you "
       "mean "
       "\"image\"? (supported: image, build, env, start_command, volumes)"},
      {"build empty", withResources("  web:\n    type: service\n    build:\n    imgae: x\n"),
       R"(zemko.yaml: resource "web": build: takes a root path or an object; use "." for defaults)"},
      {"build tilde", withResources("  web:\n    type: service\n    build: ~\n"),
       R"(zemko.yaml: resource "web": build: takes a root path or an object; use "." for defaults)"},
      {"build number", withResources("  web:\n    type: service\n    build: 3\n"),
       R"(zemko.yaml: resource "web": build: takes a root path or an object; use "." for defaults)"},
      {"build list", withResources("  web:\n    type: service\n    build: [api]\n"),
       R"(zemko.yaml: resource "web": build: takes a root path or an object; use "." for defaults)"},
      {"build typo", withResources("  web:\n    type: service\n    build:\n      dockerfle: D\n"),
       "zemko.yaml: resource \"web\": line 5:7: unknown key \"dockerfle\" in build — did you mean "
       "\"dockerfile\"? (supported: root, context, dockerfile, target, args, secrets, cache)"},
      {"build cache not a boolean",
       withResources("  web:\n    type: service\n    build:\n      cache: off-ish\n"),
       "zemko.yaml: resource \"web\": line 5:14: build.cache must be true or false, not the text "
       "\"off-ish\""},
      {"build arg not text",
       withResources("  web:\n    type: service\n    build:\n      args:\n        A: [1]\n"),
       "zemko.yaml: resource \"web\": line 6:12: build.args.A must be text, not a sequence"},
      {"build secret with two sources",
       withResources("  web:\n    type: service\n    build:\n      secrets:\n"
                     "        t: {env: A, file: b}\n"),
       "zemko.yaml: resource \"web\": line 6:12: build.secrets.t must name one source: {env: "
       "NAME} or {file: PATH}"},
      {"env not a mapping",
       withResources("  web:\n    type: service\n    image: x\n    env: [A]\n"),
       "zemko.yaml: resource \"web\": line 5:10: env must be a mapping, not a sequence"},
      {"env value mapping",
       withResources("  web:\n    type: service\n    image: x\n    env:\n      A: {b: 1}\n"),
       "zemko.yaml: resource \"web\": line 6:10: env.A must be text, not a mapping"},
      {"volumes not a list",
       withResources("  db:\n    type: stateful\n    image: x\n    volumes: data\n"),
       "zemko.yaml: resource \"db\": line 5:14: volumes must be a sequence, not the text \"data\""},
      {"volume missing name",
       withResources("  db:\n    type: stateful\n    image: x\n    volumes:\n      - size_gb: 1\n  "
                     "      mount_path: /d\n"),
       R"(zemko.yaml: resource "db": volumes[0]: 'name' is required)"},
      {"volume missing size",
       withResources("  db:\n    type: stateful\n    image: x\n    volumes:\n      - name: data\n  "
                     "      mount_path: /d\n"),
       R"(zemko.yaml: resource "db": volumes[0]: 'size_gb' is required)"},
      {"volume empty size",
       withResources("  db:\n    type: stateful\n    image: x\n    volumes:\n      - {name: data, "
                     "size_gb: , mount_path: /d}\n"),
       R"(zemko.yaml: resource "db": volumes[0]: 'size_gb' is required)"},
      {"volume missing mount",
       withResources("  db:\n    type: stateful\n    image: x\n    volumes:\n      - {name: data, "
                     "size_gb: 1}\n"),
       R"(zemko.yaml: resource "db": volumes[0]: 'mount_path' is required)"},
      {"volume size text",
       withResources("  db:\n    type: stateful\n    image: x\n    volumes:\n      - {name: data, "
                     "size_gb: ten, mount_path: /d}\n"),
       "zemko.yaml: resource \"db\": line 6:31: volumes[0].size_gb must be an integer, not the "
       "text \"ten\""},
      {"volume size quoted",
       withResources("  db:\n    type: stateful\n    image: x\n    volumes:\n      - {name: data, "
                     "size_gb: \"10\", mount_path: /d}\n"),
       "zemko.yaml: resource \"db\": line 6:31: volumes[0].size_gb must be an integer, not the "
       "text "
       "\"10\" — write the number without quotes"},
      {"volume size huge",
       withResources("  db:\n    type: stateful\n    image: x\n    volumes:\n      - {name: data, "
                     "size_gb: 99999999999, mount_path: /d}\n"),
       "zemko.yaml: resource \"db\": line 6:31: volumes[0].size_gb 99999999999 is out of range"},
      {"volume typo",
       withResources("  db:\n    type: stateful\n    image: x\n    volumes:\n      - {name: data, "
                     "size: 1}\n"),
       "zemko.yaml: resource \"db\": line 6:22: unknown key \"size\" in volumes[0] — did you mean "
       "\"size_gb\"? (supported: name, size_gb, mount_path)"},
      {"service validation wrapped", withResources("  web:\n    type: service\n"),
       R"(zemko.yaml: service "web" declares no source (set image: or build:))"},
      // Deployment bodies.
      {"deployment typo", withResources(S + "  main:\n    type: deployment\n    service: {}\n"),
       "zemko.yaml: resource \"main\": line 7:5: unknown key \"service\" in the deployment — did "
       "you "
       "mean \"services\"? (supported: services)"},
      {"instance typo",
       withResources(S + "  main:\n    type: deployment\n    services:\n      web:\n        from: "
                         "web\n        public_port: []\n"),
       "zemko.yaml: resource \"main\": line 10:9: unknown key \"public_port\" in services.web — "
       "did "
       "you mean \"public_ports\"? (supported: from, public_ports)"},
      {"port typo",
       withResources(S + "  main:\n    type: deployment\n    services:\n      web: {from: web, "
                         "public_ports: [{prot: 80, type: http}]}\n"),
       "zemko.yaml: resource \"main\": line 8:40: unknown key \"prot\" in "
       "services.web.public_ports[0] — did you mean \"port\"? (supported: port, type)"},
      {"port missing",
       withResources(S + "  main:\n    type: deployment\n    services:\n      web: {from: web, "
                         "public_ports: [{type: http}]}\n"),
       R"(zemko.yaml: resource "main": service instance "web": public_ports[0]: 'port' is required)"},
      {"type missing",
       withResources(S + "  main:\n    type: deployment\n    services:\n      web: {from: web, "
                         "public_ports: [{port: 80}]}\n"),
       R"(zemko.yaml: resource "main": service instance "web": public_ports[0]: 'type' is required)"},
      {"port not a number",
       withResources(S + "  main:\n    type: deployment\n    services:\n      web: {from: web, "
                         "public_ports: [{port: 8.5, type: http}]}\n"),
       "zemko.yaml: resource \"main\": line 8:46: services.web.public_ports[0].port must be an "
       "integer, not the number 8.5"},
      {"instance repeated",
       withResources(S + "  main:\n    type: deployment\n    services:\n      web: {from: web}\n   "
                         "   web: {from: web}\n"),
       "zemko.yaml: resource \"main\": line 9:7: key \"web\" appears twice in services (first on "
       "line 8)"},
      {"empty deployment", withResources(S + "  main:\n    type: deployment\n"),
       R"(zemko.yaml: resource "main" must instantiate at least one service)"},
      {"unknown exposure",
       withResources(S + "  main:\n    type: deployment\n    services:\n      web: {from: web, "
                         "public_ports: [{port: 443, type: https}]}\n"),
       R"(zemko.yaml: resource "main": service instance "web": public port 443 claims unknown exposure kind "https" (supported: http, tcp))"},
      // Values the platform could never serve, refused where they stand.
      {"port below range",
       withResources(S + "  main:\n    type: deployment\n    services:\n      web: {from: web, "
                         "public_ports: [{port: -1, type: http}]}\n"),
       "zemko.yaml: resource \"main\": line 8:46: services.web.public_ports[0].port -1 is out of "
       "range (1 to 65535)"},
      {"port zero",
       withResources(S + "  main:\n    type: deployment\n    services:\n      web: {from: web, "
                         "public_ports: [{port: 0, type: http}]}\n"),
       "zemko.yaml: resource \"main\": line 8:46: services.web.public_ports[0].port 0 is out of "
       "range (1 to 65535)"},
      {"port above range",
       withResources(S + "  main:\n    type: deployment\n    services:\n      web:\n        from: "
                         "web\n        public_ports:\n          - port: 70000\n            type: "
                         "tcp\n"),
       "zemko.yaml: resource \"main\": line 11:19: services.web.public_ports[0].port 70000 is out "
       "of range (1 to 65535)"},
      {"identical port claim",
       withResources(S +
                     "  main:\n    type: deployment\n    services:\n      web:\n        from: "
                     "web\n        public_ports:\n          - {port: 80, type: http}\n"
                     "          - {port: 443, type: tcp}\n          - {type: http, port: 80}\n"),
       "zemko.yaml: resource \"main\": line 13:32: services.web.public_ports[2].port 80 (http) is "
       "already claimed by services.web.public_ports[0]"},
      {"invalid image reference",
       withResources("  web:\n    type: service\n    image: \"Not A Valid//Ref::\"\n" + D),
       "zemko.yaml: resource \"web\": line 4:12: image \"Not A Valid//Ref::\" is not a valid "
       "image reference: "},
      {"image with upper case",
       withResources("  web:\n    type: service\n    image: Nginx:latest\n" + D),
       "zemko.yaml: resource \"web\": line 4:12: image \"Nginx:latest\" is not a valid image "
       "reference: "},
      // Cross-checks and the default.
      {"from a deployment",
       withResources(S + D +
                     "  other:\n    type: deployment\n    services:\n      x: { from: main }\n"),
       R"(zemko.yaml: deployment "other": instance "x": "main" is a deployment — only services are instantiable)"},
      {"from nothing",
       withResources(S +
                     "  main:\n    type: deployment\n    services:\n      web: { from: wbe }\n"),
       R"(zemko.yaml: deployment "main": instance "web": no service "wbe")"},
      {"default is a service", "default: web\n" + withResources(S + D),
       R"(zemko.yaml: default "web" is a service — only deployments are deployable targets)"},
      {"default names nothing", "default: prod\n" + withResources(S + D),
       R"(zemko.yaml: default "prod" names no resource (have: web, main))"},
  };
  for (const Case& c : cases) {
    auto got = link(c.yaml);
    // The error is read next, so a manifest accepted by mistake has to stop here. ASSERT leaves
    // the whole test, so the rows after it are not tried in that run; a wrong message, checked
    // with EXPECT, lets the loop go on.
    ASSERT_FALSE(got.has_value()) << c.name;
    // A wanted text ending in ": " leaves the parser's own words open.
    if (c.want.ends_with(": ")) {
      // Taken by the two image reference rows, whose messages end with an explanation that is not
      // pinned here.
      EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.want)) << c.name;
    } else {
      // The manifest is printed along with the row's name, so that the line and column in a
      // mismatch can be checked against the text.
      EXPECT_EQ(got.error().message(), c.want) << c.name << "\n" << c.yaml;
    }
  }
}

// Gathers the less common spellings the reader must accept, and checks what each one becomes in
// the linked manifests: doubled separators in names, the short and the object form of build, plain
// numbers and booleans in env, and a hexadecimal size.
TEST(Link, AcceptedForms) {
  // The text after "---" opens a second document with a sequence that is never closed. Reading it
  // would give a syntax error, so success here also shows that nothing past the first document is
  // parsed.
  auto reg = link(
      "resources:\n"
      "  web__api:\n    type: service\n    build: .\n"
      "  web--api:\n    type: service\n    build: {}\n"
      "  api:\n    type: service\n    build: ./api/\n    env:\n      PORT: 8080\n      DEBUG: "
      "true\n"
      "      EMPTY:\n"
      "  rooted:\n    type: service\n    build:\n      root: svc\n      dockerfile: ./Dockerfile\n"
      "  db:\n    type: stateful\n    image: postgres:16\n    volumes:\n"
      "      - {name: data, size_gb: 0x0a, mount_path: /var/lib/postgresql}\n"
      "  main:\n    type: deployment\n    services:\n"
      "      web: { from: web__api }\n"
      "      db: { from: db, public_ports: [] }\n"
      "      api: { from: api, public_ports: [{port: 80, type: http}] }\n"
      "---\nthis: [is ignored\n");
  ASSERT_TRUE(reg.has_value()) << reg.error().message();
  // The order is that of the file, across services and deployments alike. Sorted names would start
  // with "api", so this fails if the order is ever taken from the maps, which are sorted by key.
  EXPECT_EQ(reg->Order(),
            (std::vector<std::string>{"web__api", "web--api", "api", "rooted", "db", "main"}));
  ASSERT_NE(reg->Service("web__api"), nullptr);
  // A text value of build is stored as the root path, and the other fields stay empty.
  EXPECT_EQ(*reg->Service("web__api")->Build, (service::BuildSpec{".", "", "", ""}));
  // An empty object leaves the build specification at its defaults but still counts as a source: a
  // service with neither image nor build is refused, and this one is not.
  EXPECT_EQ(*reg->Service("web--api")->Build, (service::BuildSpec{}));
  const service::Manifest* api = reg->Service("api");
  EXPECT_EQ(api->Build->Root, "./api/");  // kept as written
  // Unquoted scalars arrive as the text that was written, 8080 and true included, and a key
  // without a value becomes an empty string instead of being dropped. Sequences and mappings are
  // not converted; "env value mapping" above shows that refusal.
  EXPECT_EQ(*api->Env, (std::map<std::string, std::string>{
                           {"PORT", "8080"}, {"DEBUG", "true"}, {"EMPTY", ""}}));
  EXPECT_EQ(reg->Service("rooted")->Build->Dockerfile, "./Dockerfile");
  const service::Manifest* db = reg->Service("db");
  EXPECT_EQ(db->Kind, "stateful");
  // The size was written as 0x0a, which is read as hexadecimal and gives 10. Mind the field order
  // in this initializer: name, mount path, size, whereas the manifest above writes the size before
  // the path.
  EXPECT_EQ(db->Volumes, (std::vector<service::Volume>{{"data", "/var/lib/postgresql", 10}}));
  // Services and deployments are kept in separate maps, so asking for a deployment's name as a
  // service gives nullptr although the name exists.
  EXPECT_EQ(reg->Service("main"), nullptr);
  const deployment::Manifest* main = reg->Deployment("main");
  ASSERT_NE(main, nullptr);
  // An absent public_ports and an empty list are kept apart: "web" leaves the key out and has no
  // value, while "db" writes [] and has a value that is an empty list. Code that reads the field
  // has to test for a value first.
  EXPECT_FALSE(main->Services.at("web").PublicPorts.has_value());
  EXPECT_TRUE(main->Services.at("db").PublicPorts->empty());
  EXPECT_EQ(*main->Services.at("api").PublicPorts,
            (std::vector<deployable::PublicPort>{{80, "http"}}));
  // No name is given and no default is set, so the choice falls through to the sole deployment.
  auto t = reg->Target("");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, "main");
}

// The same port with two types is two claims; a reference to a service outside the deployment
// travels unresolved and is only warned about, with the nearest instance when it looks like a slip.
TEST(Link, ManifestRulesThatOnlyWarn) {
  // Both deployments use the service "db", but only "main" instantiates "web", whose env holds the
  // references. That difference is what separates their warnings below.
  auto reg = link(withResources(
      "  web:\n    type: service\n    image: nginx\n    env:\n      DB: \"${{dbs.host}}\"\n"
      "      Q: \"${{queue.URL}}/${{queue.URL}}\"\n      SELF: \"${{self.DB}}\"\n"
      "  db:\n    type: service\n    image: postgres\n"
      "  main:\n    type: deployment\n    services:\n"
      "      web: { from: web, public_ports: [{port: 80, type: tcp}, {port: 80, type: http}] }\n"
      "      db: { from: db }\n"
      "  solo:\n    type: deployment\n    services:\n      db: { from: db }\n"));
  ASSERT_TRUE(reg.has_value()) << reg.error().message();
  // Both claims survive in the order written, tcp before http. Claiming port 80 twice with the
  // same type is refused instead, as the "identical port claim" row shows.
  EXPECT_EQ(*reg->Deployment("main")->Services.at("web").PublicPorts,
            (std::vector<deployable::PublicPort>{{80, "tcp"}, {80, "http"}}));
  EXPECT_EQ(reg->Warnings("main"),
            (std::vector<Warning>{
                {"web",
                 "zemko.yaml: deployment \"main\": line 6:11: instance \"web\": env DB references "
                 "dbs.host, but \"dbs\" is not an instance of \"main\"; the reference is passed on "
                 "unresolved \u2014 did you mean \"db\"?"},
                {"web",
                 "zemko.yaml: deployment \"main\": line 7:10: instance \"web\": env Q references "
                 "queue.URL, but \"queue\" is not an instance of \"main\"; the reference is passed "
                 "on unresolved"},
            }));
  // Warnings belong to a deployment, not to the service definitions: "solo" has no "web" instance,
  // so the unresolved references of that service do not concern it.
  EXPECT_TRUE(reg->Warnings("solo").empty());
}

// Walks through the choices of Target: an empty name with several deployments, with a default and
// with no deployment, then a named deployment, a service and an unknown name.
TEST(Target, ChoosesTheDeployment) {
  const std::string S = kSvc;
  auto two = link(
      withResources(S + "  prod:\n    type: deployment\n    services:\n      web: {from: web}\n" +
                    "  dev:\n    type: deployment\n    services:\n      web: {from: web}\n"));
  ASSERT_TRUE(two.has_value());
  // With two deployments and no default, an empty name is an error instead of a pick of the first.
  // The list holds deployments only, in declaration order, so "web" is left out.
  EXPECT_EQ(base::ErrorText(two->Target("")),
            "zemko.yaml has multiple deployments and no 'default'; name one (have: prod, dev)");
  EXPECT_EQ(*two->Target("dev"), "dev");
  // A service exists but cannot be a target, so the message differs from that for an unknown name
  // and shows a deployment with the requested name already filled in.
  EXPECT_EQ(base::ErrorText(two->Target("web")),
            "resource \"web\" is a service — services are reusable definitions, not directly "
            "deployable; instantiate it in a deployment:\n  <name>:\n    type: deployment\n    "
            "services:\n      web: { from: web }");
  // Here the list holds the services too, unlike the one for an empty name, because the name asked
  // for could have been meant as either.
  EXPECT_EQ(base::ErrorText(two->Target("nope")),
            R"(no resource "nope" in zemko.yaml (have: web, prod, dev))");

  auto withDefault = link(
      "default: dev\n" +
      withResources(S + "  prod:\n    type: deployment\n    services:\n      web: {from: web}\n" +
                    "  dev:\n    type: deployment\n    services:\n      web: {from: web}\n"));
  ASSERT_TRUE(withDefault.has_value());
  // "dev" is declared second, so this passes only if the default is honoured and not the order of
  // declaration.
  EXPECT_EQ(*withDefault->Target(""), "dev");

  // A manifest with services alone links without error. The lack of a deployment is refused only
  // when a target is asked for, so a caller that has a registry still has to check the result of
  // Target.
  auto none = link(withResources(S));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(base::ErrorText(none->Target("")),
            "zemko.yaml declares no deployment — services are reusable definitions; add one:\n  "
            "<name>:\n    type: deployment\n    services:\n      <instance>: { from: <service> }");
}

// Resources of several files share one set of names: the deployment in b.yaml instantiates a
// service declared in a.yaml, and the checks for duplicates and for the default reach across files
// as well.
TEST(Link, SeveralFiles) {
  auto reg =
      Link({{"a.yaml", withResources(kSvc)}, {"b.yaml", "default: main\n" + withResources(kDep)}});
  ASSERT_TRUE(reg.has_value()) << reg.error().message();
  EXPECT_EQ(*reg->Target(""), "main");

  // The later file is the one blamed, and the earlier is named as the place of the first
  // declaration.
  EXPECT_EQ(
      base::ErrorText(Link({{"a.yaml", withResources(kSvc)}, {"b.yaml", withResources(kSvc)}})),
      R"(b.yaml: resource "web" is already declared in a.yaml)");
  // Both files name the same default, and the second is still refused: what counts is that it is
  // set twice, not whether the values differ.
  EXPECT_EQ(base::ErrorText(Link({{"a.yaml", "default: main\n" + withResources(kSvc)},
                                  {"b.yaml", "default: main\n" + withResources(kDep)}})),
            "b.yaml: 'default' is already set by a.yaml — a project has one default deployment");
  // Files are told apart by name. Two entries that are both called a.yaml get the message for a
  // duplicate inside one file, not the one that names another file.
  EXPECT_EQ(
      base::ErrorText(Link({{"a.yaml", withResources(kSvc)}, {"a.yaml", withResources(kSvc)}})),
      R"(a.yaml: duplicate resource "web")");
}

TEST(Load, ReadsOnlyTheRootManifest) {
  namespace fs = std::filesystem;
  zemko::testing::TempDir tmp("registry-load-");
  const std::string root = tmp.path;
  // The directory is opened while still empty. The manifest written further down must be found
  // through this same object, so Load has to see files that were created after it was opened.
  auto dir = artifact_engine::directory::At(root);
  ASSERT_TRUE(dir.has_value());
  fs::create_directories(root + "/sub");
  // This manifest is sound, so its place in a subdirectory is the only reason for the refusal that
  // follows. The stream is a temporary that closes at the end of the statement, which puts the
  // bytes on disk before Load reads them.
  std::ofstream(root + "/sub/zemko.yaml") << withResources(std::string(kSvc) + kDep);
  EXPECT_EQ(base::ErrorText(Load(*dir)), "no zemko.yaml found in the project directory");
  // The same text at the root is accepted, which leaves the location as the sole difference
  // between the two calls.
  std::ofstream(root + "/zemko.yaml") << withResources(std::string(kSvc) + kDep);
  auto reg = Load(*dir);
  EXPECT_TRUE(reg.has_value());
}

// The classic billion-laughs document: eleven levels of ten aliases each.
std::string laughs(const std::string& indent) {
  // The innermost list holds ten plain values. Each level above refers ten times to the one below,
  // so level i stands for 10^(i+1) values, and the last, level 11, for 10^12.
  std::string out = "&a0 [";
  for (int j = 0; j < 10; ++j) out += j ? ", lol" : "lol";
  out += "]";
  std::string yaml;
  for (int i = 1; i <= 11; ++i) {
    std::string level = fmt::format("&a{} [", i);
    for (int j = 0; j < 10; ++j) level += fmt::format("{}*a{}", j ? ", " : "", i - 1);
    level += "]";
    // Wraps what exists so far and the new level in one more list, so an anchor comes before the
    // aliases that use it and the whole is a single flow value. After the first round it reads
    // "[&a0 [...], &a1 [*a0, ...]]". Being one value, it can stand after any key without needing
    // keys of its own for the anchors.
    out = "[" + out + ", " + level + "]";
  }
  (void)indent;
  return out;
}

TEST(Link, AliasBombIsRefusedQuickly) {
  std::string top = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i <= 11; ++i) {
    top += fmt::format("a{}: &a{} [", i, i);
    for (int j = 0; j < 10; ++j) top += fmt::format("{}*a{}", j ? ", " : "", i - 1);
    top += "]\n";
  }
  // The outermost value is a sequence, which is the wrong kind where a mapping or text is
  // expected. The volumes document is the exception: a sequence is right there, so the refusal
  // comes one level down, at the first item. "    volumes: [" takes 14 columns, which gives column
  // 15.
  const std::string nested = laughs("");
  // Each document is refused at the node that would expand, by its place and kind, before
  // anything expands; the rest of each is sound, so that no other fault could be the reason.
  // Anchors kept under keys of their own are refused at the first such key.
  const std::pair<std::string, std::string> docs[] = {
      {top + "resources: *a11\n",
       "invalid zemko.yaml: line 1:1: unknown key \"a0\" in the top level (supported: runtime, "
       "default, resources)"},
      {"resources: " + nested + "\n",
       "zemko.yaml: 'resources' must be a mapping of name to resource"},
      {"resources:\n  web:\n    type: service\n    image: x\n    volumes: " + nested + "\n",
       "zemko.yaml: resource \"web\": line 5:15: volumes[0] must be a mapping, not a sequence"},
      {"resources:\n  web:\n    type: service\n    image: x\n    env: " + nested + "\n",
       "zemko.yaml: resource \"web\": line 5:10: env must be a mapping, not a sequence"},
      {"resources:\n  main:\n    type: deployment\n    services: " + nested + "\n",
       "zemko.yaml: resource \"main\": line 4:15: services must be a mapping, not a sequence"},
      {"runtime: " + nested + "\n" + withResources(std::string(kSvc) + kDep),
       "invalid zemko.yaml: line 1:10: runtime must be text, not a sequence"},
  };
  for (const auto& [d, message] : docs) {
    auto start = std::chrono::steady_clock::now();
    auto got = link(d);
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got.has_value()) << d.substr(0, 80);
    EXPECT_EQ(got.error().message(), message) << d.substr(0, 80);
    // Following the aliases would mean visiting up to 10^12 values, which cannot be done in a
    // second. The limit therefore fails a reader that expands first and checks kinds afterwards,
    // even if its message is right.
    EXPECT_LT(elapsed, std::chrono::seconds(1)) << d.substr(0, 80);
  }
}

// Nesting far beyond any manifest's: the parser must refuse it with an error instead of
// recursing until the stack runs out.
TEST(Link, DeepNestingIsRefusedWithoutOverflow) {
  // Reserves the full length first, so that building a text of 100,000 units does not reallocate
  // again and again.
  auto repeat = [](std::string_view unit, int n) {
    std::string out;
    out.reserve(unit.size() * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  std::string block;  // a mapping nested 3,000 levels deep in block style
  // Block style needs one more space of indentation for each level, so the size grows with the
  // square of the depth: 3,000 levels take about 4.5 MB, and 100,000 would take about 5 GB. The
  // other documents nest without indentation and can go much deeper.
  for (int i = 0; i < 3000; ++i) block += std::string(static_cast<size_t>(i), ' ') + "k:\n";
  // Covers nesting by flow sequences, flow mappings, block sequences and block mappings, since a
  // parser may descend differently for each. The first two are never closed, so the depth has to
  // be noticed before the end of the text is. The third has matching brackets, so there a missing
  // bracket cannot be the complaint.
  const std::string docs[] = {
      "resources: " + repeat("[", 100000) + "\n",
      "resources: " + repeat("{a: ", 100000) + "\n",
      "resources:\n  web:\n    type: service\n    image: x\n    env: " + repeat("[", 100000) +
          repeat("]", 100000) + "\n",
      repeat("- ", 50000) + "x\n",
      block,
  };
  for (const std::string& d : docs) {
    auto start = std::chrono::steady_clock::now();
    auto got = link(d);
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got.has_value()) << d.substr(0, 60);
    // The regular expression must match the whole message, but the line and column are left open:
    // the depth at which the parser gives up is not fixed by this test.
    EXPECT_THAT(got.error().message(),
                ::testing::MatchesRegex("invalid zemko\\.yaml: line [0-9]+:[0-9]+: values nest too "
                                        "deeply"));
    EXPECT_LT(elapsed, std::chrono::seconds(5)) << d.substr(0, 60);
  }
}

// Inputs the fuzzer once found troublesome (testdata/fuzz): each is read the way the fuzz
// target reads it, and must come back with a result in good time.
TEST(Link, FuzzRegressions) {
  namespace fs = std::filesystem;
  // ZEMKO_TESTDATA_DIR is a macro that has to be defined when this file is compiled.
  const fs::path dir = fs::path(ZEMKO_TESTDATA_DIR) / "fuzz";
  // Iterating over a directory that does not exist would throw, so a wrong path is reported here
  // first, with the path in the message.
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  int n = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // Binary mode keeps the bytes exactly as stored, with no translation of line ends, so Link
    // gets the same input as in the fuzz target.
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto start = std::chrono::steady_clock::now();
    auto reg = link(bytes);
    // Either outcome is accepted: an input may be refused at Link, at Target or while the
    // deployment is planned. An accepted one is carried through all three steps, because trouble
    // may lie in a later one. The registry lives until the end of the loop body, as the generator,
    // which keeps a pointer to it, requires.
    if (reg) {
      auto target = reg->Target("");
      if (target) (void)reg->Generator({}).Deployment(*target);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << entry.path();
    ++n;
  }
  // An empty directory would run no checks and still pass, so at least one input must have been
  // read.
  EXPECT_GT(n, 0);
}

// Drives the decoder directly with a tiny budget, which makes the limit reachable with a one-line
// document, and then checks how near a misspelt key must be to get a suggestion.
TEST(Decoder, BudgetBoundsTheValuesVisited) {
  YAML::Node wide = YAML::Load("{a: 1, b: 2, c: 3, d: 4, e: 5, f: 6}");
  Decoder dec(5);
  // The callback accepts each field it is given, so the budget is the only thing that can make
  // Entries fail.
  auto s = dec.Entries(wide, Where{3, 7}, "env",
                       [](const Decoder::Field&) -> base::Status { return {}; });
  ASSERT_FALSE(s.has_value());
  // The place is that of the node where the budget ran out, not the 3:7 passed in. Key a stands at
  // column 2 and each entry takes 6 columns, so 2 + 4 * 6 = 26 is key e, the fifth of the six
  // entries.
  EXPECT_EQ(s.error().message(),
            "line 1:26: the document expands to more than 5 values through aliases — refusing to "
            "read it");
  // Two swapped letters, a missing last letter, and a difference in case and between hyphen and
  // underscore still find the key. A word that resembles none of the candidates gives an empty
  // string, and messages such as the one for "colour" in ManifestErrors then carry no suggestion.
  EXPECT_EQ(Suggest("imgae", {"image", "build"}), "image");
  EXPECT_EQ(Suggest("public_port", {"from", "public_ports"}), "public_ports");
  EXPECT_EQ(Suggest("Start-Command", {"image", "start_command"}), "start_command");
  EXPECT_EQ(Suggest("colour", {"runtime", "default", "resources"}), "");
}

}  // namespace
}  // namespace zemko::manifest::resources
