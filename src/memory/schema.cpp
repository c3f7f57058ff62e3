#include "memory/schema.h"

#include <fmt/format.h>

#include <cctype>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/try.h"
#include "events/sqlite.h"
#include "memory/rows.h"
#include "memory/transaction.h"

namespace corvane::memory::schema {
namespace {

using events::sqlite::Connection;
using events::sqlite::SqliteError;
using events::sqlite::Step;

// SQLite has no "no rows" error of its own; SQLITE_DONE marks it.
constexpr int kNoRows = 101;

// `entries.id` is AUTOINCREMENT: a reused id would hand the deleted row's recall count, claim ranges and
// superseded-id references to an unrelated new row.
constexpr std::string_view kScript = R"sql(
CREATE TABLE IF NOT EXISTS entries (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tier TEXT NOT NULL CHECK (tier IN ('short', 'long')),
  category TEXT,
  scope TEXT NOT NULL CHECK (scope = 'user' OR scope LIKE 'project:%' OR scope LIKE 'role:%'),
  kind TEXT NOT NULL,
  content TEXT NOT NULL,
  content_hash BLOB CHECK (content_hash IS NULL OR length(content_hash) = 32),
  confidence REAL CHECK (confidence IS NULL OR (confidence >= 0 AND confidence <= 1)),
  source_event_log TEXT,
  source_event_seq INTEGER,
  chunk_ordinal INTEGER NOT NULL DEFAULT 0 CHECK (chunk_ordinal >= 0),
  session_id TEXT NOT NULL,
  actor_role TEXT NOT NULL,
  prompt_source TEXT,
  created_at INTEGER NOT NULL,
  event_ts INTEGER NOT NULL,
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  embed_failures INTEGER NOT NULL DEFAULT 0,
  embed_call_id TEXT,
  recall_count INTEGER NOT NULL DEFAULT 0,
  last_recalled_at INTEGER,
  embedding_present INTEGER NOT NULL DEFAULT 0 CHECK (embedding_present IN (0, 1)),
  pre_status TEXT NOT NULL DEFAULT 'unprocessed' CHECK (pre_status IN ('unprocessed', 'kept', 'discarded')),
  birth_compaction INTEGER CHECK (birth_compaction IS NULL OR birth_compaction >= 0),
  max_aged INTEGER NOT NULL DEFAULT 0 CHECK (max_aged IN (0, 1)),
  CHECK ((tier = 'short' AND (category IS NULL OR category = 'raw'))
         OR (tier = 'long' AND category IS NOT NULL AND category <> 'raw')),
  CHECK (tier <> 'long' OR content_hash IS NOT NULL),
  CHECK ((source_event_log IS NULL AND source_event_seq IS NULL)
         OR (source_event_log IS NOT NULL AND source_event_seq IS NOT NULL))
);
CREATE INDEX IF NOT EXISTS idx_entries_tier_session ON entries(tier, session_id);
CREATE INDEX IF NOT EXISTS idx_entries_category ON entries(category) WHERE category IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_entries_scope ON entries(scope);
CREATE INDEX IF NOT EXISTS idx_entries_active_created ON entries(active, created_at);
CREATE INDEX IF NOT EXISTS idx_entries_active_event_ts ON entries(active, event_ts DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_entries_embed_failures ON entries(embed_failures) WHERE embed_failures > 0;
CREATE INDEX IF NOT EXISTS idx_entries_pending_embed ON entries(id) WHERE embedding_present = 0;
CREATE INDEX IF NOT EXISTS idx_entries_source_event ON entries(source_event_log, source_event_seq)
  WHERE source_event_seq IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_entries_source_event_unique
  ON entries(source_event_log, source_event_seq, chunk_ordinal) WHERE source_event_seq IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_entries_actor_role ON entries(actor_role);
CREATE INDEX IF NOT EXISTS idx_entries_prompt_source ON entries(prompt_source) WHERE prompt_source IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_entries_recall_freq ON entries(tier, recall_count DESC) WHERE tier = 'long';
CREATE UNIQUE INDEX IF NOT EXISTS idx_entries_long_dedup ON entries(scope, content_hash)
  WHERE tier='long' AND active=1;
CREATE INDEX IF NOT EXISTS idx_entries_short_session_status ON entries(session_id, pre_status, birth_compaction)
  WHERE tier = 'short' AND active = 1;
CREATE INDEX IF NOT EXISTS idx_entries_short_scope_status ON entries(scope, pre_status)
  WHERE tier = 'short' AND active = 1;

CREATE VIRTUAL TABLE IF NOT EXISTS vec_index USING vec0(
  embedding int8[{dim}] distance_metric=cosine,
  scope text,
  tier text,
  session_id text,
  event_ts integer
);

CREATE VIRTUAL TABLE IF NOT EXISTS fts USING fts5(
  content,
  content='entries',
  content_rowid='id',
  tokenize='{tokenizer}'
);

CREATE TRIGGER IF NOT EXISTS fts_after_insert AFTER INSERT ON entries BEGIN
  INSERT INTO fts(rowid, content) VALUES (new.id, new.content);
END;
CREATE TRIGGER IF NOT EXISTS fts_after_update_content AFTER UPDATE OF content ON entries BEGIN
  INSERT INTO fts(fts, rowid, content) VALUES('delete', old.id, old.content);
  INSERT INTO fts(rowid, content) VALUES (new.id, new.content);
END;
CREATE TRIGGER IF NOT EXISTS fts_after_delete AFTER DELETE ON entries BEGIN
  INSERT INTO fts(fts, rowid, content) VALUES('delete', old.id, old.content);
END;
CREATE TRIGGER IF NOT EXISTS vec_after_delete AFTER DELETE ON entries BEGIN
  DELETE FROM vec_index WHERE rowid = old.id;
END;

CREATE TABLE IF NOT EXISTS entry_relations (
  from_id INTEGER NOT NULL REFERENCES entries(id) ON DELETE CASCADE,
  to_id INTEGER NOT NULL REFERENCES entries(id) ON DELETE CASCADE,
  relation TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  reason TEXT,
  PRIMARY KEY (from_id, to_id, relation),
  CHECK (from_id <> to_id)
);
CREATE INDEX IF NOT EXISTS idx_relations_from ON entry_relations(from_id, relation);
CREATE INDEX IF NOT EXISTS idx_relations_to ON entry_relations(to_id, relation);

CREATE TABLE IF NOT EXISTS injected_facts (
  session_id TEXT NOT NULL,
  entry_id INTEGER NOT NULL REFERENCES entries(id) ON DELETE CASCADE,
  injected_at INTEGER NOT NULL,
  PRIMARY KEY (session_id, entry_id)
);

CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value BLOB NOT NULL,
  updated_at INTEGER NOT NULL
);
INSERT OR IGNORE INTO meta(key, value, updated_at) VALUES
  ('embedding_model', '{model}', unixepoch()),
  ('embedding_dim', '{dim}', unixepoch());

CREATE TABLE IF NOT EXISTS recall_processed_seq (
  source_event_log TEXT PRIMARY KEY,
  cursor INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS compaction_processed_seq (
  source_event_log TEXT PRIMARY KEY,
  cursor INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS short_temp_processed_seq (
  source_event_log TEXT PRIMARY KEY,
  cursor INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS entry_audit (
  id INTEGER PRIMARY KEY,
  entry_id INTEGER NOT NULL REFERENCES entries(id) ON DELETE CASCADE,
  action TEXT NOT NULL CHECK (action IN ('forget', 'restore')),
  actor TEXT NOT NULL,
  scope TEXT NOT NULL,
  tier TEXT NOT NULL CHECK (tier IN ('short', 'long')),
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_entry_audit_entry ON entry_audit(entry_id, created_at DESC);

CREATE TABLE IF NOT EXISTS consolidation_drafts (
  draft_id TEXT PRIMARY KEY,
  claim_id TEXT NOT NULL,
  project_scope TEXT NOT NULL,
  category TEXT NOT NULL,
  scope TEXT NOT NULL CHECK (scope = 'user' OR scope LIKE 'project:%' OR scope LIKE 'role:%'),
  content TEXT NOT NULL,
  confidence REAL NOT NULL CHECK (confidence >= 0 AND confidence <= 1),
  superseded_short_ids TEXT NOT NULL,
  produced_at INTEGER NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'kept', 'merged', 'discarded')),
  drain_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_drafts_project_state ON consolidation_drafts(project_scope, state);
CREATE INDEX IF NOT EXISTS idx_drafts_drain ON consolidation_drafts(drain_id) WHERE drain_id IS NOT NULL;

CREATE TABLE IF NOT EXISTS consolidation_claims (
  claim_id TEXT PRIMARY KEY,
  project_scope TEXT NOT NULL,
  session_id TEXT NOT NULL,
  short_id_lo INTEGER NOT NULL,
  short_id_hi INTEGER NOT NULL,
  worker_id TEXT,
  state TEXT NOT NULL CHECK (state IN ('queued', 'claimed', 'done', 'failed')),
  failures INTEGER NOT NULL DEFAULT 0,
  origin_compaction_seq INTEGER,
  created_at INTEGER NOT NULL,
  claimed_at INTEGER,
  finished_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_claims_state ON consolidation_claims(state, created_at);
CREATE INDEX IF NOT EXISTS idx_claims_origin ON consolidation_claims(project_scope, origin_compaction_seq)
  WHERE origin_compaction_seq IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_claims_session_live
  ON consolidation_claims(session_id, state, short_id_lo, short_id_hi);

CREATE TABLE IF NOT EXISTS session_compactions (
  session_id TEXT PRIMARY KEY,
  project_scope TEXT NOT NULL,
  count INTEGER NOT NULL DEFAULT 0,
  last_counted_compaction_seq INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS drain_locks (
  drain_id TEXT PRIMARY KEY,
  project_scope TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('finalizing', 'done', 'aborted')),
  consolidator_session TEXT NOT NULL,
  llm_call_id TEXT,
  claimed_at INTEGER NOT NULL,
  finished_at INTEGER
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_drain_active_per_scope ON drain_locks(project_scope)
  WHERE state='finalizing';

CREATE TABLE IF NOT EXISTS consolidations (
  drain_id TEXT PRIMARY KEY REFERENCES drain_locks(drain_id),
  drained_short_count INTEGER NOT NULL,
  produced_long_count INTEGER NOT NULL,
  superseded_long_count INTEGER NOT NULL,
  archive_path TEXT NOT NULL,
  finalized_at INTEGER NOT NULL
);

-- Keyed by log and seq: every session's log numbers its events from 1, so two sessions' compactions can
-- share a seq.
CREATE TABLE IF NOT EXISTS compaction_outbox (
  source_event_log TEXT NOT NULL,
  compaction_event_seq INTEGER NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('staged', 'events_persisted', 'done')),
  events_persisted INTEGER NOT NULL DEFAULT 0,
  event_count INTEGER NOT NULL DEFAULT 0,
  pending_events TEXT NOT NULL DEFAULT '[]',
  scheduler_prepared INTEGER NOT NULL DEFAULT 0,
  pending_scheduler_events TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL,
  PRIMARY KEY (source_event_log, compaction_event_seq)
);

CREATE TABLE IF NOT EXISTS short_temp (
  source_event_log TEXT NOT NULL,
  source_event_seq INTEGER NOT NULL,
  chunk_ordinal INTEGER NOT NULL DEFAULT 0 CHECK (chunk_ordinal >= 0),
  session_id TEXT NOT NULL,
  content_hash BLOB NOT NULL CHECK (length(content_hash) = 32),
  embedding BLOB,
  embed_call_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (source_event_log, source_event_seq, chunk_ordinal)
);
)sql";

SqliteError no_rows() { return SqliteError{kNoRows, kNoRows, "query returned no rows"}; }

// The name after each "IF NOT EXISTS" of the script: every table, index and trigger it would create.
const std::vector<std::string>& script_object_names() {
  static const std::vector<std::string> names = [] {
    constexpr std::string_view marker = "IF NOT EXISTS ";
    std::vector<std::string> out;
    for (std::size_t at = kScript.find(marker); at != std::string_view::npos; at = kScript.find(marker, at)) {
      at += marker.size();
      std::size_t end = at;
      while (end < kScript.size() && (std::isalnum(static_cast<unsigned char>(kScript[end])) || kScript[end] == '_')) {
        ++end;
      }
      out.emplace_back(kScript.substr(at, end - at));
    }
    return out;
  }();
  return names;
}

// True when running the script and the checks after it would change nothing: every object of the script
// is there and the stamps are the current ones. Opening a current file then costs a few reads instead of
// a write transaction over the whole script.
std::expected<bool, MemoryError> already_current(Connection& conn) {
  for (const std::string_view key : {"embedding_model", "embedding_dim"}) {
    auto text = meta_text(conn, key);
    if (!text) {
      const auto* e = text.error().get<SqliteError>();
      if (e && e->code == kNoRows) return false;
      return std::unexpected(std::move(text).error());
    }
    if (*text != (key == "embedding_model" ? std::string(EMBEDDING_MODEL) : std::to_string(EMBEDDING_DIM))) {
      return false;
    }
  }
  std::unordered_set<std::string> present;
  auto stmt = TRY_MAP(conn.prepare("SELECT name FROM sqlite_master"), from_sqlite);
  while (TRY_MAP(stmt.step(), from_sqlite) == Step::Row) present.emplace(stmt.column_text(0));
  for (const std::string& name : script_object_names()) {
    if (!present.contains(name)) return false;
  }
  return true;
}

enum class FileState { New, Unversioned, Versioned };

}  // namespace

std::string schema_script() {
  // The template's braces are SQL's own except for the four named places.
  std::string out(kScript);
  auto replace_all = [&out](std::string_view from, std::string_view to) {
    for (std::size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
      out.replace(at, from.size(), to);
    }
  };
  replace_all("{dim}", std::to_string(EMBEDDING_DIM));
  replace_all("{tokenizer}", FTS_TOKENIZER);
  replace_all("{model}", EMBEDDING_MODEL);
  return out;
}

std::optional<std::uint32_t> parse_schema_version(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFF'FFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::expected<bool, MemoryError> table_exists(Connection& conn, std::string_view name) {
  auto stmt = TRY_MAP(conn.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)"),
                      from_sqlite);
  TRY_MAP(stmt.bind_text(1, name), from_sqlite);
  if (TRY_MAP(stmt.step(), from_sqlite) != Step::Row) return std::unexpected(MemoryError(no_rows()));
  return TRY_MAP(rows::read_bool(stmt, 0), from_sqlite);
}

std::expected<std::string, MemoryError> meta_text(Connection& conn, std::string_view key) {
  auto stmt = TRY_MAP(conn.prepare("SELECT CAST(value AS TEXT) FROM meta WHERE key = ?1"), from_sqlite);
  TRY_MAP(stmt.bind_text(1, key), from_sqlite);
  if (TRY_MAP(stmt.step(), from_sqlite) != Step::Row) return std::unexpected(MemoryError(no_rows()));
  return TRY_MAP(rows::read_text(stmt, 0), from_sqlite);
}

std::expected<void, MemoryError> write_schema_version(Connection& conn) {
  const std::string version = std::to_string(SCHEMA_VERSION);
  auto stmt = TRY_MAP(conn.prepare("INSERT INTO meta(key, value, updated_at) VALUES (?1, ?2, unixepoch())\n"
                                   "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = "
                                   "excluded.updated_at"),
                      from_sqlite);
  TRY_MAP(stmt.bind_text(1, "schema_version"), from_sqlite);
  TRY_MAP(stmt.bind_text(2, version), from_sqlite);
  TRY_MAP(stmt.run_no_rows(), from_sqlite);
  return {};
}

std::expected<void, MemoryError> verify_embedding_stamp(Connection& conn) {
  std::string model = TRY(meta_text(conn, "embedding_model"));
  std::string dim = TRY(meta_text(conn, "embedding_dim"));
  if (model == EMBEDDING_MODEL && dim == std::to_string(EMBEDDING_DIM)) return {};
  return std::unexpected(MemoryError(MemoryError::EmbeddingStampMismatch{
      std::move(model), std::move(dim), std::string(EMBEDDING_MODEL), EMBEDDING_DIM}));
}

std::expected<void, MemoryError> ensure_schema(Connection& conn) {

  FileState state = FileState::Versioned;
  std::uint32_t version = 0;
  if (!TRY(table_exists(conn, "entries"))) {
    state = FileState::New;
  } else if (!TRY(table_exists(conn, "meta"))) {
    state = FileState::Unversioned;
  } else {
    auto text = meta_text(conn, "schema_version");
    if (!text) {
      const auto* e = text.error().get<events::sqlite::SqliteError>();
      if (!e || e->code != kNoRows) return std::unexpected(std::move(text).error());
      state = FileState::Unversioned;
    } else {
      auto parsed = parse_schema_version(*text);
      if (!parsed || *parsed == 0) {
        return std::unexpected(MemoryError(MemoryError::SchemaVersionUnreadable{std::move(*text)}));
      }
      version = *parsed;
    }
  }
  if (state == FileState::Versioned && version == SCHEMA_VERSION) {
    // Never map expected<bool> across error types: the error is taken out by hand.
    auto current = already_current(conn);
    if (!current) return std::unexpected(std::move(current).error());
    if (*current) return {};
  }

  auto tx = TRY(Transaction::begin(conn));
  TRY_MAP(conn.exec(schema_script()), from_sqlite);
  // The stamps are checked before the version: vectors of another embedder are the refusal that matters,
  // whatever the version says.
  TRY(verify_embedding_stamp(conn));
  if (state != FileState::Versioned) {
    TRY(write_schema_version(conn));
  } else if (version > SCHEMA_VERSION) {
    return std::unexpected(MemoryError(MemoryError::SchemaVersionTooNew{version, SCHEMA_VERSION}));
  } else if (version < SCHEMA_VERSION) {
    for (const VersionStep& step : VERSION_STEPS) {
      if (step.from >= version) TRY_MAP(conn.exec(step.sql), from_sqlite);
    }
    TRY(write_schema_version(conn));
  }
  return tx.commit();
}

}  // namespace corvane::memory::schema
