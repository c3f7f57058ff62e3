#include "memory/completion.h"

#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/try.h"
#include "memory/rows.h"
#include "memory/sql.h"

namespace corvane::memory::completion {
namespace {

// Entries are reached by id only (NOT INDEXED): without statistics the planner takes "e.active = 1" for
// a selective index and walks every active entry instead of following the relation indexes and ids.
constexpr std::string_view kColumns =
    "e.id, e.content, e.kind, e.tier, e.scope, e.event_ts, e.recall_count, e.prompt_source, e.last_recalled_at, "
    "e.confidence, e.actor_role, e.category";

std::string rule_clause(bool include_rules) {
  return include_rules ? "" : "AND (e.category IS NULL OR e.category != 'rule')";
}

std::string session_fence(const std::optional<std::string>& session_id) {
  return session_id ? " AND (e.tier = 'long' OR e.session_id = ?)" : "";
}

std::string_view column_name(RelationColumn c) { return c == RelationColumn::from_id ? "from_id" : "to_id"; }

// Visible members: active, the rule switch, in scope, the session fence.
std::string visible(std::size_t scopes, const std::optional<std::string>& session_id, bool include_rules) {
  return ")\n                   AND e.active = 1 " + rule_clause(include_rules) + " AND e.scope IN (" +
         sql::placeholders(scopes) + ")" + session_fence(session_id);
}

void push_visibility(std::vector<SqlValue>& params, std::span<const std::string> scopes,
                     const std::optional<std::string>& session_id) {
  params.insert(params.end(), scopes.begin(), scopes.end());
  if (session_id) params.emplace_back(*session_id);
}

SqlResult<CompletionRow> reply_row(const events::sqlite::Statement& s) {
  CompletionRow out;
  out.row = TRY(candidates::candidate_from_row(s));
  out.anchor_id = TRY(rows::read_i64(s, 12));
  out.relation = "replies_to";
  return out;
}

}  // namespace

SqlResult<CompletionMember> completion_member_row(const events::sqlite::Statement& s) {
  CompletionMember out;
  out.row = TRY(candidates::candidate_from_row(s));
  out.root = TRY(rows::read_i64(s, 12));
  return out;
}

SqlResult<ChunkLink> chunk_link_row(const events::sqlite::Statement& s) {
  return ChunkLink{TRY(rows::read_i64(s, 0)), TRY(rows::read_i64(s, 1))};
}

void pair_chunk_of(std::vector<CompletionMember> members, const std::map<std::int64_t, std::int64_t>& anchors,
                   std::vector<CompletionRow>& out) {
  for (auto& m : members) out.push_back(CompletionRow{std::move(m.row), anchors.at(m.root), "chunk_of"});
}

SqlResult<std::vector<CompletionRow>> reply_neighbours(events::sqlite::Connection& conn,
                                                       std::span<const std::int64_t> hit_ids, RelationColumn anchor,
                                                       RelationColumn other, std::span<const std::string> scopes,
                                                       const std::optional<std::string>& session_id,
                                                       bool include_rules) {
  const std::string a(column_name(anchor));
  const std::string b(column_name(other));
  const std::string text =
      "SELECT id, content, kind, tier, scope, event_ts, recall_count, prompt_source,\n"
      "                last_recalled_at, confidence, actor_role, category, anchor\n"
      "           FROM (\n"
      "             SELECT " +
      std::string(kColumns) + ", r." + a +
      " AS anchor,\n"
      "                    ROW_NUMBER() OVER (PARTITION BY r." +
      a +
      " ORDER BY e.id) AS rn\n"
      "               FROM entry_relations r\n"
      "               JOIN entries e NOT INDEXED ON e.id = r." +
      b + "\n              WHERE r.relation = 'replies_to' AND r." + a + " IN (" + sql::placeholders(hit_ids.size()) +
      ")\n                AND e.active = 1 " + rule_clause(include_rules) + " AND e.scope IN (" +
      sql::placeholders(scopes.size()) + ")" + session_fence(session_id) + "\n           ) WHERE rn <= ?";
  std::vector<SqlValue> params(hit_ids.begin(), hit_ids.end());
  push_visibility(params, scopes, session_id);
  params.emplace_back(REPLIES_PER_ANCHOR);
  auto stmt = TRY(sql::prepare_one(conn, text));
  TRY(sql_args::bind_all(stmt, params));
  return query::collect_rows(stmt, reply_row);
}

SqlResult<std::vector<CompletionRow>> complete_chunks(events::sqlite::Connection& conn,
                                                      std::span<const RecallHit> hits,
                                                      std::span<const std::string> scopes,
                                                      const std::optional<std::string>& session_id,
                                                      bool include_rules) {
  std::vector<CompletionRow> out;
  if (hits.empty() || scopes.empty()) return out;

  std::vector<std::int64_t> hit_ids;
  std::unordered_map<std::int64_t, std::size_t> position;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    hit_ids.push_back(hits[i].entry_id);
    position[hits[i].entry_id] = i;  // an id standing twice keeps its later position
  }
  const std::string hit_list = sql::placeholders(hit_ids.size());

  const std::string links_text =
      "SELECT from_id, to_id FROM entry_relations\n          WHERE relation = 'chunk_of' AND (from_id IN (" +
      hit_list + ") OR to_id IN (" + hit_list + "))";
  std::vector<SqlValue> link_params(hit_ids.begin(), hit_ids.end());
  link_params.insert(link_params.end(), hit_ids.begin(), hit_ids.end());
  auto links_stmt = TRY(sql::prepare_one(conn, links_text));
  TRY(sql_args::bind_all(links_stmt, link_params));
  const auto links = TRY(query::collect_rows(links_stmt, chunk_link_row));

  // Each root is anchored by the best-ranked hit among its own row and its chunks.
  std::map<std::int64_t, std::pair<std::int64_t, std::size_t>> anchored;  // root -> (hit id, position)
  for (const auto& link : links) {
    for (const auto id : {link.from_id, link.to_id}) {
      const auto p = position.find(id);
      if (p == position.end()) continue;
      auto [it, inserted] = anchored.try_emplace(link.to_id, id, p->second);
      if (!inserted && p->second < it->second.second) it->second = {id, p->second};
    }
  }

  if (!anchored.empty()) {
    std::map<std::int64_t, std::int64_t> anchors;
    std::string pairs;
    for (const auto& [root, a] : anchored) {
      anchors.emplace(root, a.first);
      pairs += pairs.empty() ? "(?, ?)" : ", (?, ?)";
    }
    const std::string roots = sql::placeholders(anchors.size());
    const std::string members_where = visible(scopes.size(), session_id, include_rules);
    const std::string text =
        "WITH anchored(root, anchor) AS (VALUES " + pairs +
        "),\n              member(id, root, ordinal) AS (\n                SELECT e.id, r.to_id, e.chunk_ordinal\n"
        "                  FROM entry_relations r\n                  JOIN entries e NOT INDEXED ON e.id = r.from_id\n"
        "                 WHERE r.relation = 'chunk_of' AND r.to_id IN (" +
        roots + members_where +
        "\n                UNION ALL\n                SELECT e.id, e.id, e.chunk_ordinal\n"
        "                  FROM entries e NOT INDEXED\n                 WHERE e.id IN (" +
        roots + members_where +
        "\n              ),\n              anchor_at(root, ordinal) AS (\n                SELECT m.root, m.ordinal\n"
        "                  FROM member m\n                  JOIN anchored a ON a.root = m.root AND a.anchor = m.id\n"
        "              ),\n              nearest(id, root, rn) AS (\n                SELECT m.id, m.root,\n"
        "                       ROW_NUMBER() OVER (\n                         PARTITION BY m.root\n"
        "                         ORDER BY abs(m.ordinal - coalesce(a.ordinal, 0)), m.id\n"
        "                       )\n                  FROM member m\n"
        "                  LEFT JOIN anchor_at a ON a.root = m.root\n                 WHERE m.id NOT IN (" +
        hit_list + ")\n              )\n         SELECT " + std::string(kColumns) +
        ", n.root\n           FROM nearest n\n           JOIN entries e NOT INDEXED ON e.id = n.id\n"
        "          WHERE n.rn <= ?\n          ORDER BY n.root, n.rn";
    std::vector<SqlValue> params;
    for (const auto& [root, anchor] : anchors) {
      params.emplace_back(root);
      params.emplace_back(anchor);
    }
    for (int copy = 0; copy < 2; ++copy) {
      for (const auto& [root, anchor] : anchors) params.emplace_back(root);
      push_visibility(params, scopes, session_id);
    }
    params.insert(params.end(), hit_ids.begin(), hit_ids.end());
    params.emplace_back(CHUNK_NEIGHBOURS_PER_ROOT);
    auto stmt = TRY(sql::prepare_one(conn, text));
    TRY(sql_args::bind_all(stmt, params));
    auto members = TRY(query::collect_rows(stmt, completion_member_row));
    pair_chunk_of(std::move(members), anchors, out);
  }

  auto replied_to = TRY(
      reply_neighbours(conn, hit_ids, RelationColumn::from_id, RelationColumn::to_id, scopes, session_id, include_rules));
  auto replies = TRY(
      reply_neighbours(conn, hit_ids, RelationColumn::to_id, RelationColumn::from_id, scopes, session_id, include_rules));
  for (auto* part : {&replied_to, &replies})
    for (auto& r : *part) out.push_back(std::move(r));
  return out;
}

}  // namespace corvane::memory::completion
