#include "memory/vec_index.h"

#include <charconv>

#include "base/try.h"
#include "events/sqlite.h"
#include "memory/schema.h"
#include "memory/sql.h"
#include "memory/store_conversion_error.h"

namespace corvane::memory {

namespace embedding {

std::string int8_vector_literal(std::span<const std::int8_t> values) {
  std::string out;
  out.reserve(2 + values.size() * 5);
  out += '[';
  char buf[8];
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<int>(values[i]));
    out.append(buf, end);
  }
  out += ']';
  return out;
}

}  // namespace embedding

namespace vec_index {

std::expected<void, MemoryError> insert_row(events::sqlite::Connection& conn, std::int64_t rowid,
                                            std::span<const std::int8_t> embedding, std::string_view scope,
                                            std::string_view tier, std::string_view session_id,
                                            std::int64_t event_ts) {
  if (embedding.size() != EMBEDDING_DIM) {
    const StoreConversionError width{StoreConversionError::EmbeddingWidth{rowid, embedding.size(), EMBEDDING_DIM}};
    return std::unexpected(MemoryError(width.to_sqlite_error()));
  }
  // Every writer inserts through here, often in loops: the statement is prepared once per connection.
  TRY_MAP(sql::execute_cached(conn, INSERT_ROW_SQL,
                       {SqlValue(rowid), SqlValue(embedding::int8_vector_literal(embedding)), SqlValue(scope),
                        SqlValue(tier), SqlValue(session_id), SqlValue(event_ts)}),
          from_sqlite);
  return {};
}

}  // namespace vec_index
}  // namespace corvane::memory
