// The candidate lists of a recall on a real memory.db with fake-embedder vectors: the full-text terms and
// hostile query texts, the fences of the full-text and vector searches, the vector passes' cut and order,
// the lookup by id, and the related expansion.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "entries_fixture.h"
#include "memory/candidate_queries.h"
#include "memory/vec_index.h"
#include "router/quantize_error.h"
#include "testkit/fake_embedder.h"

// Filters are written with designated initializers naming only the fences a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace memory_test::candidate_queries_test {

namespace candidates = corvane::memory::candidates;
using corvane::memory::CandidateFilter;
using corvane::memory::CandidateRow;
using corvane::testkit::FakeEmbedder;

std::string term(std::size_t i) {
  std::string t = "x";
  for (int k = 0; k < 4; ++k, i /= 26) t += static_cast<char>('a' + i % 26);
  return t;
}

std::string joined(const std::vector<std::string>& terms) {
  std::string out;
  for (const auto& t : terms) out += (out.empty() ? "" : " ") + t;
  return out;
}

std::string expression(const std::vector<std::string>& terms) {
  std::string out;
  for (const auto& t : terms) out += (out.empty() ? "\"" : " OR \"") + t + "\"";
  return out;
}

TEST(FullTextTerms, MatchExpressionTable) {
  std::vector<std::string> five;
  for (std::size_t i = 0; i < 66; ++i) five.push_back(term(i));
  std::vector<std::string> sixty_five(five.begin(), five.begin() + 65);
  std::vector<std::string> sixty_six(five.begin(), five.begin() + 66);
  sixty_six.back() = "twelve_chars";
  std::vector<std::string> keep66(five.begin(), five.begin() + 63);
  keep66.push_back("twelve_chars");
  std::vector<std::string> wide = {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"};  // four two-byte letters first
  wide.insert(wide.end(), five.begin(), five.begin() + 64);

  struct Case {
    std::string query;
    std::optional<std::string> expression;
  };
  const Case cases[] = {
      {"Why does the Parser fail on x?", "\"parser\" OR \"fail\""},
      {"Error ERROR error", "\"error\""},
      {"foo_bar", "\"foo_bar\""},
      {"c + c", std::nullopt},
      {"Is it on? a b c 1 2", std::nullopt},
      {"\xC3\xA9", "\"\xC3\xA9\""},                      // é alone
      {"\xE6\xBC\xA2", "\"\xE6\xBC\xA2\""},              // 漢 alone
      {"\xC4\xB0", "\"i\xCC\x87\""},                     // İ lower-cases to i and a combining dot
      {"r\xC3\xA9sum\xC3\xA9-2nd", "\"r\xC3\xA9sum\xC3\xA9\" OR \"2nd\""},
      {"\xC2\xBD\xE2\x85\xA2", "\"\xC2\xBD\xE2\x85\xB2\""},  // No and Nl count; Ⅲ lower-cases to ⅲ
      {joined(sixty_five), expression(std::vector<std::string>(five.begin(), five.begin() + 64))},
      {joined(sixty_six), expression(keep66)},
      {joined(wide), expression(std::vector<std::string>(five.begin(), five.begin() + 64))},
      {"the and of", std::nullopt},
      {"cache \"quoted\" cache invalidation", "\"cache\" OR \"quoted\" OR \"invalidation\""},
  };
  for (const auto& c : cases) EXPECT_EQ(candidates::match_expression(c.query), c.expression) << c.query.substr(0, 60);
  EXPECT_EQ(candidates::filter_terms({"the", "cache", "a", "x", "7", "_", "cache", "invalidation", "don", "s", "é"}),
            (std::vector<std::string>{"cache", "invalidation", "é"}));
}

class Candidates : public StoreTest {
 protected:
  // An entry with the fake embedder's vector of its content (or `vector`), present unless told otherwise.
  std::int64_t add_embedded(EntrySpec e, std::optional<std::vector<std::int8_t>> vector = std::nullopt,
                            bool present = true) {
    const auto id = add(e);
    const auto v = vector ? *vector : corvane::router::embedding::quantize_int8(FakeEmbedder::vector_of(e.content)).value();
    auto w = store_->lock_writer();
    EXPECT_TRUE(corvane::memory::vec_index::insert_row(w.connection(), id, v, e.scope, e.tier, e.session_id, e.event_ts)
                    .has_value());
    if (present) exec_ok(w.connection(), "UPDATE entries SET embedding_present = 1 WHERE id = " + std::to_string(id));
    return id;
  }
  std::string literal(std::string_view text) {
    return corvane::memory::embedding::int8_vector_literal(
        corvane::router::embedding::quantize_int8(FakeEmbedder::vector_of(text)).value());
  }
  static std::vector<std::int64_t> ids(const std::vector<CandidateRow>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  }
  static std::vector<std::int64_t> sorted(std::vector<std::int64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  std::vector<std::int64_t> fts(const CandidateFilter& f, std::string_view q) {
    return store_->with_reader([&](sqlite::Connection& c) {
      auto r = candidates::fts_candidates(c, f, q);
      EXPECT_TRUE(r.has_value()) << r.error().message();
      return r ? ids(*r) : std::vector<std::int64_t>{};
    });
  }
  std::vector<std::int64_t> vec(const CandidateFilter& f, const std::string& lit) {
    return store_->with_reader([&](sqlite::Connection& c) {
      auto r = candidates::vector_candidates(c, f, lit);
      EXPECT_TRUE(r.has_value()) << r.error().message();
      return r ? ids(*r) : std::vector<std::int64_t>{};
    });
  }
  static std::vector<std::int8_t> axis(std::initializer_list<int> head) {
    std::vector<std::int8_t> v(1024, 0);
    std::size_t i = 0;
    for (int x : head) v[i++] = static_cast<std::int8_t>(x);
    return v;
  }
};

TEST_F(Candidates, HostileQueriesReachNoSqlOrFtsSyntax) {
  EntrySpec e;
  e.content = "near content and drop tables";
  add_embedded(e);
  const CandidateFilter f{.scopes = {"user"}, .include_rules = true};
  for (const char* q : {"\"", "*", "NEAR(a b)", "content:x", "-x", "AND OR", "'); DROP TABLE entries;--", "a\"b OR c*",
                        "^near", "{content} : drop"}) {
    auto r = store_->with_reader([&](sqlite::Connection& c) { return candidates::fts_candidates(c, f, q); });
    EXPECT_TRUE(r.has_value()) << q << ": " << r.error().message();
  }
  auto w = store_->lock_writer();
  EXPECT_EQ(query_int(w.connection(), "SELECT count(*) FROM entries"), 1);
  EXPECT_EQ(query_int(w.connection(), "SELECT count(*) FROM fts WHERE fts MATCH 'drop'"), 1);
}

TEST_F(Candidates, NoTermRunsNoStatement) {
  int statements = 0;
  auto count = [](unsigned, void* n, void*, void*) -> int {
    ++*static_cast<int*>(n);
    return 0;
  };
  store_->with_reader([&](sqlite::Connection& c) {
    sqlite3_trace_v2(c.raw(), SQLITE_TRACE_STMT, count, &statements);
    auto r = candidates::fts_candidates(c, CandidateFilter{.scopes = {"user"}}, "the and of it");
    EXPECT_TRUE(r.has_value() && r->empty());
    sqlite3_trace_v2(c.raw(), 0, nullptr, nullptr);
    return 0;
  });
  EXPECT_EQ(statements, 0);
}

TEST_F(Candidates, FencesOfTierSessionScopeWindowAndRules) {
  auto spec = [](std::string tier, std::string session, std::int64_t ts, std::string scope = "user") {
    EntrySpec e = tier == "short" ? short_entry(scope, ts) : EntrySpec{};
    e.scope = scope;
    e.session_id = session;
    e.event_ts = ts;
    e.content = "alpha beta gamma";
    return e;
  };
  const auto long_a = add_embedded(spec("long", "s1", 20));
  const auto short_mine = add_embedded(spec("short", "s1", 20));
  const auto short_other = add_embedded(spec("short", "s2", 20));
  const auto early = add_embedded(spec("long", "s9", 10));
  const auto late = add_embedded(spec("long", "s9", 30));
  EntrySpec rule = spec("long", "s9", 20);
  rule.category = "rule";
  const auto rule_id = add_embedded(rule);
  add_embedded(spec("long", "s9", 20, "role:x"));  // out of scope

  struct Case {
    const char* name;
    CandidateFilter filter;
    std::vector<std::int64_t> want;
  };
  const Case cases[] = {
      {"tier long", {.scopes = {"user"}, .tier = "long", .session_id = "s1"}, {long_a, early, late}},
      {"no tier, a session", {.scopes = {"user"}, .session_id = "s1"}, {long_a, short_mine, early, late}},
      {"short without a session", {.scopes = {"user"}, .tier = "short"}, {short_mine, short_other}},
      {"window inclusive", {.window_start = 10, .window_end = 20, .scopes = {"user"}, .tier = "long"}, {long_a, early}},
      {"rules included", {.scopes = {"user"}, .tier = "long", .include_rules = true}, {long_a, early, late, rule_id}},
      {"empty scopes", {.scopes = {}, .include_rules = true}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sorted(fts(c.filter, "gamma beta")), sorted(c.want));
    EXPECT_EQ(sorted(vec(c.filter, literal("alpha beta gamma"))), sorted(c.want));
  }
}

TEST_F(Candidates, VectorPassesKeepTheNearestFiftyBySimilarityThenId) {
  // Rows i = 0..99 at (100, i): farther as i grows; even long, odd the session's short rows.
  std::vector<std::int64_t> by_i;
  for (int i = 0; i < 100; ++i) {
    EntrySpec e = i % 2 == 0 ? EntrySpec{} : short_entry("user");
    e.session_id = "s1";
    e.content = "row " + std::to_string(i);
    by_i.push_back(add_embedded(e, axis({100, i})));
  }
  const CandidateFilter f{.scopes = {"user"}, .session_id = "s1"};
  EXPECT_EQ(vec(f, corvane::memory::embedding::int8_vector_literal(axis({100}))),
            std::vector<std::int64_t>(by_i.begin(), by_i.begin() + 50));

  // Equal distances: the lower id first.
  exec("DELETE FROM entries");
  const auto first = add_embedded(EntrySpec{}, axis({5, 5}));
  const auto second = add_embedded(EntrySpec{}, axis({5, 5}));
  EXPECT_EQ(vec({.scopes = {"user"}}, corvane::memory::embedding::int8_vector_literal(axis({1}))),
            (std::vector<std::int64_t>{first, second}));
}

TEST_F(Candidates, SimilarityThreeTenthsIsKeptAndJustBelowDropped) {
  const auto at = add_embedded(EntrySpec{}, axis({3, 9, 3, 1}));     // cos 3/10 = 0.3
  add_embedded(EntrySpec{}, axis({3, 9, 3, 2}));                      // cos 3/sqrt(103) < 0.3
  EXPECT_EQ(vec({.scopes = {"user"}}, corvane::memory::embedding::int8_vector_literal(axis({100}))),
            (std::vector<std::int64_t>{at}));
}

TEST_F(Candidates, ExcludedRowsStillTakeTheirNearestNeighbourSlot) {
  // 50 rows sit on the query itself, some of them a rule, inactive or without their embedding flag; a
  // farther good row is beyond k = 50 and never appears.
  std::vector<std::int64_t> good;
  for (int i = 0; i < 50; ++i) {
    EntrySpec e;
    if (i == 0) e.category = "rule";
    if (i == 1) e.active = 0;
    const auto id = add_embedded(e, axis({100}), i != 2);
    if (i > 2) good.push_back(id);
  }
  add_embedded(EntrySpec{}, axis({100, 20}));
  EXPECT_EQ(vec({.scopes = {"user"}}, corvane::memory::embedding::int8_vector_literal(axis({100}))), good);
}

TEST_F(Candidates, CandidateByIdUsesTheFencesButNotTheWindow) {
  EntrySpec old;
  old.event_ts = 1;
  const auto old_id = add(old);
  EntrySpec gone;
  gone.active = 0;
  const auto gone_id = add(gone);
  EntrySpec rule;
  rule.category = "rule";
  const auto rule_id = add(rule);
  EntrySpec other = short_entry("user");
  other.session_id = "s2";
  const auto other_id = add(other);
  const CandidateFilter f{.window_start = 100, .scopes = {"user"}, .session_id = "s1"};
  store_->with_reader([&](sqlite::Connection& c) {
    EXPECT_EQ((*candidates::candidate_by_id(c, old_id, f))->id, old_id);
    for (auto id : {gone_id, rule_id, other_id, std::int64_t{999}}) EXPECT_FALSE(candidates::candidate_by_id(c, id, f)->has_value()) << id;
    EXPECT_FALSE(candidates::candidate_by_id(c, old_id, CandidateFilter{.scopes = {"role:x"}})->has_value());
    return 0;
  });
}

TEST(RelationSeeds, FirstTwentyLongRowsInRankOrder) {
  auto row = [](std::int64_t id, std::string tier) {
    CandidateRow r;
    r.id = id;
    r.tier = std::move(tier);
    return r;
  };
  const std::vector<CandidateRow> mixed = {row(1, "short"), row(2, "short"), row(7, "long"), row(4, "short"),
                                           row(3, "long"), row(9, "Long")};
  EXPECT_EQ(candidates::relation_seeds(mixed, 20), (std::vector<std::int64_t>{7, 3}));
  std::vector<CandidateRow> many;
  for (int i = 0; i < 25; ++i) many.push_back(row(100 + i, "long"));
  EXPECT_EQ(candidates::relation_seeds(many, 20).size(), 20u);
}

TEST_F(Candidates, RelatedExpansionCountsDistinctSeedsThenId) {
  const auto s1 = add(EntrySpec{});
  const auto s2 = add(EntrySpec{});
  const auto one_low = add(EntrySpec{});
  const auto both = add(EntrySpec{});
  const auto twice_one_seed = add(EntrySpec{});
  const auto chunk = add(EntrySpec{});
  const auto short_linked = add(short_entry("user"));
  EntrySpec late;
  late.event_ts = 500;
  const auto late_id = add(late);
  link(s1, one_low);
  link(s1, both);
  link(both, s2);
  link(s1, twice_one_seed);
  link(twice_one_seed, s1);
  link(s2, chunk, "chunk_of");
  link(s1, short_linked);
  link(s2, late_id);
  // Never returned: a rule (rules left out), an inactive entry and one outside the scopes.
  EntrySpec rule;
  rule.category = "rule";
  EntrySpec gone;
  gone.active = 0;
  EntrySpec elsewhere;
  elsewhere.scope = "role:x";
  for (const auto& hidden : {rule, gone, elsewhere}) link(s1, add(hidden));

  auto run = [&](std::vector<std::int64_t> seeds, std::vector<std::string> scopes, std::optional<std::int64_t> end,
                 std::int64_t limit) {
    return store_->with_reader([&](sqlite::Connection& c) {
      auto r = candidates::related_expansion(c, seeds, scopes, false, std::nullopt, end, limit);
      EXPECT_TRUE(r.has_value()) << r.error().message();
      return r ? ids(*r) : std::vector<std::int64_t>{};
    });
  };
  // "both" is reached by two seeds and leads; a link stored both ways counts its seed once.
  EXPECT_EQ(run({s1, s2}, {"user"}, std::nullopt, 50),
            (std::vector<std::int64_t>{both, one_low, twice_one_seed, late_id}));
  EXPECT_EQ(run({s1, s2}, {"user"}, std::nullopt, 2), (std::vector<std::int64_t>{both, one_low}));
  EXPECT_EQ(run({s1, s2}, {"user"}, 100, 50), (std::vector<std::int64_t>{both, one_low, twice_one_seed}));
  // A seed linked to another seed is a candidate like any other.
  link(s1, s2);
  EXPECT_EQ(run({s1, s2}, {"user"}, std::nullopt, 3), (std::vector<std::int64_t>{both, s1, s2}));
  EXPECT_TRUE(run({}, {"user"}, std::nullopt, 50).empty());
  EXPECT_TRUE(run({s1}, {}, std::nullopt, 50).empty());
}

TEST_F(Candidates, GatherSeedsTheRelatedListFromLongVectorRows) {
  EntrySpec seed;
  seed.content = "kappa lambda";
  const auto seed_id = add_embedded(seed);
  EntrySpec linked;
  linked.content = "unrelated words";
  const auto linked_id = add(linked);
  link(seed_id, linked_id);
  auto lists = store_->retrieval_candidates({.scopes = {"user"}, .session_id = "s1"}, literal("kappa lambda"), "kappa");
  ASSERT_TRUE(lists.has_value()) << lists.error().message();
  EXPECT_EQ(ids(lists->vector), (std::vector<std::int64_t>{seed_id}));
  EXPECT_EQ(ids(lists->fts), (std::vector<std::int64_t>{seed_id}));
  EXPECT_EQ(ids(lists->related), (std::vector<std::int64_t>{linked_id}));

  std::vector<CandidateRow> rows(5);
  for (int i = 0; i < 5; ++i) rows[i].id = i + 1;
  EXPECT_EQ(ids(candidates::exclude_and_limit(rows, {2, 3}, 2)), (std::vector<std::int64_t>{1, 4}));
  EXPECT_TRUE(candidates::exclude_and_limit(rows, {}, 0).empty());
}

}  // namespace memory_test::candidate_queries_test
