#pragma once
// Chunk completion of a recall's hits: a hit on one chunk of a large prompt brings the chunks of the same
// prompt nearest to it (the root row included), and every hit brings the entry it replies to and the
// entry that replies to it. Runs on a reader connection the caller holds; every value is bound.
//
//   auto rows = TRY(completion::complete_chunks(conn, hits, scopes, session, include_rules));
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "events/sqlite.h"
#include "memory/candidates.h"
#include "memory/recall_hit.h"
#include "memory/sql_error.h"

namespace corvane::memory::completion {

inline constexpr std::int64_t CHUNK_NEIGHBOURS_PER_ROOT = 4;
inline constexpr std::int64_t REPLIES_PER_ANCHOR = 1;

struct CompletionRow {
  CandidateRow row;           // score 0
  std::int64_t anchor_id = 0;  // the hit this entry completes
  std::string relation;        // "chunk_of" or "replies_to"
};

// The two ends of an entry_relations row; only these names ever reach the statement text.
enum class RelationColumn { from_id, to_id };

// Chunk rows (by root id, then nearness to the anchor's ordinal, then id; at most 4 per root, hits left
// out), then the entries the hits reply to, then those replying to the hits (the lowest id per hit and
// direction). Visibility as in CandidateFilter: active, in `scopes`, the session's own short rows when a
// session is given, rules only when included. No hit or no scope: empty, no statement.
SqlResult<std::vector<CompletionRow>> complete_chunks(events::sqlite::Connection& conn,
                                                      std::span<const RecallHit> hits,
                                                      std::span<const std::string> scopes,
                                                      const std::optional<std::string>& session_id,
                                                      bool include_rules);

// For each hit id on the `anchor` side of a "replies_to" row, the visible entry on the `other` side with
// the lowest id.
SqlResult<std::vector<CompletionRow>> reply_neighbours(events::sqlite::Connection& conn,
                                                       std::span<const std::int64_t> hit_ids, RelationColumn anchor,
                                                       RelationColumn other, std::span<const std::string> scopes,
                                                       const std::optional<std::string>& session_id,
                                                       bool include_rules);

// One member of a completed root: the row (columns 0 to 11) and the root id (column 12).
struct CompletionMember {
  CandidateRow row;
  std::int64_t root = 0;
};
SqlResult<CompletionMember> completion_member_row(const events::sqlite::Statement& s);

struct ChunkLink {
  std::int64_t from_id = 0;
  std::int64_t to_id = 0;
};
SqlResult<ChunkLink> chunk_link_row(const events::sqlite::Statement& s);

// Appends (member, the anchor of its root, "chunk_of") per member, in order; every root is in `anchors`.
void pair_chunk_of(std::vector<CompletionMember> members, const std::map<std::int64_t, std::int64_t>& anchors,
                   std::vector<CompletionRow>& out);

}  // namespace corvane::memory::completion
