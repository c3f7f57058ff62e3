#pragma once
// Hashing: BLAKE3 (one-shot and incremental, SIMD dispatch), SHA-256 (OpenSSL) and FNV-1a.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::hash {

using Digest32 = std::array<std::uint8_t, 32>;

Digest32 blake3(const void* data, std::size_t size);
inline Digest32 blake3(std::string_view bytes) { return blake3(bytes.data(), bytes.size()); }

// Incremental BLAKE3; update() any number of times, then finalize(). Equal to the one-shot form over the
// concatenated input.
class Blake3Hasher {
 public:
  Blake3Hasher();
  ~Blake3Hasher();
  Blake3Hasher(const Blake3Hasher&) = delete;
  Blake3Hasher& operator=(const Blake3Hasher&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // Writes `out_len` bytes of output (32 for the ordinary digest). The hasher may still be updated after.
  void finalize(std::uint8_t* out, std::size_t out_len) const;
  Digest32 finalize() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Digest32 sha256(const void* data, std::size_t size);
inline Digest32 sha256(std::string_view bytes) { return sha256(bytes.data(), bytes.size()); }

std::uint64_t fnv1a64(std::string_view bytes);

// Lower-case hexadecimal of any byte range.
std::string to_hex(const std::uint8_t* data, std::size_t size);
inline std::string to_hex(const Digest32& d) { return to_hex(d.data(), d.size()); }

}  // namespace corvane::hash
