// The NetBackup importer against a loopback primary server: 100,000 job sessions over cursor
// pages of 100, through the executor and into an encrypted export file.
//
//   netbackup_bench [--benchmark_filter=...]
//
// The stand-in runs in a child process (forked before anything else starts), keeps
// connections open and computes every answer. Fixed data: 100,000 parents of backup-like types,
// one in ten with two listed children, one in twenty failed with a dozen try-log entries per
// member, 200 stored children whose parents are listed, 1,000 restores, 20 policies of 10
// clients and 5 plans of 10 assets. The 200 ms pause after each answer goes to a sleeper that
// does not wait. Each iteration starts from the same import.db.
//
// Figures (counters, and a summary on stderr):
//   import_s       Execute's start until the callback
//   export_s       the callback's encrypted inserts (job sessions, policies, restores)
//   export_only_s  the same inserts of the same delivered records in a fresh file
//   ratio          (import_s + export_s) / export_only_s; goal at most 2.0
//   peak_MiB       VmHWM from Execute to the callback above VmRSS at Execute's start
//   records_MiB    the delivered records in memory (sizeof plus the texts' heap bytes)
//   peak_ratio     peak_MiB / records_MiB; goal under 2.0
//   gets           GETs the stand-in answered (production adds 200 ms per GET and task)
//   sessions       job sessions delivered
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/database/encryption.h"
#include "agent/database/export_file.h"
#include "agent/database/inserts.h"
#include "agent/http/hub.h"
#include "agent/imports/netBackup/netBackupV104/netbackup.h"
#include "agent/imports/netBackup/netBackupV104/types.h"
#include "agent/repositories/db.h"
#include "agent/repositories/running_jobs.h"
#include "agent/repositories/tool_settings.h"
#include "agent/setup/database.h"
#include "agent/utils/records.h"
#include "agent/variables/variables.h"
#include "base/httpclient/client.h"
#include "base/utils/clock.h"
#include "base/utils/timefmt.h"
#include "testsupport/httpfake/server.h"
#include "testsupport/httpfake/testca.h"
#include "testsupport/temp/temp.h"

namespace {

namespace fs = std::filesystem;

constexpr int kParents = 100000;
constexpr int kRestores = 1000;
constexpr int kPolicies = 20;
constexpr int kClientsPerPolicy = 10;
constexpr int kPlans = 5;
constexpr int kAssetsPerPlan = 10;
constexpr int kStoredChildren = 200;
constexpr int kTryLogEntries = 12;
constexpr uint64_t kFirstParent = 1000000;  // parent i is kFirstParent + 4 i, children +1, +2
constexpr uint64_t kFirstRestore = 9000000;
constexpr uint64_t kFirstStored = 20000000;
constexpr char kApi[] = "/nb";
constexpr char kConnection[] = "bench-connection";
const std::string kSecret = "benchmark throw-away secret";

const char* const kTypes[] = {"BACKUP", "DBBACKUP", "ARCHIVE", "SNAPSHOT", "DUPLICATE"};
const char* const kSchedules[] = {"FULL", "DIFFERENTIAL_INCREMENTAL", "CUMULATIVE_INCREMENTAL"};

uint64_t ParentJob(int i) { return kFirstParent + 4 * static_cast<uint64_t>(i); }

// ---- the stand-in ------------------------------------------------------------------------------

// Listed jobs in list order: each parent followed by its children.
struct Listed {
  uint64_t job;
  uint64_t parent;
  int index;  // the parent's index
};

std::vector<Listed> BackupList() {
  std::vector<Listed> v;
  v.reserve(kParents * 12 / 10);
  for (int i = 0; i < kParents; ++i) {
    uint64_t p = ParentJob(i);
    v.push_back({p, p, i});
    if (i % 10 == 0) {
      v.push_back({p + 1, p, i});
      v.push_back({p + 2, p, i});
    }
  }
  return v;
}

std::string Iso(int64_t seconds) {
  // 2024-05-01T13:00:00Z plus `seconds` (below a day is enough for the fixed data).
  int64_t t = 13 * 3600 + seconds % 36000;
  char buf[40];
  std::snprintf(buf, sizeof buf, "2024-05-01T%02lld:%02lld:%02lld.000Z",
                static_cast<long long>(t / 3600), static_cast<long long>(t / 60 % 60),
                static_cast<long long>(t % 60));
  return buf;
}

std::string ListItem(const Listed& l, bool restore) {
  std::string id = std::to_string(l.job);
  return R"({"type":"job","id":")" + id + R"(","attributes":{"jobId":)" + id +
         R"(,"parentJobId":)" + std::to_string(l.parent) + R"(,"policyName":")" +
         (restore ? std::string() : "Policy-" + std::to_string(l.index % kPolicies)) +
         R"(","jobType":")" + (restore ? "RESTORE" : kTypes[l.index % 5]) +
         R"(","kilobytesTransferred":)" + std::to_string(1000 + l.job % 977) +
         R"(,"state":"DONE","status":)" + (!restore && l.index % 20 == 0 ? "58" : "0") + "}}";
}

// One cursor page of 100 from `list`; the cursor is the next position.
std::string Page(const std::vector<Listed>& list, size_t from, bool restore) {
  std::string body = R"({"data":[)";
  size_t to = std::min(list.size(), from + 100);
  for (size_t k = from; k < to; ++k) {
    if (k != from) body += ",";
    body += ListItem(list[k], restore);
  }
  body += R"(],"meta":{"pagination":{"next":)";
  body += to < list.size() ? "\"" + std::to_string(to) + "\"" : std::string("null");
  body += "}}}";
  return body;
}

std::string Detail(uint64_t job) {
  std::string id = std::to_string(job);
  if (job >= kFirstRestore) {
    int64_t k = static_cast<int64_t>(job - kFirstRestore);
    return R"({"data":{"type":"job","id":")" + id + R"(","attributes":{"jobId":)" + id +
           R"(,"jobType":"RESTORE","status":0,"state":"DONE","startTime":")" + Iso(k * 30) +
           R"(","endTime":")" + Iso(k * 30 + 20) + R"(","kilobytesTransferred":2048}}})";
  }
  int i = static_cast<int>((job - kFirstParent) / 4);
  return R"({"data":{"type":"job","id":")" + id + R"(","attributes":{"jobId":)" + id +
         R"(,"parentJobId":)" + id + R"(,"jobType":")" + kTypes[i % 5] +
         R"(","policyName":"Policy-)" + std::to_string(i % kPolicies) +
         R"(","scheduleType":")" + kSchedules[i % 3] + R"(","clientName":"client-)" +
         std::to_string(i % (kPolicies * kClientsPerPolicy)) +
         R"(.corp.example.com","status":)" + (i % 20 == 0 ? "58" : "0") +
         R"(,"state":"DONE","retentionLevel":)" + std::to_string(i % 3) +
         R"(,"startTime":")" + Iso(i / 4) + R"(","endTime":")" + Iso(i / 4 + 600) +
         R"(","kilobytesTransferred":)" + std::to_string(1000 + job % 977) + "}}}";
}

std::string TryLogs(uint64_t job) {
  std::string body = R"({"data":[{"type":"tryLog","id":"1","attributes":{"tryLogEntries":[)";
  for (int e = 0; e < kTryLogEntries; ++e) {
    if (e) body += ",";
    body += R"({"message":"job )" + std::to_string(job) + " step " + std::to_string(e) +
            R"(: client connection failed, retry scheduled","severity":")" +
            (e % 3 == 0 ? "ERROR" : e % 3 == 1 ? "Warning" : "Info") + R"(","timestamp":")" +
            Iso(e) + "\"}";
  }
  return body + "]}}]}";
}

std::string RetentionLevels() {
  return R"({"data":[{"type":"retentionLevel","id":"0","attributes":{"retentionPeriodInSeconds":604800}},)"
         R"({"type":"retentionLevel","id":"1","attributes":{"retentionPeriodInSeconds":1209600}},)"
         R"({"type":"retentionLevel","id":"2","attributes":{"retentionPeriodInSeconds":2592000}}],)"
         R"("meta":{"pagination":{"offset":0,"limit":25,"count":3}}})";
}

std::string PlanId(int k) { return "2f1c8a40-1111-4e5b-9d1e-00000000000" + std::to_string(k); }

std::string Slos() {
  std::string body = R"({"data":[)";
  for (int k = 0; k < kPlans; ++k) {
    if (k) body += ",";
    body += R"({"type":"slov3","id":")" + PlanId(k) + R"(","attributes":{"name":"plan-)" +
            std::to_string(k) + R"(","workloadType":"VMWARE","policyDefinition":{"policy":{"policyName":"plan-)" +
            std::to_string(k) + R"(","policyType":"VMware"}}}})";
  }
  return body + R"(],"meta":{"pagination":{"next":null}}})";
}

std::string Assets(const std::string& filter) {
  auto at = filter.find("sloId eq '");
  std::string plan = at == std::string::npos ? "?" : filter.substr(at + 10, 36);
  std::string body = R"({"data":[)";
  for (int a = 0; a < kAssetsPerPlan; ++a) {
    if (a) body += ",";
    body += R"({"type":"vmwareAsset","id":"a-)" + std::to_string(a) +
            R"(","attributes":{"commonAssetAttributes":{"displayName":"vm-)" + plan.substr(34) +
            "-" + std::to_string(a) + R"("}}})";
  }
  return body + R"(],"meta":{"pagination":{"next":null}}})";
}

std::string PolicyList() {
  std::string body = R"({"data":[)";
  for (int k = 0; k < kPolicies; ++k) {
    if (k) body += ",";
    body += R"({"type":"policy","id":"Policy-)" + std::to_string(k) +
            R"(","attributes":{"policy":{}}})";
  }
  return body + R"(],"meta":{"pagination":{"next":null}}})";
}

std::string PolicyDetail(const std::string& name) {
  std::string body = R"({"data":{"type":"policy","id":")" + name +
                     R"(","attributes":{"policy":{"policyName":")" + name +
                     R"(","policyType":"Standard","clients":[)";
  for (int c = 0; c < kClientsPerPolicy; ++c) {
    if (c) body += ",";
    body += R"({"hostName":")" + name + "-client-" + std::to_string(c) +
            R"(.corp.example.com","OS":"Linux"})";
  }
  return body + "]}}}}";
}

struct Counts {
  std::atomic<uint64_t> pages{0}, details{0}, trylogs{0}, other{0};
};

// Runs the stand-in until the parent goes away; writes its port to `out_fd` first.
[[noreturn]] void ServeStandIn(const httpfake::TestCa& ca, int out_fd) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  auto server = httpfake::Server::Start(
      {.cert_file = ca.cert_file, .key_file = ca.key_file, .keep_alive = true});
  if (!server) {
    std::fprintf(stderr, "stand-in: %s\n", server.error().Text().c_str());
    _exit(1);
  }
  auto& s = **server;
  static const std::vector<Listed> backups = BackupList();
  static const std::vector<Listed> restores = [] {
    std::vector<Listed> v;
    for (int i = 0; i < kRestores; ++i) v.push_back({kFirstRestore + i, kFirstRestore + i, i});
    return v;
  }();
  static Counts counts;
  const std::string api = kApi;
  s.On("POST", api + "/login", [](const httpfake::RecordedRequest&) {
    return httpfake::Answer{.status = 201,
                            .body = R"({"token":"bench-token","tokenType":"BEARER","validity":86400})"};
  });
  s.On("GET", api + "/config/retentionlevels", [](const httpfake::RecordedRequest&) {
    ++counts.other;
    return httpfake::Answer{.body = RetentionLevels()};
  });
  s.On("GET", api + "/admin/jobs", [](const httpfake::RecordedRequest& r) {
    ++counts.pages;
    auto q = httpfake::ParseQuery(r.query);
    bool restore = q["filter"].empty() ? false : q["filter"][0].find("RESTORE") != std::string::npos;
    size_t from = q["page[after]"].empty() ? 0 : std::stoul(q["page[after]"][0]);
    return httpfake::Answer{.body = Page(restore ? restores : backups, from, restore)};
  });
  s.On("GET", api + "/admin/jobs/[0-9]+", [api](const httpfake::RecordedRequest& r) {
    ++counts.details;
    return httpfake::Answer{.body = Detail(std::stoull(r.path.substr(api.size() + 12)))};
  });
  s.On("GET", api + "/admin/jobs/[0-9]+/try-logs", [api](const httpfake::RecordedRequest& r) {
    ++counts.trylogs;
    return httpfake::Answer{.body = TryLogs(std::stoull(r.path.substr(api.size() + 12)))};
  });
  s.On("GET", api + "/servicecatalog/slos", [](const httpfake::RecordedRequest&) {
    ++counts.other;
    return httpfake::Answer{.body = Slos()};
  });
  s.On("GET", api + "/asset-service/workloads/vmware/assets",
       [](const httpfake::RecordedRequest& r) {
         ++counts.other;
         auto q = httpfake::ParseQuery(r.query);
         return httpfake::Answer{.body = Assets(q["filter"].empty() ? "" : q["filter"][0])};
       });
  s.On("GET", api + "/config/policies", [](const httpfake::RecordedRequest&) {
    ++counts.other;
    return httpfake::Answer{.body = PolicyList()};
  });
  s.On("GET", api + "/config/policies/[^/]+", [api](const httpfake::RecordedRequest& r) {
    ++counts.other;
    return httpfake::Answer{.body = PolicyDetail(r.path.substr(api.size() + 16))};
  });
  // The benchmark's own question: the GETs answered so far, by kind.
  s.On("GET", "/bench/counts", [](const httpfake::RecordedRequest&) {
    return httpfake::Answer{.body = std::to_string(counts.pages.load()) + " " +
                                    std::to_string(counts.details.load()) + " " +
                                    std::to_string(counts.trylogs.load()) + " " +
                                    std::to_string(counts.other.load())};
  });
  int port = s.port();
  if (write(out_fd, &port, sizeof port) != sizeof port) _exit(1);
  close(out_fd);
  for (;;) pause();
}

// ---- the benchmark side ------------------------------------------------------------------------

struct StandIn {
  std::unique_ptr<temp::Dir> dir;
  httpfake::TestCa ca;
  int port = 0;
  pid_t pid = 0;
};
StandIn* g_standin = nullptr;

class NoWait final : public utils::Sleeper {
 public:
  void Sleep(std::chrono::nanoseconds) override {}
};

long StatusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  size_t n = std::strlen(key);
  while (std::getline(f, line)) {
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
  }
  return -1;
}

void ResetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

size_t Heap(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

size_t RecordsBytes(const std::vector<utils::JobSession>& j, const std::vector<utils::Policy>& p,
                    const std::vector<utils::RestoreEvidence>& r) {
  size_t n = 0;
  for (const auto& x : j) {
    n += sizeof x + Heap(x.PolicyName) + Heap(x.Status) + Heap(x.Size) + Heap(x.SessionId) +
         Heap(x.Level) + Heap(x.Type) + Heap(x.Assets) + Heap(x.Logs);
  }
  for (const auto& x : p) n += sizeof x + Heap(x.PolicyName) + Heap(x.AssetName);
  for (const auto& x : r) n += sizeof x + Heap(x.SessionId) + Heap(x.Status) + Heap(x.Size);
  return n;
}

using Clock = std::chrono::steady_clock;
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Inserts the three record lists into a fresh encrypted export file in `dir`.
utils::Status Export(const std::string& dir, const std::vector<utils::JobSession>& j,
                     const std::vector<utils::Policy>& p,
                     const std::vector<utils::RestoreEvidence>& r) {
  auto db = database::CreateEncryptedDatabase(dir, "palvera_bench_");
  if (!db) return utils::Fail(db.error());
  database::Encryptor encryptor(kSecret, std::make_shared<database::EncryptCache>());
  database::InsertOptions options{&encryptor, 0};
  if (auto s = database::InsertJobSessions(*db, j, options); !s) return s;
  if (auto s = database::InsertPolicies(*db, p, options); !s) return s;
  if (auto s = database::InsertRestoreEvidences(*db, r, options); !s) return s;
  return db->Close();
}

std::array<uint64_t, 4> StandInCounts() {
  httpclient::Request req{.method = "GET",
                          .url = "https://127.0.0.1:" + std::to_string(g_standin->port) +
                                 "/bench/counts"};
  std::array<uint64_t, 4> c{};
  auto resp = httpclient::Client([] {
                httpclient::ClientOptions o;
                o.ca_file = g_standin->ca.ca_file;
                return o;
              }()).Do(req);
  if (!resp || resp->status != 200) return c;
  std::sscanf(resp->body.c_str(), "%lu %lu %lu %lu", &c[0], &c[1], &c[2], &c[3]);
  return c;
}

void BM_NetBackupImport(benchmark::State& state) {
  temp::Dir base("plv-nbbench");
  const std::string saved = variables::GPATH;
  variables::GPATH = base.path();
  const std::string dbPath = base.File(repositories::kDatabaseFile);
  const std::string templatePath = base.File("template.db");
  {
    auto handle = repositories::DBConnection();
    if (!handle) return state.SkipWithError(handle.error().Text().c_str());
    if (auto s = setup::PrepareDatabase(*handle); !s) return state.SkipWithError(s.error().Text().c_str());
    (void)handle->Close();
    for (int k = 0; k < kStoredChildren; ++k) {
      netBackupV104::jobSessionListData d;
      d.Id = std::to_string(kFirstStored + k);
      d.Attributes.JobId = kFirstStored + k;
      d.Attributes.PolicyName = "Policy-0";
      d.Attributes.ParentJobId = ParentJob(k * (kParents / kStoredChildren));
      d.Attributes.Size = 25;
      d.Attributes.State = "DONE";
      auto s = repositories::AddRunningJob(kConnection, repositories::RunningJobType::Backup, d);
      if (!s) return state.SkipWithError(s.error().Text().c_str());
    }
    fs::copy_file(dbPath, templatePath, fs::copy_options::overwrite_existing);
  }

  auto clock = std::make_shared<utils::FakeClock>(std::chrono::system_clock::time_point(
      std::chrono::seconds(1714575600)));  // 2024-05-01T15:00:00Z
  utils::ScopedGlobalClock scoped(clock, std::make_shared<NoWait>());
  netBackupV104::NetBackup executor(kit::OwnClientOptions{.ca_file = g_standin->ca.ca_file});
  repositories::ToolSetting setting;
  setting.ConnectionId = kConnection;
  setting.Tool = "NetBackup";
  setting.Version = "104";
  http::RetrieveConnectionParamsResponse params;
  params.Result.Settings = {
      {"api_url", "https://127.0.0.1:" + std::to_string(g_standin->port) + kApi},
      {"username", "bench"},
      {"password", "bench-password"}};

  double import_s = 0, export_s = 0, export_only_s = 0, peak = 0, records = 0, gets = 0,
         sessions = 0;
  std::array<uint64_t, 4> kinds{};
  for (auto _ : state) {
    fs::copy_file(templatePath, dbPath, fs::copy_options::overwrite_existing);
    temp::Dir out("plv-nbbench-export");
    temp::Dir outOnly("plv-nbbench-export-only");
    auto before = StandInCounts();
    std::vector<utils::JobSession> keptJ;
    std::vector<utils::Policy> keptP;
    std::vector<utils::RestoreEvidence> keptR;
    Clock::time_point start, called, exported;
    long rssStart = 0, hwm = 0;
    size_t bytes = 0;

    ResetPeak();
    rssStart = StatusKiB("VmRSS:");
    start = Clock::now();
    auto st = executor.Execute(
        setting, params, "2024-05-01T10:00:00-03:00", "", utils::Zone::UTC(),
        [&](const std::vector<utils::JobSession>& j, const std::vector<utils::Policy>& p,
            const std::vector<utils::RestoreEvidence>& r) -> utils::Status {
          called = Clock::now();
          hwm = StatusKiB("VmHWM:");
          bytes = RecordsBytes(j, p, r);
          auto s = Export(out.path(), j, p, r);
          exported = Clock::now();
          keptJ = j;
          keptP = p;
          keptR = r;
          return s;
        });
    if (!st) {
      state.SkipWithError(st.error().Text().c_str());
      break;
    }
    auto after = StandInCounts();

    auto t0 = Clock::now();
    auto s = Export(outOnly.path(), keptJ, keptP, keptR);
    auto t1 = Clock::now();
    if (!s) {
      state.SkipWithError(s.error().Text().c_str());
      break;
    }
    import_s += Seconds(called - start);
    export_s += Seconds(exported - called);
    export_only_s += Seconds(t1 - t0);
    peak += static_cast<double>(hwm - rssStart) / 1024.0;
    records += static_cast<double>(bytes) / (1024.0 * 1024.0);
    for (int k = 0; k < 4; ++k) kinds[k] += after[k] - before[k];
    gets += static_cast<double>((after[0] - before[0]) + (after[1] - before[1]) +
                                (after[2] - before[2]) + (after[3] - before[3]));
    sessions += static_cast<double>(keptJ.size());
  }
  variables::GPATH = saved;

  const double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  import_s /= n;
  export_s /= n;
  export_only_s /= n;
  peak /= n;
  records /= n;
  gets /= n;
  sessions /= n;
  const double ratio = (import_s + export_s) / export_only_s;
  state.counters["import_s"] = import_s;
  state.counters["export_s"] = export_s;
  state.counters["export_only_s"] = export_only_s;
  state.counters["ratio"] = ratio;
  state.counters["peak_MiB"] = peak;
  state.counters["records_MiB"] = records;
  state.counters["peak_ratio"] = peak / records;
  state.counters["gets"] = gets;
  state.counters["sessions"] = sessions;
  std::fprintf(stderr,
               "\nNetBackup import of %.0f job sessions (%.0f GETs: %.0f pages, %.0f details, "
               "%.0f try-logs, %.0f other)\n"
               "  import %.3f s + export %.3f s against export-only %.3f s: ratio %.2f (goal "
               "<= 2.0)%s\n"
               "  importer peak %.1f MiB against delivered records %.1f MiB: %.2fx (goal < "
               "2.0)%s\n"
               "  production adds 200 ms per GET and task: about %.0f s with 10 tasks\n",
               sessions, gets, kinds[0] / n, kinds[1] / n, kinds[2] / n, kinds[3] / n, import_s,
               export_s, export_only_s, ratio, ratio <= 2.0 ? "" : "  MISSED",
               peak, records, peak / records, peak / records < 2.0 ? "" : "  MISSED",
               gets * 0.2 / 10);
}

BENCHMARK(BM_NetBackupImport)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The stand-in forks before any thread starts.
  StandIn standin;
  standin.dir = std::make_unique<temp::Dir>("plv-nbbench-ca");
  auto ca = httpfake::TestCa::Create(standin.dir->path(), "nbbench");
  if (!ca) {
    std::fprintf(stderr, "test CA: %s\n", ca.error().Text().c_str());
    return 1;
  }
  standin.ca = *ca;
  int fds[2];
  if (pipe(fds) != 0) return 1;
  standin.pid = fork();
  if (standin.pid < 0) return 1;
  if (standin.pid == 0) {
    close(fds[0]);
    ServeStandIn(standin.ca, fds[1]);
  }
  close(fds[1]);
  if (read(fds[0], &standin.port, sizeof standin.port) != sizeof standin.port) {
    std::fprintf(stderr, "the stand-in did not start\n");
    return 1;
  }
  close(fds[0]);
  g_standin = &standin;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  kill(standin.pid, SIGTERM);
  waitpid(standin.pid, nullptr, 0);
  return 0;
}
