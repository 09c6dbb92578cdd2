/*
 * Pins down the exact JSON, source keys and digests of deployables, along with the independence of
 * clones. Expected values are mostly literal canonical texts, so a changed member name, order or
 * omission rule fails here. Digests are checked against a separate SHA-256 computation or compared
 * with each other to show which changes of a service alter them.
 */
#include "deployable/deployable.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

namespace zemko::deployable {
namespace {

using nlohmann::json;

// Dereferences the result unchecked, so it is meant for values that are known to encode.
std::string canonical(const json& j) { return *artifact_engine::document::EncodeCanonical(j); }

Service imageService(std::string name, std::string ref) {
  Service s;
  s.Name = std::move(name);
  s.Container.Source.Ref = std::move(ref);
  return s;
}

TEST(ServiceJSON, WritesOnlyWhatTheRulesSay) {
  Service pulled = imageService("web", "nginx:1.25");
  pulled.Env = std::map<std::string, std::string>{};  // empty: not written
  EXPECT_EQ(canonical(ToJSON(pulled)),
            R"({"container":{"source":{"ref":"nginx:1.25"}},"name":"web"})");

  Service built;
  built.Name = "api";
  // A default build still has to appear as "build":{}, since its presence is what marks the
  // service as built and not pulled.
  built.Container.Source.Build = BuildSource{};
  EXPECT_EQ(canonical(ToJSON(built)), R"({"container":{"source":{"build":{}}},"name":"api"})");

  Service full = imageService("db", "postgres");
  full.Env = std::map<std::string, std::string>{{"A", "1"}};
  full.StartCommand = "run";
  full.Kind = kStateful;
  full.PublicPorts = std::vector<PublicPort>{{5432, kPortTCP}};
  full.Volume = Volume{"db.data", "/var/lib/pg", 10};
  // Canonical form sorts the members, so the expected text runs from container to volume whatever
  // order ToJSON sets them in.
  EXPECT_EQ(canonical(ToJSON(full)),
            R"({"container":{"source":{"ref":"postgres"}},"env":{"A":"1"},"kind":"stateful",)"
            R"("name":"db","public_ports":[{"port":5432,"type":"tcp"}],"start_command":"run",)"
            R"("volume":{"mount_path":"/var/lib/pg","name":"db.data","size_gb":10}})");

  Service no_ports = imageService("web", "nginx");
  no_ports.PublicPorts = std::vector<PublicPort>{};
  // Compared as a json value because a missing member would read as null here, which differs from
  // an empty array.
  EXPECT_EQ(ToJSON(no_ports)["public_ports"], json::array());
}

TEST(SourceTexts, KeyAndString) {
  struct Case {
    Source src;
    std::string key, text;
  } cases[] = {
      {{"nginx:latest", std::nullopt}, "nginx:latest", "nginx:latest"},
      {{"", BuildSource{}}, "build:{}", "build ."},
      {{"", BuildSource{"api", "", "docker/prod.Dockerfile", ""}},
       R"(build:{"root":"api","dockerfile":"docker/prod.Dockerfile"})",
       "build ./api"},
      {{"", BuildSource{"", "ctx", "", "final"}},
       R"(build:{"context":"ctx","target":"final"})",
       "build ."},
      {{"", BuildSource{"a<b", "", "", ""}}, R"(build:{"root":"a\u003cb"})", "build ./a<b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.src.Key(), c.key);
    EXPECT_EQ(c.src.String(), c.text);
  }
}

// The two services cover both sides: the first has optional members set, one of them empty, and
// the second leaves them absent.
TEST(Clone, IsDeepAndKeepsAbsentApartFromEmpty) {
  Deployable d;
  Service a = imageService("a", "img");
  a.PublicPorts = std::vector<PublicPort>{};
  a.Env = std::map<std::string, std::string>{{"K", "V"}};
  a.Volume = Volume{"a.v", "/d", 1};
  Service b;
  b.Name = "b";
  b.Container.Source.Build = BuildSource{"root", "", "", ""};
  d.Services = {a, b};

  // Equality alone could hide shared storage, so the copy is changed further down and the original
  // is read again.
  Deployable c = Clone(d);
  EXPECT_EQ(c, d);
  ASSERT_TRUE(c.Services[0].PublicPorts.has_value());
  EXPECT_TRUE(c.Services[0].PublicPorts->empty());
  EXPECT_FALSE(c.Services[1].PublicPorts.has_value());
  EXPECT_FALSE(c.Services[1].Env.has_value());

  // Each change reaches a different kind of nested member: map, vector, optional struct, optional
  // build and the service list itself.
  c.Services[0].Env->at("K") = "changed";
  c.Services[0].PublicPorts->push_back({80, kPortHTTP});
  c.Services[0].Volume->SizeGB = 5;
  c.Services[1].Container.Source.Build->Root = "other";
  c.Services.push_back(imageService("c", "x"));
  EXPECT_EQ(d.Services.size(), 2u);
  EXPECT_EQ(d.Services[0].Env->at("K"), "V");
  EXPECT_TRUE(d.Services[0].PublicPorts->empty());
  EXPECT_EQ(d.Services[0].Volume->SizeGB, 1);
  EXPECT_EQ(d.Services[1].Container.Source.Build->Root, "root");
}

// Calls OpenSSL directly so that the expected digest does not come from the code under test.
std::string independentSha256(const std::string& bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  std::string out = "sha256:";
  // Two digits per byte keep leading zeros, so 0x0a becomes "0a" and the text has 64 digits after
  // the prefix.
  for (unsigned char b : md) out += fmt::format("{:02x}", b);
  return out;
}

TEST(BuildDocument, KindServicesAndDigestOfTheCanonicalBytes) {
  Service web = imageService("web", "nginx");
  web.Env = std::map<std::string, std::string>{{"Z", "1"}, {"A", "x&y"}};
  web.PublicPorts = std::vector<PublicPort>{{8080, kPortHTTP}};
  auto doc = BuildDocument({web});
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  const std::string want =
      R"({"kind":"deployable","services":[{"container":{"source":{"ref":"nginx"}},)"
      R"("env":{"A":"x\u0026y","Z":"1"},"name":"web","public_ports":[{"port":8080,"type":"http"}]}]})";
  EXPECT_EQ(*doc->Doc.Canonical(), want);
  // Hashing the literal text proves that the digest covers exactly the canonical bytes, with no
  // added newline or other framing.
  EXPECT_EQ(doc->Digest, independentSha256(want));
  EXPECT_EQ(doc->Doc.Size(), 2u);
}

// Build arguments, secret sources and a disabled cache are part of the source's identity and of
// the document; a secret is there by its source only.
TEST(SourceTexts, BuildSettingsInKeyAndJSON) {
  BuildSource b{"api", "", "", ""};
  b.Args = {{"B", "2"}, {"A", "1"}};
  // Each secret is {Env, File}, so "tok" is read from a variable and "key" from a file.
  b.Secrets = {{"tok", {"NPM_TOKEN", ""}}, {"key", {"", "keys/k"}}};
  b.Cache = false;
  Source src{"", b};
  // Here the order matters: args, secrets and cache follow the plain texts. The ToJSON check below
  // compares parsed objects, where member order has no effect.
  EXPECT_EQ(src.Key(),
            R"(build:{"root":"api","args":{"A":"1","B":"2"},)"
            R"("secrets":{"key":{"file":"keys/k"},"tok":{"env":"NPM_TOKEN"}},"cache":false})");
  EXPECT_EQ(ToJSON(b), nlohmann::json::parse(
                           R"({"root":"api","args":{"A":"1","B":"2"},"cache":false,
                               "secrets":{"key":{"file":"keys/k"},"tok":{"env":"NPM_TOKEN"}}})"));

  Service plain{"web", Container{Source{"", BuildSource{}}}};
  Service with_arg = plain;
  with_arg.Container.Source.Build->Args = {{"A", "1"}};
  Service other_arg = plain;
  other_arg.Container.Source.Build->Args = {{"A", "2"}};
  // Three digests are compared: no argument, A=1 and A=2. Both the presence of an argument and its
  // value must count.
  const auto d_plain = BuildDocument({plain})->Digest;
  EXPECT_NE(BuildDocument({with_arg})->Digest, d_plain);
  EXPECT_NE(BuildDocument({with_arg})->Digest, BuildDocument({other_arg})->Digest);
  // The default cache setting writes nothing, so existing deployables keep their digests.
  EXPECT_EQ(ToJSON(BuildSource{}), nlohmann::json::object());
}

// An empty env is not written and leaves the digest alone, whereas empty ports are written as []
// and change it.
TEST(BuildDocument, DigestDistinguishesEmptyPortsButNotEmptyEnv) {
  Service plain = imageService("web", "nginx");
  Service empty_env = plain;
  empty_env.Env = std::map<std::string, std::string>{};
  Service empty_ports = plain;
  empty_ports.PublicPorts = std::vector<PublicPort>{};
  const auto d_plain = BuildDocument({plain})->Digest;
  EXPECT_EQ(BuildDocument({empty_env})->Digest, d_plain);
  EXPECT_NE(BuildDocument({empty_ports})->Digest, d_plain);
  // The same two services in reverse order must give another digest, as the list is never sorted.
  EXPECT_NE(BuildDocument({plain, imageService("x", "y")})->Digest,
            BuildDocument({imageService("x", "y"), plain})->Digest);
}

TEST(BuildDocument, InvalidUTF8ReadsBackAsReplacementCharacter) {
  Service s = imageService("web", "nginx");
  // The byte 0xff cannot occur in valid UTF-8, so encoding has to replace it and must not fail.
  s.StartCommand = "a\xff";
  auto doc = BuildDocument({s});
  ASSERT_TRUE(doc.has_value());
  // Once decoded, the text holds U+FFFD itself, which the canonical form copies unescaped.
  EXPECT_EQ(doc->Doc.Get("services")[0]["start_command"], "a\xef\xbf\xbd");
}

}  // namespace
}  // namespace zemko::deployable
