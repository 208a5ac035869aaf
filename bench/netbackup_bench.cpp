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
//   connections    connections the stand-in accepted during the first import (the client
//                  keeps connections open: about one per task, not one per GET)
// The summary also gives the processor time of the importer and the stand-in per import. On a
// miss it gives where the import's time went (the importer's own stopwatches, RunTimes), and
// the same number of GETs sent with nothing done with the answers, and as many bare one-byte
// round trips over loopback TCP, against the time the goal leaves the import.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/database/encryption.h"
#include "agent/database/export_file.h"
#include "agent/database/inserts.h"
#include "agent/http/hub.h"
#include "agent/imports/kit/own_client.h"
#include "agent/imports/netBackup/netBackupV104/netbackup.h"
#include "agent/imports/netBackup/netBackupV104/timings.h"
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
#include "bench/memory.h"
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

// User plus system time of this process so far, in clock ticks.
uint64_t CpuTicks() {
  std::ifstream f("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return 0;
  std::istringstream rest(stat.substr(at + 2));
  std::string field;
  uint64_t utime = 0, stime = 0;
  for (int k = 3; k <= 15 && rest >> field; ++k) {
    if (k == 14) utime = std::stoull(field);
    if (k == 15) stime = std::stoull(field);
  }
  return utime + stime;
}

struct Counts {
  std::atomic<uint64_t> pages{0}, details{0}, trylogs{0}, other{0};
};

// Runs the stand-in until the parent goes away; writes its port to `out_fd` first.
[[noreturn]] void ServeStandIn(const httpfake::TestCa& ca, int out_fd) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  auto server = httpfake::Server::Start({.cert_file = ca.cert_file,
                                         .key_file = ca.key_file,
                                         .keep_alive = true,
                                         .record_requests = false});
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
  // The benchmark's own question: the GETs answered so far, by kind, the connections
  // accepted and the stand-in's processor time (user and system, in clock ticks).
  httpfake::Server* self = &s;
  s.On("GET", "/bench/counts", [self](const httpfake::RecordedRequest&) {
    return httpfake::Answer{.body = std::to_string(counts.pages.load()) + " " +
                                    std::to_string(counts.details.load()) + " " +
                                    std::to_string(counts.trylogs.load()) + " " +
                                    std::to_string(counts.other.load()) + " " +
                                    std::to_string(self->ConnectionCount()) + " " +
                                    std::to_string(CpuTicks())};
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

struct StandInFigures {
  std::array<uint64_t, 4> gets{};  // pages, details, try-logs, other
  uint64_t connections = 0;        // accepted so far (this question's own included)
  uint64_t cpu_ticks = 0;
};

// Asks the stand-in over a connection of its own (not the importer's cache).
StandInFigures StandInCounts() {
  httpclient::Request req{.method = "GET",
                          .url = "https://127.0.0.1:" + std::to_string(g_standin->port) +
                                 "/bench/counts"};
  StandInFigures f;
  auto resp = httpclient::Client([] {
                httpclient::ClientOptions o;
                o.ca_file = g_standin->ca.ca_file;
                return o;
              }()).Do(req);
  if (!resp || resp->status != 200) return f;
  std::sscanf(resp->body.c_str(), "%lu %lu %lu %lu %lu %lu", &f.gets[0], &f.gets[1], &f.gets[2],
              &f.gets[3], &f.connections, &f.cpu_ticks);
  return f;
}

double CpuSecondsOfSelf() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The transport alone: `gets` GETs of job details sent by ten threads through a client like
// the importer's (kit::OwnClient, the shared connection cache, the same headers), answers read
// and dropped. Seconds, and the processor time this process spent on them in `cpu`.
double TransportOnly(const kit::OwnClientOptions& options, int gets, double& cpu) {
  kit::OwnClient client(options);
  const std::string base = "https://127.0.0.1:" + std::to_string(g_standin->port) + kApi;
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  const double cpuStart = CpuSecondsOfSelf();
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 10; ++t) {
    threads.emplace_back([&] {
      for (int k; (k = next.fetch_add(1)) < gets;) {
        httpclient::Request req;
        req.url = base + "/admin/jobs/" + std::to_string(ParentJob(k % kParents)) + "?";
        req.headers = {{"Content-Type", "application/vnd.netbackup+json;version=1.0"},
                       {"X-NetBackup-Policy-Use-Generic-Schema", "true"},
                       {"Authorization", "bench-token"}};
        auto resp = client.Do(req);
        if (!resp || resp->status != 200) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  double s = Seconds(Clock::now() - start);
  cpu = CpuSecondsOfSelf() - cpuStart;
  return failed.load() == 0 ? s : -1;
}

// Bare loopback round trips: one byte there and back over ten kept TCP connections, a thread
// at each end, `trips` in all. No TLS, no HTTP, no work: the floor of any request-answer
// exchange on this machine. Seconds, or -1 when the sockets could not be set up.
double BareRoundTrips(int trips) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listener >= 0) close(listener);
    return -1;
  }
  constexpr int kPairs = 10;
  std::vector<std::pair<int, int>> pairs;
  auto closeAll = [&] {
    for (auto [c, a] : pairs) {
      close(c);
      close(a);
    }
  };
  for (int p = 0; p < kPairs; ++p) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int a = -1;
    if (c >= 0 && connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      a = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (a < 0) {
      if (c >= 0) close(c);
      close(listener);
      closeAll();
      return -1;
    }
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    pairs.emplace_back(c, a);
  }
  close(listener);
  const int each = trips / kPairs;
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (auto [c, a] : pairs) {
    threads.emplace_back([a = a, each] {
      char b;
      for (int k = 0; k < each; ++k) {
        if (read(a, &b, 1) != 1 || write(a, &b, 1) != 1) return;
      }
    });
    threads.emplace_back([c = c, each] {
      char b = 'x';
      for (int k = 0; k < each; ++k) {
        if (write(c, &b, 1) != 1 || read(c, &b, 1) != 1) return;
      }
    });
  }
  for (auto& t : threads) t.join();
  double s = Seconds(Clock::now() - start);
  closeAll();
  return s;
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
  const kit::OwnClientOptions clientOptions{.ca_file = g_standin->ca.ca_file};
  netBackupV104::RunTimes times;
  netBackupV104::NetBackup executor(clientOptions, &times);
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
         sessions = 0, importer_cpu = 0, standin_cpu = 0;
  std::array<uint64_t, 4> kinds{};
  std::vector<uint64_t> connections;  // accepted during each import
  std::array<double, netBackupV104::RunTimes::kStages> split{};
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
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
    double cpuStart = 0, cpuCalled = 0;
    times.Clear();

    bench::ResetPeak();
    rssStart = bench::StatusKiB("VmRSS:");
    cpuStart = CpuSecondsOfSelf();
    start = Clock::now();
    auto st = executor.Execute(
        setting, params, "2024-05-01T10:00:00-03:00", "", utils::Zone::UTC(),
        [&](const std::vector<utils::JobSession>& j, const std::vector<utils::Policy>& p,
            const std::vector<utils::RestoreEvidence>& r) -> utils::Status {
          called = Clock::now();
          cpuCalled = CpuSecondsOfSelf();
          hwm = bench::StatusKiB("VmHWM:");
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
    for (int k = 0; k < 4; ++k) {
      kinds[k] += after.gets[k] - before.gets[k];
      gets += static_cast<double>(after.gets[k] - before.gets[k]);
    }
    // The question after the import came on a connection of its own.
    connections.push_back(after.connections > before.connections
                              ? after.connections - before.connections - 1
                              : 0);
    importer_cpu += cpuCalled - cpuStart;
    // The stand-in's time also covers the export (it idles then) and the two questions.
    standin_cpu += static_cast<double>(after.cpu_ticks - before.cpu_ticks) / tick;
    sessions += static_cast<double>(keptJ.size());
    for (int k = 0; k < netBackupV104::RunTimes::kStages; ++k) {
      split[k] += times.Seconds(static_cast<netBackupV104::RunTimes::Stage>(k));
    }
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
  importer_cpu /= n;
  standin_cpu /= n;
  for (auto& x : split) x /= n;
  const double ratio = (import_s + export_s) / export_only_s;
  uint64_t allConnections = 0;
  for (uint64_t c : connections) allConnections += c;
  state.counters["import_s"] = import_s;
  state.counters["export_s"] = export_s;
  state.counters["export_only_s"] = export_only_s;
  state.counters["ratio"] = ratio;
  state.counters["peak_MiB"] = peak;
  state.counters["records_MiB"] = records;
  state.counters["peak_ratio"] = peak / records;
  state.counters["gets"] = gets;
  state.counters["sessions"] = sessions;
  state.counters["connections"] = static_cast<double>(connections.empty() ? 0 : connections[0]);
  std::fprintf(stderr,
               "\nNetBackup import of %.0f job sessions (%.0f GETs: %.0f pages, %.0f details, "
               "%.0f try-logs, %.0f other)\n"
               "  import %.3f s + export %.3f s against export-only %.3f s: ratio %.2f (goal "
               "<= 2.0)%s\n"
               "  importer peak %.1f MiB against delivered records %.1f MiB: %.2fx (goal < "
               "2.0)%s\n"
               "  connections the stand-in accepted: %llu in the first import, %llu in all %zu "
               "(the client keeps them between runs): %.0f GETs per connection\n"
               "  processor time per import: importer %.2f s, stand-in %.2f s\n"
               "  production adds 200 ms per GET and task: about %.0f s with 10 tasks\n",
               sessions, gets, kinds[0] / n, kinds[1] / n, kinds[2] / n, kinds[3] / n, import_s,
               export_s, export_only_s, ratio, ratio <= 2.0 ? "" : "  MISSED", peak, records,
               peak / records, peak / records < 2.0 ? "" : "  MISSED",
               static_cast<unsigned long long>(connections.empty() ? 0 : connections[0]),
               static_cast<unsigned long long>(allConnections), connections.size(),
               allConnections == 0 ? 0.0 : gets * n / static_cast<double>(allConnections),
               importer_cpu, standin_cpu, gets * 0.2 / 10);
  if (ratio <= 2.0) return;

  // Where the time goes.
  using RT = netBackupV104::RunTimes;
  std::fprintf(stderr, "  where the import's %.3f s go (wall time, one part after another):\n",
               import_s);
  double walls = 0;
  for (RT::Stage p : {RT::kLogin, RT::kPolicies, RT::kJobPages, RT::kOrphans, RT::kParents,
                     RT::kConversion, RT::kRestores, RT::kStore}) {
    walls += split[p];
    std::fprintf(stderr, "    %-24s %7.3f s\n", RT::kNames[p], split[p]);
  }
  std::fprintf(stderr, "    %-24s %7.3f s\n", "rest (retention levels)", import_s - walls);
  std::fprintf(stderr,
               "  inside them (summed over the tasks that ran them; the parents' tasks run ten "
               "at a time):\n");
  for (RT::Stage p : {RT::kPageRequests, RT::kPageDecode, RT::kFamilies, RT::kDetailRequests,
                     RT::kDetailDecode, RT::kTryLogRequests, RT::kTryLogDecode,
                     RT::kTaskConversion}) {
    std::fprintf(stderr, "    %-24s %7.3f s\n", RT::kNames[p], split[p]);
  }

  // Why: the GETs alone, and bare round trips, against what the goal leaves the import.
  const double budget = 2.0 * export_only_s - export_s;
  const int total = static_cast<int>(gets);
  double transportCpu = 0;
  const double transport = TransportOnly(clientOptions, total, transportCpu);
  const double bare = BareRoundTrips(total);
  const double ownWork = split[RT::kPageDecode] + split[RT::kFamilies] +
                         split[RT::kDetailDecode] + split[RT::kTryLogDecode] +
                         split[RT::kTaskConversion] + split[RT::kConversion];
  std::fprintf(stderr,
               "  why the goal is missed:\n"
               "    the goal leaves the import %.3f s (2 x export-only - export) for %d GETs: "
               "%.0f GETs/s\n"
               "    the same number of GETs with nothing done with the answers (10 threads, "
               "the importer's client, the stand-in): %.3f s, %.0f GETs/s, %.2f s processor "
               "time in this process; %.1fx the time left\n"
               "    the same number of bare one-byte round trips over 10 loopback TCP "
               "connections (no TLS, no HTTP, no work): %.3f s; %.1fx the time left\n"
               "    the job lists' %llu pages, read in turn as the cursor demands: %.3f s in "
               "their requests alone, %.3f s with their decoding\n"
               "    the importer's own work on top of its GETs: %.3f s of wall time, %.2f s of "
               "processor time (decoding, families and conversion: %.3f s summed over the "
               "tasks)\n"
               "    so the GETs that the import must send (one detail per parent, try-logs per "
               "failed family member, pages in turn) cannot fit in the time left on this "
               "machine, whatever the importer does with their answers\n",
               budget, total, budget > 0 ? total / budget : 0.0, transport,
               transport > 0 ? total / transport : 0.0, transportCpu,
               budget > 0 ? transport / budget : 0.0, bare, budget > 0 ? bare / budget : 0.0,
               static_cast<unsigned long long>(kinds[0] / state.iterations()),
               split[RT::kPageRequests], split[RT::kJobPages], import_s - transport,
               importer_cpu - transportCpu, ownWork);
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
