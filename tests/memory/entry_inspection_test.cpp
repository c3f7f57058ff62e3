// One long entry inspected whole, and the two lookups of the stochastic pick, on a real memory.db.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "entries_fixture.h"
#include "memory/entry_inspection.h"
#include "memory/entry_lookups.h"

namespace memory_test::entry_inspection_test {

using corvane::memory::MemoryError;
namespace queries = corvane::memory::queries;

const std::string kProject = "project:0190a5a4-7b6c-7d8e-9f00-112233445566";
const std::string kOther = "project:0190a5a4-7b6c-7d8e-9f00-665544332211";

class Inspection : public StoreTest {};

TEST_F(Inspection, OnlyVisibleLongEntriesAreFound) {
  EntrySpec user;
  const auto user_id = add(user);
  EntrySpec role;
  role.scope = "role:implementer";
  const auto role_id = add(role);
  EntrySpec other;
  other.scope = kOther;
  const auto other_id = add(other);
  const auto short_id = add(short_entry(kProject));
  struct Case {
    std::int64_t id;
    std::string scope;
    bool found;
  };
  const Case cases[] = {
      {user_id, kProject, true}, {user_id, "role:oru", true}, {role_id, kOther, true},
      {other_id, kProject, false}, {short_id, kProject, false}, {999'999, kProject, false},
  };
  for (const auto& c : cases) {
    auto r = store_->inspect_long_entry(c.id, c.scope);
    EXPECT_EQ(r.has_value(), c.found) << c.id << " from " << c.scope;
    if (!r) {
      EXPECT_EQ(r.error().message(), "entry not found or not visible in scope");
    }
  }
}

TEST_F(Inspection, ShowsTheRowTheCallIdAndTheThirtyTwoNewestVisibleLinks) {
  EntrySpec e;
  e.scope = kProject;
  e.content = "the whole content";
  e.recall_count = 3;
  const auto id = add(e);
  exec("UPDATE entries SET embed_call_id = 'call-1', source_event_log = 'task-x', source_event_seq = 9 WHERE id = " +
       std::to_string(id));
  std::vector<std::int64_t> linked;
  for (int i = 0; i < 40; ++i) {
    EntrySpec l = i % 5 == 0 ? short_entry(kProject) : EntrySpec{};
    l.content = "link " + std::to_string(i);
    l.active = i % 7 == 0 ? 0 : 1;
    const auto lid = add(l);
    linked.push_back(lid);
    if (i % 2 == 0) link(id, lid, "related_to");
    else link(lid, id, "chunk_of");
  }
  EntrySpec hidden;
  hidden.scope = kOther;
  link(id, add(hidden));

  auto r = store_->inspect_long_entry(id, kProject);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->entry, (corvane::memory::rows::InspectedEntryRow{id, "text", "long", "fact", kProject, "the whole content",
                                                                 "task-x", 9, 3}));
  EXPECT_EQ(r->embed_call_id, "call-1");
  ASSERT_EQ(r->relations.size(), 32u);
  for (std::size_t i = 0; i < 32; ++i) {
    const std::int64_t want = linked[39 - i];
    EXPECT_EQ(r->relations[i].entry_id, want);
    EXPECT_EQ(r->relations[i].relation, (39 - i) % 2 == 0 ? "related_to" : "chunk_of");
    EXPECT_EQ(r->relations[i].content, "link " + std::to_string(39 - i));
  }
}

TEST_F(Inspection, AnUnreadableCallIdIsLeftOutAndNoneIsAbsent) {
  const auto plain = add(EntrySpec{});
  const auto odd = add(EntrySpec{});
  exec("UPDATE entries SET embed_call_id = x'00ff' WHERE id = " + std::to_string(odd));
  for (auto id : {plain, odd}) {
    auto r = store_->inspect_long_entry(id, "user");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_FALSE(r->embed_call_id.has_value());
  }
}

TEST_F(Inspection, EntryByIdReadsAnyEntry) {
  EntrySpec gone;
  gone.active = 0;
  gone.scope = kOther;
  gone.content = "forgotten";
  gone.prompt_source = "user";
  const auto gone_id = add(gone);
  const auto short_id = add(short_entry(kProject, 42));
  auto w = store_->lock_writer();
  auto a = queries::entry_by_id(w.connection(), gone_id);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(a->has_value());
  EXPECT_EQ((*a)->content, "forgotten");
  EXPECT_EQ((*a)->scope, kOther);
  EXPECT_EQ((*a)->prompt_source, "user");
  EXPECT_EQ((*a)->category, "fact");
  EXPECT_EQ((*a)->score, 0.0);
  auto b = queries::entry_by_id(w.connection(), short_id);
  EXPECT_EQ((*b)->tier, "short");
  EXPECT_EQ((*b)->event_ts, 42);
  EXPECT_FALSE(queries::entry_by_id(w.connection(), 999'999)->has_value());
}

TEST_F(Inspection, TopRecalledOrdersByRecallWeight) {
  constexpr std::int64_t day = 86'400'000'000;
  const std::int64_t now = 100 * day;
  EXPECT_NEAR(queries::recall_weight(now, 0, std::nullopt, now - 30 * day), std::exp(-1.0), 1e-12);
  EXPECT_NEAR(queries::recall_weight(now, 3, now, 0), std::log(4.0) + 1.0, 1e-12);
  EXPECT_EQ(queries::recall_weight(now, -5, now, 0), 1.0);

  EntrySpec often;  // recalled 3 times, just now
  often.recall_count = 3;
  const auto often_id = add(often);
  exec("UPDATE entries SET last_recalled_at = " + std::to_string(now) + " WHERE id = " + std::to_string(often_id));
  EntrySpec rule;
  rule.category = "rule";
  rule.event_ts = now;
  const auto rule_id = add(rule);
  std::vector<std::int64_t> equal;
  for (int i = 0; i < 55; ++i) {
    EntrySpec e;
    e.event_ts = now - 30 * day;
    equal.push_back(add(e));
  }
  add(short_entry("user", now));
  EntrySpec hidden;
  hidden.scope = kOther;
  hidden.event_ts = now;
  add(hidden);

  auto w = store_->lock_writer();
  const std::vector<std::string> scopes = {"user"};
  auto ids = queries::top_recalled_long_ids(w.connection(), scopes, now, false).value();
  ASSERT_EQ(ids.size(), 50u);
  EXPECT_EQ(ids[0], often_id);
  // Equal weights keep the order the rows came in (here the planner's index order, by content hash); the
  // rest never make the cut.
  std::vector<std::int64_t> came;
  {
    auto s = w.connection().prepare(
        "SELECT e.id, e.recall_count, e.last_recalled_at, e.event_ts\n         FROM entries e\n         WHERE e.tier = "
        "'long' AND e.active = 1\n           AND (e.category IS NULL OR e.category != 'rule')\n           AND e.scope IN "
        "('user')");
    ASSERT_TRUE(s.has_value());
    while (*s->step() == sqlite::Step::Row) {
      const auto id = *s->column_int64(0);
      if (id != often_id) came.push_back(id);
    }
  }
  came.resize(49);
  EXPECT_EQ(std::vector<std::int64_t>(ids.begin() + 1, ids.end()), came);
  auto with_rules = queries::top_recalled_long_ids(w.connection(), scopes, now, true).value();
  EXPECT_EQ(with_rules[0], often_id);
  EXPECT_EQ(with_rules[1], rule_id);
  EXPECT_TRUE(queries::top_recalled_long_ids(w.connection(), {}, now, true)->empty());
}

}  // namespace memory_test::entry_inspection_test
