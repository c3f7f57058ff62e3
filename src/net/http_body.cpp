#include "net/http_body.h"

#include <algorithm>

#include "base/utf8.h"

namespace corvane::net::http_body {

bool CappedBuffer::feed(std::string_view chunk) {
  const std::size_t room = cap_ - std::min(cap_, bytes_.size());
  const std::size_t take = std::min(room, chunk.size());
  const std::size_t needed = bytes_.size() + take;
  if (needed > bytes_.capacity()) {
    // Grow geometrically, but never past the cap: the buffer must not cost more than the cap itself.
    bytes_.reserve(std::min(cap_, std::max(needed, bytes_.capacity() * 2)));
  }
  bytes_.append(chunk.substr(0, take));
  return take == chunk.size() && bytes_.size() < cap_;
}

void CappedBuffer::expect(std::size_t expected) { bytes_.reserve(std::min(cap_, expected)); }

std::string CappedBuffer::take_text() && { return utf8::lossy(std::move(bytes_)); }

}  // namespace corvane::net::http_body
