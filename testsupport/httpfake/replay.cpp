#include "testsupport/httpfake/replay.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>

namespace httpfake {
namespace {

constexpr std::string_view kBaseUrlMark = "{{base_url}}";

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string ContentTypeOf(const std::string& file) {
  std::string lower = file;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (EndsWith(lower, ".json")) return "application/json";
  if (EndsWith(lower, ".xml")) return "application/xml";
  return "text/plain";
}

std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

void ReplaceAll(std::string& text, std::string_view from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

Reply Reply::File(std::string file, int status) {
  Reply r(std::move(file));
  r.status = status;
  return r;
}

Reply Reply::Status(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::Drop() {
  Reply r;
  r.drop = true;
  return r;
}

Reply Reply::Stall(std::chrono::milliseconds hold) {
  Reply r;
  r.hold = hold;
  r.drop = true;
  return r;
}

Reply Reply::Huge(size_t bytes, int status) {
  Reply r;
  r.status = status;
  r.generated_bytes = bytes;
  return r;
}

Reply Reply::Echo(int status, EchoShape shape) {
  Reply r;
  r.status = status;
  r.echo = true;
  r.echo_shape = shape;
  return r;
}

Reply& Reply::Chunked() {
  chunked = true;
  return *this;
}

Reply& Reply::Header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::Truncate(size_t bytes) {
  cut_after = bytes;
  return *this;
}

Route& Route::Then(Reply reply) {
  Scripted answer = owner_->Make(reply);
  std::lock_guard lock(owner_->mu_);
  answers_.push_back(std::move(answer));
  return *this;
}

Route& Route::AnyQuery() {
  std::lock_guard lock(owner_->mu_);
  query_.reset();
  return *this;
}

utils::Result<std::unique_ptr<Replayer>> Replayer::Start(std::string testdata_dir, const TestCa& ca,
                                                         ServerOptions options) {
  options.cert_file = ca.cert_file;
  options.key_file = ca.key_file;
  auto server = Server::Start(std::move(options));
  if (!server) return utils::Fail(server.error());
  std::unique_ptr<Replayer> replayer(new Replayer());
  replayer->testdata_ = std::move(testdata_dir);
  replayer->server_ = std::move(*server);
  Replayer* self = replayer.get();
  replayer->server_->On("*", ".*", [self](const RecordedRequest& r) { return self->Handle(r); });
  return replayer;
}

Replayer::~Replayer() {
  // The handlers point at this object: no connection may outlive it.
  if (server_) server_->Stop();
}

Route& Replayer::On(std::string method, const std::string& target, Reply reply) {
  std::string path = target;
  std::map<std::string, std::vector<std::string>> query;
  if (size_t q = target.find('?'); q != std::string::npos) {
    path = target.substr(0, q);
    query = ParseQuery(std::string_view(target).substr(q + 1));
  }
  Route::Scripted answer = Make(reply);
  std::lock_guard lock(mu_);
  routes_.push_back(std::unique_ptr<Route>(
      new Route(this, std::move(method), std::move(path), std::move(query))));
  routes_.back()->answers_.push_back(std::move(answer));
  return *routes_.back();
}

Route& Replayer::OnAnyRequest(Reply reply) {
  Route::Scripted answer = Make(reply);
  std::lock_guard lock(mu_);
  any_request_.reset(new Route(this, "*", "", std::nullopt));
  any_request_->answers_.push_back(std::move(answer));
  return *any_request_;
}

Route::Scripted Replayer::Make(const Reply& reply) {
  Route::Scripted out;
  out.echo = reply.echo;
  out.echo_shape = reply.echo_shape;
  Answer& a = out.answer;
  a.status = reply.status;
  a.headers = reply.headers;
  a.drop = reply.drop;
  a.delay = reply.hold;
  a.body_bytes_sent = reply.cut_after;
  a.stall = reply.stall;
  a.generated_bytes = reply.generated_bytes;
  a.chunked = reply.chunked;
  if (reply.file.empty() || reply.echo || reply.generated_bytes) {
    a.body = reply.body;
    return out;
  }
  const std::string path = testdata_ + "/" + reply.file;
  auto content = ReadWhole(path);
  if (!content) {
    std::lock_guard lock(mu_);
    problems_.push_back("cannot read the reply file " + path);
    a.status = 500;
    a.body = "the reply file " + reply.file + " is missing";
    return out;
  }
  a.body = std::move(*content);
  ReplaceAll(a.body, kBaseUrlMark, server_->Url());
  if (!FindHeader(a.headers, "Content-Type")) {
    a.headers.emplace_back("Content-Type", ContentTypeOf(reply.file));
  }
  return out;
}

Answer Replayer::Next(Route& route, const RecordedRequest& request) {
  const Route::Scripted& s = route.answers_[std::min(route.used_, route.answers_.size() - 1)];
  ++route.used_;
  if (!s.echo) return s.answer;
  // The scripted status, headers and faults around an echo of this request.
  Answer a = s.answer;
  Answer echo = Answer::Echo(a.status, request, s.echo_shape);
  a.body = std::move(echo.body);
  if (!FindHeader(a.headers, "Content-Type")) {
    a.headers.insert(a.headers.begin(), echo.headers.begin(), echo.headers.end());
  }
  return a;
}

Answer Replayer::Handle(const RecordedRequest& request) {
  std::lock_guard lock(mu_);
  std::optional<std::map<std::string, std::vector<std::string>>> query;
  for (const auto& route : routes_) {
    if (route->method_ != "*" && route->method_ != request.method) continue;
    if (route->path_ != request.path) continue;
    if (route->query_) {
      if (!query) query = ParseQuery(request.query);
      if (*route->query_ != *query) continue;
    }
    return Next(*route, request);
  }
  if (any_request_) return Next(*any_request_, request);
  unmatched_.push_back(request);
  return Answer::Status(404, "no route for " + request.method + " " + request.target);
}

std::vector<RecordedRequest> Replayer::RequestsTo(std::string_view method,
                                                  std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_->Requests()) {
    if (r.method == method && r.path == path) out.push_back(std::move(r));
  }
  return out;
}

std::vector<RecordedRequest> Replayer::Unmatched() const {
  std::lock_guard lock(mu_);
  return unmatched_;
}

std::vector<std::string> Replayer::Problems() const {
  std::lock_guard lock(mu_);
  return problems_;
}

}  // namespace httpfake
