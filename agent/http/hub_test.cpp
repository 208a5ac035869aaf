#include "agent/http/hub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "agent/utils/location_error.h"
#include "agent/utils/records.h"
#include "base/httpclient/client.h"
#include "testsupport/httpfake/testca.h"
#include "testsupport/hub/hub.h"
#include "testsupport/temp/temp.h"

namespace http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kSecret[] = "throw-away test secret";

// The activation: only a 2xx answer whose body decodes activates; every other answer is an
// error, with the status where the menu needs it.
TEST(HubClientTest, ActivationOutcomes) {
  auto started = hub::StandInHub::Start(kSecret);
  ASSERT_TRUE(started) << started.error().Text();
  auto& hub = *started;
  const std::string saved = variables::GUrl;
  variables::GUrl = hub->Url();
  hub->SetActivation({{"server", "srv <1>"},
                      {"tool", {{"name", "Clumio"}}},
                      {"tenant_id", "t-1"},
                      {"connection_id", "c-1"},
                      {"settings", {{"region", "eu"}}}});
  HubClient client(HubClientOptions{.secret = kSecret});

  auto ok = client.AddConnection("token/../x", "agent & co");
  ASSERT_FALSE(ok.Err) << ok.Err.Text();
  ASSERT_TRUE(ok.Answer);
  EXPECT_EQ(ok.StatusCode, 0);
  EXPECT_EQ(ok.Answer->Result.Data.Name, "srv <1>");
  EXPECT_EQ(ok.Answer->Result.Data.Tool.Name, "Clumio");
  EXPECT_EQ(ok.Answer->Result.Data.Settings.at("region"), "eu");
  auto seen = hub->RequestsOf(hub::Call::kActivation);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].signature_ok);
  EXPECT_EQ(seen[0].raw.path, "/central/connections/token%2F..%2Fx/activate");
  EXPECT_EQ(seen[0].raw.body, R"({"agent_id":"agent \u0026 co"})");
  EXPECT_FALSE(seen[0].raw.Header("X-Tenant"));
  EXPECT_FALSE(seen[0].raw.Header("X-Connection-Agent-Id"));

  struct Case {
    httpfake::Answer answer;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {httpfake::Answer::Status(403, R"({"message":"token already used"})"), 403,
       "token already used"},
      {httpfake::Answer::Status(403, "{}"), 0, ""},  // the decoding of an empty body fails
      {httpfake::Answer::Status(409, R"({"result":{}})"), 409, "status 409"},
      {httpfake::Answer::Status(502, "bad gateway"), 502, std::string(kServerErrorText)},
  };
  for (const auto& c : cases) {
    hub->Script(hub::Call::kActivation, c.answer);
    auto out = client.AddConnection("token", "agent");
    EXPECT_FALSE(out.Answer);
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(out.StatusCode, c.status) << out.Err.Text();
    EXPECT_THAT(out.Err.Text(), HasSubstr(c.error));
  }

  // A client without a secret calls nobody.
  size_t before = hub->Requests().size();
  auto refused = HubClient(HubClientOptions{}).AddConnection("token", "agent");
  ASSERT_TRUE(refused.Err);
  EXPECT_EQ(refused.Err.Text(), kNoSecretText);
  EXPECT_EQ(hub->Requests().size(), before);
  variables::GUrl = saved;
}

// Saves and restores the process-wide settings that the hub calls read.
class HubCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = {variables::GUrl, variables::HubUrl, variables::CURRENT_VERSION,
              variables::StartTimeExecution, variables::EndTimeExecution};
    saved_active_ = variables::IsHubActive;
    auto started = hub::StandInHub::Start(kSecret);
    ASSERT_TRUE(started) << started.error().Text();
    hub_ = std::move(*started);
    variables::GUrl = hub_->Url();
    variables::IsHubActive = false;
  }
  void TearDown() override {
    variables::GUrl = saved_[0];
    variables::HubUrl = saved_[1];
    variables::CURRENT_VERSION = saved_[2];
    variables::StartTimeExecution = saved_[3];
    variables::EndTimeExecution = saved_[4];
    variables::IsHubActive = saved_active_;
  }

  std::unique_ptr<hub::StandInHub> hub_;
  HubClient client_{HubClientOptions{.secret = kSecret}};
  std::vector<std::string> saved_;
  bool saved_active_ = false;
};

// The settings answer: the status comes back only for 401 and 403 without a message; decoding
// failures never quote what the hub sent as a setting.
TEST_F(HubCallTest, SettingsAnswers) {
  hub_->SetSettings({{"host", "db.local"}}, "2024-05-01T10:00:00.25-03:00");
  auto ok = client_.RetrieveConnectionParams("c 1", "agent", "tenant");
  ASSERT_FALSE(ok.Err) << ok.Err.Text();
  EXPECT_EQ(ok.StatusCode, 0);
  EXPECT_EQ(ok.Answer.Result.Settings.at("host"), "db.local");
  EXPECT_EQ(ok.Answer.Result.LastCollectDate.Format("2006-01-02 15:04:05"), "2024-05-01 10:00:00");
  EXPECT_EQ(ok.Answer.Result.LastCollectDate.Offset(), -3 * 3600);
  auto seen = hub_->RequestsOf(hub::Call::kSettings);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].signature_ok);
  EXPECT_EQ(seen[0].raw.target, "/connections/c%201/agent/settings");
  EXPECT_EQ(seen[0].raw.Header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(seen[0].raw.body, "");

  struct Case {
    std::string name;
    httpfake::Answer answer;
    int status;
    std::string error;  // the whole text, or part of it when `partial`
    bool partial;
    std::string secret;  // must not be part of the error
  };
  auto answer = [](int s, std::string body) { return httpfake::Answer::Status(s, body); };
  const Case cases[] = {
      {"401 without message", answer(401, "{}"), 401, "error retrieving connection params", false,
       ""},
      {"403 without message", answer(403, "{}"), 403, "error retrieving connection params", false,
       ""},
      {"401 with message", answer(401, R"({"message":"token revoked"})"), 0, "token revoked", false,
       ""},
      {"503", answer(503, "down"), 0, std::string(kServerErrorText), false, ""},
      {"404 without message", answer(404, "{}"), 0, "json:", true, ""},
      {"a number as a setting", answer(200, R"({"result":{"settings":{"password":918273}}})"), 0,
       "settings", true, "918273"},
      {"a broken answer", answer(200, "{\"result\":{\"settings\":{\"password\":\"hunter2\n\"}}}"),
       0, "json:", true, "hunter2"},
      {"a redirect's end", answer(418, R"({"result":{}})"), 0, "status 418", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->Script(hub::Call::kSettings, c.answer);
    auto out = client_.RetrieveConnectionParams("c", "agent", "tenant");
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(out.StatusCode, c.status);
    if (c.partial) {
      EXPECT_THAT(out.Err.Text(), HasSubstr(c.error));
    } else {
      EXPECT_EQ(out.Err.Text(), c.error);
    }
    if (!c.secret.empty()) {
      EXPECT_THAT(out.Err.Text(), Not(HasSubstr(c.secret)));
    }
  }

  // A null setting reads as the empty text.
  hub_->Script(hub::Call::kSettings,
               answer(200, R"({"result":{"settings":{"a":null},"last_collect_date":null}})"));
  auto nulls = client_.RetrieveConnectionParams("c", "agent", "tenant");
  ASSERT_FALSE(nulls.Err) << nulls.Err.Text();
  EXPECT_EQ(nulls.Answer.Result.Settings.at("a"), "");
  EXPECT_TRUE(nulls.Answer.Result.LastCollectDate.IsZero());
}

// The calls hand their errors back as they came, so a caller can still tell them apart; once
// located, an error shows its cause's text only, and nothing classifies it any more.
TEST_F(HubCallTest, ErrorsAreClassifiedBeforeTheyAreLocated) {
  variables::GUrl = "http://127.0.0.1:1";  // nothing listens there
  auto out = client_.RetrieveConnectionParams("c", "agent", "tenant");
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(httpclient::KindOf(out.Err), httpclient::ErrorKind::kTransport);
  utils::Error located = utils::WrapErr(out.Err);
  EXPECT_THAT(located.Text(), HasSubstr(out.Err.Text()));
  EXPECT_EQ(httpclient::KindOf(located), httpclient::ErrorKind::kNone);

  // The value-free form of a decoding error is taken first; asked of the located error, the
  // question finds no decoding error and gives it back unchanged.
  auto decoded = json::Unmarshal<RetrieveConnectionParamsResponse>(
      "{\"result\":{\"settings\":{\"password\":\"hunter2\n\"}}}");
  ASSERT_FALSE(decoded);
  EXPECT_THAT(utils::WrapErr(json::WithoutReadValues(decoded.error())).Text(),
              Not(HasSubstr("hunter2")));
  located = utils::WrapErr(decoded.error());
  EXPECT_EQ(json::WithoutReadValues(located).Text(), located.Text());
}

// The upload's mapping: the status always comes back with an answer; only some statuses
// carry an error. IsHubActive sends the upload, and only the upload, to HubUrl.
TEST_F(HubCallTest, UploadAnswersAndAddress) {
  auto dir = temp::Dir::Create();
  ASSERT_TRUE(dir);
  const std::string path = dir->path() + "/palvera_x_.db";
  {
    std::ofstream f(path, std::ios::binary);
    f << "export bytes";
  }
  const types::FileInfo file{"data", path};
  struct Case {
    httpfake::Answer answer;
    bool has_error;
    std::string error;
  };
  auto answer = [](int s, std::string body) { return httpfake::Answer::Status(s, body); };
  const Case cases[] = {
      {answer(201, "{}"), false, ""},
      {answer(200, "not json"), false, ""},
      {answer(204, ""), false, ""},
      {answer(403, R"({"message":"forbidden"})"), false, ""},
      {answer(409, R"({"message":"conflict"})"), false, ""},
      {answer(404, "{}"), false, ""},
      {answer(401, R"({"message":"token revoked"})"), true, "token revoked"},
      {answer(422, R"({"message":"bad file"})"), true, "bad file"},
      {answer(415, "{}"), true, std::string(kWrongVersionText)},
      {answer(500, "{}"), true, std::string(kServerErrorText)},
      {answer(404, "<html>"), true, "json:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.status);
    hub_->Script(hub::Call::kUpload, c.answer);
    auto out = client_.ImportData(file, "c/1", "agent", "tenant", "2024-05-01 10:00:00",
                                  "2024-05-02 08:50:00");
    ASSERT_TRUE(out.StatusCode);
    EXPECT_EQ(*out.StatusCode, c.answer.status);
    EXPECT_EQ(static_cast<bool>(out.Err), c.has_error);
    if (c.has_error) {
      EXPECT_THAT(out.Err.Text(), HasSubstr(c.error));
    }
  }
  auto uploads = hub_->RequestsOf(hub::Call::kUpload);
  ASSERT_EQ(uploads.size(), std::size(cases));
  EXPECT_TRUE(uploads[0].signature_ok);
  EXPECT_EQ(uploads[0].raw.target, "/connections/c%2F1/agent/data-collect/inventory");
  EXPECT_THAT(uploads[0].raw.Header("Content-Type").value_or(""),
              ::testing::StartsWith("multipart/form-data; boundary="));
  ASSERT_EQ(uploads[0].raw.parts.size(), 3u);
  EXPECT_EQ(uploads[0].raw.parts[2].filename.value_or(""), "palvera_x_.db");
  EXPECT_EQ(uploads[0].raw.parts[2].data, "export bytes");

  // A missing file ends the upload before anything is sent, without a status.
  auto missing =
      client_.ImportData(types::FileInfo{"data", path + ".gone"}, "c", "agent", "tenant", "a", "b");
  EXPECT_FALSE(missing.StatusCode);
  ASSERT_TRUE(missing.Err);
  EXPECT_THAT(missing.Err.Text(), HasSubstr("Error opening file: "));
  EXPECT_EQ(hub_->RequestsOf(hub::Call::kUpload).size(), std::size(cases));

  // The upload goes to HubUrl when the hub is active; the other calls stay on GUrl.
  auto other = hub::StandInHub::Start(kSecret);
  ASSERT_TRUE(other);
  variables::HubUrl = (*other)->Url();
  variables::IsHubActive = true;
  auto routed = client_.ImportData(file, "c", "agent", "tenant", "a", "b");
  ASSERT_FALSE(routed.Err) << routed.Err.Text();
  EXPECT_FALSE(client_.RetrieveConnectionParams("c", "agent", "tenant").Err);
  EXPECT_EQ((*other)->Requests().size(), 1u);
  EXPECT_EQ((*other)->RequestsOf(hub::Call::kUpload).size(), 1u);
  EXPECT_EQ(hub_->RequestsOf(hub::Call::kSettings).size(), 1u);
}

// The log report: a success holding a warning is sent, and signed, as a failure; long
// messages are cut to 2047 bytes; only 201 is accepted.
TEST_F(HubCallTest, LogReport) {
  variables::CURRENT_VERSION = "1.5.20";
  variables::StartTimeExecution = "2024-05-01 10:00:00";
  variables::EndTimeExecution = "2024-05-02 08:50:00";
  const std::string at_limit(2048, 'a');
  const std::string under(2047, 'b');
  const std::vector<variables::Log> logs = {
      {"2024-05-02 12:00:00", utils::BACKEND_LOG_INFO, at_limit},
      {"2024-05-02 12:00:01", utils::BACKEND_LOG_WARNING, under},
      {"2024-05-02 12:00:02", utils::BACKEND_LOG_INFO, "a < b & c"},
  };
  ASSERT_TRUE(client_.SendLogs("c", "agent", "tenant", logs, utils::STATUS_SUCCESS));
  ASSERT_TRUE(client_.SendLogs("c", "agent", "tenant", {}, utils::STATUS_SUCCESS));
  auto reports = hub_->RequestsOf(hub::Call::kLogs);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports[0].signature_ok);
  EXPECT_EQ(reports[0].body["status"], 2);
  const auto& messages = reports[0].body["messages"];
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0]["message"], std::string(2044, 'a') + "...");
  EXPECT_EQ(messages[1]["message"], under);
  EXPECT_EQ(messages[1]["severity"], 2);
  EXPECT_THAT(reports[0].raw.body,
              HasSubstr(R"({"date":"2024-05-02 12:00:02","severity":1,"message":"a \u003c b )"
                        R"(\u0026 c"}])"));
  EXPECT_TRUE(reports[1].signature_ok);
  EXPECT_EQ(reports[1].raw.body,
            R"({"status":1,"current_version":"1.5.20","started_at":"2024-05-01 10:00:00",)"
            R"("ended_at":"2024-05-02 08:50:00","messages":[]})");
  EXPECT_EQ(reports[1].raw.Header("X-Tenant").value_or(""), "tenant");

  hub_->Script(hub::Call::kLogs, httpfake::Answer::Status(200, "thanks"));
  auto refused = client_.SendLogs("c", "agent", "tenant", {}, utils::STATUS_ERROR);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "error sending logs: thanks");

  // No address: the call fails at sending.
  variables::GUrl = "";
  EXPECT_FALSE(client_.SendLogs("c", "agent", "tenant", {}, utils::STATUS_ERROR));
}

// Signed calls stay on the hub's host: a redirect to a second server (another host name, or
// another port) fails the call naming where it pointed, and that server sees nothing; a
// redirect on the hub's own host and port is followed with all the call's headers.
TEST_F(HubCallTest, RedirectsStayOnTheHubsHost) {
  auto other = httpfake::Server::Start();
  ASSERT_TRUE(other) << other.error().Text();
  httpfake::Server& elsewhere = **other;
  variables::CURRENT_VERSION = "1.5.20";
  struct Case {
    hub::Call call;
    std::string location;
    std::string named;
  };
  const std::string port = std::to_string(elsewhere.port());
  const Case cases[] = {
      {hub::Call::kSettings, elsewhere.LocalhostUrl("/connections/c/agent/settings?x=1"),
       "a redirect to another host, localhost (http://localhost:" + port + ")"},
      {hub::Call::kSettings, elsewhere.Url("/connections/c/agent/settings"),
       "a redirect to another port or scheme of the host (http://127.0.0.1:" + port + ")"},
      {hub::Call::kActivation, elsewhere.LocalhostUrl("/central/connections/t/activate"),
       "a redirect to another host, localhost"},
      {hub::Call::kLogs, elsewhere.LocalhostUrl("/connections/c/agent/data-collect/logs"),
       "a redirect to another host, localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(hub::CallName(c.call)) + " to " + c.location);
    hub_->Script(c.call, httpfake::Answer::Redirect(307, c.location));
    utils::Error err;
    switch (c.call) {
      case hub::Call::kSettings:
        err = client_.RetrieveConnectionParams("c", "agent", "tenant").Err;
        break;
      case hub::Call::kActivation:
        err = client_.AddConnection("t", "agent").Err;
        break;
      default:
        if (auto st = client_.SendLogs("c", "agent", "tenant", {}, utils::STATUS_SUCCESS); !st) {
          err = st.error();
        }
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(httpclient::KindOf(err), httpclient::ErrorKind::kRedirect);
    EXPECT_THAT(err.Text(), HasSubstr("307 Temporary Redirect, " + c.named));
    EXPECT_THAT(err.Text(), Not(HasSubstr("x=1")));
  }
  EXPECT_EQ(elsewhere.RequestCount(), 0u);

  // On the hub's own host and port the redirect is followed, signed headers and all.
  hub_->SetSettings({{"host", "db.local"}}, "");
  hub_->Script(hub::Call::kSettings,
               httpfake::Answer::Redirect(307, hub_->Url() + "/connections/moved/agent/settings"));
  auto moved = client_.RetrieveConnectionParams("c", "agent", "tenant");
  ASSERT_FALSE(moved.Err) << moved.Err.Text();
  EXPECT_EQ(moved.Answer.Result.Settings.at("host"), "db.local");
  auto seen = hub_->RequestsOf(hub::Call::kSettings);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].connection_id, "moved");
  EXPECT_TRUE(seen[3].signature_ok);
  EXPECT_EQ(seen[3].raw.Header("X-Tenant"), "tenant");
}

// A hub that serves http and https on one port: http becomes https on the same host and the
// call goes on there; https never becomes http.
TEST(HubClientTest, HttpMayBecomeHttpsOnTheHubsHostNeverTheReverse) {
  temp::Dir dir;
  auto ca = httpfake::TestCa::Create(dir.path(), "hub");
  ASSERT_TRUE(ca) << ca.error().Text();
  auto started = hub::StandInHub::Start(
      kSecret, {.cert_file = ca->cert_file, .key_file = ca->key_file, .also_plain = true});
  ASSERT_TRUE(started) << started.error().Text();
  auto& hub = *started;
  const std::string https = hub->Url();
  ASSERT_EQ(https.substr(0, 8), "https://");
  const std::string http = "http://" + https.substr(8);
  const std::string saved = variables::GUrl;
  HubClient client(HubClientOptions{.secret = kSecret, .ca_file = ca->ca_file});

  variables::GUrl = http;
  hub->Script(hub::Call::kSettings,
              httpfake::Answer::Redirect(301, https + "/connections/c/agent/settings"));
  auto upgraded = client.RetrieveConnectionParams("c", "agent", "tenant");
  EXPECT_FALSE(upgraded.Err) << upgraded.Err.Text();
  auto seen = hub->RequestsOf(hub::Call::kSettings);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].raw.tls);
  EXPECT_TRUE(seen[1].raw.tls);
  EXPECT_TRUE(seen[1].signature_ok);
  EXPECT_EQ(seen[1].raw.Header("X-Connection-Agent-Id"), "agent");

  variables::GUrl = https;
  hub->Script(hub::Call::kSettings,
              httpfake::Answer::Redirect(302, http + "/connections/c/agent/settings"));
  auto downgraded = client.RetrieveConnectionParams("c", "agent", "tenant");
  ASSERT_TRUE(downgraded.Err);
  EXPECT_EQ(httpclient::KindOf(downgraded.Err), httpclient::ErrorKind::kRedirect);
  EXPECT_THAT(downgraded.Err.Text(), HasSubstr("a redirect from https to http (" + http));
  EXPECT_EQ(hub->RequestsOf(hub::Call::kSettings).size(), 3u);
  variables::GUrl = saved;
}

// A hub answer is read under 16 MiB unless the client sets another bound; past it the call
// fails naming the bound and the address without its query.
TEST_F(HubCallTest, AnswersAreBounded) {
  EXPECT_EQ(HubClientOptions{}.max_answer_bytes, size_t{16777216});
  hub_->Script(hub::Call::kSettings, httpfake::Answer::Huge(kHubMaxAnswerBytes + 1, true));
  auto out = client_.RetrieveConnectionParams("c", "agent", "tenant");
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(httpclient::KindOf(out.Err), httpclient::ErrorKind::kTooLarge);
  EXPECT_THAT(out.Err.Text(),
              HasSubstr("answer from " + hub_->Url() + "/connections/c/agent/settings" +
                        " is larger than the bound of 16777216 bytes"));

  HubClient small(HubClientOptions{.secret = kSecret, .max_answer_bytes = 100});
  hub_->Script(hub::Call::kLogs, httpfake::Answer::Huge(101, false, 201));
  auto logs = small.SendLogs("c", "agent", "tenant", {}, utils::STATUS_SUCCESS);
  ASSERT_FALSE(logs);
  EXPECT_THAT(logs.error().Text(), HasSubstr("the bound of 100 bytes"));
  hub_->Script(hub::Call::kLogs, httpfake::Answer::Status(201, std::string(100, 'k')));
  EXPECT_TRUE(small.SendLogs("c", "agent", "tenant", {}, utils::STATUS_SUCCESS));
}

}  // namespace
}  // namespace http
