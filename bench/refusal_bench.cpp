// A product whose tokens arrive already expired (validity 0) and that refuses requests for a
// reason a new login does not cure (a permission): the NetBackup client against a loopback
// primary server that answers every GET with 401, one task or ten (as the importer's fan-out)
// sending the GETs, on this machine's own clock.
//
//   refusal_bench [--benchmark_filter=...]
//
// Arguments: the token's size in bytes, the refused GETs, the tasks that send them.
// Figures (counters):
//   logins     logins the stand-in answered (one before the GETs, the rest caused by refusals)
//   seconds    the GETs' wall time
//   peak_MiB   VmHWM during the GETs above VmRSS at their start (each token is a secret of the
//              run, registered with the redactor)
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/imports/kit/own_client.h"
#include "agent/imports/netBackup/netBackupV104/client.h"
#include "agent/utils/redact.h"
#include "agent/variables/variables.h"
#include "bench/memory.h"
#include "testsupport/httpfake/server.h"
#include "testsupport/httpfake/testca.h"
#include "testsupport/temp/temp.h"

namespace {

void BM_RefusedWithTokensExpiredOnArrival(benchmark::State& state) {
  const size_t tokenBytes = static_cast<size_t>(state.range(0));
  const int gets = static_cast<int>(state.range(1));
  const int taskCount = static_cast<int>(state.range(2));
  temp::Dir dir("plv-refusal-bench");
  const std::string savedPath = variables::GPATH;
  variables::GPATH = dir.path();  // the debug log's note of tokens that arrive expired
  auto ca = httpfake::TestCa::Create(dir.path(), "refusalbench");
  if (!ca) return state.SkipWithError(ca.error().Text().c_str());
  auto server = httpfake::Server::Start({.cert_file = ca->cert_file,
                                         .key_file = ca->key_file,
                                         .keep_alive = true,
                                         .record_requests = false});
  if (!server) return state.SkipWithError(server.error().Text().c_str());
  std::atomic<int> logins{0};
  (*server)->On("POST", "/nb/login", [&](const httpfake::RecordedRequest&) {
    std::string token = "tok-" + std::to_string(++logins) + "-";
    token.resize(tokenBytes, 'x');
    return httpfake::Answer::Status(201, R"({"token":")" + token + R"(","validity":0})");
  });
  (*server)->On("GET", "/nb/admin/jobs/[0-9]+/try-logs", [](const httpfake::RecordedRequest&) {
    return httpfake::Answer::Status(
        401, R"({"errorCode":9,"errorMessage":"The user is not authorized to view this job."})");
  });

  double seconds = 0, peak = 0, loginsPerRun = 0;
  int refused = 0;
  for (auto _ : state) {
    utils::SecretScope secrets;
    logins = 0;
    netBackupV104::NetBackupClient client(
        netBackupV104::Config{.ApiUrl = (*server)->Url("/nb"), .Username = "u", .Password = "pw"},
        kit::OwnClientOptions{.ca_file = ca->ca_file});
    bench::ResetPeak();
    const long rssStart = bench::StatusKiB("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    if (auto in = client.MakeRequestLogin(); !in) {
      state.SkipWithError(in.error().Text().c_str());
      break;
    }
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> tasks;
    for (int t = 0; t < taskCount; ++t) {
      tasks.emplace_back([&] {
        for (int k; (k = next.fetch_add(1)) < gets;) {
          if (!client.Get("/admin/jobs/" + std::to_string(1000 + k) + "/try-logs")) ++failed;
        }
      });
    }
    for (auto& t : tasks) t.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peak += static_cast<double>(bench::StatusKiB("VmHWM:") - rssStart) / 1024.0;
    loginsPerRun += logins.load();
    refused += failed.load();
  }
  variables::GPATH = savedPath;
  const double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["logins"] = loginsPerRun / n;
  state.counters["seconds"] = seconds / n;
  state.counters["peak_MiB"] = peak / n;
  state.counters["refused"] = refused / n;
}

BENCHMARK(BM_RefusedWithTokensExpiredOnArrival)
    ->Args({1200, 1000, 1})
    ->Args({1200, 1000, 10})
    ->Args({60000, 1000, 1})
    ->Args({60000, 1000, 10})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
