#include "agent/database/encryption.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#ifdef __linux__
#include <sys/mman.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>

#include "agent/variables/variables.h"

namespace database {
namespace {

// The text of OpenSSL's oldest queued error, or `fallback` when none is queued. Empties the
// thread's queue so that later failures report their own cause.
std::string OpenSslError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  std::string text;
  if (code == 0) {
    text = fallback;
  } else {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    text = buf;
  }
  ERR_clear_error();
  return text;
}

}  // namespace

// ---- EncryptCache ----

namespace {

// An entry: this header, then the plain text's bytes, then the cell text's bytes.
struct EntryHeader {
  size_t plain_len;
  size_t cell_len;
};

const EntryHeader* HeaderOf(const char* entry) {
  return std::launder(reinterpret_cast<const EntryHeader*>(entry));
}
std::string_view PlainOf(const char* entry) {
  return {entry + sizeof(EntryHeader), HeaderOf(entry)->plain_len};
}
std::string_view CellOf(const char* entry) {
  const EntryHeader* h = HeaderOf(entry);
  return {entry + sizeof(EntryHeader) + h->plain_len, h->cell_len};
}

}  // namespace

namespace {

constexpr size_t kHugePage = 2 * 1024 * 1024;

// Zero-filled memory for the cache. Regions of whole 2 MiB units are mapped on their own and,
// on Linux, asked to be backed by huge pages: a large cache then costs few page faults.
struct Memory {
  char* data = nullptr;
  size_t size = 0;
  bool mapped = false;
};

Memory Acquire(size_t size) {
#ifdef __linux__
  if (size >= kHugePage && size % kHugePage == 0) {
    // Map one unit more and keep the 2 MiB-aligned part, as huge pages need.
    const size_t span = size + kHugePage;
    void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
      const auto base = reinterpret_cast<uintptr_t>(p);
      const uintptr_t aligned = (base + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
      if (aligned > base) munmap(p, aligned - base);
      const uintptr_t end = base + span;
      if (end > aligned + size) {
        munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
      }
      madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
      return Memory{reinterpret_cast<char*>(aligned), size, true};
    }
  }
#endif
  auto* p = static_cast<char*>(std::calloc(size, 1));
  if (p == nullptr) throw std::bad_alloc();
  return Memory{p, size, false};
}

void Release(const Memory& m) {
  if (m.data == nullptr) return;
#ifdef __linux__
  if (m.mapped) {
    munmap(m.data, m.size);
    return;
  }
#endif
  std::free(m.data);
}

}  // namespace

// Grow-only storage of the cache's entries: blocks that are never moved and are freed only
// with the cache. Blocks grow from 64 KiB up to 2 MiB.
class EncryptCache::Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (const Memory& b : blocks_) Release(b);
  }

  char* Allocate(size_t size) {
    size = (size + 7) & ~size_t{7};
    std::lock_guard lock(mu_);
    if (size > left_) {
      size_t block = next_block_;
      if (next_block_ < kHugePage) next_block_ *= 2;
      if (size > block / 4) {
        blocks_.push_back(Acquire(size));  // a large entry gets a block of its own
        return blocks_.back().data;
      }
      blocks_.push_back(Acquire(block));
      free_ = blocks_.back().data;
      left_ = block;
    }
    char* at = free_;
    free_ += size;
    left_ -= size;
    return at;
  }

 private:
  std::mutex mu_;
  std::vector<Memory> blocks_;
  char* free_ = nullptr;
  size_t left_ = 0;
  size_t next_block_ = 64 * 1024;
};

struct alignas(64) EncryptCache::Shard {
  mutable std::shared_mutex mu;
  // Open addressing over (hash, entry) pairs (null entry: free); the size is a power of two.
  // The hash beside the pointer lets a probe skip other texts without reading their entries.
  struct Slot {
    uint64_t hash;
    const char* entry;
  };
  Memory memory;  // the table's storage
  Slot* table = nullptr;
  size_t size = 0;
  size_t count = 0;

  Shard() = default;
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;
  ~Shard() { Release(memory); }

  const char* Lookup(std::string_view plain, uint64_t hash) const {
    if (size == 0) return nullptr;
    const size_t mask = size - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = table[i];
      if (slot.entry == nullptr) return nullptr;
      if (slot.hash == hash && PlainOf(slot.entry) == plain) return slot.entry;
    }
  }

  void Place(uint64_t hash, const char* e) {
    const size_t mask = size - 1;
    size_t i = hash & mask;
    while (table[i].entry != nullptr) i = (i + 1) & mask;
    table[i] = Slot{hash, e};
  }

  const char* Add(std::string_view plain, std::string_view cell, uint64_t hash, Arena& arena) {
    if ((count + 1) * 2 > size) {
      const Memory old = memory;
      const Slot* old_table = table;
      const size_t old_size = size;
      size = std::max<size_t>(256, old_size * 2);
      memory = Acquire(size * sizeof(Slot));  // zero-filled: every slot free
      table = reinterpret_cast<Slot*>(memory.data);
      for (size_t i = 0; i < old_size; ++i) {
        if (old_table[i].entry != nullptr) Place(old_table[i].hash, old_table[i].entry);
      }
      Release(old);
    }
    char* at = arena.Allocate(sizeof(EntryHeader) + plain.size() + cell.size());
    new (at) EntryHeader{plain.size(), cell.size()};
    if (!plain.empty()) std::memcpy(at + sizeof(EntryHeader), plain.data(), plain.size());
    std::memcpy(at + sizeof(EntryHeader) + plain.size(), cell.data(), cell.size());
    Place(hash, at);
    ++count;
    return at;
  }
};

EncryptCache::EncryptCache()
    : arenas_(std::make_unique<Arena[]>(kArenas)), shards_(std::make_unique<Shard[]>(kShards)) {}
EncryptCache::~EncryptCache() = default;

uint64_t EncryptCache::Hash(std::string_view plain) {
  return static_cast<uint64_t>(std::hash<std::string_view>{}(plain));
}

std::optional<EncryptCache::Entry> EncryptCache::Find(std::string_view plain, uint64_t hash) const {
  const Shard& shard = shards_[(hash >> 32) % kShards];
  std::shared_lock lock(shard.mu);
  const char* e = shard.Lookup(plain, hash);
  if (e == nullptr) return std::nullopt;
  return Entry{PlainOf(e), CellOf(e)};
}

std::string_view EncryptCache::Set(std::string_view plain, std::string_view cell, uint64_t hash) {
  const size_t index = (hash >> 32) % kShards;
  Shard& shard = shards_[index];
  std::unique_lock lock(shard.mu);
  const char* e = shard.Lookup(plain, hash);
  if (e == nullptr) e = shard.Add(plain, cell, hash, arenas_[index % kArenas]);
  return CellOf(e);
}

std::optional<std::string_view> EncryptCache::Get(std::string_view plain) const {
  auto e = Find(plain, Hash(plain));
  if (!e) return std::nullopt;
  return e->cell;
}

std::string_view EncryptCache::Set(std::string_view plain, std::string_view cell) {
  return Set(plain, cell, Hash(plain));
}

size_t EncryptCache::Size() const {
  size_t n = 0;
  for (size_t i = 0; i < kShards; ++i) {
    std::shared_lock lock(shards_[i].mu);
    n += shards_[i].count;
  }
  return n;
}

// ---- Encryptor ----

Encryptor::Encryptor(std::string_view secret, std::shared_ptr<EncryptCache> cache)
    : cache_(cache ? std::move(cache) : std::make_shared<EncryptCache>()) {
  unsigned int len = 0;
  if (EVP_Digest(secret.data(), secret.size(), key_.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != kKeySize) {
    // Cannot happen with a working library; NewSealer reports it.
    ERR_clear_error();
    key_.fill(0);
    key_ok_ = false;
  }
}

Encryptor::~Encryptor() { OPENSSL_cleanse(key_.data(), key_.size()); }

utils::Result<Sealer> Encryptor::NewSealer() const {
  if (!key_ok_) {
    return utils::Fail("failed to initialize cipher: the cell key could not be derived");
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) {
    return utils::Fail("failed to initialize cipher: " + OpenSslError("out of memory"));
  }
  if (EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key_.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) !=
          1) {
    EVP_CIPHER_CTX_free(ctx);
    return utils::Fail("failed to initialize cipher: " + OpenSslError("AES-256-GCM set-up failed"));
  }
  return Sealer(this, ctx);
}

utils::Result<std::string> Encryptor::Encrypt(std::string_view plain) const {
  auto sealer = NewSealer();
  if (!sealer) return utils::Fail(sealer.error());
  return sealer->Encrypt(plain);
}

utils::Result<std::string> Encryptor::EncryptWithCache(std::string_view plain) const {
  if (auto hit = cache_->Get(plain)) return std::string(*hit);
  auto sealer = NewSealer();
  if (!sealer) return utils::Fail(sealer.error());
  return sealer->EncryptWithCache(plain);
}

const Encryptor& ProcessEncryptor() {
  static const Encryptor encryptor(variables::SigningSecret, std::make_shared<EncryptCache>());
  return encryptor;
}

// ---- Sealer ----

Sealer::Sealer(Sealer&& other) noexcept
    : owner_(other.owner_),
      ctx_(std::exchange(other.ctx_, nullptr)),
      random_(other.random_),
      random_used_(other.random_used_),
      buffer_(std::move(other.buffer_)),
      hot_(std::move(other.hot_)),
      hot_count_(other.hot_count_) {
  other.random_used_ = sizeof(other.random_);
}

Sealer::~Sealer() {
  EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(random_.data(), random_.size());
}

utils::Status Sealer::NextNonce(uint8_t* out) {
  if (random_used_ + kNonceSize > random_.size()) {
    if (RAND_bytes(random_.data(), static_cast<int>(random_.size())) != 1) {
      return utils::Fail("failed to read random bytes: " +
                         OpenSslError("the secure random source failed"));
    }
    random_used_ = 0;
  }
  std::memcpy(out, random_.data() + random_used_, kNonceSize);
  random_used_ += kNonceSize;
  return {};
}

utils::Status Sealer::EncryptTo(std::string_view plain, std::string& out) {
  if (ctx_ == nullptr) return utils::Fail("failed to initialize cipher: no cipher context");
  const size_t raw_size = kNonceSize + kTagSize + plain.size();
  buffer_.resize(raw_size);
  uint8_t* nonce = buffer_.data();
  uint8_t* tag = nonce + kNonceSize;
  uint8_t* cipher = tag + kTagSize;

  if (auto s = NextNonce(nonce); !s) return s;
  if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) != 1) {
    return utils::Fail("failed to initialize cipher: " + OpenSslError("setting the nonce failed"));
  }
  const auto* in = reinterpret_cast<const uint8_t*>(plain.data());
  size_t done = 0;
  while (done < plain.size()) {
    const int piece = static_cast<int>(std::min<size_t>(plain.size() - done, INT_MAX / 2));
    int written = 0;
    if (EVP_EncryptUpdate(ctx_, cipher + done, &written, in + done, piece) != 1 ||
        written != piece) {
      return utils::Fail("failed to encrypt: " + OpenSslError("AES-256-GCM failed"));
    }
    done += static_cast<size_t>(piece);
  }
  int final_len = 0;
  if (EVP_EncryptFinal_ex(ctx_, cipher + done, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    return utils::Fail("failed to encrypt: " + OpenSslError("AES-256-GCM failed"));
  }

  out.resize(CellTextLength(plain.size()) + 1);  // EVP_EncodeBlock ends with a NUL
  size_t length = 0;
  // EVP_EncodeBlock takes an int length; encode in whole 3-byte groups.
  constexpr size_t kPiece = (INT_MAX / 4 / 3) * 3;
  for (size_t at = 0; at < raw_size;) {
    const size_t n = std::min(raw_size - at, kPiece);
    length +=
        static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()) + length,
                                            buffer_.data() + at, static_cast<int>(n)));
    at += n;
  }
  out.resize(length);
  return {};
}

utils::Status Sealer::EncryptWithCacheTo(std::string_view plain, std::string& out) {
  const uint64_t hash = EncryptCache::Hash(plain);
  const size_t mask = kHotSlots - 1;
  size_t hot = hash & mask;
  if (!hot_.empty()) {
    for (; hot_[hot].cell.data() != nullptr; hot = (hot + 1) & mask) {
      if (hot_[hot].hash == hash && hot_[hot].plain == plain) {
        out.assign(hot_[hot].cell);
        return {};
      }
    }
  }
  EncryptCache& cache = *owner_->cache_;
  if (auto hit = cache.Find(plain, hash)) {
    if (hot_count_ < kHotSlots / 2) {
      if (hot_.empty()) {
        hot_.assign(kHotSlots, HotSlot{});
        hot = hash & mask;
      }
      hot_[hot] = HotSlot{hash, hit->plain, hit->cell};  // `hot` is the free slot found above
      ++hot_count_;
    }
    out.assign(hit->cell);
    return {};
  }
  if (auto s = EncryptTo(plain, out); !s) return s;
  // Another thread may have stored this text meanwhile: its cell is the one that counts.
  std::string_view stored = cache.Set(plain, out, hash);
  if (stored != std::string_view(out)) out.assign(stored);
  return {};
}

utils::Result<std::string> Sealer::Encrypt(std::string_view plain) {
  std::string out;
  if (auto s = EncryptTo(plain, out); !s) return utils::Fail(s.error());
  return out;
}

utils::Result<std::string> Sealer::EncryptWithCache(std::string_view plain) {
  std::string out;
  if (auto s = EncryptWithCacheTo(plain, out); !s) return utils::Fail(s.error());
  return out;
}

}  // namespace database
