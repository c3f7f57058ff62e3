#pragma once
// The candidate lists of a recall, all on one connection the caller holds: the bm25 matches of the
// query's filtered terms, the nearest int8 vectors inside the metadata fences, and the long entries
// `related_to` the best vector hits. Every value is bound; no query text reaches FTS5 syntax other than
// as quoted tokens, which cannot hold a double quote.
//
//   CandidateFilter f{.scopes = {"user", "project:..."}, .session_id = "s1"};
//   auto lists = TRY(candidates::gather_lists(conn, f, query.literal, query_text));
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "events/sqlite.h"
#include "memory/candidates.h"
#include "memory/sql.h"

namespace corvane::memory {

// What a recall may see. Short entries are visible only to the session that wrote them (when a session
// is given); the window bounds event_ts inclusively.
struct CandidateFilter {
  std::optional<std::int64_t> window_start;
  std::optional<std::int64_t> window_end;
  std::vector<std::string> scopes;  // none: nothing matches
  std::optional<std::string> tier;
  std::optional<std::string> session_id;
  bool include_rules = false;
};

struct CandidateLists {
  std::vector<CandidateRow> vector;   // nearest first
  std::vector<CandidateRow> fts;      // best bm25 first
  std::vector<CandidateRow> related;  // most seeds first, then id
};

namespace candidates {

inline constexpr std::int64_t CANDIDATE_LIMIT = 50;
inline constexpr std::size_t MAX_FTS_TERMS = 64;
inline constexpr double MIN_VECTOR_SIMILARITY = 0.3;
inline constexpr std::size_t RELATION_SEEDS = 20;

// Maximal runs of Unicode alphabetic characters, Nd/Nl/No digits and "_", each character replaced by its
// full lower-case mapping (one code point at a time). Bytes that are not UTF-8 separate tokens.
std::vector<std::string> tokenize(std::string_view text);
// Drops ASCII-only terms under 2 characters, the 127 stop words and repeats (the first stays), in order.
std::vector<std::string> filter_terms(std::vector<std::string> terms);
// (position, term) for positions 0, 1, 2, ...
std::vector<std::pair<std::size_t, std::string>> number_terms(const std::vector<std::string>& terms);
// "\"term\"" each, in order.
std::vector<std::string> quote_terms(const std::vector<std::string>& terms);
// Above 64 terms, the 64 with most characters (ties to the earlier), in query order; then quoted and
// joined by " OR ". None for no term.
std::optional<std::string> match_expression(std::string_view query);

// Every scope, tier, session, window_start, window_end (each when set), `text`, then 50.
std::vector<SqlValue> candidate_params(const CandidateFilter& filter, std::string_view text);

// At most 50 active entries matching the query's terms, best bm25 first. No term: empty, no statement.
SqlResult<std::vector<CandidateRow>> fts_candidates(events::sqlite::Connection& conn, const CandidateFilter& filter,
                                                    std::string_view query);
// One nearest-neighbour pass of k = 50 per (tier, session) the filter needs, fenced inside vec0 by scope,
// tier, session and window; rows of inactive, unembedded or (unless included) rule entries still take a
// k slot. Rows under similarity 0.3 or with a NaN distance are dropped; the passes are merged by
// distance (IEEE total order), then id, and cut at 50.
SqlResult<std::vector<CandidateRow>> vector_candidates(events::sqlite::Connection& conn,
                                                       const CandidateFilter& filter, std::string_view literal);
// The active entry `id` if the filter's scopes, tier, session and rule switch let it through (the window
// is ignored).
SqlResult<std::optional<CandidateRow>> candidate_by_id(events::sqlite::Connection& conn, std::int64_t id,
                                                       const CandidateFilter& filter);

// The ids of the first `n` long-tier rows, in rank order.
std::vector<std::int64_t> relation_seeds(std::span<const CandidateRow> vector_rows, std::size_t n);
// Active long entries one `related_to` link (either direction) from the seeds, within the scopes, window
// and rule switch; most distinct seeds first, then id; at most `limit`. No seed or no scope: empty, no
// statement.
SqlResult<std::vector<CandidateRow>> related_expansion(events::sqlite::Connection& conn,
                                                       std::span<const std::int64_t> seeds,
                                                       std::span<const std::string> scopes, bool include_rules,
                                                       std::optional<std::int64_t> window_start,
                                                       std::optional<std::int64_t> window_end, std::int64_t limit);

// The vector list, the full-text list, then the related list seeded from the vector list's first 20
// long rows with a limit of 50; the first failing query ends the gathering.
SqlResult<CandidateLists> gather_lists(events::sqlite::Connection& conn, const CandidateFilter& filter,
                                       std::string_view literal, std::string_view query);

// The first `n` rows whose id is not excluded, in order (excluded rows do not count).
std::vector<CandidateRow> exclude_and_limit(std::vector<CandidateRow> rows,
                                            const std::unordered_set<std::int64_t>& excluded, std::size_t n);

}  // namespace candidates
}  // namespace corvane::memory
