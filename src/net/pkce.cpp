#include "net/pkce.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/hash.h"

namespace corvane::net {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

void fill_from_system(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t r = ::getrandom(out.data() + got, out.size() - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "fatal: the system random source failed: %s\n", std::strerror(errno));
      std::abort();
    }
    got += static_cast<std::size_t>(r);
  }
}

}  // namespace

const RandomSource& system_random() {
  static const RandomSource source = &fill_from_system;
  return source;
}

namespace oauth {

std::string base64url(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::string random_token(std::size_t bytes, const RandomSource& random) {
  if (bytes == 0) return {};
  std::vector<std::uint8_t> raw(bytes);
  random(raw);
  std::string out = base64url(raw);
  // The raw bytes are as secret as the text made of them.
  std::memset(raw.data(), 0, raw.size());
  __asm__ __volatile__("" : : "r"(raw.data()) : "memory");
  return out;
}

std::string random_state(const RandomSource& random) { return random_token(32, random); }

}  // namespace oauth

namespace pkce {

std::string challenge_of(std::string_view verifier) {
  const hash::Digest32 digest = hash::sha256(verifier);
  return oauth::base64url(digest);
}

PkcePair new_pair(const RandomSource& random) {
  PkcePair pair;
  pair.verifier = oauth::random_token(64, random);
  pair.challenge = challenge_of(pair.verifier);
  return pair;
}

}  // namespace pkce

namespace oauth_callback {

bool state_mismatch(std::optional<std::string_view> expected, std::optional<std::string_view> returned) {
  if (!expected) return false;
  if (!returned) return true;
  if (expected->size() != returned->size()) return true;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected->size(); ++i) {
    diff |= static_cast<unsigned char>((*expected)[i] ^ (*returned)[i]);
    // Hides the running value from the optimiser, so the loop cannot be cut short once it is non-zero.
    __asm__ __volatile__("" : "+r"(diff));
  }
  return diff != 0;
}

}  // namespace oauth_callback
}  // namespace corvane::net
