// The server's version and main host, read from the PostgreSQL fixture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/imports/veeam/veaamV12/client.h"
#include "testsupport/importers/veeamV12/testing.h"

namespace veeamV12 {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class ServerFactsPgTest : public testing::VeeamPgTest {
 protected:
  // The product's own host with its backup server component (type 3) and another component.
  void Host(const std::string& version) {
    Load(R"(INSERT INTO physicalhosts (id, name) VALUES
              ('11111111-0000-4000-8000-000000000001', 'This server'),
              ('11111111-0000-4000-8000-000000000002', 'proxy01');
            INSERT INTO hostcomponents (id, physical_host_id, type, version) VALUES
              ('22222222-0000-4000-8000-000000000001', '11111111-0000-4000-8000-000000000001', 1, '9.5.0.1'),
              ('22222222-0000-4000-8000-000000000002', '11111111-0000-4000-8000-000000000002', 3, '10.0.0.1'),
              ('22222222-0000-4000-8000-000000000003', '11111111-0000-4000-8000-000000000001', 3, ')" +
         version + "')");
  }
};

TEST_F(ServerFactsPgTest, Version) {
  struct Case {
    std::string version;
    int want;
  };
  for (const Case& c : std::vector<Case>{{"11.0.1.1261", 11}, {"12.1.2.172", 12}, {"13", 13}}) {
    Load("TRUNCATE physicalhosts, hostcomponents");
    Host(c.version);
    VeeamClient client = Connected();
    auto st = client.GetVersion();
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(client.Version(), c.want) << c.version;
  }
  // No row: 12, whatever the run before read.
  Load("TRUNCATE physicalhosts, hostcomponents");
  VeeamClient client = Connected();
  ASSERT_TRUE(client.GetVersion());
  EXPECT_EQ(client.Version(), 12);
}

TEST_F(ServerFactsPgTest, OldOrUnreadableVersionFails) {
  Host("10.0.1.4854");
  VeeamClient client = Connected();
  auto st = client.GetVersion();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(),
              StartsWith("Error: unsupported veeam version: 10. minimum supported version is 11\n"
                         "Path: imports/veeam/veaamV12/client.cpp:"));

  Load("UPDATE hostcomponents SET version = NULL WHERE type = 3 AND version LIKE '10.0.1%'");
  st = client.GetVersion();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("Error: scan error on column 0 (\"version\")"));
  EXPECT_THAT(st.error().Text(), HasSubstr("Path: imports/veeam/veaamV12/client.cpp:"));

  Load("UPDATE hostcomponents SET version = 'v12.1' WHERE type = 3 AND version IS NULL");
  st = client.GetVersion();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("Path: imports/veeam/veaamV12/client.cpp:"));
}

TEST_F(ServerFactsPgTest, MainHost) {
  {
    VeeamClient client = Connected();
    ASSERT_TRUE(client.GetMainHost());
    EXPECT_EQ(client.MainHost(), "localhost");
  }
  // By name (this statement spells it 'This Server'); the first of two rows counts.
  Load(R"(INSERT INTO hosts (id, name) VALUES
            ('33333333-0000-4000-8000-000000000001', 'This Server'),
            ('33333333-0000-4000-8000-000000000002', 'esx01');
          INSERT INTO fileservers (id, host_id, name) VALUES
            ('44444444-0000-4000-8000-000000000001', '33333333-0000-4000-8000-000000000001', 'VBR01'),
            ('44444444-0000-4000-8000-000000000002', '33333333-0000-4000-8000-000000000001', 'VBR01-B'),
            ('44444444-0000-4000-8000-000000000003', '33333333-0000-4000-8000-000000000002', 'esx01'))");
  {
    VeeamClient client = Connected();
    ASSERT_TRUE(client.GetMainHost());
    EXPECT_EQ(client.MainHost(), "VBR01");
  }
  // By the product's fixed id of its own host.
  Load(R"(TRUNCATE hosts, fileservers;
          INSERT INTO hosts (id, name) VALUES ('6745a759-2205-4cd2-b172-8ec8f7e60ef8', 'vbr.example.com');
          INSERT INTO fileservers (id, host_id, name) VALUES
            ('44444444-0000-4000-8000-000000000001', '6745a759-2205-4cd2-b172-8ec8f7e60ef8', 'vbr.example.com'))");
  {
    VeeamClient client = Connected();
    ASSERT_TRUE(client.GetMainHost());
    EXPECT_EQ(client.MainHost(), "vbr.example.com");
  }
}

}  // namespace
}  // namespace veeamV12
