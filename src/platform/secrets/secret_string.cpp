#include "platform/secrets/secret_string.h"

#include <cstring>
#include <string.h>  // explicit_bzero

namespace corvane::platform {

void wipe_bytes(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

void wipe_string(std::string& text) noexcept {
  // The bytes past size() may still hold an earlier, longer value.
  wipe_bytes(text.data(), text.capacity());
  text.clear();
}

SecretString::SecretString(std::string_view bytes) : size_(bytes.size()) {
  if (size_ != 0) {
    data_ = std::make_unique_for_overwrite<char[]>(size_);
    std::memcpy(data_.get(), bytes.data(), size_);
  }
}

SecretString::SecretString(std::span<const unsigned char> bytes)
    : SecretString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) {}

SecretString SecretString::adopt(std::string&& text) {
  SecretString out(std::string_view{text});
  wipe_string(text);
  return out;
}

SecretString::SecretString(SecretString&& other) noexcept
    : data_(std::move(other.data_)), size_(other.size_) {
  other.size_ = 0;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe();
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

SecretString::~SecretString() { wipe(); }

void SecretString::wipe() noexcept {
  wipe_bytes(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

}  // namespace corvane::platform
