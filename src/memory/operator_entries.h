#pragma once
// Operator entries: long-term memories the user writes or edits by hand in the memory panel. The checks
// and preparation every such entry passes before it touches the store (category, content, hash,
// confidence, embedding, time), the row statements the store's operator transactions run, and the
// event that records the authoring. ("operator" is a keyword, hence the trailing underscore.)
//
//   auto op = operator_::prepare_entry(*calls, {.caller_label = "operator", .scope = s, .category = "fact",
//                                               .content = text});
//   auto prepared = co_await std::move(op);
//   auto id = store->create_operator_entry_tx("fact", s, text, *prepared);      // blocking pool
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "events/event_payload.h"
#include "memory/memory_error.h"

namespace corvane::events::sqlite {
class Connection;
}

namespace corvane::memory {

class MemoryStore;
class RouterCalls;

inline constexpr std::size_t MAX_OPERATOR_CONTENT_CHARS = 32'768;
inline constexpr std::string_view OPERATOR_SESSION_ID = "operator-panel";
inline constexpr std::string_view OPERATOR_ACTOR_ROLE = "operator";

struct OperatorEntryInput {
  std::optional<double> confidence;  // none: 1.0, or none for a rule
  std::string caller_label;          // the embedding call's; the memory commands pass "operator"
  std::string scope;                 // already checked by the command
  std::string category;
  std::string content;               // as typed
};

// What an operator entry's row holds beyond the operator's own input.
struct PreparedOperatorEntry {
  std::optional<double> confidence;                 // none for a rule
  std::optional<std::vector<std::int8_t>> embedding;  // none when the embedder answered all zeros
  hash::Digest32 content_hash{};                    // BLAKE3 of the content exactly as typed
  std::int64_t created_at = 0;                      // also the entry's event time
};

namespace operator_ {

// Exactly "fact", "rule", "episodic" or "procedural"; anything else (the empty text too) is
// InvalidCategory carrying the text as given.
std::expected<void, MemoryError> check_category(std::string_view category);
// EmptyContent when nothing but Unicode white space; ContentTooLong {characters, 32768} above 32,768
// characters of the untrimmed text (blanks count).
std::expected<void, MemoryError> check_content(std::string_view content);

// The checks in that order, the hash, the confidence, the project of a "project:<uuid>" scope (none
// otherwise), the embedding of the untrimmed content (embed_texts, its error unchanged), then the time
// from the calls' clock. Nothing is embedded for an entry that fails a check. `calls` must remain live
// until the operation completes.
asio::awaitable<std::expected<PreparedOperatorEntry, MemoryError>> prepare_entry(const RouterCalls& calls,
                                                                                OperatorEntryInput input);

// memory.operator.authored.
events::EventPayload authored_event(std::int64_t entry_id, std::string_view scope, std::string_view category,
                                    const hash::Digest32& content_hash);

// Inserts the long entry (kind "text", session "operator-panel", actor role "operator", active) and its
// vector when it has one, on `conn` inside the caller's transaction. The new id.
std::expected<std::int64_t, MemoryError> insert_entry(events::sqlite::Connection& conn, std::string_view category,
                                                      std::string_view scope, std::string_view content,
                                                      const PreparedOperatorEntry& entry);

// Overwrites the long entry `id` visible from `caller_scope` (its own scope, "user" or a role's) with the
// new text, scope and entry, makes it the operator's (actor role, session), then deletes its vector row
// and inserts the new vector when there is one. No such entry: the SQL layer's no-rows failure (Sqlite,
// code 101), and nothing changed.
std::expected<void, MemoryError> update_entry(events::sqlite::Connection& conn, std::int64_t id,
                                              std::string_view caller_scope, std::string_view category,
                                              std::string_view content, std::string_view new_scope,
                                              const PreparedOperatorEntry& entry);

// NotFound unless a long entry `id` is visible from `scope` (forgotten ones included); any store failure
// is NotFound too.
std::expected<void, MemoryError> check_visible(MemoryStore& store, std::int64_t id, std::string_view scope);

}  // namespace operator_
}  // namespace corvane::memory
