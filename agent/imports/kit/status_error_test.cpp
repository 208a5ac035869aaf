#include "agent/imports/kit/status_error.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/http/request.h"
#include "agent/utils/location_error.h"
#include "testsupport/httpfake/testing.h"

namespace kit {
namespace {

TEST(StatusErrorTest, StatusLine) {
  EXPECT_EQ(StatusLine(404, "Not Found"), "404 Not Found");
  EXPECT_EQ(StatusLine(200, "Fine Thanks"), "200 Fine Thanks");
  EXPECT_EQ(StatusLine(503, ""), "503 Service Unavailable");  // the server sent no phrase
  EXPECT_EQ(StatusLine(599, ""), "599");
}

TEST(StatusErrorTest, SharedTextsAndWhatTheErrorKeeps) {
  const std::string url = "https://user:pa55@backup.example:8443/api/jobs?token=abc&page=2#top";
  const struct {
    utils::Error err;
    std::string text;
  } cases[] = {
      {RequestError(404, "Not Found", R"({"error":"no job"})", url),
       "request error: {\"error\":\"no job\"}\n Status: 404 Not Found\n URL: "
       "https://backup.example:8443/api/jobs"},
      {RequestError(204, "", "", "https://h/api/jobs"),
       "request error: \n Status: 204 No Content\n URL: https://h/api/jobs"},
      {RequestError(500, "Internal Server Error", "boom",
                    "https://u:p@h/vaults/v1/backupJobs/7?api-version=2024-10-01",
                    UrlQuery::kKeep),
       "request error: boom\n Status: 500 Internal Server Error\n URL: "
       "https://h/vaults/v1/backupJobs/7?api-version=2024-10-01"},
      {StatusRequestError(404, "Not Found", R"({"error":"no job"})", url),
       "request error: 404 Not Found"},
      {StatusErrorWithText("error retrieving access token: 404 Not Found", 404, "Not Found",
                           R"({"error":"no job"})", url),
       "error retrieving access token: 404 Not Found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Text(), c.text);
    const StatusError* e = StatusErrorOf(c.err);
    ASSERT_NE(e, nullptr) << c.text;
    EXPECT_EQ(e->Text(), c.text);
    if (e->Code() == 404) {
      EXPECT_EQ(e->Reason(), "Not Found");
      EXPECT_EQ(e->Body(), R"({"error":"no job"})");
      EXPECT_EQ(e->Url(), "https://backup.example:8443/api/jobs");
    }
  }
}

TEST(StatusErrorTest, StatusOfLooksAtTheCodeThroughCausesButNotThroughLocatedErrors) {
  // The text holds "404" in its address and body; the status is 500.
  const utils::Error answer = RequestError(500, "Internal Server Error", "job 404 failed",
                                           "https://h404.example/api/jobs/404");
  const utils::Error plain404("request error: 404 Not Found");  // a text, no answer
  const struct {
    std::string name;
    utils::Error err;
    int status;
  } cases[] = {
      {"the answer", answer, 500},
      {"%w around it", utils::Wrapf("reading jobs: ", answer), 500},
      {"%w twice", utils::Wrapf("run: ", utils::Wrapf("reading jobs: ", answer)), 500},
      {"located: the cause is hidden", utils::WrapErr(answer), 0},
      {"%w around a located error", utils::Wrapf("run: ", utils::WrapErr(answer)), 0},
      {"a text that only looks like a status", plain404, 0},
      {"no error", utils::Error(), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatusOf(c.err), c.status) << c.name;
  }
}

TEST(StatusErrorTest, AnswerOverTheWire) {
  auto server = httpfake::StartServer();
  ASSERT_TRUE(server);
  server->Enqueue({.status = 409, .reason = "Busy Right Now", .body = "try later"});
  auto resp = http::GetHttpClient({.Method = "GET", .URL = server->Url("/api/x?q=1")})->Do();
  ASSERT_TRUE(resp) << resp.error().Text();

  const utils::Error err = RequestError(*resp, server->Url("/api/x?q=1"));
  EXPECT_EQ(err.Text(), "request error: try later\n Status: 409 Busy Right Now\n URL: " +
                            server->Url("/api/x"));
  EXPECT_EQ(StatusOf(err), 409);
  EXPECT_EQ(StatusRequestError(*resp).Text(), "request error: 409 Busy Right Now");
}

}  // namespace
}  // namespace kit
