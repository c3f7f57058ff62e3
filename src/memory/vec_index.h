#pragma once
// Rows of vec_index, the int8 nearest-neighbour index: one per entry with an embedding, keyed by the
// entry's id, with scope, tier, session and event time beside the vector so that recall filters inside
// the search. A row is never updated in place: a writer that changes any of them deletes and re-inserts.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "memory/memory_error.h"

namespace corvane::events::sqlite {
class Connection;
}

namespace corvane::memory {

namespace embedding {
// "[" the values in decimal joined by "," "]": -3, 0, 127 give "[-3,0,127]"; no values give "[]".
std::string int8_vector_literal(std::span<const std::int8_t> values);
}  // namespace embedding

namespace vec_index {

inline constexpr std::string_view INSERT_ROW_SQL =
    "INSERT INTO vec_index(rowid, embedding, scope, tier, session_id, event_ts)\n"
    "VALUES (?1, vec_int8(?2), ?3, ?4, ?5, ?6)";

// Inserts the row on `conn`, inside the caller's transaction when it has one (callers hold the writer
// lock). A vector not exactly EMBEDDING_DIM wide fails before any statement runs, as the Sqlite kind with
// the text "vec_index row <id>: embedding is <n> wide, expected 1024".
std::expected<void, MemoryError> insert_row(events::sqlite::Connection& conn, std::int64_t rowid,
                                            std::span<const std::int8_t> embedding, std::string_view scope,
                                            std::string_view tier, std::string_view session_id,
                                            std::int64_t event_ts);

}  // namespace vec_index
}  // namespace corvane::memory
