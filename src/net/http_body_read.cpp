#include "net/http_body.h"

#include <charconv>

namespace corvane::net::http_body {

asio::awaitable<std::expected<std::string, net::HttpError>> read_capped(net::Response reply,
                                                                          std::size_t cap) {
  CappedBuffer buffer(cap);
  if (auto length = reply.header("Content-Length")) {
    std::size_t announced = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
    if (ec == std::errc() && end == length->data() + length->size()) buffer.expect(announced);
  }
  while (!buffer.full()) {
    net::Chunk chunk = co_await reply.next_chunk();
    if (!chunk) co_return std::unexpected(std::move(chunk).error());
    if (!chunk->has_value()) break;  // the end of the body
    if (!buffer.feed(**chunk)) break;
  }
  // Whatever the server still sends is not wanted: stop the transfer rather than drain it.
  reply.cancel();
  co_return std::move(buffer).take_text();
}

}  // namespace corvane::net::http_body
