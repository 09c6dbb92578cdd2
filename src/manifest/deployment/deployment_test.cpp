/*
 * Pins down what Validate, Instances and Compose accept, the exact text of their errors and the
 * exact bytes of a composed document. The error tests are tables in which an empty wanted text
 * means the input must pass. Two small helpers build a minimal service and compute a SHA-256 apart
 * from the code under test.
 */
#include "manifest/deployment/deployment.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

namespace zemko::manifest::deployment {
namespace {

using deployable::PublicPort;

TEST(Validate, ShapeRules) {
  struct Case {
    const char* name;
    Manifest m;
    std::string want;
  };
  // The empty braces after a definition name leave the claims absent, whereas an explicit empty
  // vector makes them present with no entries.
  const Case cases[] = {
      {"no instances", {}, R"(resource "main" must instantiate at least one service)"},
      {"bad instance name",
       {{{"Web", {"web", {}}}}},
       R"(resource "main": service instance name "Web" must match ^[a-z0-9]+(?:(?:__?|-+)[a-z0-9]+)*$)"},
      {"no from",
       {{{"web", {"", {}}}}},
       R"(resource "main": service instance "web" names no service definition)"},
      {"unknown kind",
       {{{"web", {"web", std::vector<PublicPort>{{80, "http"}, {443, "https"}}}}}},
       R"(resource "main": service instance "web": public port 443 claims unknown exposure kind "https" (supported: http, tcp))"},
      {"underscores pass here", {{{"web_api", {"web", std::vector<PublicPort>{}}}}}, ""},
      {"repeated and odd ports pass",
       {{{"web", {"web", std::vector<PublicPort>{{0, "tcp"}, {0, "tcp"}}}}}},
       ""},
  };
  for (const Case& c : cases) {
    auto got = c.m.Validate("main");
    if (c.want.empty()) {
      // The streamed error() is evaluated only if the expectation fails, which is just when there
      // is an error to read.
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    } else {
      // This must be an ASSERT, because the next line reads the error and needs one to be there.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
  // The instances are written web first but must be listed api first. One has an empty claim list
  // and the other none, to show that Instances keeps the two apart.
  Manifest m{{{"web", {"w", {}}}, {"api", {"a", std::vector<PublicPort>{}}}}};
  auto inst = m.Instances();
  ASSERT_EQ(inst.size(), 2u);
  EXPECT_EQ(inst[0].Name, "api");
  EXPECT_EQ(inst[0].From, "a");
  EXPECT_TRUE(inst[0].PublicPorts.has_value());
  EXPECT_EQ(inst[1].Name, "web");
  EXPECT_FALSE(inst[1].PublicPorts.has_value());
}

deployable::Service svc(std::string name, std::map<std::string, std::string> env = {}) {
  deployable::Service s;
  s.Name = std::move(name);
  s.Container.Source.Ref = "nginx:alpine";
  // Env stays absent when no variables are given, so the composed document has no env member for
  // such a service.
  if (!env.empty()) s.Env = std::move(env);
  return s;
}

std::string sha256(const std::string& bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  std::string out = "sha256:";
  // Two digits with a leading zero per byte, so that 10 becomes 0a and the text has 64 hex digits
  // after the prefix.
  for (unsigned char b : md) out += fmt::format("{:02x}", b);
  return out;
}

TEST(Compose, SortsCanonicalisesAndDigests) {
  auto web = svc("web");
  // The claims need both sort keys: 443 has to move behind 80, and among the two claims on 80,
  // http has to come before tcp.
  web.PublicPorts = std::vector<PublicPort>{{443, "tcp"}, {80, "tcp"}, {80, "http"}};
  auto d = Compose({web, svc("api")});
  ASSERT_TRUE(d.has_value()) << d.error().message();
  ASSERT_EQ(d->Services().size(), 2u);
  EXPECT_EQ(d->Services()[0].Name, "api");
  EXPECT_EQ(d->Services()[1].Name, "web");
  EXPECT_EQ(*d->Services()[1].PublicPorts,
            (std::vector<PublicPort>{{80, "http"}, {80, "tcp"}, {443, "tcp"}}));
  // Written out in full so that a change in member order, spacing or omitted members shows up. The
  // api entry has no public_ports because its claims are absent.
  const std::string want =
      R"({"kind":"deployable","services":[{"container":{"source":{"ref":"nginx:alpine"}},"name":"api"},)"
      R"({"container":{"source":{"ref":"nginx:alpine"}},"name":"web","public_ports":[{"port":80,"type":"http"},{"port":80,"type":"tcp"},{"port":443,"type":"tcp"}]}]})";
  auto json = d->JSON();
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, want);
  // The digest is the SHA-256 of exactly those bytes, computed here on its own.
  EXPECT_EQ(d->Digest(), sha256(want));

  // Input order does not matter; absent and empty claim lists differ.
  auto again = Compose({svc("api"), web});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Digest(), d->Digest());
  // An empty claim list is still written to the document, so the digest must differ from that of
  // the same service with absent claims.
  auto empty = svc("api");
  empty.PublicPorts = std::vector<PublicPort>{};
  auto withEmpty = Compose({empty, web});
  ASSERT_TRUE(withEmpty.has_value());
  EXPECT_NE(withEmpty->Digest(), d->Digest());
  EXPECT_TRUE(withEmpty->Services()[0].PublicPorts.has_value());

  // A clone is independent of the composed deployable.
  auto copy = d->Clone();
  // Changing the name in the copy must not reach the composed services, which would then no longer
  // match their digest.
  copy.Services[0].Name = "changed";
  EXPECT_EQ(d->Services()[0].Name, "api");
}

TEST(Compose, Errors) {
  // Makes a service with the given composed volume name, so that a case can vary the instance and
  // the volume name separately.
  auto vol = [](std::string inst, std::string name) {
    auto s = svc(std::move(inst));
    s.Volume = deployable::Volume{std::move(name), "/data", 1};
    return s;
  };
  struct Case {
    const char* name;
    std::vector<deployable::Service> in;
    std::string want;
  };
  // Cycle texts begin at the lowest service and variable name, as the search starts there: api.URL
  // before db.URL. The 63+63 volume name has 127 characters with its dot, the longest that passes,
  // and the name of 64 letters is one over the label limit. The grounded chain runs api.A, api.B,
  // db.C and ends at the builtin host, so it is no cycle.
  const Case cases[] = {
      {"duplicate", {svc("web"), svc("web")}, R"(duplicate service instance "web")"},
      {"underscore",
       {svc("web_api")},
       "service instance name \"web_api\" is not a DNS label (lowercase letters, digits and "
       "dashes, "
       "starting and ending with a letter or digit, at most 63 chars)"},
      {"64 chars",
       {svc(std::string(64, 'a'))},
       "service instance name \"" + std::string(64, 'a') +
           "\" is not a DNS label (lowercase letters, digits and dashes, starting and ending with "
           "a "
           "letter or digit, at most 63 chars)"},
      {"volume grammar",
       {vol("db", "db.da_ta")},
       "service \"db\": composed volume name \"db.da_ta\" does not fit the platform grammar "
       "(`<instance>.<local>`, lowercase, one dot, at most 127 chars)"},
      {"volume 63+63 fits",
       {vol(std::string(63, 'a'), std::string(63, 'a') + "." + std::string(63, 'b'))},
       ""},
      {"unknown variable",
       {svc("api", {{"DB", "${{db.PASSWORD}}"}}), svc("db", {{"USER", "u"}, {"NAME", "n"}})},
       R"(service "api": env DB references db.PASSWORD, but "db" declares no such variable (available: host, NAME, USER))"},
      {"not an instance", {svc("api", {{"DB", "${{db.PASSWORD}}"}})}, ""},
      {"builtin of another", {svc("api", {{"DB", "${{db.host}}"}}), svc("db")}, ""},
      {"cycle across services",
       {svc("api", {{"URL", "${{db.URL}}"}}), svc("db", {{"URL", "${{api.URL}}"}})},
       "value-resolution cycle api.URL → db.URL → api.URL never grounds in a literal"},
      {"self cycle",
       {svc("api", {{"A", "${{self.B}}"}, {"B", "${{ self.A }}"}})},
       "value-resolution cycle api.A → api.B → api.A never grounds in a literal"},
      {"self loop",
       {svc("api", {{"A", "x${{self.A}}"}})},
       "value-resolution cycle api.A → api.A never grounds in a literal"},
      {"grounded chain",
       {svc("api", {{"A", "${{self.B}}"}, {"B", "${{db.C}}"}}),
        svc("db", {{"C", "${{self.host}}"}})},
       ""},
  };
  for (const Case& c : cases) {
    // Compose takes its argument by value, so the constant table entry is copied and stays as
    // written.
    auto got = Compose(c.in);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace zemko::manifest::deployment
