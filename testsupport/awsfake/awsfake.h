// A stand-in for AWS's service endpoints, for the AWS importer's tests: one HTTPS server on
// 127.0.0.1 that every service is pointed at. It checks each request's SigV4 signature with a
// verifier of its own (apart from the importer's signer), tells the service from the credential
// scope and the operation from "Action", "X-Amz-Target" or method and path, records every
// request, and answers from replies scripted per service and operation.
//
//   auto aws = awsfake::Stand::Start(PLV_TEST_DATA_DIR, cert, key, "the-secret");
//   (*aws)->On("backup", "GET /backup/plans/", {"plans_page1.json"});
//   (*aws)->On("ec2", "DescribeInstances", {"instance_web.xml"}, {{"InstanceId.1", "i-0abc"}});
//
// A request with a bad or missing signature, or whose query is not sent in AWS's canonical form
// (sorted, "%20" for a blank), gets 403 "InvalidSignatureException" and its problem is kept.
// A request no route matches gets 404 and is kept as unmatched.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "testsupport/httpfake/server.h"

namespace awsfake {

struct Reply {
  int status = 200;
  std::string file;  // under the test data folder; empty: `body`
  std::string body;
  httpfake::Headers headers;
  bool drop = false;

  Reply() = default;
  Reply(const char* f) : file(f) {}  // NOLINT(google-explicit-constructor)
  static Reply Status(int status, std::string body, std::string content_type = "application/json");
  static Reply File(std::string file, int status);
  static Reply Drop();
  Reply& Header(std::string name, std::string value);
};

struct Seen {
  std::string service;
  std::string operation;
  std::map<std::string, std::vector<std::string>> params;  // query and form values, decoded
  httpfake::RecordedRequest request;
  std::string problem;  // why the signature was refused; empty when it held
  bool matched = false;
};

class Stand {
 public:
  static utils::Result<std::unique_ptr<Stand>> Start(std::string testdata_dir,
                                                     const std::string& cert_file,
                                                     const std::string& key_file,
                                                     std::string secret_key);
  ~Stand();

  std::string Url() const { return server_->Url(); }

  // Replies in turn, the last one for every further request. `params` must all be among the
  // request's values.
  void On(std::string service, std::string operation, std::vector<Reply> replies,
          std::map<std::string, std::string> params = {});

  std::vector<Seen> Requests() const;
  std::vector<Seen> RequestsOf(const std::string& service, const std::string& operation) const;
  // Problems: refused signatures, unmatched requests, unreadable reply files.
  std::vector<std::string> Problems() const;

 private:
  Stand() = default;
  httpfake::Answer Handle(const httpfake::RecordedRequest& r);

  struct Route {
    std::string service, operation;
    std::map<std::string, std::string> params;
    std::vector<httpfake::Answer> answers;
    size_t used = 0;
  };
  std::string testdata_;
  std::string secret_;
  std::unique_ptr<httpfake::Server> server_;
  mutable std::mutex mu_;
  std::vector<Route> routes_;
  std::vector<Seen> seen_;
  std::vector<std::string> problems_;
};

// The stand-in's own SigV4 check of a recorded request; empty when it holds.
std::string CheckSignature(const httpfake::RecordedRequest& r, const std::string& secret_key);

}  // namespace awsfake
