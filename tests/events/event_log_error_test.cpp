#include "events/event_log_error.h"

#include <gtest/gtest.h>

#include "base/error_chain.h"

namespace corvane::events::event_log_error_test {

sqlite::SqliteError unique_violation() {
  return sqlite::SqliteError{19, 2067, "UNIQUE constraint failed: events.idempotency_key"};
}

struct Case {
  EventLogError error;
  EventLogError::Kind kind;
  std::string_view display;
  std::string_view debug;
  bool has_cause;
};

TEST(EventLogError, DisplayTextsDebugFormsAndCauses) {
  const Case cases[] = {
      {unique_violation(), EventLogError::Kind::Sqlite,
       "sqlite: UNIQUE constraint failed: events.idempotency_key (code 2067)",
       "Sqlite(SqliteError { code: 19, extended_code: 2067, detail: \"UNIQUE constraint failed: "
       "events.idempotency_key\" })",
       true},
      {::corvane::IoError::from_errno(ENOENT), EventLogError::Kind::Io, "io: No such file or directory (os error 2)",
       "Io(IoError { code: 2, message: \"No such file or directory\" })", true},
      {JsonEncodeError{"the Unrecognized payload has no JSON form"}, EventLogError::Kind::Json,
       "json: the Unrecognized payload has no JSON form",
       "Json(JsonEncodeError { text: \"the Unrecognized payload has no JSON form\" })", true},
      {EventLogError::idempotent(), EventLogError::Kind::Idempotent, "idempotency-key collision", "Idempotent", false},
      {EventLogError::corruption("events.payload JSON decode failed: x"), EventLogError::Kind::Corruption,
       "substrate corruption: events.payload JSON decode failed: x",
       "Corruption { detail: \"events.payload JSON decode failed: x\" }", false},
      {EventLogError::writer_channel_closed(), EventLogError::Kind::WriterChannelClosed,
       "writer-actor channel closed unexpectedly", "WriterChannelClosed", false},
      {EventLogError::writer_reply_closed(), EventLogError::Kind::WriterReplyClosed,
       "writer-actor reply channel closed unexpectedly", "WriterReplyClosed", false},
      {EventLogError::invalid_input("say \"no\""), EventLogError::Kind::InvalidInput, "invalid input: say \"no\"",
       "InvalidInput { reason: \"say \\\"no\\\"\" }", false},
      {EventLogError::SchemaVersionTooNew{2, 1}, EventLogError::Kind::SchemaVersionTooNew,
       "event log is at schema version 2, but this build only understands version 1; it was written by a newer "
       "Brisklode",
       "SchemaVersionTooNew { stored: 2, supported: 1 }", false},
      {EventLogError::SchemaVersionUnreadable{"abc"}, EventLogError::Kind::SchemaVersionUnreadable,
       "event log has an unreadable schema version stamp: `abc`", "SchemaVersionUnreadable { value: \"abc\" }", false},
      {EventLogError::CompactionGap{5, 9}, EventLogError::Kind::CompactionGap,
       "subscribe stream sequence gap: seqs [5..=9] missing \u2014 caller did not opt into compaction-skip mode",
       "CompactionGap { gap_start: 5, gap_end: 9 }", false},
  };
  ASSERT_EQ(std::size(cases), 11u);
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.display;
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.cause().has_value(), c.has_cause) << c.display;
  }
}

TEST(EventLogError, VariantOrderIsTheKindNumbering) {
  EXPECT_EQ(static_cast<int>(EventLogError(unique_violation()).kind()), 0);
  EXPECT_EQ(static_cast<int>(EventLogError(EventLogError::CompactionGap{1, 2}).kind()), 10);
  EXPECT_EQ(static_cast<int>(EventLogError::invalid_input("x").kind()), 7);
}

TEST(EventLogError, WrappedErrorIsTheCauseAndTheChainSaysItOnce) {
  EventLogError e = unique_violation();
  ASSERT_TRUE(e.cause().has_value());
  EXPECT_EQ(e.cause()->message(), "UNIQUE constraint failed: events.idempotency_key (code 2067)");
  EXPECT_EQ(e.get<sqlite::SqliteError>()->extended_code, 2067);
  EXPECT_EQ(e.get<::corvane::IoError>(), nullptr);
  EXPECT_EQ(error_chain::render(e), "sqlite: UNIQUE constraint failed: events.idempotency_key (code 2067)");

  EventLogError io = ::corvane::IoError::from_errno(EACCES, "open /data/task-x/events.db");
  EXPECT_EQ(error_chain::render(io), "io: open /data/task-x/events.db: Permission denied (os error 13)");

  // The variant's fields stay reachable for callers that match on them.
  EventLogError gap = EventLogError::CompactionGap{5, 9};
  EXPECT_EQ(gap.get<EventLogError::CompactionGap>()->gap_end, 9);
}

}  // namespace corvane::events::event_log_error_test
