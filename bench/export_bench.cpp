// Export-file insert throughput: the encrypted inserts against the floor of writing the same
// rows' already-encrypted cells through the same statement and transaction.
//
//   export_bench [--benchmark_filter=...] [--benchmark_format=json]
//
// PLV_BENCH_WORKERS=<n> sets the number of encryption workers (default: one per logical
// processor). Every iteration writes a new file in a fresh temporary folder and, for the
// encrypted runs, starts with an empty job-session cell cache, as the first run of a process
// does. The counter peak_rss_MiB is the process's peak resident memory so far.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/database/encryption.h"
#include "agent/database/export_file.h"
#include "agent/database/inserts.h"
#include "agent/database/statements.h"
#include "agent/sqlite/sqlite.h"
#include "agent/utils/records.h"

namespace {

namespace fs = std::filesystem;

const std::string kSecret = "benchmark throw-away secret";

unsigned Workers() {
  const char* env = std::getenv("PLV_BENCH_WORKERS");
  if (env != nullptr && std::atoi(env) > 0) return static_cast<unsigned>(std::atoi(env));
  return std::thread::hardware_concurrency();
}

double PeakRssMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// A deterministic generator, so every run writes the same rows.
struct Rng {
  uint64_t s;
  uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
};

std::string Pick(Rng& r, const std::vector<std::string>& v) { return v[r.Below(v.size())]; }

std::vector<std::string> Numbered(const std::string& stem, int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back(stem + std::to_string(i));
  return v;
}

// A realistic mix: a few dozen statuses, levels, types and policy names; unique ids and times;
// about 100 bytes of assets JSON; about 1 KB of logs JSON on one session in ten.
std::vector<utils::JobSession> MakeJobSessions(size_t n) {
  Rng r{0x9e3779b97f4a7c15ull};
  const auto statuses = Numbered("Status-", 36);
  const std::vector<std::string> levels = {"full", "incremental", "differential", "transactional",
                                           "not_defined"};
  const std::vector<std::string> types = {"backup", "archive", "replication",
                                          "copy",   "verify",  "restore"};
  const auto policies = Numbered("Daily backup of production servers #", 40);
  std::vector<utils::JobSession> v;
  v.reserve(n);
  int64_t start = 1714000000;
  for (size_t i = 0; i < n; ++i) {
    utils::JobSession j;
    j.PolicyName = Pick(r, policies);
    j.Status = Pick(r, statuses);
    start += 1 + static_cast<int64_t>(r.Below(60));
    j.StartTime = start;
    j.EndTime = start + 60 + static_cast<int64_t>(r.Below(7200));
    j.Size = std::to_string(r.Next() % 5000000000000ull);
    j.SessionId = "c0a8f3e2-7b41-4d2e-9a61-" + std::to_string(100000000000ull + i);
    j.Level = Pick(r, levels);
    j.ExpirationAt = r.Below(5) == 0 ? 0 : j.EndTime + 30 * 86400;
    j.Type = Pick(r, types);
    j.Assets = R"([{"name":"srv-)" + std::to_string(r.Below(50000)) +
               R"(.corp.example.com"},{"name":"db-)" + std::to_string(r.Below(50000)) +
               R"(\u0026logs"},{"name":"vol-)" + std::to_string(i) + R"("}])";
    if (i % 10 == 0) {
      std::string logs = "[";
      for (int k = 0; k < 8; ++k) {
        if (k) logs += ",";
        logs += R"({"date":")" + std::to_string(start + k) + R"(","error_code":")" +
                std::to_string(r.Below(900)) + R"(","message":"Processing object )" +
                std::to_string(r.Next() % 1000000) +
                R"( finished with warnings: retry scheduled, see job log for details"})";
      }
      j.Logs = logs + "]";
    } else {
      j.Logs = "[]";
    }
    v.push_back(std::move(j));
  }
  return v;
}

std::vector<utils::Policy> MakePolicies(size_t n) {
  Rng r{0x2545f4914f6cdd1dull};
  const auto policies = Numbered("Gold tier policy ", 40);
  std::vector<utils::Policy> v;
  v.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    v.push_back({Pick(r, policies), "vm-" + std::to_string(i) + ".corp.example.com"});
  }
  return v;
}

std::vector<utils::RestoreEvidence> MakeRestores(size_t n) {
  Rng r{0x5851f42d4c957f2dull};
  const auto statuses = Numbered("Restore status ", 12);
  std::vector<utils::RestoreEvidence> v;
  v.reserve(n);
  int64_t start = 1714000000;
  for (size_t i = 0; i < n; ++i) {
    start += 1 + static_cast<int64_t>(r.Below(60));
    v.push_back({"restore-" + std::to_string(i), start,
                 start + 30 + static_cast<int64_t>(r.Below(3600)), Pick(r, statuses),
                 std::to_string(r.Next() % 1000000000000ull)});
  }
  return v;
}

// A fresh folder per iteration, removed afterwards.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "plv_bench_XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
  }
  ~Scratch() { fs::remove_all(dir_); }
  sqlite::Database Create() {
    auto db = database::CreateEncryptedDatabase(dir_.string(), "palvera_bench_");
    if (!db) {
      std::fprintf(stderr, "%s\n", db.error().Text().c_str());
      std::abort();
    }
    return std::move(*db);
  }

 private:
  fs::path dir_;
};

struct Table {
  const char* name;
  const char* insert_sql;
  int columns;
};
const Table kJobSessions{"job_sessions", database::kInsertJobSessionSql, 11};
const Table kPolicies{"policies", database::kInsertPolicySql, 2};
const Table kRestores{"restore_evidences", database::kInsertRestoreEvidenceSql, 5};

using CellRows = std::vector<std::vector<std::string>>;

// The cells that the encrypted insert wrote, read back in row order.
CellRows ReadCells(sqlite::Database& db, const Table& t) {
  auto q = db.Prepare(std::string("SELECT * FROM ") + t.name + " ORDER BY id");
  CellRows rows;
  while (q && q->Step().value_or(false)) {
    std::vector<std::string> row;
    for (int c = 1; c <= t.columns; ++c) row.push_back(q->ColumnText(c));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The floor: the same pragmas, transaction and statement as the encrypted insert, with the
// cells already made.
void InsertCells(sqlite::Database& db, const Table& t, const CellRows& rows) {
  bool ok = db.Exec(database::kSynchronousOffSql) && db.Exec(database::kJournalInMemorySql);
  auto tx = sqlite::Transaction::Begin(db);
  auto stmt = db.Prepare(t.insert_sql);
  ok = ok && tx && stmt;
  for (size_t i = 0; ok && i < rows.size(); ++i) {
    for (int c = 0; ok && c < t.columns; ++c) ok = stmt->BindText(c + 1, rows[i][c]).has_value();
    ok = ok && stmt->Run();
  }
  if (ok) {
    *stmt = sqlite::Statement();
    ok = tx->Commit().has_value();
  }
  if (!ok) std::abort();
}

template <class Rec>
using InsertFn = utils::Status (*)(sqlite::Database&, const std::vector<Rec>&,
                                   const database::InsertOptions&);

template <class Rec>
void RunEncrypted(benchmark::State& state, const std::vector<Rec>& records, InsertFn<Rec> insert) {
  const unsigned workers = Workers();
  for (auto _ : state) {
    state.PauseTiming();
    auto scratch = std::make_unique<Scratch>();
    sqlite::Database db = scratch->Create();
    auto encryptor =
        std::make_unique<database::Encryptor>(kSecret, std::make_shared<database::EncryptCache>());
    state.ResumeTiming();
    auto s = insert(db, records, {encryptor.get(), workers});
    state.PauseTiming();
    if (!s) {
      state.SkipWithError(s.error().Text().c_str());
      break;
    }
    (void)db.Close();
    encryptor.reset();
    scratch.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(records.size()));
  state.counters["workers"] = workers;
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}

template <class Rec>
void RunPrecomputed(benchmark::State& state, const std::vector<Rec>& records, InsertFn<Rec> insert,
                    const Table& t) {
  CellRows cells;
  {
    Scratch scratch;
    sqlite::Database db = scratch.Create();
    database::Encryptor encryptor(kSecret, std::make_shared<database::EncryptCache>());
    if (!insert(db, records, {&encryptor, Workers()})) std::abort();
    cells = ReadCells(db, t);
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto scratch = std::make_unique<Scratch>();
    sqlite::Database db = scratch->Create();
    state.ResumeTiming();
    InsertCells(db, t, cells);
    state.PauseTiming();
    (void)db.Close();
    scratch.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(records.size()));
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}

void BM_InsertJobSessions(benchmark::State& state) {
  const auto jobs = MakeJobSessions(static_cast<size_t>(state.range(0)));
  RunEncrypted<utils::JobSession>(state, jobs, database::InsertJobSessions);
}
void BM_InsertPrecomputedCells(benchmark::State& state) {
  const auto jobs = MakeJobSessions(static_cast<size_t>(state.range(0)));
  RunPrecomputed<utils::JobSession>(state, jobs, database::InsertJobSessions, kJobSessions);
}
void BM_InsertPolicies(benchmark::State& state) {
  const auto policies = MakePolicies(static_cast<size_t>(state.range(0)));
  RunEncrypted<utils::Policy>(state, policies, database::InsertPolicies);
}
void BM_InsertPrecomputedPolicyCells(benchmark::State& state) {
  const auto policies = MakePolicies(static_cast<size_t>(state.range(0)));
  RunPrecomputed<utils::Policy>(state, policies, database::InsertPolicies, kPolicies);
}
void BM_InsertRestoreEvidences(benchmark::State& state) {
  const auto restores = MakeRestores(static_cast<size_t>(state.range(0)));
  RunEncrypted<utils::RestoreEvidence>(state, restores, database::InsertRestoreEvidences);
}
void BM_InsertPrecomputedRestoreCells(benchmark::State& state) {
  const auto restores = MakeRestores(static_cast<size_t>(state.range(0)));
  RunPrecomputed<utils::RestoreEvidence>(state, restores, database::InsertRestoreEvidences,
                                         kRestores);
}

BENCHMARK(BM_InsertJobSessions)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InsertPrecomputedCells)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InsertPolicies)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InsertPrecomputedPolicyCells)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_InsertRestoreEvidences)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InsertPrecomputedRestoreCells)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
