/*
 * Checks how API records decode when members are null, missing, unknown or of the wrong type, and
 * how a service entry's address is put together.
 */
#include "platform/gateway/types.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zemko::platform::gateway {
namespace {

using nlohmann::json;

// One answer mixes the cases: "extra" is unknown, "observed" and "error" are null, "mounts" is a
// null list and "public_port" is missing.
TEST(TypesTest, ServiceDetailDecodesNullsAndMissingKeysAsEmpty) {
  auto d = json::parse(R"({"service_name":"web","status":"running","extra":1,
    "deployment":{"version":3,"replicas":{"requested":2,"effective":1,"observed":null},
      "task":{"state":"running","active_step":"pull","steps":[{"key":"pull","label":"Pulling"}],
              "error":null,"warnings":["w"]}},
    "entries":[{"port":8080,"type":"http","hostname":"web.example"}],"mounts":null})")
               .get<ServiceDetail>();
  EXPECT_EQ(d.Name, "web");
  ASSERT_TRUE(d.Deployment.has_value());
  EXPECT_EQ(d.Deployment->Version, 3);
  EXPECT_FALSE(d.Deployment->Replicas.Observed.has_value());
  ASSERT_TRUE(d.Deployment->Task.has_value());
  EXPECT_FALSE(d.Deployment->Task->Error.has_value());
  EXPECT_EQ(d.Deployment->Task->Steps.at(0).Label, "Pulling");
  EXPECT_TRUE(d.Mounts.empty());
  // A missing number keeps the field's default; Address takes 0 as no public port.
  EXPECT_EQ(d.Entries.at(0).PublicPort, 0);
}

// A missing name would be accepted, but a number in its place throws.
TEST(TypesTest, WrongTypeIsADecodeError) {
  EXPECT_THROW(json::parse(R"({"name":5})").get<Project>(), json::exception);
}

// Covers both ways to be absent: "mount_path" is null and "service_name" is missing.
TEST(TypesTest, VolumeNullsStayAbsent) {
  auto v = json::parse(R"({"name":"data","size_gb":5,"state":"ready","mount_path":null})")
               .get<VolumeSummary>();
  EXPECT_FALSE(v.MountPath.has_value());
  EXPECT_FALSE(v.ServiceName.has_value());
  EXPECT_EQ(v.SizeGB, 5);
}

// Entries are filled by position: port, type, hostname, public port. The last row shows that the
// type's case matters.
TEST(TypesTest, EntryAddress) {
  struct Case {
    ServiceEntry e;
    std::string want;
  } cases[] = {
      {{8080, "http", "web.example", 0}, "https://web.example"},
      {{5432, "tcp", "db.example", 0}, "db.example"},
      {{5432, "tcp", "db.example", 30432}, "db.example:30432"},
      {{80, "HTTP", "x.example", 0}, "x.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.Address(), c.want);
}

}  // namespace
}  // namespace zemko::platform::gateway
