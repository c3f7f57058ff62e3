#include "memory/candidate_queries.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <string>
#include <unordered_set>

#include "base/try.h"
#include "base/utf8.h"
#include "memory/memory_store.h"
#include "memory/rows.h"

namespace corvane::memory::candidates {
namespace {

constexpr std::string_view kStopWords[] = {
    "i",       "me",      "my",      "myself",  "we",         "our",     "ours",    "ourselves", "you",
    "your",    "yours",   "yourself", "yourselves", "he",      "him",     "his",     "himself",   "she",
    "her",     "hers",    "herself", "it",      "its",        "itself",  "they",    "them",      "their",
    "theirs",  "themselves", "what", "which",   "who",        "whom",    "this",    "that",      "these",
    "those",   "am",      "is",      "are",     "was",        "were",    "be",      "been",      "being",
    "have",    "has",     "had",     "having",  "do",         "does",    "did",     "doing",     "a",
    "an",      "the",     "and",     "but",     "if",         "or",      "because", "as",        "until",
    "while",   "of",      "at",      "by",      "for",        "with",    "about",   "against",   "between",
    "into",    "through", "during",  "before",  "after",      "above",   "below",   "to",        "from",
    "up",      "down",    "in",      "out",     "on",         "off",     "over",    "under",     "again",
    "further", "then",    "once",    "here",    "there",      "when",    "where",   "why",       "how",
    "all",     "any",     "both",    "each",    "few",        "more",    "most",    "other",     "some",
    "such",    "no",      "nor",     "not",     "only",       "own",     "same",    "so",        "than",
    "too",     "very",    "s",       "t",       "can",        "will",    "just",    "don",       "should",
    "now"};
static_assert(std::size(kStopWords) == 127);

bool is_stop_word(std::string_view term) {
  static const std::unordered_set<std::string_view> words(std::begin(kStopWords), std::end(kStopWords));
  return words.contains(term);
}

bool is_token_char(char32_t c) {
  if (c == U'_') return true;
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The full lower-case mapping of one code point (which may be several), appended as UTF-8.
void append_lower(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c);
    return;
  }
  UChar src[2];
  int32_t src_len = 0;
  UBool error = false;
  U16_APPEND(src, src_len, 2, static_cast<UChar32>(c), error);
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t len = u_strToLower(dst, 8, src, src_len, "", &status);
  if (U_FAILURE(status) || error) {
    utf8::encode(c, out);
    return;
  }
  for (int32_t i = 0; i < len;) {
    UChar32 cp = 0;
    U16_NEXT(dst, i, len, cp);
    utf8::encode(static_cast<char32_t>(cp), out);
  }
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string rule_clause(bool include_rules) {
  return include_rules ? "" : "AND (e.category IS NULL OR e.category != 'rule')";
}

constexpr std::string_view kFrom = "\n         FROM entries e";

// The candidate columns then v.distance, read as a float; NULL (how SQLite stores a NaN) reads as NaN.
struct DistancedRow {
  CandidateRow row;
  double distance;
};

SqlResult<DistancedRow> distanced_row(const events::sqlite::Statement& s) {
  DistancedRow out{TRY(candidate_from_row(s)), 0.0};
  const auto d = TRY(rows::read_opt_f64(s, 12));
  out.distance = d.value_or(std::nan(""));
  return out;
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < text.size();) {
    const auto seq = utf8::decode_at(text, i);
    const bool token = seq.length > 0 && is_token_char(seq.code_point);
    if (token) append_lower(seq.code_point, cur);
    else if (!cur.empty()) out.push_back(std::exchange(cur, {}));
    i += seq.length > 0 ? seq.length : seq.bad;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::vector<std::string> filter_terms(std::vector<std::string> terms) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (auto& t : terms) {
    if (is_ascii(t) && t.size() < 2) continue;
    if (is_stop_word(t)) continue;
    if (!seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::pair<std::size_t, std::string>> number_terms(const std::vector<std::string>& terms) {
  std::vector<std::pair<std::size_t, std::string>> out;
  out.reserve(terms.size());
  for (std::size_t i = 0; i < terms.size(); ++i) out.emplace_back(i, terms[i]);
  return out;
}

std::vector<std::string> quote_terms(const std::vector<std::string>& terms) {
  std::vector<std::string> out;
  out.reserve(terms.size());
  for (const auto& t : terms) out.push_back("\"" + t + "\"");
  return out;
}

std::optional<std::string> match_expression(std::string_view query) {
  auto terms = filter_terms(tokenize(query));
  if (terms.empty()) return std::nullopt;
  if (terms.size() > MAX_FTS_TERMS) {
    auto numbered = number_terms(terms);
    std::stable_sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) {
      return char_count(a.second) > char_count(b.second);
    });
    numbered.resize(MAX_FTS_TERMS);
    std::sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    terms.clear();
    for (auto& n : numbered) terms.push_back(std::move(n.second));
  }
  std::string out;
  for (const auto& phrase : quote_terms(terms)) {
    if (!out.empty()) out += " OR ";
    out += phrase;
  }
  return out;
}

std::vector<SqlValue> candidate_params(const CandidateFilter& filter, std::string_view text) {
  std::vector<SqlValue> out(filter.scopes.begin(), filter.scopes.end());
  if (filter.tier) out.emplace_back(*filter.tier);
  if (filter.session_id) out.emplace_back(*filter.session_id);
  if (filter.window_start) out.emplace_back(*filter.window_start);
  if (filter.window_end) out.emplace_back(*filter.window_end);
  out.emplace_back(text);
  out.emplace_back(CANDIDATE_LIMIT);
  return out;
}

SqlResult<std::vector<CandidateRow>> fts_candidates(events::sqlite::Connection& conn, const CandidateFilter& filter,
                                                    std::string_view query) {
  const auto expression = match_expression(query);
  if (!expression) return std::vector<CandidateRow>{};
  std::string text = std::string(CANDIDATE_COLUMNS) + std::string(kFrom) +
                     "\n         INNER JOIN fts ON fts.rowid = e.id\n         WHERE e.active = 1\n           " +
                     rule_clause(filter.include_rules) + " AND e.scope IN (" + sql::placeholders(filter.scopes.size()) +
                     ")";
  if (filter.tier) text += " AND e.tier = ?";
  if (filter.session_id) text += " AND (e.tier = 'long' OR e.session_id = ?)";
  if (filter.window_start) text += " AND e.event_ts >= ?";
  if (filter.window_end) text += " AND e.event_ts <= ?";
  text += " AND fts MATCH ? ORDER BY bm25(fts) LIMIT ?";
  auto stmt = TRY(sql::prepare_one(conn, text));
  TRY(sql_args::bind_all(stmt, candidate_params(filter, *expression)));
  return query::collect_rows(stmt, candidate_from_row, static_cast<std::size_t>(CANDIDATE_LIMIT));
}

SqlResult<std::vector<CandidateRow>> vector_candidates(events::sqlite::Connection& conn,
                                                       const CandidateFilter& filter, std::string_view literal) {
  // vec0's metadata filters combine with AND only: long rows of any session and the session's own short
  // rows take a pass each.
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> passes;
  if (!filter.session_id) passes.emplace_back(filter.tier, std::nullopt);
  else if (!filter.tier) passes = {{"long", std::nullopt}, {"short", filter.session_id}};
  else if (*filter.tier == "long") passes.emplace_back("long", std::nullopt);
  else passes.emplace_back(filter.tier, filter.session_id);

  std::vector<DistancedRow> kept;
  for (const auto& [tier, session] : passes) {
    CandidateFilter pass = filter;
    pass.tier = tier;
    pass.session_id = session;
    std::string text = std::string(CANDIDATE_COLUMNS) +
                       ",\n                v.distance\n         FROM vec_index v\n         INNER JOIN entries e ON "
                       "e.id = v.rowid\n         WHERE e.active = 1 AND e.embedding_present = 1\n           " +
                       rule_clause(filter.include_rules) + " AND v.scope IN (" +
                       sql::placeholders(filter.scopes.size()) + ")";
    if (tier) text += " AND v.tier = ?";
    if (session) text += " AND v.session_id = ?";
    if (filter.window_start) text += " AND v.event_ts >= ?";
    if (filter.window_end) text += " AND v.event_ts <= ?";
    text += " AND v.embedding MATCH vec_int8(?) AND k = ?";
    auto stmt = TRY(sql::prepare_one(conn, text));
    TRY(sql_args::bind_all(stmt, candidate_params(pass, literal)));
    auto rows = TRY(query::collect_rows(stmt, distanced_row, static_cast<std::size_t>(CANDIDATE_LIMIT)));
    for (auto& r : rows) {
      if (std::isnan(r.distance) || !(1.0 - r.distance >= MIN_VECTOR_SIMILARITY)) continue;
      kept.push_back(std::move(r));
    }
  }
  if (kept.size() > 1) {
    std::sort(kept.begin(), kept.end(), [](const DistancedRow& a, const DistancedRow& b) {
      const auto order = std::strong_order(a.distance, b.distance);
      if (order != 0) return order < 0;
      return a.row.id < b.row.id;
    });
  }
  if (kept.size() > static_cast<std::size_t>(CANDIDATE_LIMIT)) kept.resize(static_cast<std::size_t>(CANDIDATE_LIMIT));
  std::vector<CandidateRow> out;
  out.reserve(kept.size());
  for (auto& k : kept) out.push_back(std::move(k.row));
  return out;
}

SqlResult<std::optional<CandidateRow>> candidate_by_id(events::sqlite::Connection& conn, std::int64_t id,
                                                       const CandidateFilter& filter) {
  std::string text = std::string(CANDIDATE_COLUMNS) + std::string(kFrom) +
                     "\n         WHERE e.id = ? AND e.active = 1\n           " + rule_clause(filter.include_rules) +
                     " AND e.scope IN (" + sql::placeholders(filter.scopes.size()) + ")";
  if (filter.tier) text += " AND e.tier = ?";
  if (filter.session_id) text += " AND (e.tier = 'long' OR e.session_id = ?)";
  std::vector<SqlValue> params{SqlValue(id)};
  params.insert(params.end(), filter.scopes.begin(), filter.scopes.end());
  if (filter.tier) params.emplace_back(*filter.tier);
  if (filter.session_id) params.emplace_back(*filter.session_id);
  auto stmt = TRY(sql::prepare_one(conn, text));
  auto row = rows::query_one_row(stmt, std::span<const SqlValue>(params), candidate_from_row);
  if (!row) {
    if (row.error().is_no_rows()) return std::nullopt;
    return std::unexpected(std::move(row).error());
  }
  return std::move(*row);
}

std::vector<std::int64_t> relation_seeds(std::span<const CandidateRow> vector_rows, std::size_t n) {
  std::vector<std::int64_t> out;
  for (const auto& r : vector_rows) {
    if (out.size() >= n) break;
    if (r.tier == "long") out.push_back(r.id);
  }
  return out;
}

SqlResult<std::vector<CandidateRow>> related_expansion(events::sqlite::Connection& conn,
                                                       std::span<const std::int64_t> seeds,
                                                       std::span<const std::string> scopes, bool include_rules,
                                                       std::optional<std::int64_t> window_start,
                                                       std::optional<std::int64_t> window_end, std::int64_t limit) {
  if (seeds.empty() || scopes.empty()) return std::vector<CandidateRow>{};
  std::string seed_list;
  for (std::size_t i = 0; i < seeds.size(); ++i) seed_list += i == 0 ? "(?)" : ",(?)";
  std::string window;
  if (window_start) window += " AND e.event_ts >= ?";
  if (window_end) window += " AND e.event_ts <= ?";
  const std::string text =
      "WITH seeds(seed) AS (VALUES " + seed_list +
      "),\n"
      "expanded AS (\n"
      "SELECT r.to_id AS nid, s.seed AS seed\n"
      "FROM seeds s\n"
      "JOIN entry_relations r\n"
      "ON r.from_id = s.seed AND r.relation = 'related_to'\n"
      "UNION ALL\n"
      "SELECT r.from_id AS nid, s.seed AS seed\n"
      "FROM seeds s\n"
      "JOIN entry_relations r\n"
      "ON r.to_id = s.seed AND r.relation = 'related_to'\n"
      ")\n"
      "SELECT e.id, e.content, e.kind, e.tier, e.scope, e.event_ts, e.recall_count,\n"
      "e.prompt_source, e.last_recalled_at, e.confidence, e.actor_role, e.category\n"
      "FROM expanded x\n"
      "JOIN entries e ON e.id = x.nid\n"
      "WHERE e.tier = 'long' AND e.active = 1\n" +
      rule_clause(include_rules) + " AND e.scope IN (" + sql::placeholders(scopes.size()) + ")" + window +
      "\n"
      "GROUP BY e.id\n"
      "ORDER BY COUNT(DISTINCT x.seed) DESC, e.id\n"
      "LIMIT ?";
  std::vector<SqlValue> params(seeds.begin(), seeds.end());
  params.insert(params.end(), scopes.begin(), scopes.end());
  if (window_start) params.emplace_back(*window_start);
  if (window_end) params.emplace_back(*window_end);
  params.emplace_back(limit);
  auto stmt = TRY(sql::prepare_one(conn, text));
  TRY(sql_args::bind_all(stmt, params));
  return query::collect_rows(stmt, candidate_from_row);
}

SqlResult<CandidateLists> gather_lists(events::sqlite::Connection& conn, const CandidateFilter& filter,
                                       std::string_view literal, std::string_view query) {
  CandidateLists out;
  out.vector = TRY(vector_candidates(conn, filter, literal));
  out.fts = TRY(fts_candidates(conn, filter, query));
  const auto seeds = relation_seeds(out.vector, RELATION_SEEDS);
  out.related = TRY(related_expansion(conn, seeds, filter.scopes, filter.include_rules, filter.window_start,
                                      filter.window_end, CANDIDATE_LIMIT));
  return out;
}

std::vector<CandidateRow> exclude_and_limit(std::vector<CandidateRow> rows,
                                            const std::unordered_set<std::int64_t>& excluded, std::size_t n) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size() && kept < n; ++i) {
    if (excluded.contains(rows[i].id)) continue;
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
  return rows;
}

}  // namespace corvane::memory::candidates

namespace corvane::memory {

std::expected<CandidateLists, MemoryError> MemoryStore::retrieval_candidates(const CandidateFilter& filter,
                                                                             std::string_view literal,
                                                                             std::string_view query) {
  auto lists = with_reader([&](events::sqlite::Connection& c) { return candidates::gather_lists(c, filter, literal, query); });
  if (!lists) return std::unexpected(from_sqlite(std::move(lists).error()));
  return std::move(*lists);
}

}  // namespace corvane::memory
