#pragma once
// Reading reply bodies without ever holding more than a chosen number of bytes of them.
#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "net/client.h"

namespace corvane::net::http_body {

// Consumes `reply`'s body until the end or until `cap` bytes are held, whichever comes first, and gives
// those bytes as text with every invalid UTF-8 sequence replaced by U+FFFD (so a character cut by the
// cap becomes U+FFFD; one split across two chunks is joined first and kept). A longer body is not an
// error: the rest is never pulled and the request is stopped. A cap of 0 reads nothing. A body that
// breaks off gives the engine's error and no text. Memory: the cap, plus the chunk in hand and the
// engine's window being refilled meanwhile (each at most net::Engine::kWindow).
asio::awaitable<std::expected<std::string, net::HttpError>> read_capped(net::Response reply,
                                                                          std::size_t cap);

// The buffer of read_capped: keeps the first `cap` bytes fed to it, never reserving past the cap.
class CappedBuffer {
 public:
  explicit CappedBuffer(std::size_t cap) : cap_(cap) {}
  // Keeps as much of `chunk` as fits; true while the buffer can take more.
  bool feed(std::string_view chunk);
  // Reserves room for a body announced as `expected` bytes, never more than the cap, so a sized body
  // is read into one allocation.
  void expect(std::size_t expected);
  bool full() const { return bytes_.size() >= cap_; }
  std::size_t size() const { return bytes_.size(); }
  std::size_t capacity() const { return bytes_.capacity(); }
  // The bytes as text, each ill-formed UTF-8 subpart replaced (see utf8::lossy).
  std::string take_text() &&;

 private:
  std::size_t cap_;
  std::string bytes_;
};

}  // namespace corvane::net::http_body
