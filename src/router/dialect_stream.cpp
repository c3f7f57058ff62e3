#include "router/dialect_stream.h"

#include <limits>

#include "base/json/roads.h"

namespace corvane::router {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

RouterError data_line_too_long() {
  return RouterError::ParseError{"SSE data line exceeds " + std::to_string(DialectStream::kMaxEventData) + " bytes"};
}

}  // namespace

DialectStream::DialectStream(net::SseSource source, async::CancellationToken token, Texts texts)
    : source_(std::move(source)), token_(std::move(token)), texts_(texts) {}

DialectStream::~DialectStream() = default;

StreamPoll DialectStream::fail(RouterError error) {
  token_.cancel();
  StreamPoll out;
  out.kind = StreamPoll::Kind::failed;
  out.error = std::move(error);
  return out;
}

StreamPoll DialectStream::poll_next() {
  for (;;) {
    if (!pending_.empty()) {
      source_.activity()->store(false, std::memory_order_relaxed);
      StreamPoll out;
      out.kind = StreamPoll::Kind::event;
      out.event = std::move(pending_.front());
      pending_.pop_front();
      return out;
    }
    auto step = source_.poll();
    switch (step.kind) {
      case net::SseStep::Kind::need_more: {
        StreamPoll out;
        if (source_.activity()->exchange(false, std::memory_order_acq_rel)) {
          out.kind = StreamPoll::Kind::event;
          out.event = StreamEvent::ActivityTick{};
        }
        return out;
      }
      case net::SseStep::Kind::end: {
        StreamPoll out;
        out.kind = StreamPoll::Kind::end;
        return out;
      }
      case net::SseStep::Kind::failed:
        switch (step.error.kind) {
          case net::SseError::Kind::transport:
            return fail(RouterError::Network{step.error.message()});
          case net::SseError::Kind::too_long:
            // Only the data limit's cap makes this: the event would have failed it.
            return fail(data_line_too_long());
          case net::SseError::Kind::utf8:
            return fail(RouterError::ParseError{std::string(texts_.decode_prefix) + step.error.message()});
        }
        return fail(RouterError::ParseError{std::string(texts_.decode_prefix) + step.error.message()});
      case net::SseStep::Kind::event:
        break;
    }
    const std::string_view data = step.event.data;
    if (take_terminator(data)) continue;
    if (data.size() > kMaxEventData) return fail(data_line_too_long());
    events_ = saturating_add(events_, 1);
    if (events_ > kMaxEvents)
      return fail(RouterError::ParseError{"SSE stream exceeds " + std::to_string(kMaxEvents) + " data lines"});
    data_bytes_ = saturating_add(data_bytes_, data.size());
    if (data_bytes_ > kMaxDataBytes)
      return fail(RouterError::ParseError{"SSE stream exceeds " + std::to_string(kMaxDataBytes) + " bytes"});
    auto doc = json::parse_document(data);
    if (!doc) return fail(RouterError::ParseError{std::string(texts_.json_prefix) + doc.error().message()});
    if (auto handled = handle(*doc); !handled) return fail(std::move(handled.error()));
  }
}

}  // namespace corvane::router
