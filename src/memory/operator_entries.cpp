#include "memory/operator_entries.h"

#include <sqlite3.h>

#include <utility>

#include "base/try.h"
#include "base/utf8.h"
#include "events/sqlite.h"
#include "memory/embed_texts.h"
#include "memory/memory_store.h"
#include "memory/router_calls.h"
#include "memory/scope.h"
#include "memory/sql.h"
#include "memory/vec_index.h"
#include "memory/visibility.h"

namespace corvane::memory::operator_ {
namespace {

constexpr std::string_view kCategories[] = {"fact", "rule", "episodic", "procedural"};

constexpr std::string_view kInsertSql =
    "INSERT INTO entries (\n"
    "           tier, category, scope, kind, content, content_hash, confidence,\n"
    "           session_id, actor_role, created_at, event_ts, embedding_present, active\n"
    "         ) VALUES (\n"
    "           'long', ?1, ?2, 'text', ?3, ?4, ?5, 'operator-panel', ?6, ?7, ?7, ?8, 1\n"
    "         )";

SqlValue digest_value(const hash::Digest32& d) { return SqlValue(SqlValue::Blob(d.begin(), d.end())); }
SqlValue confidence_value(const std::optional<double>& c) { return c ? SqlValue(*c) : SqlValue(SqlValue::Null{}); }

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

std::expected<void, MemoryError> check_category(std::string_view category) {
  for (const auto c : kCategories)
    if (category == c) return {};
  return std::unexpected(MemoryError::InvalidCategory{std::string(category)});
}

std::expected<void, MemoryError> check_content(std::string_view content) {
  if (utf8::trim_white_space(content).empty()) return std::unexpected(MemoryError::EmptyContent{});
  const std::size_t chars = scalar_count(content);
  if (chars > MAX_OPERATOR_CONTENT_CHARS)
    return std::unexpected(MemoryError::ContentTooLong{chars, MAX_OPERATOR_CONTENT_CHARS});
  return {};
}

asio::awaitable<std::expected<PreparedOperatorEntry, MemoryError>> prepare_entry(const RouterCalls& calls,
                                                                                OperatorEntryInput input) {
  if (auto ok = check_category(input.category); !ok) co_return std::unexpected(std::move(ok).error());
  if (auto ok = check_content(input.content); !ok) co_return std::unexpected(std::move(ok).error());
  PreparedOperatorEntry out;
  out.content_hash = hash::blake3(input.content);
  if (input.category != "rule") out.confidence = input.confidence.value_or(1.0);
  const auto project = scope::parse_project_scope(input.scope);

  std::vector<std::string> texts;
  texts.push_back(std::move(input.content));
  auto embed = writer::embed_texts(calls, texts, std::move(input.caller_label), project);
  auto embedded = co_await std::move(embed);
  if (!embedded) co_return std::unexpected(std::move(embedded).error());
  out.embedding = std::move(embedded->vectors.front());
  out.created_at = calls.clock()->now_micros();
  co_return out;
}

events::EventPayload authored_event(std::int64_t entry_id, std::string_view scope, std::string_view category,
                                    const hash::Digest32& content_hash) {
  return events::EventPayload{
      events::payload::OperatorMemoryAuthored{entry_id, CompactString(scope), CompactString(category), content_hash}};
}

std::expected<std::int64_t, MemoryError> insert_entry(events::sqlite::Connection& conn, std::string_view category,
                                                      std::string_view scope, std::string_view content,
                                                      const PreparedOperatorEntry& entry) {
  TRY_MAP(sql::execute(conn, kInsertSql,
                       {SqlValue(category), SqlValue(scope), SqlValue(content), digest_value(entry.content_hash),
                        confidence_value(entry.confidence), SqlValue(OPERATOR_ACTOR_ROLE), SqlValue(entry.created_at),
                        SqlValue(std::int64_t{entry.embedding.has_value()})}),
          from_sqlite);
  const std::int64_t id = sqlite3_last_insert_rowid(conn.raw());
  if (entry.embedding) {
    TRY(vec_index::insert_row(conn, id, *entry.embedding, scope, "long", OPERATOR_SESSION_ID, entry.created_at));
  }
  return id;
}

std::expected<void, MemoryError> update_entry(events::sqlite::Connection& conn, std::int64_t id,
                                              std::string_view caller_scope, std::string_view category,
                                              std::string_view content, std::string_view new_scope,
                                              const PreparedOperatorEntry& entry) {
  const std::string text =
      "UPDATE entries\n"
      "             SET category = ?1, content = ?2, content_hash = ?3, confidence = ?4,\n"
      "                 event_ts = ?5, embedding_present = ?6, scope = ?7,\n"
      "                 actor_role = ?8, session_id = ?9\n"
      "             WHERE id = ?10 AND tier = 'long' AND " +
      visibility::scope_clause("scope", "?11");
  const auto changed = TRY_MAP(
      sql::execute(conn, text,
                   {SqlValue(category), SqlValue(content), digest_value(entry.content_hash),
                    confidence_value(entry.confidence), SqlValue(entry.created_at),
                    SqlValue(std::int64_t{entry.embedding.has_value()}), SqlValue(new_scope),
                    SqlValue(OPERATOR_ACTOR_ROLE), SqlValue(OPERATOR_SESSION_ID), SqlValue(id), SqlValue(caller_scope)}),
      from_sqlite);
  if (changed == 0) return std::unexpected(from_sqlite(SqlError(SqlError::NoRows{})));
  TRY_MAP(sql::execute(conn, "DELETE FROM vec_index WHERE rowid = ?1", {SqlValue(id)}), from_sqlite);
  if (entry.embedding) {
    TRY(vec_index::insert_row(conn, id, *entry.embedding, new_scope, "long", OPERATOR_SESSION_ID, entry.created_at));
  }
  return {};
}

std::expected<void, MemoryError> check_visible(MemoryStore& store, std::int64_t id, std::string_view scope) {
  if (!store.check_long_entry_visible(id, scope)) return std::unexpected(MemoryError::NotFound{});
  return {};
}

}  // namespace corvane::memory::operator_
