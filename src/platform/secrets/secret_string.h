#pragma once
// A holder for secret bytes (keys, tokens, stored credential texts) that overwrites them with zeros when
// it is released. It never grows in place, so no stale copy is left behind by a reallocation, and it is
// move-only: a copy exists only where a caller asks for one with clone().
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace corvane::platform {

class SecretString {
 public:
  SecretString() = default;
  // Copies `bytes` in; the caller still owns (and should wipe) its source.
  explicit SecretString(std::string_view bytes);
  explicit SecretString(std::span<const unsigned char> bytes);
  // Takes the contents of `text` and overwrites its whole buffer with zeros.
  static SecretString adopt(std::string&& text);

  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(SecretString&& other) noexcept;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString();

  // A view that is valid while this holder is alive and unchanged.
  std::string_view expose() const { return {data_.get(), size_}; }
  std::span<const unsigned char> bytes() const {
    return {reinterpret_cast<const unsigned char*>(data_.get()), size_};
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  SecretString clone() const { return SecretString(expose()); }
  // Zeroes the bytes now and leaves the holder empty.
  void wipe() noexcept;

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// Overwrites every byte a std::string owns (its whole capacity) with zeros and empties it.
void wipe_string(std::string& text) noexcept;
// Overwrites a byte range with zeros in a way the optimiser may not drop.
void wipe_bytes(void* data, std::size_t size) noexcept;

}  // namespace corvane::platform
