#pragma once
// Server-sent events, decoded as the HTML standard's event-stream format says: lines end with LF, CRLF
// or CR; the "data" lines of one event are joined by LF; comment lines and fields other than "data",
// "event", "id" and "retry" are ignored; a leading byte-order mark is skipped; a blank line ends an
// event. Where the standard drops a last event that the body ends without a blank line, this decoder
// hands it out: upstreams that close right after their last "data:" line mean it to count.
//
//   SseDecoder dec;
//   dec.feed(std::move(bytes));                  // any split: inside CRLF or a UTF-8 sequence is fine
//   for (;;) {
//     auto step = dec.next();
//     if (step.kind == SseStep::Kind::need_more) break;   // feed the next chunk (or finish())
//     ...
//   }
//
// SseSource puts the decoder over a Response body and tells a broken body (transport) apart from a
// stream that cannot be decoded (invalid UTF-8, a line or event beyond the decoder's cap).
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/engine.h"

namespace corvane::net {

class Response;

// Views into the decoder, valid until its next call (next, feed or finish; poll or push on a source):
// an event whose data is one line inside one chunk is handed out without a copy.
struct SseEvent {
  std::string_view type;  // the "event" field; "message" when the event named none
  std::string_view data;  // the "data" lines joined by LF
  std::string_view id;    // the last event id seen so far in the stream (it carries over between events)
};

struct SseError {
  enum class Kind : std::uint8_t {
    utf8,       // a line is not valid UTF-8
    too_long,   // a line, or an event's joined data, grew beyond the decoder's cap
    transport,  // the body broke off (SseSource only)
  };
  Kind kind = Kind::utf8;
  std::string detail;
  std::optional<HttpError> transport;  // set for Kind::transport

  // "UTF8 error: <detail>" or "Parse error: <detail>"; for a transport failure the HttpError's message.
  std::string message() const;
};

struct SseStep {
  enum class Kind : std::uint8_t { event, need_more, end, failed };
  Kind kind = Kind::need_more;
  SseEvent event;  // Kind::event
  SseError error;  // Kind::failed
};

class SseDecoder {
 public:
  // Lines and events are held up to `max_buffer` bytes; one byte more fails the stream with too_long,
  // so a body without line ends cannot grow the buffer without bound.
  static constexpr std::size_t kDefaultMaxBuffer = std::size_t{1} << 20;
  explicit SseDecoder(std::size_t max_buffer = kDefaultMaxBuffer) : max_buffer_(max_buffer) {}

  // Hands the decoder the next bytes of the body. Cheapest when next() has answered need_more since the
  // previous feed (the decoder works through one chunk at a time, in place); otherwise the bytes not yet
  // worked through are kept in front of the new ones.
  void feed(std::string chunk);
  // The body ended: a pending line is taken as a line, a pending event is handed out, then end.
  void finish();

  // The next event, need_more (feed or finish), end (after finish), or failed. A failure is final: every
  // later call repeats it.
  SseStep next();

 private:
  void set_chunk(std::string chunk, std::size_t from);
  // True when the line completed an event. `in_chunk`: the line lies in chunk_; otherwise it is partial_,
  // whose buffer a first data line takes over instead of copying it. `verified`: the line end search has
  // already found the line well-formed UTF-8.
  bool take_line(std::string_view line, bool in_chunk, bool verified, SseStep& out);
  // Makes data_ hold exactly the joined data so far (data_view_ then views all of it).
  void own_data();
  bool dispatch(SseStep& out);
  SseStep fail(SseError::Kind kind, std::string detail);

  std::size_t max_buffer_;
  std::string chunk_;
  std::size_t pos_ = 0;
  std::string bom_hold_;  // the first bytes of the body while they may still be the start of a mark
  std::string partial_;      // an unterminated line carried over from earlier chunks
  bool partial_verified_ = false;  // partial_ is known to be well-formed UTF-8 (when not empty)
  bool skip_lf_ = false;     // the last line ended with CR: a following LF belongs to it
  bool bom_checked_ = false;
  bool finished_ = false;
  bool ended_ = false;
  std::optional<SseError> failed_;
  // The event being assembled. data_view_ is its joined data: one line inside chunk_, or the tail of
  // data_ (a line that spanned chunks keeps its field name in front), or all of data_ once joined.
  std::string type_;
  std::string data_;
  std::string_view data_view_;
  bool has_data_ = false;
  bool data_owned_ = false;  // data_view_ lies in data_
  bool reset_pending_ = false;  // an event was handed out: its buffers are cleared on the next call
  std::string last_id_;
};

// An SseDecoder over a response body, with the activity flag: a shared boolean set each time the body
// yields a chunk or breaks off. Callers that drive the decoder themselves (tests, benchmarks) feed
// chunks with push() and never call fill().
class SseSource {
 public:
  using ActivityFlag = std::shared_ptr<std::atomic<bool>>;

  // The source over `response`'s body and its activity flag (also held by the source).
  static SseSource open(Response response, std::size_t max_buffer = SseDecoder::kDefaultMaxBuffer);
  // A source without a body: its bytes come only through push().
  explicit SseSource(std::size_t max_buffer = SseDecoder::kDefaultMaxBuffer);
  SseSource(SseSource&&) noexcept;
  SseSource& operator=(SseSource&&) noexcept;
  ~SseSource();

  const ActivityFlag& activity() const { return activity_; }

  // What the body has yielded so far, decoded: an event, need_more, end, or failed (transport failures
  // have SseError::Kind::transport).
  SseStep poll();

  // Feeds one result of Response::next_chunk: bytes, the clean end (nullopt) or the transport error.
  // Sets the activity flag.
  void push(Chunk chunk);

  // Awaits the next chunk of the response body and push()es it. Requires a source made by open() whose
  // poll() answered need_more.
  asio::awaitable<void> fill();

 private:
  SseDecoder decoder_;
  std::unique_ptr<Response> response_;
  ActivityFlag activity_;
  std::optional<HttpError> transport_;
};

}  // namespace corvane::net
