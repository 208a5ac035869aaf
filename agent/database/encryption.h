// Cell encryption of the export file.
//
// Every value of the export file is stored as a cell: 12 random nonce bytes, the 16-byte
// AES-256-GCM tag, then the ciphertext (no additional data), all in standard Base64 with
// padding. The cell key is the SHA-256 digest of the signing secret's bytes.
//
// An Encryptor holds the cell key and the job-session cell cache it serves. Each thread that
// encrypts makes its own Sealer (one cipher context, reused for every cell it seals).
// Start-up wires the process-wide encryptor to the built-in secret (ProcessEncryptor); tests
// build their own with a throw-away secret and a fresh cache.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace database {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kKeySize = 32;

// Plain text -> cell text of job-session values, for as long as the cache lives: equal plain
// texts get equal cells. Lookups run side by side; a store is exclusive. The first cell
// stored for a text stays (a later store of the same text returns it), so a cell once handed
// out is the cell of its text for good. The cache is split into shards, each behind its own
// reader/writer lock; entries are packed into large blocks that are freed with the cache.
// It is never emptied and has no bound.
class EncryptCache {
 public:
  EncryptCache();
  ~EncryptCache();
  EncryptCache(const EncryptCache&) = delete;
  EncryptCache& operator=(const EncryptCache&) = delete;

  // The returned views stay valid as long as the cache.
  std::optional<std::string_view> Get(std::string_view plain) const;
  // Stores `cell` unless a cell is stored for `plain` already; returns the stored cell.
  std::string_view Set(std::string_view plain, std::string_view cell);
  size_t Size() const;

  // The same with the text's Hash computed once by the caller. Find also gives the cache's
  // own copy of the plain text (valid as long as the cache).
  struct Entry {
    std::string_view plain;
    std::string_view cell;
  };
  static uint64_t Hash(std::string_view plain);
  std::optional<Entry> Find(std::string_view plain, uint64_t hash) const;
  std::string_view Set(std::string_view plain, std::string_view cell, uint64_t hash);

 private:
  class Arena;
  struct Shard;
  static constexpr size_t kShards = 256;
  static constexpr size_t kArenas = 8;  // shard i stores into arena i % kArenas
  std::unique_ptr<Arena[]> arenas_;
  std::unique_ptr<Shard[]> shards_;
};

class Encryptor;

// One cipher context, owned by one thread at a time.
class Sealer {
 public:
  Sealer(Sealer&& other) noexcept;
  Sealer& operator=(Sealer&&) = delete;
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;
  ~Sealer();

  // A new cell for `plain`, with a fresh nonce. Fails with the random source's error.
  utils::Result<std::string> Encrypt(std::string_view plain);
  // The cached cell of `plain`, or a new one that is then cached.
  utils::Result<std::string> EncryptWithCache(std::string_view plain);

  // The same, writing the cell text into `out` (its storage is reused).
  utils::Status EncryptTo(std::string_view plain, std::string& out);
  utils::Status EncryptWithCacheTo(std::string_view plain, std::string& out);

 private:
  friend class Encryptor;
  Sealer(const Encryptor* owner, EVP_CIPHER_CTX* ctx) : owner_(owner), ctx_(ctx) {}
  utils::Status NextNonce(uint8_t* out);

  const Encryptor* owner_;
  EVP_CIPHER_CTX* ctx_;
  // Nonces are drawn from the secure random source in batches; each is used once.
  std::array<uint8_t, 256 * kNonceSize> random_{};
  size_t random_used_ = sizeof(random_);
  std::vector<uint8_t> buffer_;
  // Cache entries this thread found repeated, so that frequent values (statuses, levels,
  // policy names) are served without touching the shared cache's locks. It only ever holds
  // what the shared cache holds, so it cannot change which cell a text gets.
  struct HotSlot {
    uint64_t hash = 0;
    std::string_view plain;
    std::string_view cell;  // null data: a free slot
  };
  static constexpr size_t kHotSlots = 4096;
  std::vector<HotSlot> hot_;  // open addressing, filled to half at most
  size_t hot_count_ = 0;
};

class Encryptor {
 public:
  // `secret`: the signing secret's bytes; `cache`: the job-session cell cache to use (a new
  // one when null).
  Encryptor(std::string_view secret, std::shared_ptr<EncryptCache> cache);
  ~Encryptor();
  Encryptor(const Encryptor&) = delete;
  Encryptor& operator=(const Encryptor&) = delete;

  // A cipher context set up with the cell key. Failure: "failed to initialize cipher: %v".
  utils::Result<Sealer> NewSealer() const;

  // One-off cells (each call sets up a cipher context of its own).
  utils::Result<std::string> Encrypt(std::string_view plain) const;
  utils::Result<std::string> EncryptWithCache(std::string_view plain) const;

  EncryptCache& Cache() const { return *cache_; }

 private:
  friend class Sealer;
  std::array<uint8_t, kKeySize> key_{};
  bool key_ok_ = true;
  std::shared_ptr<EncryptCache> cache_;
};

// The process-wide encryptor: set up once, on first use, with variables::SigningSecret and
// the process-wide cache; later calls return the same encryptor.
const Encryptor& ProcessEncryptor();

// Length of the cell text of a plain text of `n` bytes.
constexpr size_t CellTextLength(size_t n) { return 4 * ((kNonceSize + kTagSize + n + 2) / 3); }

}  // namespace database
