// A backup product's REST API replayed from recorded answers, for the importers' tests: an
// HTTPS server on 127.0.0.1 (its certificate from a TestCa) that answers each request from a
// table of routes and records every request.
//
//   auto product = httpfake::Replayer::Start(PLV_TEST_DATA_DIR, ca);   // Result<unique_ptr>
//   product->On("POST", "/api/2/idp/token", "token.json");
//   product->On("GET", "/api/2/tasks?limit=100&offset=0", "tasks_page1.json");
//   product->On("GET", "/api/2/tasks?limit=100&offset=100", Reply::Status(503))
//       .Then(Reply::Drop())
//       .Then("tasks_page2.json");
//   ... run the importer against product->Url() ...
//   product->RequestsTo("GET", "/api/2/tasks")[1].Header("Authorization")
//   EXPECT_TRUE(product->Unmatched().empty());
//
// A route matches a request by method (exactly; "*" for any), path (exactly as sent, that is
// still percent-encoded: "/vms/a%20b") and query. The query of a route's target is compared
// with the request's as decoded key/value pairs, so their order and escaping do not matter; a
// target without "?" matches only requests without a query, unless the route says AnyQuery().
// The first route added that matches answers. Its replies are used in turn, the last one for
// every further request.
//
// A reply's body comes from a file under the test data folder, read when the route is added;
// every "{{base_url}}" in it becomes the stand-in's own address ("https://127.0.0.1:<port>"),
// so that recorded next links and locations point back at it. A ".json" file is answered with
// "Content-Type: application/json", ".xml" with "application/xml", anything else with
// "text/plain", unless the reply sets the header itself.
//
// A request that no route answers gets 404 and is kept in Unmatched(), so that a test fails on
// a request the importer was not meant to send. A route whose file could not be read is kept in
// Problems() and answers 500.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "testsupport/httpfake/server.h"
#include "testsupport/httpfake/testca.h"

namespace httpfake {

// One scripted answer of a route: a status with headers and a body, or a fault.
struct Reply {
  int status = 200;
  Headers headers;
  std::string file;  // the body's file under the test data folder; empty: `body`
  std::string body;
  // Faults.
  bool drop = false;                   // close the connection without answering
  std::chrono::milliseconds hold{0};   // wait this long before answering (or dropping)
  std::optional<size_t> cut_after;     // send only this many body bytes (the full length is
                                       // announced), then close the connection
  std::chrono::milliseconds stall{0};  // keep the connection open this long after the last
                                       // byte sent, before closing it

  Reply() = default;
  // 200 with the file's content.
  Reply(const char* file) : file(file) {}             // NOLINT(google-explicit-constructor)
  Reply(std::string file) : file(std::move(file)) {}  // NOLINT(google-explicit-constructor)

  static Reply File(std::string file, int status = 200);
  // A status with an inline body (no Content-Type unless added).
  static Reply Status(int status, std::string body = {});
  // The connection is closed after the request was read: no answer at all.
  static Reply Drop();
  // Nothing is sent for `hold`, then the connection is closed without an answer: a product that
  // stopped answering, for time-limit tests.
  static Reply Stall(std::chrono::milliseconds hold);

  Reply& Header(std::string name, std::string value);
  // Only the first `bytes` of the body go out, then the connection is closed (a cut transfer).
  Reply& Truncate(size_t bytes);
};

class Replayer;

// A route of the replayer; added with Replayer::On.
class Route {
 public:
  // The reply used after the ones before it.
  Route& Then(Reply reply);
  // Match whatever query the request carries.
  Route& AnyQuery();

 private:
  friend class Replayer;
  Route(Replayer* owner, std::string method, std::string path,
        std::optional<std::map<std::string, std::vector<std::string>>> query)
      : owner_(owner),
        method_(std::move(method)),
        path_(std::move(path)),
        query_(std::move(query)) {}

  Replayer* owner_;
  std::string method_;
  std::string path_;
  std::optional<std::map<std::string, std::vector<std::string>>> query_;  // none: any query
  std::vector<Answer> answers_;
  size_t used_ = 0;  // requests answered so far
};

class Replayer {
 public:
  // Starts listening on 127.0.0.1 with TLS from `ca`'s server certificate. Reply files are read
  // from `testdata_dir` (an importer test passes PLV_TEST_DATA_DIR). `options` may set further
  // server options; its certificate files are replaced by `ca`'s.
  static utils::Result<std::unique_ptr<Replayer>> Start(std::string testdata_dir, const TestCa& ca,
                                                        ServerOptions options = {});
  ~Replayer();
  Replayer(const Replayer&) = delete;
  Replayer& operator=(const Replayer&) = delete;

  // "https://127.0.0.1:<port>" followed by `path`.
  std::string Url(std::string_view path = "") const { return server_->Url(path); }
  int port() const { return server_->port(); }

  // Adds a route for `target`, a path with an optional query ("/api/jobs?page=2").
  Route& On(std::string method, const std::string& target, Reply reply);

  // Every request, in the order they arrived, answered or not.
  std::vector<RecordedRequest> Requests() const { return server_->Requests(); }
  // The requests with this method and path (as sent, without the query).
  std::vector<RecordedRequest> RequestsTo(std::string_view method, std::string_view path) const;
  // The requests that no route matched (each answered 404).
  std::vector<RecordedRequest> Unmatched() const;
  // Routes whose reply could not be made (a missing file), as texts.
  std::vector<std::string> Problems() const;
  // The server underneath, for what the routes do not cover.
  Server& server() { return *server_; }

 private:
  Replayer() = default;
  Answer Handle(const RecordedRequest& request);
  Answer Make(const Reply& reply);

  std::string testdata_;
  std::unique_ptr<Server> server_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Route>> routes_;
  std::vector<RecordedRequest> unmatched_;
  std::vector<std::string> problems_;

  friend class Route;
};

}  // namespace httpfake
