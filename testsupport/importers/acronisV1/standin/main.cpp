// acronis-standin: a stand-in for the Acronis Cyber Protect Cloud API, for trying the importer
// out by hand. It listens on 127.0.0.1 (plain HTTP), hands out a token for one API client, and
// answers the importer's requests with the recorded answers of the importer's tests (policies
// on two pages, tasks on two pages, one task's activities, one restore), whatever window is
// asked for. Every request is printed as "product: METHOD TARGET -> STATUS".
//
//   acronis-standin --client-id ID --secret-key KEY [--testdata DIR]
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/httpfake/server.h"

namespace {

std::string testdata = PLV_ACRONIS_TESTDATA;
std::string expectedBasic;
const std::string kToken = "demo-token-0a1b2c3d4e5f";

std::string Base64(const std::string& in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i + 1 == in.size()) {
    unsigned n = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

httpfake::Answer File(const std::string& name, int status = 200) {
  std::ifstream in(testdata + "/" + name, std::ios::binary);
  if (!in) return httpfake::Answer::Status(500, "the stand-in cannot read " + name);
  std::stringstream ss;
  ss << in.rdbuf();
  httpfake::Answer answer = httpfake::Answer::Status(status, ss.str());
  answer.headers = {{"Content-Type", "application/json"}};
  return answer;
}

std::string First(const std::map<std::string, std::vector<std::string>>& query, const std::string& key) {
  auto it = query.find(key);
  return it == query.end() || it->second.empty() ? std::string() : it->second.front();
}

// Every API request must carry the token this stand-in handed out.
bool Authorised(const httpfake::RecordedRequest& r) {
  return r.Header("Authorization").value_or("") == "Bearer " + kToken;
}

httpfake::Answer Log(const httpfake::RecordedRequest& r, httpfake::Answer answer) {
  std::cout << "product: " << r.method << " " << r.target << " -> " << answer.status << "\n"
            << std::flush;
  return answer;
}

int Usage() {
  std::cerr << "usage: acronis-standin --client-id ID --secret-key KEY [--testdata DIR]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string clientId, secretKey;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (arg == "--client-id") {
      clientId = value;
    } else if (arg == "--secret-key") {
      secretKey = value;
    } else if (arg == "--testdata") {
      testdata = value;
    } else {
      return Usage();
    }
  }
  if (clientId.empty() || secretKey.empty()) return Usage();
  expectedBasic = "Basic " + Base64(clientId + ":" + secretKey);

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto started = httpfake::Server::Start();
  if (!started) {
    std::cerr << "acronis-standin: " << started.error().Text() << "\n";
    return 1;
  }
  auto& server = *started;

  server->On("POST", "/api/2/idp/token", [](const httpfake::RecordedRequest& r) {
    if (r.Header("Authorization").value_or("") != expectedBasic ||
        r.body != "grant_type=client_credentials") {
      return Log(r, File("token_refused.json", 401));
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    httpfake::Answer answer = httpfake::Answer::Status(
        200, R"({"access_token":")" + kToken + R"(","expires_on":)" + std::to_string(now + 7200) +
                 R"(,"token_type":"bearer"})");
    answer.headers = {{"Content-Type", "application/json"}};
    return Log(r, answer);
  });
  server->On("GET", "/api/policy_management/v4/policies", [](const httpfake::RecordedRequest& r) {
    if (!Authorised(r)) return Log(r, httpfake::Answer::Status(401));
    auto query = httpfake::ParseQuery(r.query);
    return Log(r, File(First(query, "after").empty() ? "policies_page1.json" : "policies_page2.json"));
  });
  server->On("GET", "/api/resource_management/v4/resources/[^/]+", [](const httpfake::RecordedRequest& r) {
    if (!Authorised(r)) return Log(r, httpfake::Answer::Status(401));
    const std::string id = r.path.substr(r.path.rfind('/') + 1);
    if (id == "0d2a6a38-6f0f-4d0c-9a0e-111111111111") return Log(r, File("resource_srv01.json"));
    if (id == "0d2a6a38-6f0f-4d0c-9a0e-222222222222") return Log(r, File("resource_ws17.json"));
    return Log(r, File("resource_not_found.json", 404));
  });
  server->On("GET", "/api/task_manager/v2/tasks", [](const httpfake::RecordedRequest& r) {
    if (!Authorised(r)) return Log(r, httpfake::Answer::Status(401));
    auto query = httpfake::ParseQuery(r.query);
    if (!First(query, "after").empty()) return Log(r, File("sessions_page2.json"));
    if (First(query, "policyType") == "recovery") return Log(r, File("restores.json"));
    return Log(r, File("sessions_page1.json"));
  });
  server->On("GET", "/api/task_manager/v2/activities", [](const httpfake::RecordedRequest& r) {
    if (!Authorised(r)) return Log(r, httpfake::Answer::Status(401));
    return Log(r, File("activities_task103.json"));
  });

  std::cout << "listening on " << server->Url() << "\n" << std::flush;
  int sig = 0;
  sigwait(&stop_signals, &sig);
  std::cout << "product: stopping\n" << std::flush;
  return 0;
}
