// Entry listing, its filters and paging, and scope widening, through the store's pooled reads.
#include "memory/listing.h"

#include <gtest/gtest.h>

#include "entries_fixture.h"
#include "memory/scope.h"

namespace listing_test {

using namespace memory_test;
using corvane::memory::EntryListFilter;
using corvane::memory::EntryListRow;
using corvane::memory::ScopeWidening;
using Ids = std::vector<std::int64_t>;

class ListingTest : public StoreTest {
 protected:
  Ids page_ids(const EntryListFilter& f, std::uint32_t limit = 100, std::uint32_t offset = 0) {
    auto page = store_->list_entries(f, limit, offset);
    EXPECT_TRUE(page.has_value()) << page.error().message();
    Ids ids;
    if (!page) return ids;
    for (const auto& r : page->rows) ids.push_back(r.id);
    total_ = page->total;
    return ids;
  }
  std::int64_t total_ = -1;
};

TEST_F(ListingTest, FiltersSelectByScopeVisibilityAndEveryMember) {
  const auto p1 = add({.scope = "project:p1", .event_ts = 10});
  const auto p2 = add({.scope = "project:p2", .event_ts = 20});
  const auto user = add({.scope = "user", .category = "rule", .event_ts = 30, .recall_count = 4});
  const auto role = add({.scope = "role:planner", .active = 0, .event_ts = 40});
  const auto short_p1 = add(short_entry("project:p1", 50));

  auto f = [](auto&& set) {
    EntryListFilter filter;
    set(filter);
    return filter;
  };
  struct Case {
    const char* name;
    EntryListFilter filter;
    Ids want;
  } cases[] = {
      {"no filter spans tiers, scopes and both states", {}, {short_p1, role, user, p2, p1}},
      {"view_scope", f([](auto& x) { x.view_scope = "project:p1"; }), {short_p1, role, user, p1}},
      {"view_scope beats scope",
       f([](auto& x) {
         x.view_scope = "project:p1";
         x.scope = "project:p2";
       }),
       {short_p1, role, user, p1}},
      {"exact scope", f([](auto& x) { x.scope = "project:p2"; }), {p2}},
      {"tier", f([](auto& x) { x.tier = "short"; }), {short_p1}},
      {"category", f([](auto& x) { x.category = "rule"; }), {user}},
      {"kind", f([](auto& x) { x.kind = "other"; }), {}},
      {"forgotten only", f([](auto& x) { x.active = false; }), {role}},
      {"active only", f([](auto& x) { x.active = true; }), {short_p1, user, p2, p1}},
      {"inclusive window",
       f([](auto& x) {
         x.event_ts_from = 20;
         x.event_ts_to = 40;
       }),
       {role, user, p2}},
      {"window ending before it starts",
       f([](auto& x) {
         x.event_ts_from = 40;
         x.event_ts_to = 20;
       }),
       {}},
      {"recall count", f([](auto& x) { x.recall_count_min = 4; }), {user}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_ids(c.filter), c.want) << c.name;
    EXPECT_EQ(total_, static_cast<std::int64_t>(c.want.size())) << c.name;
  }
}

TEST_F(ListingTest, PagesComeNewestFirstWithTheTotalOfAllPages) {
  const auto a = add({.event_ts = 5});
  const auto b = add({.event_ts = 7});
  const auto c = add({.event_ts = 7});  // same time as b: the higher id first
  const auto d = add({.event_ts = 9});
  EXPECT_EQ(page_ids({}, 2, 0), (Ids{d, c}));
  EXPECT_EQ(total_, 4);
  EXPECT_EQ(page_ids({}, 2, 2), (Ids{b, a}));
  EXPECT_EQ(page_ids({}, 0, 0), Ids{});
  EXPECT_EQ(total_, 4);
  EXPECT_EQ(page_ids({}, 10, 4), Ids{});
  EXPECT_EQ(page_ids({}, 10, 400), Ids{});

  auto page = store_->list_entries({}, 1, 0).value();
  ASSERT_EQ(page.rows.size(), 1u);
  EXPECT_EQ(page.limit, 1u);
  EXPECT_EQ(page.offset, 0u);
  const EntryListRow& row = page.rows[0];
  EXPECT_EQ(row, (EntryListRow{d, "text", "long", "fact", "user", true, 9, 0, "an entry"}));
}

TEST_F(ListingTest, AColumnThatDoesNotReadFailsTheWholePage) {
  add({.event_ts = 1});
  exec("INSERT INTO entries(tier, scope, kind, content, session_id, actor_role, created_at, event_ts) "
       "VALUES ('short', 'user', 'text', CAST(x'ff' AS TEXT), 's', 'w', 1, 2)");
  auto page = store_->list_entries_page({}, 10, 0);
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().message(), "sqlite: column 8 holds text that is not valid UTF-8 (code 20)");
}

TEST_F(ListingTest, WideningAppendsRolesThenProjectsInUse) {
  add({.scope = "role:planner"});
  add({.scope = "project:p2"});
  add({.scope = "project:p1"});
  add({.scope = "role:gone", .active = 0});     // only inactive entries: never added
  add(short_entry("role:Drafter"));             // short rows count too
  using L = std::vector<std::string>;
  auto widen = [&](L scopes, ScopeWidening w) { return store_->widen_scopes(std::move(scopes), w).value(); };
  auto sorted_tail = [](L l, std::size_t from) {
    std::sort(l.begin() + static_cast<std::ptrdiff_t>(from), l.end());
    return l;
  };
  EXPECT_EQ(widen({"user", "project:p1"}, ScopeWidening::AsGiven), (L{"user", "project:p1"}));
  EXPECT_EQ(sorted_tail(widen({"user", "project:p1"}, ScopeWidening::AddRoles), 2),
            (L{"user", "project:p1", "role:Drafter", "role:planner"}));
  const L both = widen({"user", "project:p1"}, ScopeWidening::AddRolesAndProjects);
  ASSERT_EQ(both.size(), 5u);
  EXPECT_EQ(sorted_tail(L(both.begin(), both.begin() + 4), 2), (L{"user", "project:p1", "role:Drafter", "role:planner"}));
  EXPECT_EQ(both[4], "project:p2");  // project:p1 is not added twice, and projects come after roles
  // Duplicates the caller already had stay where they are.
  EXPECT_EQ(sorted_tail(widen({"role:planner", "user", "role:planner"}, ScopeWidening::AddRoles), 3),
            (L{"role:planner", "user", "role:planner", "role:Drafter"}));
  // Any other non-zero byte widens by roles only.
  EXPECT_EQ(corvane::memory::scope_widening_from_byte(7), ScopeWidening::AddRoles);
  EXPECT_EQ(corvane::memory::scope_widening_from_byte(2), ScopeWidening::AddRolesAndProjects);
  EXPECT_EQ(corvane::memory::scope_widening_from_byte(0), ScopeWidening::AsGiven);
}

TEST_F(ListingTest, FilterClausesBindEveryValueInOrder) {
  EntryListFilter f;
  f.view_scope = "x') OR 1=1 --";  // a value, never text of the statement
  f.tier = "long";
  f.active = false;
  f.event_ts_to = 9;
  std::string sql;
  std::vector<corvane::memory::SqlValue> values;
  f.push_clauses(sql, values);
  EXPECT_EQ(sql,
            " AND (scope = ? OR scope = 'user' OR scope LIKE 'role:%') AND tier = ? AND active = ? AND event_ts <= ?");
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0], corvane::memory::SqlValue("x') OR 1=1 --"));
  EXPECT_EQ(values[2], corvane::memory::SqlValue(std::int64_t{0}));
  add({.scope = "project:p9", .active = 0});
  EXPECT_EQ(page_ids(f), Ids{});
}

}  // namespace listing_test
