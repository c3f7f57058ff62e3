#pragma once
// What a log's writer thread does with one append: one transaction per event, stamped with the time,
// keyed for idempotency, inserted with INSERT ... RETURNING seq, committed, then published as the new
// head sequence.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "events/event_log_error.h"
#include "events/event_payload.h"
#include "events/idempotency_key.h"
#include "events/sqlite.h"

namespace corvane {
class Clock;
}

namespace corvane::events {

// A payload already in its stored form: the dotted kind name and the compact JSON text, stored as they
// are (after a UTF-8 check). Nothing ties the kind to the text, so only tests and benchmarks that need
// rows the typed vocabulary cannot make use it; everything else appends an EventPayload.
struct RawEvent {
  std::string kind;
  std::string payload_json;
};

using AppendResult = std::expected<std::int64_t, EventLogError>;

// The writer's state for its whole life. Only the writer thread touches it.
class WriterActor {
 public:
  // Called with each committed seq. Dropping it (close) tells followers that no more will come.
  using HeadPublisher = std::move_only_function<void(std::int64_t)>;

  // `clock` stamps created_at; it must outlive the actor.
  WriterActor(sqlite::Connection conn, HeadPublisher publish, std::shared_ptr<const Clock> clock);
  WriterActor(WriterActor&&) = default;
  WriterActor& operator=(WriterActor&&) = default;

  sqlite::Connection& connection() { return conn_; }
  // The buffer payloads are encoded into, kept between appends so that its room is reused.
  std::string& scratch() { return scratch_; }
  const Clock& clock() const { return *clock_; }
  void publish(std::int64_t seq);

  // Finalizes the cached statements, closes the connection (its error ignored) and drops the publisher.
  void close();

 private:
  sqlite::Connection conn_;
  HeadPublisher publish_;
  std::shared_ptr<const Clock> clock_;
  std::string scratch_;
};

// One queued append. Its reply is called at most once; dropping the job unrun drops the reply, which the
// appending side sees as a closed reply channel.
struct WriterJob {
  using Reply = std::move_only_function<void(AppendResult)>;

  std::optional<IdempotencySeed> seed;
  // Encoded here, on the writer thread, never by the appending task.
  std::variant<EventPayload, RawEvent> event;
  std::string actor_id;
  Reply reply;

  // Inserts the event and hands the result to the reply (dropped when nobody waits; a committed row
  // stays committed).
  void run(WriterActor& actor);
};

namespace writer_actor {

// The reason of the InvalidInput error for a clock that reads before 1970 (or past the 64-bit range).
extern const std::string_view CLOCK_BEFORE_EPOCH_REASON;

// Appends one event in its own transaction and returns its seq. The kind is the payload's own
// (EventPayload::kind) and the text its compact JSON, encoded into the actor's scratch buffer. A payload
// with no JSON form (Unrecognized, or one that could not be read back) gives Json; a key already in the
// log gives Idempotent; text that is not valid UTF-8 gives InvalidInput. Every failure leaves the
// connection outside any transaction with nothing written and nothing published.
AppendResult insert_event(WriterActor& actor, const EventPayload& payload, std::string_view actor_id,
                          const std::optional<IdempotencySeed>& seed);
// The same for a payload already in its stored form (see RawEvent).
AppendResult insert_raw_event(WriterActor& actor, const RawEvent& event, std::string_view actor_id,
                              const std::optional<IdempotencySeed>& seed);

}  // namespace writer_actor

}  // namespace corvane::events
