#pragma once
// DialectStream: the one face every dialect's stream parser shows the router's stream loop. The loop
// pulls events until the end of the stream or an error, then asks the end-of-stream questions.
//
//   auto s = ChatCompletionsStream::new_openrouter(std::move(response), call_token.child());
//   for (;;) {
//     auto step = co_await router::next_event(*s);
//     if (step.kind != StreamPoll::Kind::event) break;   // end, or failed with step.error
//     ...
//   }
//   if (!s->saw_terminator()) ... StreamEndedWithoutTerminator{s->terminator()}
//
// Shared rules of every dialect: an event with more than 262,144 bytes of data, more than 1,000,000
// events or more than 16,777,216 bytes of data in all fail the stream; every failure of the next-event
// operation fires the parser's cancellation token (a child of the call's) before it is returned; events
// of one frame wait in a queue and leave one per poll; handing one out clears the activity flag.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/cancellation.h"
#include "net/sse_decoder.h"
#include "router/router_error.h"
#include "router/stream_event.h"

namespace corvane::router {

struct StreamPoll {
  enum class Kind : std::uint8_t {
    event,    // `event` holds the next event
    failed,   // `error` holds why; the stream is over
    end,      // the body ended
    pending,  // nothing yet: feed the source more (next_event awaits it)
  };
  Kind kind = Kind::pending;
  StreamEvent event;
  std::optional<RouterError> error;
};

class DialectStream {
 public:
  static constexpr std::size_t kMaxEventData = 262'144;
  static constexpr std::uint64_t kMaxEvents = 1'000'000;
  static constexpr std::uint64_t kMaxDataBytes = 16'777'216;

  virtual ~DialectStream();
  DialectStream(const DialectStream&) = delete;
  DialectStream& operator=(const DialectStream&) = delete;

  // The next event from what the source holds, without waiting: a queued event first, then the
  // source's next event handled by the dialect; ActivityTick when bytes arrived since the last
  // hand-out but made no event; pending when nothing arrived.
  StreamPoll poll_next();

  // Nothing is known about the number of events: (0, no upper bound).
  std::pair<std::size_t, std::optional<std::size_t>> size_hint() const { return {0, std::nullopt}; }
  bool saw_terminator() const { return saw_terminator_; }
  std::optional<CallUsage> usage() const { return usage_; }
  // kFinishNone while no finish reason arrived.
  std::uint8_t finish_code() const { return finish_code_; }
  // The upstream's generation id, handed over once; none for dialects that have none.
  virtual std::optional<std::string> generation_id() { return std::nullopt; }
  // The assembled tool calls; the parser's slots are gone afterwards, whatever the result.
  virtual std::expected<std::vector<AssembledToolCall>, RouterError> take_tool_calls() = 0;
  // A ReasoningDetails event with the items to keep for replay, handed over once; none when there are
  // none.
  virtual std::optional<StreamEvent> take_reasoning_details() = 0;
  // The name of the dialect's terminal event, for the loop to word a stream that ended without it.
  virtual std::string_view terminator() const = 0;

  net::SseSource& source() { return source_; }
  const async::CancellationToken& cancellation() const { return token_; }

 protected:
  struct Texts {
    std::string_view decode_prefix;  // before the decoder's text: "SSE decode: "
    std::string_view json_prefix;    // before the JSON reader's message: "SSE data JSON: "
  };
  DialectStream(net::SseSource source, async::CancellationToken token, Texts texts);

  // Called with each event's data before the limits; true when the dialect took it as its terminator
  // (the chat-completions "[DONE]"), which is then neither counted nor parsed.
  virtual bool take_terminator(std::string_view /*data*/) { return false; }
  // One event's parsed data; an error ends the stream (the token is fired by the caller).
  virtual std::expected<void, RouterError> handle(const nlohmann::json& doc) = 0;

  std::deque<StreamEvent> pending_;
  std::optional<CallUsage> usage_;
  std::uint8_t finish_code_ = kFinishNone;
  bool saw_terminator_ = false;

 private:
  StreamPoll fail(RouterError error);

  net::SseSource source_;
  async::CancellationToken token_;
  Texts texts_;
  std::uint64_t events_ = 0;
  std::uint64_t data_bytes_ = 0;
};

// poll_next, awaiting the next body chunk whenever it answers pending. Requires a source made over a
// response (net::SseSource::open).
asio::awaitable<StreamPoll> next_event(DialectStream& stream);

// The SSE decoder's cap for every dialect: the data limit and room for the field name and line end, so a
// body without line ends fails early with the data limit's text.
inline constexpr std::size_t kSseBufferCap = DialectStream::kMaxEventData + 1024;

}  // namespace corvane::router
