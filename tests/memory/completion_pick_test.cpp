// Completion and the stochastic pick on a real memory.db: the chunks nearest the anchoring hit, replies
// in both directions, visibility, and the pick's draws from a scripted random source.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <deque>
#include <unordered_set>
#include <string>
#include <vector>

#include "entries_fixture.h"
#include "memory/completion.h"
#include "memory/stochastic_pick.h"

namespace memory_test::completion_pick_test {

namespace completion = corvane::memory::completion;
namespace tempr = corvane::memory::tempr;
using corvane::memory::RecallHit;

RecallHit hit(std::int64_t id) {
  RecallHit h;
  h.entry_id = id;
  h.tier = "long";
  return h;
}

// One completion row as the cases compare it.
struct Found {
  std::int64_t id;
  std::int64_t anchor;
  std::string relation;
  friend bool operator==(const Found&, const Found&) = default;
};

class CompletionAndPick : public StoreTest {
 protected:
  // Statements run on any of the store's readers from now until the count is read.
  void trace_readers() {
    for (int i = 0; i < 32; ++i)
      store_->with_reader([&](sqlite::Connection& c) {
        sqlite3_trace_v2(c.raw(), SQLITE_TRACE_STMT, &CompletionAndPick::count, &statements_);
        return 0;
      });
  }
  int untrace_readers() {
    for (int i = 0; i < 32; ++i)
      store_->with_reader([&](sqlite::Connection& c) {
        sqlite3_trace_v2(c.raw(), 0, nullptr, nullptr);
        return 0;
      });
    return statements_.exchange(0);
  }
  static int count(unsigned, void* n, void*, void*) {
    ++*static_cast<std::atomic<int>*>(n);
    return 0;
  }

  // A prompt in `n` chunks: ordinal 0 is the root, each later chunk links to it with "chunk_of".
  std::vector<std::int64_t> prompt(int n) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < n; ++i) {
      EntrySpec e = short_entry("user");
      e.session_id = "s1";
      e.content = "chunk " + std::to_string(i);
      ids.push_back(add(e));
      exec("UPDATE entries SET chunk_ordinal = " + std::to_string(i) + " WHERE id = " + std::to_string(ids.back()));
      if (i > 0) link(ids.back(), ids.front(), "chunk_of");
    }
    return ids;
  }

  std::vector<Found> complete(const std::vector<RecallHit>& hits, std::vector<std::string> scopes = {"user"},
                              std::optional<std::string> session = "s1", bool include_rules = false) {
    return store_->with_reader([&](sqlite::Connection& c) {
      auto r = completion::complete_chunks(c, hits, scopes, session, include_rules);
      EXPECT_TRUE(r.has_value()) << r.error().message();
      std::vector<Found> out;
      if (r)
        for (const auto& f : *r) {
          EXPECT_EQ(f.row.score, 0.0);
          out.push_back({f.row.id, f.anchor_id, f.relation});
        }
      return out;
    });
  }

  std::atomic<int> statements_{0};
};

std::vector<Found> chunks_of(std::initializer_list<std::int64_t> ids, std::int64_t anchor) {
  std::vector<Found> out;
  for (auto id : ids) out.push_back({id, anchor, "chunk_of"});
  return out;
}

TEST_F(CompletionAndPick, ChunksNearestTheAnchoringHit) {
  const auto c = prompt(10);
  // Chunk 2 alone: 1 and 3 (distance 1, lower id first), then 0 and 4.
  EXPECT_EQ(complete({hit(c[2])}), chunks_of({c[1], c[3], c[0], c[4]}, c[2]));
  // Chunks 7 (ranked first) and 2: 7 anchors, neither comes back.
  EXPECT_EQ(complete({hit(c[7]), hit(c[2])}), chunks_of({c[6], c[8], c[5], c[9]}, c[7]));
  EXPECT_EQ(complete({hit(c[2]), hit(c[7])}), chunks_of({c[1], c[3], c[0], c[4]}, c[2]));
  // The root itself.
  EXPECT_EQ(complete({hit(c[0])}), chunks_of({c[1], c[2], c[3], c[4]}, c[0]));
  // An anchor that is not visible (inactive): distances from ordinal 0.
  exec("UPDATE entries SET active = 0 WHERE id = " + std::to_string(c[5]));
  EXPECT_EQ(complete({hit(c[5])}), chunks_of({c[0], c[1], c[2], c[3]}, c[5]));
  // Another session's chunks and other scopes are never members.
  EXPECT_TRUE(complete({hit(c[2])}, {"user"}, "s2").empty());
  EXPECT_TRUE(complete({hit(c[2])}, {"role:x"}).empty());
}

TEST_F(CompletionAndPick, RepliesLowestIdPerDirection) {
  const auto asked = add(EntrySpec{});
  const auto h = add(EntrySpec{});
  const auto first_reply = add(EntrySpec{});
  const auto second_reply = add(EntrySpec{});
  EntrySpec gone;
  gone.active = 0;
  const auto inactive_reply = add(gone);
  link(h, asked, "replies_to");
  link(second_reply, h, "replies_to");
  link(first_reply, h, "replies_to");
  link(inactive_reply, h, "replies_to");
  link(h, first_reply, "related_to");
  EXPECT_EQ(complete({hit(h)}), (std::vector<Found>{{asked, h, "replies_to"}, {first_reply, h, "replies_to"}}));
}

TEST_F(CompletionAndPick, NoHitsOrNoScopesRunNoStatement) {
  const auto c = prompt(3);
  trace_readers();
  EXPECT_TRUE(complete({}).empty());
  EXPECT_TRUE(complete({hit(c[1])}, {}).empty());
  EXPECT_EQ(untrace_readers(), 0);
  trace_readers();
  EXPECT_EQ(complete({hit(c[1])}).size(), 2u);
  EXPECT_EQ(untrace_readers(), 4);  // links, chunks, and both reply directions
}

// Draws what the test lines up; counts what it was asked for.
struct ScriptedRandom final : corvane::memory::RandomSource {
  std::deque<std::uint64_t> u64s;
  std::deque<std::uint32_t> u32s;
  int u64_draws = 0, u32_draws = 0;
  std::uint64_t next_u64() override {
    ++u64_draws;
    const auto v = u64s.front();
    u64s.pop_front();
    return v;
  }
  std::uint32_t next_u32() override {
    ++u32_draws;
    const auto v = u32s.front();
    u32s.pop_front();
    return v;
  }
};

// The 64 bits whose u is exactly `u` (u a multiple of 2^-53).
std::uint64_t bits_of(double u) { return static_cast<std::uint64_t>(u * 0x1.0p53) << 11; }

TEST_F(CompletionAndPick, StochasticPickTable) {
  // Eligible, by recall weight: `often` (recalled now, 9 times) first, then `plain`.
  EntrySpec often_spec;
  often_spec.content = "often recalled";
  often_spec.recall_count = 9;
  const auto often = add(often_spec);
  exec("UPDATE entries SET last_recalled_at = 1000 WHERE id = " + std::to_string(often));
  const auto plain = add(EntrySpec{});
  add(short_entry("user"));
  const std::vector<std::string> scopes = {"user"};

  struct Case {
    const char* name;
    double probability;
    std::uint64_t u;
    std::uint32_t draw;
    std::vector<std::int64_t> hits;
    std::unordered_set<std::int64_t> excluded;
    bool picked;
    int store_statements;
  };
  const Case cases[] = {
      {"p = 0 never reads the store", 0.0, 0, 0, {plain}, {}, false, 0},
      {"u equal to p: no pick", 0.5, bits_of(0.5), 0, {plain}, {}, false, 0},
      {"u below p: the drawn entry", 0.5, bits_of(0.5) - (1u << 11), 0, {plain}, {}, true, 2},
      {"the draw wraps by the count", 1.0, 0, 2, {plain}, {}, true, 2},
      {"drawn entry already a hit", 1.0, 0, 1, {plain}, {}, false, 1},
      {"drawn entry injected before", 1.0, 0, 0, {plain}, {often}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RecallHit> hits;
    for (auto id : c.hits) hits.push_back(hit(id));
    ScriptedRandom random;
    random.u64s = {c.u};
    random.u32s = {c.draw};
    trace_readers();
    auto r = tempr::stochastic_pick(*store_, scopes, hits, c.excluded, c.probability, 2000, false, random);
    EXPECT_EQ(untrace_readers(), c.store_statements);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(random.u64_draws, 1);
    ASSERT_EQ(hits.size(), c.hits.size() + (c.picked ? 1 : 0));
    if (!c.picked) continue;
    EXPECT_EQ(hits.back().entry_id, often);
    EXPECT_EQ(hits.back().content, "often recalled");
    EXPECT_EQ(hits.back().hops, "stochastic");
    EXPECT_FALSE(hits.back().relevance.has_value());
    EXPECT_EQ(hits.back().score, 0.0f);
  }

  // No hits or no scopes: no draw at all.
  ScriptedRandom idle;
  std::vector<RecallHit> none;
  EXPECT_TRUE(tempr::stochastic_pick(*store_, scopes, none, {}, 1.0, 2000, false, idle).has_value());
  std::vector<RecallHit> one = {hit(plain)};
  EXPECT_TRUE(tempr::stochastic_pick(*store_, {}, one, {}, 1.0, 2000, false, idle).has_value());
  EXPECT_EQ(idle.u64_draws + idle.u32_draws, 0);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(one.size(), 1u);

  // The kernel's source answers.
  auto os = corvane::memory::os_random_source();
  EXPECT_NE(os->next_u64() | os->next_u64(), 0u);
}

}  // namespace memory_test::completion_pick_test
