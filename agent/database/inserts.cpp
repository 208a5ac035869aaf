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

// The K cells of one record, one after the other in a single string (reused record after
// record), so that the writer reads each record from one stretch of memory.
template <size_t K>
struct Cells {
  std::string bytes;
  std::array<size_t, K + 1> starts{};
  std::string_view operator[](size_t k) const {
    return std::string_view(bytes).substr(starts[k], starts[k + 1] - starts[k]);
  }
};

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

// Encrypts `plains` in column order; the first failing field ends the record. `cell` is the
// worker's scratch space for one cell.
template <size_t K, bool kCached>
utils::Status EncryptFields(Sealer& sealer, const std::array<std::string_view, K>& plains,
                            Cells<K>& cells, std::string& cell) {
  cells.bytes.clear();
  for (size_t k = 0; k < K; ++k) {
    auto s =
        kCached ? sealer.EncryptWithCacheTo(plains[k], cell) : sealer.EncryptTo(plains[k], cell);
    if (!s) return s;
    cells.starts[k] = cells.bytes.size();
    cells.bytes += cell;
  }
  cells.starts[K] = cells.bytes.size();
  return {};
}

utils::Status encryptJob(Sealer& sealer, const utils::JobSession& j, Cells<11>& cells,
                         std::string& cell) {
  const Decimal start(j.StartTime), end(j.EndTime), expiration(j.ExpirationAt);
  const std::array<std::string_view, 11> plains = {
      j.PolicyName, j.Status,    start.view(), end.view(),
      j.Size,       j.SessionId, j.Level,      expirationAtValue(expiration, j.ExpirationAt),
      j.Type,       j.Assets,    j.Logs};
  return EncryptFields<11, true>(sealer, plains, cells, cell);
}

utils::Status encryptPolicy(Sealer& sealer, const utils::Policy& p, Cells<2>& cells,
                            std::string& cell) {
  return EncryptFields<2, false>(sealer, {p.PolicyName, p.AssetName}, cells, cell);
}

utils::Status encryptEvidence(Sealer& sealer, const utils::RestoreEvidence& r, Cells<5>& cells,
                              std::string& cell) {
  const Decimal start(r.StartTime), end(r.EndTime);
  return EncryptFields<5, false>(sealer, {r.SessionId, start.view(), end.view(), r.Status, r.Size},
                                 cells, cell);
}

unsigned WorkerCount(const InsertOptions& options) {
  if (options.workers > 0) return options.workers;
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// Chunks travel from the workers to the writer in whole buffers of kChunkSize records; chunk c
// is encrypted into buffer c % kBuffers, so the workers run at most kBuffers - 1 chunks ahead
// of the writer. A chunk is cut into blocks of kBlockSize records that the workers take in
// turn from one shared counter; the writer waits once per chunk, until all its blocks are in,
// and then writes the chunk's rows in list order.
constexpr size_t kBuffers = 3;
constexpr size_t kBlockSize = 25;
constexpr size_t kBlocksPerChunk = kChunkSize / kBlockSize;
static_assert(kChunkSize % kBlockSize == 0);

template <size_t K>
struct ChunkBuffer {
  std::vector<Cells<K>> cells = std::vector<Cells<K>>(kChunkSize);
  // The chunk's first record that failed to encrypt (kNone: none) and its error; guarded by
  // the hand-off's mutex.
  size_t first_failed = kNone;
  utils::Error error;
  static constexpr size_t kNone = SIZE_MAX;
};

// How the writer and the workers of one call meet: once per chunk on each side.
class Handoff {
 public:
  explicit Handoff(size_t records) : records_(records) {}

  // Blocks that make up chunk `chunk`.
  size_t BlocksIn(size_t chunk) const {
    const size_t in_chunk = std::min(kChunkSize, records_ - chunk * kChunkSize);
    return (in_chunk + kBlockSize - 1) / kBlockSize;
  }

  // Worker: waits until the buffer of `chunk` is free; false once the call is aborted.
  bool WaitForBuffer(size_t chunk) {
    const size_t needed = chunk + 1 < kBuffers ? 0 : chunk + 1 - kBuffers;
    if (written_.load(std::memory_order_acquire) >= needed) return !aborted();
    std::unique_lock lock(mu_);
    worker_cv_.wait(lock, [&] {
      return aborted_.load(std::memory_order_relaxed) ||
             written_.load(std::memory_order_relaxed) >= needed;
    });
    return !aborted();
  }

  // Worker: one block of `chunk` is in its buffer (encrypted or failed).
  void BlockDone(size_t chunk) {
    const size_t done = done_[chunk % kBuffers].fetch_add(1, std::memory_order_acq_rel) + 1;
    if (done == BlocksIn(chunk)) {
      std::lock_guard lock(mu_);
      writer_cv_.notify_one();
    }
  }

  // Worker: record `i` of the chunk in `buffer` failed; the first one in list order counts.
  template <size_t K>
  void Failed(ChunkBuffer<K>& buffer, size_t i, utils::Error error) {
    std::lock_guard lock(mu_);
    if (i < buffer.first_failed) {
      buffer.first_failed = i;
      buffer.error = std::move(error);
    }
  }

  // Writer: waits until every block of `chunk` is in.
  void WaitForChunk(size_t chunk) {
    std::atomic<size_t>& done = done_[chunk % kBuffers];
    const size_t blocks = BlocksIn(chunk);
    if (done.load(std::memory_order_acquire) == blocks) return;
    std::unique_lock lock(mu_);
    writer_cv_.wait(lock, [&] { return done.load(std::memory_order_acquire) == blocks; });
  }

  // Writer: `chunk` is written; its buffer is free for chunk + kBuffers.
  template <size_t K>
  void ChunkWritten(size_t chunk, ChunkBuffer<K>& buffer) {
    std::lock_guard lock(mu_);
    done_[chunk % kBuffers].store(0, std::memory_order_relaxed);
    buffer.first_failed = ChunkBuffer<K>::kNone;
    written_.store(chunk + 1, std::memory_order_release);
    worker_cv_.notify_all();
  }

  // Ends the call for every worker: those that wait are released, none takes a new block.
  void Abort() {
    std::lock_guard lock(mu_);
    aborted_.store(true, std::memory_order_relaxed);
    worker_cv_.notify_all();
  }

  bool aborted() const { return aborted_.load(std::memory_order_relaxed); }

 private:
  const size_t records_;
  std::atomic<size_t> written_{0};  // chunks written
  std::atomic<size_t> done_[kBuffers] = {0, 0, 0};
  std::atomic<bool> aborted_{false};
  std::mutex mu_;
  std::condition_variable worker_cv_;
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
                        utils::Status (*encrypt_record)(Sealer&, const Rec&, Cells<K>&,
                                                        std::string&)) {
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

    const size_t chunks = (n + kChunkSize - 1) / kChunkSize;
    std::vector<ChunkBuffer<K>> buffers(std::min(chunks, kBuffers));
    std::atomic<size_t> next{0};  // the next block to hand out, counted over the whole list
    Handoff handoff(n);
    WorkerPool pool(handoff);

    auto work = [&](Sealer& sealer) {
      std::string cell;
      for (;;) {
        const size_t block = next.fetch_add(1, std::memory_order_relaxed);
        const size_t chunk = block / kBlocksPerChunk;
        const size_t first = chunk * kChunkSize + (block % kBlocksPerChunk) * kBlockSize;
        if (first >= n) return;  // only the last chunk is short: no block after this one
        if (!handoff.WaitForBuffer(chunk)) return;
        ChunkBuffer<K>& buffer = buffers[chunk % kBuffers];
        const size_t end = std::min(first + kBlockSize, n);
        for (size_t i = first; i < end; ++i) {
          auto s = encrypt_record(sealer, records[i], buffer.cells[i % kChunkSize], cell);
          if (!s) {
            handoff.Failed(buffer, i, s.error());
            break;  // the chunk fails at its first failed record; the rest is not needed
          }
        }
        handoff.BlockDone(chunk);
      }
    };
    try {
      for (Sealer& sealer : sealers) pool.threads().emplace_back(work, std::ref(sealer));
    } catch (const std::system_error& e) {
      pool.Stop();
      return utils::Fail(
          utils::Error(std::string("encryption error: cannot start a worker: ") + e.what()));
    }

    for (size_t chunk = 0; chunk < chunks && !failure; ++chunk) {
      handoff.WaitForChunk(chunk);
      ChunkBuffer<K>& buffer = buffers[chunk % kBuffers];
      const size_t first = chunk * kChunkSize;
      const size_t end = std::min(first + kChunkSize, n);
      // Set by the workers before their blocks were counted in, read after: no lock needed.
      const size_t failed_at = buffer.first_failed;
      for (size_t i = first; i < end; ++i) {
        if (i == failed_at) {
          failure = utils::Wrapf("encryption error: ", buffer.error);
          break;
        }
        const Cells<K>& cells = buffer.cells[i % kChunkSize];
        utils::Status s;
        for (size_t k = 0; k < K && s; ++k) s = stmt->BindText(static_cast<int>(k + 1), cells[k]);
        if (s) s = stmt->Run();
        if (!s) {
          failure = utils::Wrapf(insert_error, s.error());
          break;
        }
      }
      if (!failure) handoff.ChunkWritten(chunk, buffer);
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
