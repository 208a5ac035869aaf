// Connection reuse: 1,000 small GETs over TLS on loopback, each on a new connection (a TCP
// and TLS handshake per request) against the same requests over kept-open connections.
//
//   http_bench [--benchmark_filter=...] [--benchmark_format=json]
//
// The server is the test stand-in (testsupport/httpfake) with a CA made at start-up, keeping
// connections open when the client does. One iteration is 1,000 requests; the counter
// connections is the number of connections the server accepted per iteration.
//   BM_ClientGets/0       httpclient::Client without a connection cache
//   BM_ClientGets/1       the same client with a ConnectionCache
//   BM_HelperGets/0       the REST request helper, a new client per request, no shared cache
//   BM_HelperGets/1       the same with the shared cache (what the agent does)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "agent/http/request.h"
#include "base/httpclient/client.h"
#include "testsupport/httpfake/server.h"
#include "testsupport/httpfake/testca.h"
#include "testsupport/temp/temp.h"

namespace {

constexpr int kRequests = 1000;

// One TLS stand-in for the whole program.
struct Stand {
  temp::Dir dir{"plv-http-bench"};
  httpfake::TestCa ca;
  std::unique_ptr<httpfake::Server> server;

  Stand() {
    auto made = httpfake::TestCa::Create(dir.path(), "bench");
    if (!made) Die("test CA: " + made.error().Text());
    ca = *made;
    auto started = httpfake::Server::Start(
        {.cert_file = ca.cert_file, .key_file = ca.key_file, .keep_alive = true});
    if (!started) Die("server: " + started.error().Text());
    server = std::move(*started);
    server->On("GET", "/api/items", [](const httpfake::RecordedRequest&) {
      return httpfake::Answer::Status(200, R"({"items":[{"id":1,"name":"a"}],"next":null})");
    });
  }
  [[noreturn]] static void Die(const std::string& why) {
    std::fprintf(stderr, "http_bench: %s\n", why.c_str());
    std::exit(1);
  }
  int Connections() const {
    auto requests = server->Requests();
    return requests.empty() ? 0 : requests.back().connection;
  }
};

Stand& TheStand() {
  static Stand stand;
  return stand;
}

void BM_ClientGets(benchmark::State& state) {
  Stand& s = TheStand();
  httpclient::ClientOptions options{.proxy = httpclient::ProxyMode::kDirect,
                                    .timeout = std::chrono::seconds(60),
                                    .ca_file = s.ca.ca_file};
  if (state.range(0) != 0) options.connections = std::make_shared<httpclient::ConnectionCache>();
  const httpclient::Client client(options);
  const std::string url = s.server->Url("/api/items?page=1");
  const int before = s.Connections();
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      auto resp = client.Do({.url = url});
      if (!resp || resp->status != 200) {
        state.SkipWithError(resp ? "unexpected status" : resp.error().Text().c_str());
        return;
      }
      benchmark::DoNotOptimize(resp->body.data());
    }
  }
  state.counters["connections"] =
      benchmark::Counter(s.Connections() - before, benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_ClientGets)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HelperGets(benchmark::State& state) {
  Stand& s = TheStand();
  http::ClientSettings settings{.ca_file = s.ca.ca_file};
  if (state.range(0) == 0) settings.connections = nullptr;
  const http::RequestConfig config{.Method = "GET",
                                   .URL = s.server->Url("/api/items"),
                                   .QueryParams = httpclient::Values{{"page", {"1"}}}};
  const int before = s.Connections();
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      auto resp = http::GetHttpClient(config, settings)->Do();
      if (!resp || resp->status != 200) {
        state.SkipWithError(resp ? "unexpected status" : resp.error().Text().c_str());
        return;
      }
      benchmark::DoNotOptimize(resp->body.data());
    }
  }
  state.counters["connections"] =
      benchmark::Counter(s.Connections() - before, benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_HelperGets)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
