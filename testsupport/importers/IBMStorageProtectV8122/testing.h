// For the IBM Storage Protect importer's tests: a stand-in Operations Center on loopback (TLS
// with a test CA) that answers each administrative command by a distinctive part of its text,
// the parts of the importer's commands, and the test administrator's credentials.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/httpfake/server.h"
#include "testsupport/httpfake/testca.h"
#include "testsupport/importer/checks.h"

namespace IBMStorageProtectV8122::testing {

inline constexpr char kUser[] = "tsm-reader";
inline constexpr char kPassword[] = "Pl4nted-S3cret!oc";
inline constexpr char kBasic[] = "Basic dHNtLXJlYWRlcjpQbDRudGVkLVMzY3JldCFvYw==";
// Where a located error of the importer names its source file.
inline constexpr char kLocated[] = "\nPath: imports/IBMStorageProtect/IBMStorageProtectV8122/";

// Distinctive parts of the commands.
inline constexpr char kPolicies[] = "FROM CLIENT_SCHEDULES CS LEFT JOIN ASSOCIATIONS";
inline constexpr char kSummary[] = "FROM SUMMARY_EXTENDED AS SE";
inline constexpr char kEvents[] = "FROM EVENTS E LEFT JOIN DOMAINSVIEW";
inline constexpr char kRestores[] = "ACTIVITY IN ('RESTORE'";

// The Operations Center's command endpoint on loopback over TLS. Every command must be a POST
// to /oc/api/cli/issueCommand with the client's headers and basic authentication; the first
// rule whose part occurs in the command answers it. A request that breaks a rule of the
// endpoint, or that no rule answers, gets 400 or 404 and is kept in Problems().
class StandIn {
 public:
  StandIn(const httpfake::TestCa& ca, std::string authorization)
      : authorization_(std::move(authorization)) {
    auto server = httpfake::Server::Start({.cert_file = ca.cert_file, .key_file = ca.key_file});
    if (!server) {
      ADD_FAILURE() << server.error().Text();
      return;
    }
    server_ = std::move(*server);
    server_->On("*", ".*", [this](const httpfake::RecordedRequest& r) { return Handle(r); });
  }
  ~StandIn() {
    if (server_) server_->Stop();
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  std::string Url() const { return server_ ? server_->Url() : std::string("https://127.0.0.1:1"); }

  // Commands holding `part` get `answer`.
  StandIn& On(std::string part, httpfake::Answer answer) {
    std::lock_guard lock(mu_);
    rules_.push_back({std::move(part), std::move(answer)});
    return *this;
  }
  // The next command holding `part` gets `answer`; later ones go on to the rules after it.
  StandIn& Once(std::string part, httpfake::Answer answer) {
    std::lock_guard lock(mu_);
    rules_.push_back({std::move(part), std::move(answer), Rule::kOnce});
    return *this;
  }
  // Commands holding `part` get `status` with an echo of the request in `shape`, as a
  // debugging proxy would answer.
  StandIn& Echo(std::string part, int status,
                httpfake::EchoShape shape = httpfake::EchoShape::kPlain) {
    std::lock_guard lock(mu_);
    rules_.push_back({std::move(part), httpfake::Answer::Status(status), Rule::kEcho, shape});
    return *this;
  }
  // ... or the file's content (testdata/), as a JSON answer with this status.
  StandIn& OnFile(std::string part, const std::string& file, int status = 200) {
    httpfake::Answer answer = httpfake::Answer::Status(status, File(file));
    answer.headers.emplace_back("Content-Type", "application/json");
    return On(std::move(part), std::move(answer));
  }
  void Clear() {
    std::lock_guard lock(mu_);
    rules_.clear();
  }
  // The Authorization value that every request must carry from now on.
  void Authorize(std::string authorization) {
    std::lock_guard lock(mu_);
    authorization_ = std::move(authorization);
  }

  // A file of the importer's testdata/, whole.
  static std::string File(const std::string& name) {
    return importertest::TestFile(PLV_TEST_DATA_DIR, name);
  }

  std::vector<httpfake::RecordedRequest> Requests() const {
    return server_ ? server_->Requests() : std::vector<httpfake::RecordedRequest>{};
  }
  // The command texts that arrived, in order.
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (const auto& r : Requests()) out.push_back(r.body);
    return out;
  }
  std::vector<std::string> Problems() const {
    std::lock_guard lock(mu_);
    return problems_;
  }

 private:
  struct Rule {
    enum Use { kAlways, kOnce, kEcho, kUsed };
    std::string part;
    httpfake::Answer answer;
    Use use = kAlways;
    httpfake::EchoShape shape = httpfake::EchoShape::kPlain;  // of kEcho
  };

  httpfake::Answer Handle(const httpfake::RecordedRequest& r) {
    std::lock_guard lock(mu_);
    std::string wrong;
    if (r.method != "POST") wrong = "method " + r.method;
    if (r.target != "/oc/api/cli/issueCommand") wrong = "target " + r.target;
    if (r.Header("Content-Type").value_or("") != "text/plain") wrong = "Content-Type";
    if (r.Header("Accept").value_or("") != "application/json") wrong = "Accept";
    if (r.Header("OC-API-VERSION").value_or("") != "1.0") wrong = "OC-API-VERSION";
    if (r.Header("Authorization").value_or("") != authorization_) wrong = "Authorization";
    if (!wrong.empty()) {
      problems_.push_back("wrong " + wrong + " for: " + r.body);
      return httpfake::Answer::Status(400, "wrong " + wrong);
    }
    for (Rule& rule : rules_) {
      if (rule.use == Rule::kUsed || r.body.find(rule.part) == std::string::npos) continue;
      if (rule.use == Rule::kEcho) {
        return httpfake::Answer::Echo(rule.answer.status, r, rule.shape);
      }
      if (rule.use == Rule::kOnce) rule.use = Rule::kUsed;
      return rule.answer;
    }
    problems_.push_back("no rule for: " + r.body);
    return httpfake::Answer::Status(404, "no rule");
  }

  std::string authorization_;
  std::unique_ptr<httpfake::Server> server_;
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<std::string> problems_;
};

// The harness's product certificate, signed by the CA that the own clients trust.
inline httpfake::TestCa ProductCa(const std::string& caFile) {
  const std::string stem = caFile.substr(0, caFile.size() - std::string("-ca.pem").size());
  return httpfake::TestCa{caFile, stem + "-server.pem", stem + "-server.key"};
}

}  // namespace IBMStorageProtectV8122::testing
