#pragma once
// Writing a projected batch into the short tier, inside the caller's write transaction (the session-end
// commit, the compaction commit). Idempotent per source position: a row whose (source_event_log,
// source_event_seq, chunk_ordinal) is already stored is not written again; its stored id stands in for it.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "events/payloads_memory.h"
#include "memory/memory_error.h"
#include "memory/projector.h"

namespace corvane::events::sqlite {
class Connection;
}

namespace corvane::memory {

// A row's int8 vector, EMBEDDING_DIM values wide.
using ShortVector = std::vector<std::int8_t>;

struct ShortRowsWritten {
  std::vector<std::int64_t> ids;  // one per written row, in batch order, found or inserted
  std::vector<events::payload::MemoryAppended> payloads;  // one per row really inserted, in batch order
};

namespace store {

// Writes the first min(rows, vectors) rows: each inserted row stores `embed_call_id` and, when its vector
// is present, the vector in vec_index (embedding_present 1). Then the relations: a Row reference names the
// written row at that index, an Event reference the last written row with that seq; a reference that
// names nothing, and a link of a row to itself, are skipped; an existing link is kept as it is.
// An ignored insert of a row without a source position (a row the table refused) fails the batch with
// ReturnedRows; any failing statement ends the batch, and the caller's rollback undoes what it wrote.
std::expected<ShortRowsWritten, MemoryError> insert_short_rows(events::sqlite::Connection& conn,
                                                               std::span<const ProjectedShortRow> rows,
                                                               std::span<const std::optional<ShortVector>> vectors,
                                                               std::span<const ProjectedRelation> relations,
                                                               std::optional<std::string_view> embed_call_id);

}  // namespace store
}  // namespace corvane::memory
