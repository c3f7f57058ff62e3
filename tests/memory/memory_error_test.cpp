#include "memory/memory_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "memory/consolidation_error.h"
#include "memory/store_conversion_error.h"

namespace memory_error_test {

using namespace corvane;
using memory::ConsolidationError;
using memory::MemoryError;
using Kind = MemoryError::Kind;

TEST(MemoryError, EveryKindRendersItsExactText) {
  struct Case {
    MemoryError e;
    Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {events::sqlite::SqliteError{19, 2067, "UNIQUE constraint failed: entries.id"}, Kind::Sqlite,
       "sqlite: UNIQUE constraint failed: entries.id (code 2067)"},
      {events::EventLogError::invalid_input("empty batch"), Kind::EventLog, "event log: invalid input: empty batch"},
      {router::RouterError(router::RouterError::Network{"connection refused"}), Kind::Router,
       "router: " + router::RouterError(router::RouterError::Network{"connection refused"}).message()},
      // The count of vectors comes before the count of inputs.
      {MemoryError::EmbedMismatch{.expected = 3, .got = 2}, Kind::EmbedMismatch, "embed returned 2 vectors for 3 inputs"},
      {MemoryError::EmbeddingStampMismatch{"perplexity/pplx-embed-v1-4b", "2560", "perplexity/pplx-embed-v1-0.6b", 1024},
       Kind::EmbeddingStampMismatch,
       "memory.db vectors were embedded with perplexity/pplx-embed-v1-4b (2560 dims), but this build embeds with "
       "perplexity/pplx-embed-v1-0.6b (1024 dims); the store must be re-embedded before it can be opened"},
      {MemoryError::SchemaVersionTooNew{2, 1}, Kind::SchemaVersionTooNew,
       "memory.db is at schema version 2, but this build only understands version 1; it was written by a newer "
       "Brisklode"},
      {MemoryError::SchemaVersionUnreadable{" 1"}, Kind::SchemaVersionUnreadable,
       "memory.db has an unreadable schema version stamp: ` 1`"},
      {MemoryError::DatabaseFile{"delete obsolete", "/d/memory.db-wal", IoError::from_errno(EBUSY)}, Kind::DatabaseFile,
       "could not delete obsolete memory database `/d/memory.db-wal`: Device or resource busy (os error 16)"},
      {MemoryError::RecallTimedOut{"rerank"}, Kind::RecallTimedOut, "recall rerank timed out"},
      {MemoryError::CompactionMissingSeqs{{7, 9}}, Kind::CompactionMissingSeqs,
       "compaction evicted seqs missing from event log: [7, 9]"},
      {MemoryError::EmptyContent{}, Kind::EmptyContent, "content must not be empty"},
      {MemoryError::ContentTooLong{12, 10}, Kind::ContentTooLong, "content exceeds maximum length (12 > 10 characters)"},
      {MemoryError::InvalidCategory{"Rule"}, Kind::InvalidCategory, "invalid category Rule"},
      {MemoryError::Decode{"query embedding is an all-zero vector"}, Kind::Decode,
       "decode: query embedding is an all-zero vector"},
      {MemoryError::Projection{"unknown event"}, Kind::Projection, "projection: unknown event"},
      {MemoryError::NotFound{}, Kind::NotFound, "entry not found or not visible in scope"},
      {MemoryError(ConsolidationError::plain(ConsolidationError::Kind::EmptyLlmResponse)), Kind::Consolidator,
       "consolidator: llm returned empty content"},
      {MemoryError::BackgroundTask{"task panicked"}, Kind::BackgroundTask, "background task: task panicked"},
  };
  static_assert(std::variant_size_v<MemoryError::Variant> == 18);
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.kind(), c.kind) << c.text;
    EXPECT_EQ(c.e.message(), c.text);
  }
}

TEST(MemoryError, ConsolidatorErrorsNestAStoreErrorAndWriteTheirValues) {
  using CK = ConsolidationError::Kind;
  struct Case {
    ConsolidationError e;
    std::string text;
  };
  const Case cases[] = {
      {ConsolidationError::store(MemoryError::NotFound{}), "memory store: entry not found or not visible in scope"},
      {ConsolidationError::with_ids(CK::CoverageGap, {4, 9}),
       "short ids [4, 9] were shown in this batch but are still unaccounted for \u2014 list each in one or more "
       "memories' covers_short_ids, or in discarded_short_ids"},
      {ConsolidationError::with_text(CK::InvalidScope, "pro\"ject"), "invalid scope \"pro\\\"ject\""},
      {ConsolidationError::invalid_confidence(2.0), "invalid confidence 2"},
      {ConsolidationError::invalid_confidence(-0.25), "invalid confidence -0.25"},
      {ConsolidationError::content_too_long(1001, 1000),
       "consolidator content exceeds maximum length (1001 > 1000 characters)"},
  };
  for (const auto& c : cases) EXPECT_EQ(MemoryError(c.e).message(), "consolidator: " + c.text);
}

TEST(StoreConversionError, TextsTravelAsTheSqliteKind) {
  memory::StoreConversionError width{memory::StoreConversionError::EmbeddingWidth{7, 768, 1024}};
  EXPECT_EQ(width.message(), "vec_index row 7: embedding is 768 wide, expected 1024");
  EXPECT_EQ(width.debug(), "EmbeddingWidth { rowid: 7, got: 768, expected: 1024 }");
  MemoryError as_memory(width.to_sqlite_error());
  EXPECT_EQ(as_memory.kind(), Kind::Sqlite);
  EXPECT_EQ(as_memory.message(), "sqlite: vec_index row 7: embedding is 768 wide, expected 1024 (code 1)");

  memory::StoreConversionError json{memory::StoreConversionError::OutboxJson{{"float is not finite"}}};
  EXPECT_EQ(json.message(), "compaction outbox: the staged events could not be serialized: float is not finite");
  EXPECT_EQ(json.debug(), "OutboxJson(JsonEncodeError { text: \"float is not finite\" })");
}

}  // namespace memory_error_test
