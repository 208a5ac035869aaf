#include "agent/database/inserts.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "agent/database/statements.h"

namespace database {
namespace {

template <size_t K>
using Cells = std::array<std::string, K>;

// A whole number as "%d" prints it, without allocating.
class Decimal {
 public:
  explicit Decimal(int64_t v) {
    len_ = static_cast<size_t>(std::to_chars(buf_, buf_ + sizeof(buf_), v).ptr - buf_);
  }
  std::string_view view() const { return {buf_, len_}; }

 private:
  char buf_[24];
  size_t len_;
};

// The plain text of an expiration: empty for 0 (no value known).
std::string_view expirationAtValue(const Decimal& d, int64_t expiration_at) {
  return expiration_at == 0 ? std::string_view() : d.view();
}

// Encrypts `plains` in column order; the first failing field ends the record.
template <size_t K, bool kCached>
utils::Status EncryptFields(Sealer& sealer, const std::array<std::string_view, K>& plains,
                            Cells<K>& cells) {
  for (size_t k = 0; k < K; ++k) {
    auto s = kCached ? sealer.EncryptWithCacheTo(plains[k], cells[k])
                     : sealer.EncryptTo(plains[k], cells[k]);
    if (!s) return s;
  }
  return {};
}

utils::Status encryptJob(Sealer& sealer, const utils::JobSession& j, Cells<11>& cells) {
  const Decimal start(j.StartTime), end(j.EndTime), expiration(j.ExpirationAt);
  const std::array<std::string_view, 11> plains = {
      j.PolicyName, j.Status,    start.view(), end.view(),
      j.Size,       j.SessionId, j.Level,      expirationAtValue(expiration, j.ExpirationAt),
      j.Type,       j.Assets,    j.Logs};
  return EncryptFields<11, true>(sealer, plains, cells);
}

utils::Status encryptPolicy(Sealer& sealer, const utils::Policy& p, Cells<2>& cells) {
  return EncryptFields<2, false>(sealer, {p.PolicyName, p.AssetName}, cells);
}

utils::Status encryptEvidence(Sealer& sealer, const utils::RestoreEvidence& r, Cells<5>& cells) {
  const Decimal start(r.StartTime), end(r.EndTime);
  return EncryptFields<5, false>(sealer, {r.SessionId, start.view(), end.view(), r.Status, r.Size},
                                 cells);
}

unsigned WorkerCount(const InsertOptions& options) {
  if (options.workers > 0) return options.workers;
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// One encrypted record on its way from a worker to the writer. The slot of position p of a
// chunk carries the records p, p + kChunkSize, p + 2 * kChunkSize ... in turn: `owner` is the
// record that may fill it next, and moves on once the writer has written that record.
template <size_t K>
struct Slot {
  std::atomic<size_t> owner{0};
  bool failed = false;
  Cells<K> cells;
  utils::Error error;
};

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// How the writer and the workers of one call meet.
//
// Chunks are written one after the other. Within a chunk the writer takes the records in the
// order in which their encryption finished (list order when there is one worker), through a
// completion list per chunk; the records of the next chunk may be encrypted meanwhile, but
// are written only after the chunk before. A chunk's completion list is reused two chunks
// later, once it has been read to the end.
//
// Sleepers block on condition variables and are woken only when they sleep: workers that
// wait for a slot in batches (and always before the writer sleeps), the writer when the entry
// it waits for is published.
class Handoff {
 public:
  Handoff() {
    for (auto& list : done_) list = std::make_unique<std::atomic<size_t>[]>(kChunkSize);
  }

  // Worker: waits until `slot` may take record i; false once the call is aborted.
  template <size_t K>
  bool WaitForSlot(size_t i, const Slot<K>& slot) {
    if (slot.owner.load(std::memory_order_acquire) == i) return !aborted();
    std::unique_lock lock(mu_);
    room_waiters_.fetch_add(1, std::memory_order_seq_cst);
    room_cv_.wait(lock, [&] {
      return aborted_.load(std::memory_order_seq_cst) ||
             slot.owner.load(std::memory_order_seq_cst) == i;
    });
    room_waiters_.fetch_sub(1, std::memory_order_relaxed);
    return !aborted();
  }

  // Worker: record i is in its slot (encrypted or failed).
  void Done(size_t i) {
    const size_t list = (i / kChunkSize) % 2;
    const size_t at = done_count_[list].fetch_add(1, std::memory_order_relaxed);
    done_[list][at].store(i + 1, std::memory_order_seq_cst);
    if (writer_waits_for_.load(std::memory_order_seq_cst) == Key(list, at)) {
      std::lock_guard lock(mu_);
      writer_cv_.notify_one();
    }
  }

  // Writer: the record that finished `at`-th in chunk `chunk`.
  size_t Next(size_t chunk, size_t at) {
    const size_t list = chunk % 2;
    std::atomic<size_t>& entry = done_[list][at];
    size_t v = entry.load(std::memory_order_acquire);
    if (v == 0) {
      WakeWorkers();  // nobody may sleep on a free slot while the writer sleeps
      for (int spin = 0; spin < kSpin && v == 0; ++spin) {
        CpuRelax();
        v = entry.load(std::memory_order_acquire);
      }
    }
    if (v == 0) {
      std::unique_lock lock(mu_);
      writer_waits_for_.store(Key(list, at), std::memory_order_seq_cst);
      writer_cv_.wait(lock, [&] { return (v = entry.load(std::memory_order_seq_cst)) != 0; });
      writer_waits_for_.store(kNobody, std::memory_order_relaxed);
    }
    return v - 1;
  }

  // Writer: chunk `chunk` is written; its completion list is free for the chunk after next.
  void ChunkDone(size_t chunk, size_t records) {
    const size_t list = chunk % 2;
    for (size_t k = 0; k < records; ++k) done_[list][k].store(0, std::memory_order_relaxed);
    done_count_[list].store(0, std::memory_order_relaxed);
  }

  // Writer: record i is written and its slot handed to record i + kChunkSize.
  template <size_t K>
  void Written(size_t i, Slot<K>& slot) {
    slot.owner.store(i + kChunkSize, std::memory_order_seq_cst);
    if (++written_ % kWakeEvery == 0) WakeWorkers();
  }

  // Ends the call for every worker: those that wait are released, none takes a new record.
  void Abort() {
    aborted_.store(true, std::memory_order_seq_cst);
    std::lock_guard lock(mu_);
    room_cv_.notify_all();
  }

  bool aborted() const { return aborted_.load(std::memory_order_acquire); }

 private:
  static constexpr size_t kNobody = SIZE_MAX;
  static constexpr size_t kWakeEvery = kChunkSize / 2;
  static constexpr int kSpin = 2000;

  static size_t Key(size_t list, size_t at) { return list * kChunkSize + at; }

  void WakeWorkers() {
    if (room_waiters_.load(std::memory_order_seq_cst) == 0) return;
    std::lock_guard lock(mu_);
    room_cv_.notify_all();
  }

  size_t written_ = 0;                              // writer only
  std::unique_ptr<std::atomic<size_t>[]> done_[2];  // record + 1 in finishing order; 0: not yet
  std::atomic<size_t> done_count_[2] = {0, 0};
  std::atomic<bool> aborted_{false};
  std::atomic<size_t> writer_waits_for_{kNobody};
  std::atomic<int> room_waiters_{0};
  std::mutex mu_;
  std::condition_variable room_cv_;
  std::condition_variable writer_cv_;
};

// The worker threads of one call. Whatever way the call leaves, Stop releases every worker
// that waits and joins them all before the call's state goes away.
class WorkerPool {
 public:
  explicit WorkerPool(Handoff& handoff) : handoff_(handoff) {}
  ~WorkerPool() { Stop(); }

  std::vector<std::thread>& threads() { return threads_; }

  void Stop() {
    handoff_.Abort();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  Handoff& handoff_;
  std::vector<std::thread> threads_;
};

template <class Rec, size_t K>
utils::Status RunInsert(sqlite::Database& db, const std::vector<Rec>& records, const char* sql,
                        std::string_view insert_error, const InsertOptions& options,
                        utils::Status (*encrypt_record)(Sealer&, const Rec&, Cells<K>&)) {
  if (auto s = db.Exec(kSynchronousOffSql); !s) {
    return utils::Fail(utils::Wrapf("failed to set synchronous pragma: ", s.error()));
  }
  if (auto s = db.Exec(kJournalInMemorySql); !s) {
    return utils::Fail(utils::Wrapf("failed to set journal_mode pragma: ", s.error()));
  }
  auto tx = sqlite::Transaction::Begin(db);  // rolls back on every way out until committed
  if (!tx) return utils::Fail(utils::Wrapf("failed to begin transaction: ", tx.error()));
  auto stmt = db.Prepare(sql);
  if (!stmt) return utils::Fail(utils::Wrapf("failed to prepare statement: ", stmt.error()));

  const size_t n = records.size();
  utils::Error failure;
  if (n > 0) {
    const Encryptor& encryptor = options.encryptor ? *options.encryptor : ProcessEncryptor();
    const size_t workers = std::min<size_t>(WorkerCount(options), n);
    std::vector<Sealer> sealers;
    sealers.reserve(workers);
    for (size_t w = 0; w < workers; ++w) {
      auto sealer = encryptor.NewSealer();
      if (!sealer) return utils::Fail(utils::Wrapf("encryption error: ", sealer.error()));
      sealers.push_back(std::move(*sealer));
    }

    // Record i travels through slot i % kChunkSize; a slot holds one record at a time, so at
    // most one chunk is encrypted ahead of the writer.
    const size_t window = std::min(n, kChunkSize);
    auto slots = std::make_unique<Slot<K>[]>(window);
    for (size_t p = 0; p < window; ++p) slots[p].owner.store(p, std::memory_order_relaxed);
    std::atomic<size_t> next{0};  // the next record to hand out
    Handoff handoff;
    WorkerPool pool(handoff);

    auto work = [&](Sealer& sealer) {
      for (;;) {
        const size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= n) return;
        Slot<K>& slot = slots[i % kChunkSize];
        if (!handoff.WaitForSlot(i, slot)) return;
        auto s = encrypt_record(sealer, records[i], slot.cells);
        slot.failed = !s;
        if (!s) slot.error = s.error();
        handoff.Done(i);
        if (!s) return;  // a worker that failed handles no further record
      }
    };
    try {
      for (Sealer& sealer : sealers) pool.threads().emplace_back(work, std::ref(sealer));
    } catch (const std::system_error& e) {
      pool.Stop();
      return utils::Fail(
          utils::Error(std::string("encryption error: cannot start a worker: ") + e.what()));
    }

    for (size_t chunk = 0; chunk * kChunkSize < n && !failure; ++chunk) {
      const size_t records_in_chunk = std::min(kChunkSize, n - chunk * kChunkSize);
      for (size_t at = 0; at < records_in_chunk; ++at) {
        const size_t i = handoff.Next(chunk, at);
        Slot<K>& slot = slots[i % kChunkSize];
        if (slot.failed) {
          failure = utils::Wrapf("encryption error: ", slot.error);
          break;
        }
        utils::Status s;
        for (size_t k = 0; k < K && s; ++k) {
          s = stmt->BindText(static_cast<int>(k + 1), slot.cells[k]);
        }
        if (s) s = stmt->Run();
        if (!s) {
          failure = utils::Wrapf(insert_error, s.error());
          break;
        }
        handoff.Written(i, slot);
      }
      if (!failure) handoff.ChunkDone(chunk, records_in_chunk);
    }
    pool.Stop();  // releases and joins every worker, also after a failure
  }
  if (failure) return utils::Fail(std::move(failure));

  stmt = sqlite::Statement();  // closed before the commit
  if (auto s = tx->Commit(); !s) {
    return utils::Fail(utils::Wrapf("failed to commit transaction: ", s.error()));
  }
  return {};
}

}  // namespace

utils::Status InsertJobSessions(sqlite::Database& db, const std::vector<utils::JobSession>& jobs,
                                const InsertOptions& options) {
  return RunInsert<utils::JobSession, 11>(db, jobs, kInsertJobSessionSql,
                                          "failed to insert job session: ", options, encryptJob);
}

utils::Status InsertPolicies(sqlite::Database& db, const std::vector<utils::Policy>& policies,
                             const InsertOptions& options) {
  return RunInsert<utils::Policy, 2>(db, policies, kInsertPolicySql,
                                     "failed to insert policy: ", options, encryptPolicy);
}

utils::Status InsertRestoreEvidences(sqlite::Database& db,
                                     const std::vector<utils::RestoreEvidence>& restores,
                                     const InsertOptions& options) {
  return RunInsert<utils::RestoreEvidence, 5>(db, restores, kInsertRestoreEvidenceSql,
                                              "failed to insert restore evidence: ", options,
                                              encryptEvidence);
}

}  // namespace database
