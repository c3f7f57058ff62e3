#include "router/dialect_stream.h"

namespace corvane::router {

asio::awaitable<StreamPoll> next_event(DialectStream& stream) {
  for (;;) {
    auto step = stream.poll_next();
    if (step.kind != StreamPoll::Kind::pending) co_return step;
    co_await stream.source().fill();
  }
}

}  // namespace corvane::router
