#include "events/writer_actor.h"

#include <span>

#include "base/clock.h"
#include "base/try.h"
#include "base/utf8.h"

namespace corvane::events {

WriterActor::WriterActor(sqlite::Connection conn, HeadPublisher publish, std::shared_ptr<const Clock> clock)
    : conn_(std::move(conn)), publish_(std::move(publish)), clock_(std::move(clock)) {}

void WriterActor::publish(std::int64_t seq) {
  if (publish_) publish_(seq);
}

void WriterActor::close() {
  conn_.clear_cache();
  (void)conn_.close();
  publish_ = nullptr;
}

void WriterJob::run(WriterActor& actor) {
  AppendResult result = std::holds_alternative<EventPayload>(event)
                            ? writer_actor::insert_event(actor, std::get<EventPayload>(event), actor_id, seed)
                            : writer_actor::insert_raw_event(actor, std::get<RawEvent>(event), actor_id, seed);
  if (reply) reply(std::move(result));
}

namespace writer_actor {

const std::string_view CLOCK_BEFORE_EPOCH_REASON =
    "system clock is before UNIX epoch; refusing to write event (would render as 1970-01-01 and be "
    "indistinguishable from a corrupted timestamp)";

namespace {

constexpr std::string_view kInsertSql =
    "INSERT INTO events (\n"
    "            kind, payload, idempotency_key, actor_id, created_at\n"
    "        ) VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "        RETURNING seq";

std::expected<void, EventLogError> check_text(std::string_view what, std::string_view text) {
  if (utf8::is_valid(text)) return {};
  return std::unexpected(EventLogError::invalid_input(std::string(what) + " is not valid UTF-8"));
}

constexpr std::size_t kScratchKeep = std::size_t{1} << 20;

// The kind and text a row stores.
struct Encoded {
  std::string_view kind;
  std::string_view payload_json;
};

// A payload's stored form, written into the actor's scratch buffer (valid until the next append).
std::expected<Encoded, EventLogError> encode(WriterActor& actor, const EventPayload& payload) {
  std::string& text = actor.scratch();
  // One huge payload must not pin its buffer for the writer's whole life.
  if (text.capacity() > kScratchKeep) std::string().swap(text);
  text.clear();
  if (text.capacity() < 128) text.reserve(128);
  TRY(payload.write_json(text));
  return Encoded{payload.kind(), text};
}

std::expected<Encoded, EventLogError> encode(WriterActor&, const RawEvent& event) {
  return Encoded{event.kind, event.payload_json};
}

// Steps 2 to 6 of an append, inside the open transaction.
template <class Event>
AppendResult insert_row(WriterActor& actor, const Event& event, std::string_view actor_id,
                        const std::optional<IdempotencySeed>& seed) {
  const IdempotencyKey key = IdempotencyKey::derive(seed);

  auto micros = clock::micros_since_epoch_checked(actor.clock().now_system());
  if (!micros) return std::unexpected(EventLogError::invalid_input(std::string(CLOCK_BEFORE_EPOCH_REASON)));

  const Encoded encoded = TRY(encode(actor, event));
  TRY(check_text("event kind", encoded.kind));
  // The writer copies string bytes as they are, so a payload's text is checked like a raw one.
  TRY(check_text("event payload", encoded.payload_json));
  TRY(check_text("actor id", actor_id));

  sqlite::Connection& conn = actor.connection();
  auto stmt = TRY_MAP(conn.cached(kInsertSql), to_log_error);
  TRY_MAP(stmt.bind_text(1, encoded.kind), to_log_error);
  TRY_MAP(stmt.bind_text(2, encoded.payload_json), to_log_error);
  TRY_MAP(stmt.bind_blob(3, std::span<const std::uint8_t>(key.bytes.data(), key.bytes.size())), to_log_error);
  TRY_MAP(stmt.bind_text(4, actor_id), to_log_error);
  TRY_MAP(stmt.bind_int64(5, *micros), to_log_error);
  // The bind of ?5 already fails when the text has fewer parameters; this catches more.
  if (stmt.parameter_count() != 5) {
    return std::unexpected(EventLogError(sqlite::SqliteError
        {sqlite::RC_RANGE, sqlite::RC_RANGE, "insert statement does not have exactly 5 parameters"}));
  }

  auto step = stmt.step();
  if (!step) {
    if (step.error().extended_code == sqlite::RC_CONSTRAINT_UNIQUE) return std::unexpected(EventLogError::idempotent());
    return std::unexpected(EventLogError(std::move(step).error()));
  }
  if (*step != sqlite::Step::Row) {
    return std::unexpected(EventLogError(sqlite::SqliteError{sqlite::RC_ERROR, sqlite::RC_ERROR, "INSERT returned no seq"}));
  }
  std::int64_t seq = TRY_MAP(stmt.column_int64(0), to_log_error);
  // RETURNING rows are produced before the statement finishes; run it to its end.
  auto done = stmt.step();
  if (!done) return std::unexpected(EventLogError(std::move(done).error()));
  return seq;
}

template <class Event>
AppendResult insert(WriterActor& actor, const Event& event, std::string_view actor_id,
                    const std::optional<IdempotencySeed>& seed) {
  sqlite::Connection& conn = actor.connection();
  {
    auto begin = conn.cached("BEGIN DEFERRED");
    if (!begin) return std::unexpected(EventLogError(std::move(begin).error()));
    if (auto r = begin->run_no_rows(); !r) return std::unexpected(EventLogError(std::move(r).error()));
  }

  AppendResult inserted = insert_row(actor, event, actor_id, seed);
  if (!inserted) {
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    return inserted;
  }

  std::expected<void, sqlite::SqliteError> committed;
  if (auto commit = conn.cached("COMMIT"); commit) {
    committed = commit->run_no_rows();
  } else {
    committed = std::unexpected(std::move(commit).error());
  }
  if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
  if (!committed) return std::unexpected(EventLogError(std::move(committed).error()));

  actor.publish(*inserted);
  return inserted;
}

}  // namespace

AppendResult insert_event(WriterActor& actor, const EventPayload& payload, std::string_view actor_id,
                          const std::optional<IdempotencySeed>& seed) {
  return insert(actor, payload, actor_id, seed);
}

AppendResult insert_raw_event(WriterActor& actor, const RawEvent& event, std::string_view actor_id,
                              const std::optional<IdempotencySeed>& seed) {
  return insert(actor, event, actor_id, seed);
}

}  // namespace writer_actor

}  // namespace corvane::events
