#include "base/uuid.h"

#include <openssl/evp.h>
#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace corvane {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Random bytes come from the kernel in blocks, so that minting an id is not a system call each time.
// After fork() the child must not hand out the parent's remaining bytes again, or both processes would
// mint the same ids.
class RandomPool {
 public:
  RandomPool() {
    ::pthread_atfork(nullptr, nullptr, [] {
      RandomPool& p = instance();
      // Another thread of the parent may have held the lock at the fork; the child has only this thread.
      new (&p.mu_) std::mutex();
      std::memset(p.buf_, 0, sizeof(p.buf_));
      p.used_ = sizeof(p.buf_);
    });
  }

  static RandomPool& instance() {
    static RandomPool* pool = new RandomPool();  // never destroyed: ids may be minted during exit
    return *pool;
  }

  // Caller holds mu().
  void take(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      if (used_ == sizeof(buf_)) refill();
      std::size_t k = std::min(n, sizeof(buf_) - used_);
      std::memcpy(out, buf_ + used_, k);
      // Handed-out bytes are wiped so that a later dump of the pool cannot reveal earlier ids' bits.
      std::memset(buf_ + used_, 0, k);
      used_ += k;
      out += k;
      n -= k;
    }
  }

  std::mutex& mu() { return mu_; }

 private:
  void refill() {
    std::size_t got = 0;
    while (got < sizeof(buf_)) {
      ssize_t r = ::getrandom(buf_ + got, sizeof(buf_) - got, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        // Without a random source no id is safe to hand out.
        std::abort();
      }
      got += static_cast<std::size_t>(r);
    }
    used_ = 0;
  }

  std::mutex mu_;
  std::uint8_t buf_[4096];
  std::size_t used_ = sizeof(buf_);
};

// The version-7 layout used here (RFC 9562, "fixed-length dedicated counter" method):
//   48 bits unix milliseconds | 4 bits version | 12 bits counter (high) | 2 bits variant |
//   30 bits counter (low) | 32 bits random.
// The 42-bit counter starts each new millisecond at a random value below 2^41, leaving at least 2^41
// increments before it would overflow; an overflow borrows the next millisecond, as the RFC allows.
struct V7State {
  std::uint64_t last_ms = 0;
  std::uint64_t counter = 0;
};

constexpr std::uint64_t kCounterBits = 42;
constexpr std::uint64_t kCounterMax = (std::uint64_t{1} << kCounterBits) - 1;
constexpr std::uint64_t kTimestampMax = (std::uint64_t{1} << 48) - 1;

std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

bool parse_hyphenated(std::string_view s, Uuid& out, std::string* why, std::size_t offset) {
  // Groups of 8-4-4-4-12 digits with hyphens at 8, 13, 18 and 23.
  static constexpr std::size_t kHyphens[] = {8, 13, 18, 23};
  for (std::size_t h : kHyphens) {
    if (s[h] != '-') {
      if (why) *why = "invalid group separator: expected `-` at position " + std::to_string(offset + h + 1) +
                      ", found `" + std::string(1, s[h]) + "`";
      return false;
    }
  }
  std::size_t byte = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      ++i;
      continue;
    }
    int hi = hex_value(s[i]);
    int lo = hex_value(s[i + 1]);
    if (hi < 0 || lo < 0) {
      std::size_t bad = hi < 0 ? i : i + 1;
      if (why) *why = "invalid character: expected a hexadecimal digit, found `" + std::string(1, s[bad]) +
                      "` at position " + std::to_string(offset + bad + 1);
      return false;
    }
    out.bytes[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return true;
}

bool parse_simple(std::string_view s, Uuid& out, std::string* why) {
  for (std::size_t i = 0; i < 32; i += 2) {
    int hi = hex_value(s[i]);
    int lo = hex_value(s[i + 1]);
    if (hi < 0 || lo < 0) {
      std::size_t bad = hi < 0 ? i : i + 1;
      if (why) *why = "invalid character: expected a hexadecimal digit, found `" + std::string(1, s[bad]) +
                      "` at position " + std::to_string(bad + 1);
      return false;
    }
    out.bytes[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

void Uuid::write_to(char* out) const {
  std::size_t o = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[o++] = '-';
    out[o++] = kHexDigits[bytes[i] >> 4];
    out[o++] = kHexDigits[bytes[i] & 0x0f];
  }
}

std::string Uuid::to_string() const {
  std::string s(36, '\0');
  write_to(s.data());
  return s;
}

bool Uuid::is_nil() const {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

Uuid Uuid::from_bytes(const std::uint8_t* sixteen) {
  Uuid u;
  std::memcpy(u.bytes.data(), sixteen, 16);
  return u;
}

std::optional<Uuid> Uuid::parse(std::string_view text) { return parse_detailed(text, nullptr); }

std::optional<Uuid> Uuid::parse_detailed(std::string_view text, std::string* why) {
  Uuid u;
  static constexpr std::string_view kUrn = "urn:uuid:";
  switch (text.size()) {
    case 36:
      if (parse_hyphenated(text, u, why, 0)) return u;
      return std::nullopt;
    case 32:
      if (parse_simple(text, u, why)) return u;
      return std::nullopt;
    case 38:
      if (text.front() != '{' || text.back() != '}') {
        if (why) *why = "invalid format: a 38-character UUID must be enclosed in `{` and `}`";
        return std::nullopt;
      }
      if (parse_hyphenated(text.substr(1, 36), u, why, 1)) return u;
      return std::nullopt;
    case 45:
      if (!text.starts_with(kUrn)) {
        if (why) *why = "invalid format: a 45-character UUID must start with `urn:uuid:`";
        return std::nullopt;
      }
      if (parse_hyphenated(text.substr(kUrn.size()), u, why, kUrn.size())) return u;
      return std::nullopt;
    default:
      if (why) *why = "invalid length: expected 32, 36, 38 or 45 characters, found " + std::to_string(text.size());
      return std::nullopt;
  }
}

namespace ids {

Uuid new_uuid_v7() {
  static V7State state;
  // A clock before 1970 cannot be encoded; such a reading counts as the epoch itself, and the
  // generator's own monotonic state then keeps ids increasing.
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms_signed = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  std::uint64_t now_ms = ms_signed < 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(ms_signed), kTimestampMax);

  std::uint8_t rnd[12];
  std::uint64_t ms;
  std::uint64_t counter;
  {
    RandomPool& pool = RandomPool::instance();
    std::lock_guard lock(pool.mu());
    pool.take(rnd, sizeof rnd);
    if (now_ms > state.last_ms) {
      state.last_ms = now_ms;
      // Random start below 2^41 (the top counter bit stays clear).
      state.counter = load_u64(rnd) >> (64 - (kCounterBits - 1));
    } else if (state.counter < kCounterMax) {
      // Same millisecond, or the clock stepped back: stay on the last timestamp and count up.
      ++state.counter;
    } else {
      state.last_ms = std::min(state.last_ms + 1, kTimestampMax);
      state.counter = 0;
    }
    ms = state.last_ms;
    counter = state.counter;
  }

  Uuid u;
  for (int i = 0; i < 6; ++i) u.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  std::uint64_t hi12 = counter >> 30;
  std::uint64_t lo30 = counter & ((std::uint64_t{1} << 30) - 1);
  u.bytes[6] = static_cast<std::uint8_t>(0x70 | (hi12 >> 8));
  u.bytes[7] = static_cast<std::uint8_t>(hi12 & 0xff);
  u.bytes[8] = static_cast<std::uint8_t>(0x80 | (lo30 >> 24));
  u.bytes[9] = static_cast<std::uint8_t>(lo30 >> 16);
  u.bytes[10] = static_cast<std::uint8_t>(lo30 >> 8);
  u.bytes[11] = static_cast<std::uint8_t>(lo30);
  std::memcpy(u.bytes.data() + 12, rnd + 8, 4);
  return u;
}

Uuid new_uuid_v4() {
  Uuid u;
  {
    RandomPool& pool = RandomPool::instance();
    std::lock_guard lock(pool.mu());
    pool.take(u.bytes.data(), 16);
  }
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

}  // namespace ids

Uuid uuid_v5(const Uuid& name_space, std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // SHA-1 only fails on allocation failure inside OpenSSL; a wrong id would be worse than stopping.
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, name_space.bytes.data(), name_space.bytes.size()) == 1 &&
            EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 && EVP_DigestFinal_ex(ctx, digest, &len) == 1 &&
            len >= 16;
  EVP_MD_CTX_free(ctx);
  if (!ok) std::abort();
  Uuid u;
  std::memcpy(u.bytes.data(), digest, 16);
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x50);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

}  // namespace corvane

std::size_t std::hash<corvane::Uuid>::operator()(const corvane::Uuid& u) const noexcept {
  std::uint64_t a = 0, b = 0;
  std::memcpy(&a, u.bytes.data(), 8);
  std::memcpy(&b, u.bytes.data() + 8, 8);
  return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ULL));
}
