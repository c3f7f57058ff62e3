#include "events/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "base/log/log.h"
#include "base/try.h"
#include "base/utf8.h"

namespace corvane::events {

namespace {

constexpr std::string_view kTarget = "corvane_events::reader";
constexpr int kBusyTimeoutMs = 5000;
// SQLITE_MISMATCH: the code our binding gives a value that does not convert.
constexpr int kConversionCode = 20;

constexpr std::string_view kSelectAll =
    "SELECT seq, payload, actor_id, idempotency_key, created_at, kind FROM events ORDER BY seq ASC";
constexpr std::string_view kSelectBetween =
    "SELECT seq, payload, actor_id, idempotency_key, created_at, kind FROM events\n"
    "             WHERE seq BETWEEN ?1 AND ?2\n"
    "             ORDER BY seq ASC";
constexpr std::string_view kSelectKindBetween =
    "SELECT seq, payload, actor_id, idempotency_key, created_at, kind FROM events\n"
    "             WHERE kind = ?1 AND seq BETWEEN ?2 AND ?3\n"
    "             ORDER BY seq ASC";
constexpr std::string_view kSelectLatestOfKind =
    "SELECT seq, payload, actor_id, idempotency_key, created_at, kind FROM events\n"
    "             WHERE kind = ?1\n"
    "             ORDER BY seq DESC\n"
    "             LIMIT 1";
constexpr std::string_view kSelectRecentOfKind =
    "SELECT seq, payload, actor_id, idempotency_key, created_at, kind FROM events\n"
    "             WHERE kind = ?1 AND seq <= ?2\n"
    "             ORDER BY seq DESC\n"
    "             LIMIT ?3";
constexpr std::string_view kSelectAt =
    "SELECT payload, actor_id, idempotency_key, created_at, kind\n"
    "                 FROM events WHERE seq = ?1";
constexpr std::string_view kSelectMaxSeq = "SELECT MAX(seq) FROM events";

std::string_view type_name(int type) {
  switch (type) {
    case sqlite::TYPE_INTEGER:
      return "integer";
    case sqlite::TYPE_FLOAT:
      return "real";
    case sqlite::TYPE_TEXT:
      return "text";
    case sqlite::TYPE_BLOB:
      return "blob";
    default:
      return "null";
  }
}

EventLogError conversion_error(std::string detail) {
  return sqlite::SqliteError{kConversionCode, kConversionCode, std::move(detail)};
}

std::expected<std::int64_t, EventLogError> read_int(const sqlite::Statement& s, int col) {
  int type = s.column_type(col);
  if (type != sqlite::TYPE_INTEGER)
    return std::unexpected(conversion_error(fmt::format("invalid column type {} at index {}, expected integer", type_name(type), col)));
  return *s.column_int64(col);
}

std::expected<std::string_view, EventLogError> read_text(const sqlite::Statement& s, int col) {
  int type = s.column_type(col);
  if (type != sqlite::TYPE_TEXT)
    return std::unexpected(conversion_error(fmt::format("invalid column type {} at index {}, expected text", type_name(type), col)));
  std::string_view text = s.column_text(col);
  if (!utf8::is_valid(text))
    return std::unexpected(conversion_error(fmt::format("invalid UTF-8 text at index {}", col)));
  return text;
}

// The key column must be a blob of exactly 16 bytes.
std::expected<std::array<std::uint8_t, 16>, EventLogError> read_idempotency_key(const sqlite::Statement& s, int col) {
  int type = s.column_type(col);
  if (type != sqlite::TYPE_BLOB)
    return std::unexpected(conversion_error(fmt::format("invalid column type {} at index {}, expected blob", type_name(type), col)));
  auto bytes = s.column_blob(col);
  if (bytes.size() != 16)
    return std::unexpected(conversion_error(
        fmt::format("conversion failure at index {} (blob): could not convert slice to array", col)));
  std::array<std::uint8_t, 16> key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// One row of a statement whose select list is `seq, payload, actor_id, idempotency_key, created_at,
// kind`, or, when `seq_at` is given, the same list without seq (the caller's seq is used).
RowOutcome read_row(const sqlite::Statement& s, std::optional<std::int64_t> seq_at = std::nullopt) {
  const int o = seq_at ? -1 : 0;
  std::int64_t seq = 0;
  if (seq_at) {
    seq = *seq_at;
  } else {
    seq = TRY(read_int(s, 0));
  }
  std::string_view payload = TRY(read_text(s, 1 + o));
  std::string_view actor = TRY(read_text(s, 2 + o));
  auto key = TRY(read_idempotency_key(s, 3 + o));
  std::int64_t created_at = TRY(read_int(s, 4 + o));
  std::string_view kind = TRY(read_text(s, 5 + o));
  return EventRecord::decode(payload, kind, seq, actor, key, created_at);
}

// Before the first step, the values bound must be exactly the statement's parameters.
std::expected<void, EventLogError> check_bound(const sqlite::Statement& s, int bound) {
  if (s.parameter_count() == bound) return {};
  return std::unexpected(EventLogError(sqlite::SqliteError{
      sqlite::RC_RANGE, sqlite::RC_RANGE,
      fmt::format("wrong number of parameters: {} bound, the statement takes {}", bound, s.parameter_count())}));
}

// The reader's queries are few and fixed, and a subscription runs one per window: each is prepared once
// per connection and reused.
std::expected<sqlite::Statement, EventLogError> prepare(sqlite::Connection& conn, std::string_view sql) {
  return TRY_MAP(conn.cached(sql), to_log_error);
}

// Steps `s` to its end, collecting every row; the first failing row ends the call. `expected_rows` only
// sizes the result (a record is a few hundred bytes, so growing by doubling would move and fault in
// about twice the memory the result needs).
EventReader::Records collect(sqlite::Statement& s, std::size_t expected_rows = 0) {
  std::vector<EventRecord> out;
  out.reserve(expected_rows);
  for (;;) {
    auto step = TRY_MAP(s.step(), to_log_error);
    if (step == sqlite::Step::Done) return out;
    RowOutcome row = read_row(s);
    if (!row) return std::unexpected(std::move(row).error());
    out.push_back(std::move(*row));
  }
}

// How many rows a kind query will return, read from the (kind, seq) index alone; 0 when it cannot be
// told (the reserve it feeds is only a hint). Another snapshot than the query's may differ by a few rows.
std::size_t count_hint(sqlite::Connection& conn, std::string_view sql, std::span<const std::string_view> kinds,
                       std::int64_t from, std::int64_t to) {
  auto s = conn.cached(sql);
  if (!s) return 0;
  int i = 0;
  for (std::string_view k : kinds) {
    if (!s->bind_text(++i, k)) return 0;
  }
  if (!s->bind_int64(++i, from) || !s->bind_int64(++i, to)) return 0;
  auto step = s->step();
  if (!step || *step != sqlite::Step::Row) return 0;
  auto n = s->column_int64(0);
  // Past this the result would not fit in memory anyway; let the vector grow and fail as it will.
  constexpr std::int64_t kMaxHint = 1 << 24;
  return n && *n > 0 ? static_cast<std::size_t>(std::min(*n, kMaxHint)) : 0;
}

constexpr std::string_view kCountKindBetween = "SELECT count(*) FROM events WHERE kind = ?1 AND seq BETWEEN ?2 AND ?3";

std::string kinds_sql(std::size_t n, std::string_view select =
                                         "SELECT seq, payload, actor_id, idempotency_key, created_at, kind FROM events\n") {
  std::string sql(select);
  sql +=
      "             WHERE kind IN (";
  for (std::size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ", ?";
  sql += ") AND seq BETWEEN ? AND ?\n             ORDER BY seq ASC";
  return sql;
}

std::expected<sqlite::Statement, EventLogError> prepare_kinds(sqlite::Connection& conn,
                                                              std::span<const std::string_view> kinds,
                                                              std::int64_t from, std::int64_t to) {
  auto s = TRY(prepare(conn, kinds_sql(kinds.size())));
  int i = 0;
  for (std::string_view k : kinds) TRY_MAP(s.bind_text(++i, k), to_log_error);
  TRY_MAP(s.bind_int64(++i, from), to_log_error);
  TRY_MAP(s.bind_int64(++i, to), to_log_error);
  TRY(check_bound(s, i));
  return s;
}

// The set of kinds already considered for the unrecognized-payload warning, for the whole process.
struct WarnedKinds {
  std::mutex mu;
  std::set<std::string, std::less<>> kinds;
};

WarnedKinds& warned_unrecognized_kinds() {
  static WarnedKinds* w = new WarnedKinds;  // never destroyed: readers may run during static teardown
  return *w;
}

void note_unrecognized(std::string_view kind, const json::DecodeError& why) {
  auto& w = warned_unrecognized_kinds();
  std::lock_guard lock(w.mu);
  if (!w.kinds.insert(std::string(kind)).second) return;
  if (!log::enabled(log::Level::warn, kTarget)) return;
  log::warn(kTarget, "events.payload row is outside this build's typed vocabulary; surfacing it as EventPayload::Unrecognized",
            {{"kind", kind}, {"error", why.message()}});
}

}  // namespace

std::expected<EventRecord, EventLogError> EventRecord::decode(std::string_view payload_text, std::string_view kind,
                                                              std::int64_t seq, std::string_view actor_id,
                                                              const std::array<std::uint8_t, 16>& idempotency_key,
                                                              std::int64_t created_at) {
  auto stored = decode_stored_payload(payload_text);
  if (!stored) return std::unexpected(EventLogError::corruption("events.payload JSON decode failed: " + stored.error().message()));
  if (stored->unrecognized_because) note_unrecognized(kind, *stored->unrecognized_because);
  return EventRecord{seq, CompactString(kind), std::move(stored->payload), CompactString(actor_id), idempotency_key,
                     created_at};
}

std::expected<EventReader, EventLogError> EventReader::open(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos)
    return std::unexpected(EventLogError(sqlite::SqliteError{sqlite::RC_ERROR, sqlite::RC_ERROR, "path contains a NUL character"}));
  if (!utf8::is_valid(text))
    return std::unexpected(EventLogError(sqlite::SqliteError{sqlite::RC_ERROR, sqlite::RC_ERROR, "path is not valid UTF-8"}));
  auto conn = sqlite::Connection::open(path, sqlite::OPEN_READONLY, kBusyTimeoutMs);
  if (!conn) {
    // The binding says "cannot open <path>: <SQLite's message>"; the reader's form is the message, then the path.
    sqlite::SqliteError e = std::move(conn).error();
    std::string prefix = "cannot open " + text + ": ";
    if (e.detail.starts_with(prefix)) e.detail = e.detail.substr(prefix.size()) + ": " + text;
    return std::unexpected(EventLogError(std::move(e)));
  }
  // A failure here drops the connection, which closes it.
  TRY_MAP(conn->exec("PRAGMA temp_store = MEMORY;"), to_log_error);
  return EventReader(std::move(*conn));
}

EventReader::Records EventReader::read_all() {
  auto s = TRY(prepare(conn_, kSelectAll));
  TRY(check_bound(s, 0));
  return collect(s);
}

EventReader::Records EventReader::read_between(std::int64_t from, std::int64_t to) {
  auto s = TRY(prepare(conn_, kSelectBetween));
  TRY_MAP(s.bind_int64(1, from), to_log_error);
  TRY_MAP(s.bind_int64(2, to), to_log_error);
  TRY(check_bound(s, 2));
  return collect(s);
}

std::expected<void, EventLogError> EventReader::read_between_outcomes(std::int64_t from, std::int64_t to,
                                                                      std::vector<RowOutcome>& out) {
  auto s = TRY(prepare(conn_, kSelectBetween));
  TRY_MAP(s.bind_int64(1, from), to_log_error);
  TRY_MAP(s.bind_int64(2, to), to_log_error);
  TRY(check_bound(s, 2));
  for (;;) {
    auto step = TRY_MAP(s.step(), to_log_error);
    if (step == sqlite::Step::Done) return {};
    out.push_back(read_row(s));
  }
}

EventReader::Records EventReader::read_kind_between(std::int64_t from, std::int64_t to, std::string_view kind) {
  const std::string_view one[] = {kind};
  const std::size_t expected = count_hint(conn_, kCountKindBetween, one, from, to);
  auto s = TRY(prepare(conn_, kSelectKindBetween));
  TRY_MAP(s.bind_text(1, kind), to_log_error);
  TRY_MAP(s.bind_int64(2, from), to_log_error);
  TRY_MAP(s.bind_int64(3, to), to_log_error);
  TRY(check_bound(s, 3));
  return collect(s, expected);
}

EventReader::Records EventReader::read_kinds_between(std::int64_t from, std::int64_t to,
                                                     std::span<const std::string_view> kinds) {
  if (kinds.empty()) return std::vector<EventRecord>{};
  const std::size_t expected = count_hint(conn_, kinds_sql(kinds.size(), "SELECT count(*) FROM events\n"), kinds, from, to);
  auto s = TRY(prepare_kinds(conn_, kinds, from, to));
  return collect(s, expected);
}

std::expected<void, EventLogError> EventReader::visit_kinds_between(std::span<const std::string_view> kinds,
                                                                    std::int64_t from, std::int64_t to,
                                                                    const Visitor& visitor) {
  if (kinds.empty()) return {};
  auto s = TRY(prepare_kinds(conn_, kinds, from, to));
  for (;;) {
    auto step = TRY_MAP(s.step(), to_log_error);
    if (step == sqlite::Step::Done) return {};
    auto record = TRY(read_row(s));
    if (visitor(std::move(record)) == Visit::Stop) return {};
  }
}

EventReader::MaybeRecord EventReader::latest_of_kind(std::string_view kind) {
  auto s = TRY(prepare(conn_, kSelectLatestOfKind));
  TRY_MAP(s.bind_text(1, kind), to_log_error);
  TRY(check_bound(s, 1));
  auto step = TRY_MAP(s.step(), to_log_error);
  if (step == sqlite::Step::Done) return std::nullopt;
  return TRY(read_row(s));
}

EventReader::Records EventReader::recent_of_kind(std::int64_t upto, std::string_view kind, std::uint64_t limit) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  auto s = TRY(prepare(conn_, kSelectRecentOfKind));
  TRY_MAP(s.bind_text(1, kind), to_log_error);
  TRY_MAP(s.bind_int64(2, upto), to_log_error);
  TRY_MAP(s.bind_int64(3, static_cast<std::int64_t>(std::min(limit, kMax))), to_log_error);
  TRY(check_bound(s, 3));
  return collect(s);
}

EventReader::MaybeRecord EventReader::read_at(std::int64_t seq) {
  auto s = TRY(prepare(conn_, kSelectAt));
  TRY_MAP(s.bind_int64(1, seq), to_log_error);
  TRY(check_bound(s, 1));
  auto step = TRY_MAP(s.step(), to_log_error);
  if (step == sqlite::Step::Done) return std::nullopt;
  return TRY(read_row(s, seq));
}

std::expected<std::optional<std::int64_t>, EventLogError> EventReader::max_seq() {
  auto s = TRY(prepare(conn_, kSelectMaxSeq));
  TRY(check_bound(s, 0));
  auto step = TRY_MAP(s.step(), to_log_error);
  if (step == sqlite::Step::Done || s.column_type(0) == sqlite::TYPE_NULL) return std::nullopt;
  return TRY(read_int(s, 0));
}

}  // namespace corvane::events
