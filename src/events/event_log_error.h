#pragma once
// EventLogError: the one error type of the event store.
//
// Callers show it through message() (exact display texts), follow its cause with error_chain::render,
// and match on kind(): Idempotent after a seeded append (the event is already in the log), CompactionGap
// at the end of a subscription, WriterChannelClosed / WriterReplyClosed (the log's writer is gone).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/error_chain.h"
#include "base/io_error.h"
#include "events/sqlite_error.h"

namespace corvane::events {

// The JSON writer's failure to encode a payload (for instance one with no JSON form).
struct JsonEncodeError {
  std::string text;

  std::string message() const { return text; }
  std::string debug() const;
};

class EventLogError {
 public:
  // In this order; kind() is also the index of the variant.
  enum class Kind : std::uint8_t {
    Sqlite,
    Io,
    Json,
    Idempotent,
    Corruption,
    WriterChannelClosed,
    WriterReplyClosed,
    InvalidInput,
    SchemaVersionTooNew,
    SchemaVersionUnreadable,
    CompactionGap,
  };

  struct Idempotent {};
  struct Corruption {
    std::string detail;
  };
  struct WriterChannelClosed {};
  struct WriterReplyClosed {};
  struct InvalidInput {
    std::string reason;
  };
  struct SchemaVersionTooNew {
    std::uint32_t stored;
    std::uint32_t supported;
  };
  struct SchemaVersionUnreadable {
    std::string value;
  };
  struct CompactionGap {
    std::int64_t gap_start;
    std::int64_t gap_end;
  };

  using Variant = std::variant<sqlite::SqliteError, ::corvane::IoError, JsonEncodeError, Idempotent, Corruption,
                               WriterChannelClosed, WriterReplyClosed, InvalidInput, SchemaVersionTooNew, SchemaVersionUnreadable,
                               CompactionGap>;

  // The wrapped errors convert implicitly, so an operation can pass them on unchanged.
  EventLogError(sqlite::SqliteError e) : v_(std::move(e)) {}
  EventLogError(::corvane::IoError e) : v_(std::move(e)) {}
  EventLogError(JsonEncodeError e) : v_(std::move(e)) {}
  EventLogError(Idempotent e) : v_(e) {}
  EventLogError(Corruption e) : v_(std::move(e)) {}
  EventLogError(WriterChannelClosed e) : v_(e) {}
  EventLogError(WriterReplyClosed e) : v_(e) {}
  EventLogError(InvalidInput e) : v_(std::move(e)) {}
  EventLogError(SchemaVersionTooNew e) : v_(e) {}
  EventLogError(SchemaVersionUnreadable e) : v_(std::move(e)) {}
  EventLogError(CompactionGap e) : v_(e) {}

  static EventLogError idempotent() { return Idempotent{}; }
  static EventLogError corruption(std::string detail) { return Corruption{std::move(detail)}; }
  static EventLogError writer_channel_closed() { return WriterChannelClosed{}; }
  static EventLogError writer_reply_closed() { return WriterReplyClosed{}; }
  static EventLogError invalid_input(std::string reason) { return InvalidInput{std::move(reason)}; }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is(Kind k) const { return kind() == k; }
  const Variant& variant() const { return v_; }
  // The fields of one variant, or nullptr when the error is another variant.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

  // The display text, exactly as users and logs see it.
  std::string message() const;
  // The debug form: the variant's name and its fields, e.g. `InvalidInput { reason: "..." }`,
  // `Sqlite(SqliteError { ... })`, `Idempotent`.
  std::string debug() const;
  // The wrapped error of Sqlite, Io and Json; none for the others.
  std::optional<error_chain::ErrorRef> cause() const;

 private:
  Variant v_;
};

}  // namespace corvane::events
