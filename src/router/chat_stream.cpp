#include "router/chat_stream.h"

namespace corvane::router {

asio::awaitable<std::optional<ChatStreamEntry>> ChatStream::next() {
  auto wait = receiver_.next();
  auto got = co_await std::move(wait);
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

}  // namespace corvane::router
