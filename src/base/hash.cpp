#include "base/hash.h"

#include <blake3.h>
#include <openssl/evp.h>

#include <cstdlib>

namespace corvane::hash {

struct Blake3Hasher::State {
  blake3_hasher h;
};

Digest32 blake3(const void* data, std::size_t size) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data, size);
  Digest32 out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

Blake3Hasher::Blake3Hasher() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->h); }
Blake3Hasher::~Blake3Hasher() = default;

void Blake3Hasher::update(const void* data, std::size_t size) { blake3_hasher_update(&state_->h, data, size); }

void Blake3Hasher::finalize(std::uint8_t* out, std::size_t out_len) const {
  blake3_hasher_finalize(&state_->h, out, out_len);
}

Digest32 Blake3Hasher::finalize() const {
  Digest32 out;
  finalize(out.data(), out.size());
  return out;
}

Digest32 sha256(const void* data, std::size_t size) {
  Digest32 out;
  unsigned int len = 0;
  // EVP_Digest only fails on allocation failure inside OpenSSL; a wrong digest would be worse than stopping.
  if (EVP_Digest(data, size, out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size()) std::abort();
  return out;
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    s[2 * i] = kDigits[data[i] >> 4];
    s[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return s;
}

}  // namespace corvane::hash
