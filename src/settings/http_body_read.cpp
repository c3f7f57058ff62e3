#include "settings/http_body.h"

namespace corvane::settings::http_body {

asio::awaitable<std::expected<std::string, http::HttpError>> read_capped(http::Response reply,
                                                                          std::size_t cap) {
  CappedBuffer buffer(cap);
  while (!buffer.full()) {
    http::Chunk chunk = co_await reply.next_chunk();
    if (!chunk) co_return std::unexpected(std::move(chunk).error());
    if (!chunk->has_value()) break;  // the end of the body
    if (!buffer.feed(**chunk)) break;
  }
  // Whatever the server still sends is not wanted: stop the transfer rather than drain it.
  reply.cancel();
  co_return std::move(buffer).take_text();
}

}  // namespace corvane::settings::http_body
