// The relation neighbourhood walk on a real store.
#include "memory/neighbors.h"

#include <gtest/gtest.h>

#include "entries_fixture.h"

namespace neighbors_test {

using namespace memory_test;
using corvane::memory::NeighbourRow;
using L = std::vector<std::string>;
using Hops = std::vector<std::pair<std::int64_t, std::int64_t>>;  // (id, hops)

class WalkTest : public StoreTest {
 protected:
  Hops walk(std::int64_t start, std::int64_t hops, L scopes, std::optional<std::string> tier = std::nullopt,
            std::uint8_t widen = 0) {
    auto rows = store_->neighbors(widen, start, hops, std::move(scopes), std::move(tier));
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    Hops out;
    if (rows) {
      for (const auto& r : *rows) out.emplace_back(r.id, r.hops);
    }
    return out;
  }
};

TEST_F(WalkTest, FollowsEveryRelationBothWaysWithinScopesAndTier) {
  const auto a = add({.scope = "project:p1"});
  const auto b = add({.scope = "project:p1"});
  const auto c = add({.scope = "user"});
  const auto hidden = add({.scope = "project:p2"});
  const auto beyond = add({.scope = "user"});
  const auto short_row = add(short_entry("project:p1"));
  const auto forgotten = add({.scope = "user", .active = 0});
  const auto off = add({.scope = "user"});
  link(a, b, "related_to");
  link(c, b, "replies_to");  // stored towards b: followed from b all the same
  link(a, hidden);
  link(hidden, beyond);      // reachable only through a scope that is not allowed
  link(short_row, a, "chunk_of");
  link(a, forgotten);
  link(forgotten, off);
  link(c, a);                // triangle a-b-c-a

  const L scopes{"project:p1", "user"};
  EXPECT_EQ(walk(a, 1, scopes), (Hops{{b, 1}, {c, 1}, {short_row, 1}}));
  EXPECT_EQ(walk(a, 3, scopes), (Hops{{b, 1}, {c, 1}, {short_row, 1}}));  // never a itself
  EXPECT_EQ(walk(a, 2, scopes, "long"), (Hops{{b, 1}, {c, 1}}));
  EXPECT_EQ(walk(a, 2, scopes, "short"), Hops{});  // the start is long: no seed
  EXPECT_EQ(walk(short_row, 2, scopes), (Hops{{a, 1}, {b, 2}, {c, 2}}));
  EXPECT_EQ(walk(a, 3, {"project:p1", "user", "project:p2"}),
            (Hops{{b, 1}, {c, 1}, {hidden, 1}, {short_row, 1}, {beyond, 2}}));
}

TEST_F(WalkTest, ABlockedMiddleHidesWhatLiesBeyondIt) {
  const auto a = add({.scope = "user"});
  const auto b = add({.scope = "project:p2"});
  const auto c = add({.scope = "user"});
  link(a, b);
  link(b, c);
  EXPECT_EQ(walk(a, 2, {"user"}), Hops{});
  const auto d = add({.scope = "user"});
  link(a, d);
  link(d, c);
  EXPECT_EQ(walk(a, 2, {"user"}), (Hops{{d, 1}, {c, 2}}));
}

TEST_F(WalkTest, StartsThatMayNotBeSeenAndEmptyRequestsGiveNothing) {
  const auto a = add({.scope = "project:p1"});
  const auto forgotten = add({.scope = "user", .active = 0});
  const auto b = add({.scope = "user"});
  link(a, b);
  link(forgotten, b);
  EXPECT_EQ(walk(a, 2, {"user"}), Hops{});          // start outside the scopes
  EXPECT_EQ(walk(forgotten, 2, {"user"}), Hops{});  // inactive start
  EXPECT_EQ(walk(a, 0, {"project:p1", "user"}), Hops{});
  EXPECT_EQ(walk(a, -1, {"project:p1", "user"}), Hops{});
  EXPECT_EQ(walk(a, 2, {}), Hops{});
  EXPECT_EQ(walk(9999, 2, {"user"}), Hops{});
}

TEST_F(WalkTest, WideningAddsTheRoleScopesInUseBeforeWalking) {
  const auto a = add({.scope = "user"});
  const auto r = add({.scope = "role:planner", .content = "plan", .prompt_source = "agent:x"});
  const auto p = add({.scope = "project:p1"});
  link(a, r);
  link(r, p);
  EXPECT_EQ(walk(a, 2, {"user"}), Hops{});
  EXPECT_EQ(walk(a, 2, {"user"}, std::nullopt, 1), (Hops{{r, 1}}));
  EXPECT_EQ(walk(a, 2, {"user"}, std::nullopt, 9), (Hops{{r, 1}}));
  EXPECT_EQ(walk(a, 2, {"user"}, std::nullopt, 2), (Hops{{r, 1}, {p, 2}}));

  auto rows = store_->neighbors(1, a, 1, {"user"}, std::nullopt).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (NeighbourRow{r, "role:planner", "fact", "long", "plan", 1, "worker", "agent:x", 1}));
}

TEST(WalkSql, BindsTwiceTheScopesPlusSeven) {
  corvane::testkit::TempDir dir;
  register_vec();
  auto store = open_store(dir / "memory.db");
  auto w = store->lock_writer();
  for (std::size_t n : {1u, 3u}) {
    auto stmt = corvane::memory::sql::prepare_one(w.connection(), corvane::memory::neighbors::walk_sql(n));
    ASSERT_TRUE(stmt.has_value()) << stmt.error().message();
    EXPECT_EQ(stmt->parameter_count(), static_cast<int>(2 * n + 7));
  }
}

}  // namespace neighbors_test
