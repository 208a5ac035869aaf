// The primary server's client against a TLS stand-in: the login, the token's renewal, the
// pause after each answer, both listing forms with their guards, and the fan-out's bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/imports/netBackup/netBackupV104/client.h"
#include "agent/imports/netBackup/netBackupV104/steps.h"
#include "agent/utils/logs.h"
#include "testsupport/httpfake/server.h"
#include "testsupport/httpfake/testca.h"
#include "testsupport/importers/netBackupV104/testing.h"

namespace netBackupV104 {
namespace {

using httpfake::Answer;
using httpfake::RecordedRequest;
using testing::Ids;
using testing::LoginAnswer;
using testing::Page;
using testing::PageKey;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The primary server stand-in of testing.h; its login counts and answers "tok-<count>".
class ClientTest : public testing::PrimaryServerTest {};

TEST_F(ClientTest, LoginBodies) {
  struct Case {
    const char* name;
    Config config;
    std::string body;
  };
  const Case cases[] = {
      {"domain pair", {.Username = "u", .Password = "p", .DomainType = "vx", .DomainName = "d"},
       R"({"userName":"u","password":"p","domainName":"d","domainType":"vx"})"},
      {"type only", {.Username = "u", .Password = "p", .DomainType = "vx"},
       R"({"userName":"u","password":"p"})"},
      {"name only", {.Username = "u", .Password = "p", .DomainName = "d"},
       R"({"userName":"u","password":"p"})"},
      {"quote and backslash", {.Username = "u", .Password = R"(a"b\c)"},
       R"({"userName":"u","password":"a\"b\\c"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = server_->RequestCount();
    auto client = Client(c.config);
    ASSERT_TRUE(client->MakeRequestLogin());
    auto reqs = server_->Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().body, c.body);
    EXPECT_EQ(reqs.back().Header("Content-Type"), kContentType);
    EXPECT_FALSE(reqs.back().Header("Authorization").has_value());
  }
}

TEST_F(ClientTest, LoginAnsweredOtherThan201Fails) {
  auto server = httpfake::Server::Start({.cert_file = ca_.cert_file, .key_file = ca_.key_file});
  ASSERT_TRUE(server.has_value());
  (*server)->On("POST", "/nb/login", [](const RecordedRequest&) {
    return Answer::Status(200, R"({"token":"tok-200","validity":3600})");
  });
  (*server)->On("POST", "/bad/login", [](const RecordedRequest&) {
    return Answer::Status(401, R"({"errorCode":8000,"errorMessage":"denied"})");
  });
  NetBackupClient ok200({.ApiUrl = (*server)->Url("/nb"), .Username = "u", .Password = "sec"},
                        {.ca_file = ca_.ca_file});
  auto st = ok200.MakeRequestLogin();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().find("tok-200"), std::string::npos) << st.error().Text();
  NetBackupClient refused({.ApiUrl = (*server)->Url("/bad"), .Username = "u", .Password = "sec"},
                          {.ca_file = ca_.ca_file});
  st = refused.MakeRequestLogin();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("error message: denied and error code: 8000"));
  EXPECT_EQ(st.error().Text().find("sec"), std::string::npos);
}

TEST_F(ClientTest, ServerOfAnUnknownCaIsRefused) {
  auto other = httpfake::TestCa::Create(dir_.path(), "other");
  ASSERT_TRUE(other.has_value());
  auto server = httpfake::Server::Start({.cert_file = other->cert_file, .key_file = other->key_file});
  ASSERT_TRUE(server.has_value());
  (*server)->On("POST", "/nb/login", [](const RecordedRequest&) { return LoginAnswer("t", 60); });
  NetBackupClient client({.ApiUrl = (*server)->Url("/nb"), .Username = "u", .Password = "sec"},
                         {.ca_file = ca_.ca_file});
  auto st = client.MakeRequestLogin();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().find("sec"), std::string::npos);
  // The password never reached the server: no request was read.
  EXPECT_EQ((*server)->RequestCount(), 0u);
}

TEST_F(ClientTest, GetSendsTheHeadersAndPausesAfterEach200) {
  server_->On("GET", "/nb/a", [](const RecordedRequest&) { return Answer::Status(200, "{}"); });
  server_->On("GET", "/nb/b", [](const RecordedRequest&) {
    return Answer::Status(500, R"({"errorCode":500,"errorMessage":"boom"})");
  });
  auto client = Client();
  ASSERT_TRUE(client->MakeRequestLogin());
  ASSERT_TRUE(client->Get("/a"));
  ASSERT_TRUE(client->Get("/a", {{"z", {"1 2"}}, {"page[limit]", {"100"}}}));
  auto failed = client->Get("/b");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), HasSubstr("error message: boom and error code: 500"));

  auto gets = To("GET", "/nb/a");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].target, "/nb/a?");
  EXPECT_EQ(gets[1].target, "/nb/a?page%5Blimit%5D=100&z=1+2");
  EXPECT_EQ(gets[0].Header("Authorization"), "tok-1");
  EXPECT_EQ(gets[0].Header("Content-Type"), kContentType);
  EXPECT_EQ(gets[0].Header("X-NetBackup-Policy-Use-Generic-Schema"), "true");
  EXPECT_THAT(sleeper_->Sleeps(), ElementsAre(kPause, kPause));
  EXPECT_EQ(client->Requests(), 3u);
}

// The client keeps its connections: a server that keeps them sees one for a run's requests
// one after another, and at most one per task when ten tasks send at once, not one per GET.
TEST_F(ClientTest, KeepsConnectionsOpenAcrossRequestsAndTasks) {
  auto kept = httpfake::Server::Start(
      {.cert_file = ca_.cert_file, .key_file = ca_.key_file, .keep_alive = true});
  ASSERT_TRUE(kept.has_value()) << kept.error().Text();
  httpfake::Server& s = **kept;
  s.On("POST", "/nb/login", [](const RecordedRequest&) { return LoginAnswer("t", 3600); });
  s.On("GET", "/nb/a", [](const RecordedRequest&) { return Answer::Status(200, "{}"); });
  NetBackupClient client(Config{.ApiUrl = s.Url("/nb"), .Username = "u", .Password = "pw"},
                         kit::OwnClientOptions{.ca_file = ca_.ca_file});
  ASSERT_TRUE(client.MakeRequestLogin());
  for (int k = 0; k < 20; ++k) ASSERT_TRUE(client.Get("/a"));
  EXPECT_EQ(s.ConnectionCount(), 1);
  ASSERT_TRUE(detail::FanOut(200, [&](std::size_t) -> utils::Status {
    auto body = client.Get("/a");
    if (!body) return utils::Fail(body.error());
    return {};
  }));
  EXPECT_EQ(s.RequestCount(), 221u);
  EXPECT_LE(s.ConnectionCount(), kMaxTasks);
}

TEST_F(ClientTest, ValidityZeroRenewsOnceTheClockHasMoved) {
  validity_ = 0;
  server_->On("GET", "/nb/a", [](const RecordedRequest&) { return Answer::Status(200, "{}"); });
  auto client = Client();
  ASSERT_TRUE(client->MakeRequestLogin());
  ASSERT_TRUE(client->Get("/a"));  // same instant: not after the renewal instant
  EXPECT_EQ(Logins(), 1);
  // The token arrived expired: it is used for a minute from its login, then renewed.
  clock_->Advance(kit::kExpiredOnArrivalFloor + std::chrono::milliseconds(1));
  ASSERT_TRUE(client->Get("/a"));
  EXPECT_EQ(Logins(), 2);
  auto gets = To("GET", "/nb/a");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1].Header("Authorization"), "tok-2");
}

// A token that arrived expired and that the server refuses: one new login and the GET once
// more; a second refusal, or the refusal of a token the server declared valid, fails the GET
// with the server's error as before.
TEST_F(ClientTest, RefusedTokenThatArrivedExpiredLogsInOnceAndSendsAgain) {
  const struct {
    const char* name;
    int validity;
    int refusals;  // the first ones answered 401
    bool ok;
    int logins;
  } cases[] = {
      {"arrived expired, refused once", 0, 1, true, 2},
      {"arrived expired, refused twice", 0, 2, false, 2},
      {"valid for an hour, refused", 3600, 1, false, 1},
  };
  auto refusals = std::make_shared<std::atomic<int>>(0);
  server_->On("GET", "/nb/a", [refusals](const RecordedRequest&) {
    if (refusals->fetch_sub(1) > 0) {
      return Answer::Status(401, R"({"errorCode":8000,"errorMessage":"token expired"})");
    }
    return Answer::Status(200, R"({"data":[]})");
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mu_);
      validity_ = c.validity;
      logins_ = 0;
    }
    refusals->store(c.refusals);
    auto client = Client();
    auto got = client->Get("/a");
    EXPECT_EQ(got.has_value(), c.ok);
    if (!got) {
      EXPECT_THAT(got.error().Text(), HasSubstr("error message: token expired and error code: 8000"));
    }
    EXPECT_EQ(Logins(), c.logins);
  }
}

TEST_F(ClientTest, TenParallelTasksRenewOnce) {
  validity_ = 60;
  server_->On("GET", "/nb/a", [](const RecordedRequest&) { return Answer::Status(200, "{}"); });
  auto client = Client();
  ASSERT_TRUE(client->MakeRequestLogin());
  clock_->Advance(std::chrono::seconds(61));
  std::atomic<int> failures{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < 10; ++i) {
    tasks.emplace_back([&] {
      if (!client->Get("/a")) ++failures;
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Logins(), 2);
  for (const auto& r : To("GET", "/nb/a")) EXPECT_EQ(r.Header("Authorization"), "tok-2");
}

TEST_F(ClientTest, ListingsWalkCursorsAndOffsetsWithTheirGuards) {
  const std::string count250 = R"({"count":250,"pages":3,"offset":0,"limit":100})";
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(const std::string& key)> answer;
    std::vector<std::string> requests;  // the page keys asked for, in order
    std::vector<std::string> ids;
    std::string error;    // empty: the walk succeeds
    std::string warning;  // empty: none
    int bound = kit::kMaxPages;
  };
  const std::string repeated = "Paging of /items stopped: the product repeated a page it had "
                               "already sent";
  const Case cases[] = {
      {"cursor then null",
       [](const std::string& k) -> std::optional<std::string> {
         if (k == "first") return Page(1, 2, R"({"next":"c2"})");
         if (k == "after=c2") return Page(3, 1, R"({"next":null})");
         return std::nullopt;
       },
       {"first", "after=c2"}, Ids(1, 3)},
      {"count 250 switches to offsets without a double first page",
       [&](const std::string& k) -> std::optional<std::string> {
         if (k == "first") return Page(1, 100, count250);
         if (k == "offset=0") return Page(1, 100, count250);
         if (k == "offset=100") return Page(101, 100, count250);
         if (k == "offset=200") return Page(201, 50, count250);
         return std::nullopt;
       },
       {"first", "offset=0", "offset=100", "offset=200"}, Ids(1, 250)},
      {"the largest pages seen counts",
       [](const std::string& k) -> std::optional<std::string> {
         if (k == "first") return Page(1, 100, R"({"count":300,"pages":1})");
         if (k == "offset=0") return Page(1, 100, R"({"count":300,"pages":1})");
         if (k == "offset=100") return Page(101, 100, R"({"count":300,"pages":3})");
         if (k == "offset=200") return Page(201, 100, R"({"count":300,"pages":2})");
         return std::nullopt;
       },
       {"first", "offset=0"}, Ids(1, 100)},
      {"pages 3",
       [](const std::string& k) -> std::optional<std::string> {
         if (k == "first") return Page(1, 100, R"({"count":1,"pages":2})");
         if (k == "offset=0") return Page(1, 100, R"({"count":1,"pages":2})");
         if (k == "offset=100") return Page(101, 100, R"({"count":1,"pages":3})");
         if (k == "offset=200") return Page(201, 100, R"({"count":1,"pages":3})");
         return std::nullopt;
       },
       {"first", "offset=0", "offset=100", "offset=200"}, Ids(1, 300)},
      {"repeated cursor",
       [](const std::string& k) -> std::optional<std::string> {
         if (k == "first") return Page(1, 1, R"({"next":"a"})");
         if (k == "after=a") return Page(2, 1, R"({"next":"b"})");
         if (k == "after=b") return Page(3, 1, R"({"next":"a"})");
         return std::nullopt;
       },
       {"first", "after=a", "after=b"}, Ids(1, 3), "", repeated},
      {"numeric next ends the walk",
       [](const std::string& k) -> std::optional<std::string> {
         if (k == "first") return Page(1, 2, R"({"next":5})");
         return std::nullopt;
       },
       {"first"}, Ids(1, 2)},
      {"empty next ends the walk",
       [](const std::string& k) -> std::optional<std::string> {
         if (k == "first") return Page(1, 2, R"({"next":""})");
         return std::nullopt;
       },
       {"first"}, Ids(1, 2)},
      {"page bound",
       [](const std::string& k) -> std::optional<std::string> {
         return Page(1, 1, R"({"next":"n)" + k.substr(k.find('=') + 1) + R"("})");
       },
       {"first", "after=nfirst", "after=nnfirst"}, {}, "paging of /items did not end after 3 pages", "", 3},
      {"empty offset page",
       [&](const std::string& k) -> std::optional<std::string> {
         if (k == "first" || k == "offset=0") return Page(1, 100, count250);
         if (k == "offset=100") return Page(0, 0, count250);
         return std::nullopt;
       },
       {"first", "offset=0", "offset=100"}, Ids(1, 100)},
      {"offset page equal to the one before",
       [&](const std::string& k) -> std::optional<std::string> {
         if (k == "first" || k == "offset=0" || k == "offset=100") return Page(1, 100, count250);
         return std::nullopt;
       },
       {"first", "offset=0", "offset=100"}, Ids(1, 100), "", repeated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utils::ClearLogStack();
    auto server = httpfake::Server::Start({.cert_file = ca_.cert_file, .key_file = ca_.key_file});
    ASSERT_TRUE(server.has_value());
    (*server)->On("POST", "/nb/login", [](const RecordedRequest&) {
      return LoginAnswer("t", 3600);
    });
    (*server)->On("GET", "/nb/items", [&c](const RecordedRequest& r) {
      auto body = c.answer(PageKey(r));
      return body ? Answer::Status(200, *body) : Answer::Status(404, "{}");
    });
    NetBackupClient client({.ApiUrl = (*server)->Url("/nb"), .Username = "u", .Password = "p"},
                           {.ca_file = ca_.ca_file});
    client.SetPageBound(c.bound);
    ASSERT_TRUE(client.MakeRequestLogin());
    auto items = client.List<jobSessionListData>("/items");

    std::vector<std::string> keys;
    for (const auto& r : (*server)->Requests()) {
      if (r.method != "GET") continue;
      keys.push_back(PageKey(r));
      EXPECT_EQ(httpfake::ParseQuery(r.query)["page[limit]"], std::vector<std::string>{"100"});
    }
    EXPECT_THAT(keys, ElementsAreArray(c.requests));
    if (!c.error.empty()) {
      ASSERT_FALSE(items);
      EXPECT_THAT(items.error().Text(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(items) << items.error().Text();
    std::vector<std::string> ids;
    for (const auto& item : *items) ids.push_back(item.Id);
    EXPECT_THAT(ids, ElementsAreArray(c.ids));
    if (c.warning.empty()) {
      EXPECT_THAT(Warnings(), ::testing::IsEmpty());
    } else {
      EXPECT_THAT(Warnings(), ElementsAre(c.warning));
    }
  }
}

TEST_F(ClientTest, FanOutKeepsAtMostTenRequestsInFlightAndStopsAfterAFailure) {
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  std::atomic<bool> fail{false};
  server_->On("GET", "/nb/slow", [&](const RecordedRequest&) {
    int now = ++in_flight;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    --in_flight;
    if (fail.load()) return Answer::Status(503, R"({"errorCode":503,"errorMessage":"busy"})");
    return Answer::Status(200, "{}");
  });
  auto client = Client();
  ASSERT_TRUE(client->MakeRequestLogin());

  ASSERT_TRUE(detail::FanOut(40, [&](std::size_t) -> utils::Status {
    auto body = client->Get("/slow");
    if (!body) return utils::Fail(body.error());
    return {};
  }));
  EXPECT_EQ(To("GET", "/nb/slow").size(), 40u);
  EXPECT_LE(most.load(), kMaxTasks);
  EXPECT_GE(most.load(), 2);

  // Every request fails: the first ten are under way, no further one starts.
  fail = true;
  auto st = detail::FanOut(40, [&](std::size_t) -> utils::Status {
    auto body = client->Get("/slow");
    if (!body) return utils::Fail(body.error());
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("error message: busy and error code: 503"));
  EXPECT_LE(To("GET", "/nb/slow").size(), 40u + kMaxTasks);
}

}  // namespace
}  // namespace netBackupV104
