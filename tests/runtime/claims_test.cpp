#include "runtime/claims.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/ranked_mutex.h"
#include "runtime/standard_coordinator_registry.h"
#include "runtime/registry_fixture.h"
#include "testkit/temp_dir.h"

namespace claims_test {

using namespace corvane;
using namespace corvane::runtime;
using namespace corvane::runtime::claims;
using namespace std::chrono_literals;
using Paths = std::vector<std::string>;

LineageEntry entry(std::string_view handle) {
  LineageEntry e;
  e.handle = AgentHandle(handle);
  return e;
}

// The invariants every operation keeps: no stored empty barrier queue, no holder twice in a queue.
void expect_invariants(const ClaimTable& t, const std::string& step) {
  auto d = t.dump();
  for (const auto* queues : {&d.waiting, &d.barrier_queues}) {
    for (const auto& [path, q] : *queues) {
      EXPECT_FALSE(q.empty()) << step << ": empty queue stored for " << path;
      EXPECT_EQ(std::set<std::string>(q.begin(), q.end()).size(), q.size()) << step << ": duplicate in " << path;
    }
  }
}

struct Fixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ClaimTable> table = ClaimTable::make(clock);
  std::vector<LineageEntry> roster{entry("H"), entry("K"), entry("W")};

  std::expected<void, ClaimConflict> claim(Paths p, std::string_view who) { return table->try_claim(p, who, roster); }
  std::expected<void, ClaimConflict> claim_alone(Paths p, std::string_view who) { return table->try_claim(p, who, {}); }
  GrantReport sweep() { return table->sweep_lapsed_now(); }
};

std::unexpected<ClaimConflict> refused(std::string holder, std::string path) {
  return std::unexpected(ClaimConflict{std::move(holder), std::move(path)});
}
std::vector<std::string> queue(const std::map<std::string, std::vector<std::string>>& m, const std::string& path) {
  auto it = m.find(path);
  return it == m.end() ? std::vector<std::string>{} : it->second;
}

struct EdgeCase {
  const char* name;
  std::function<void(Fixture&)> run;
};

const EdgeCase kEdges[] = {
    {"empty list succeeds even behind a barrier",
     [](Fixture& f) {
       ASSERT_TRUE(f.table->raise_barrier("rewind:x", f.roster));
       EXPECT_TRUE(f.claim({}, "K"));
       EXPECT_TRUE(f.table->dump().barrier_queues.empty());
     }},
    {"refusal names the holder and path; queued there only; nothing claimed",
     [](Fixture& f) {
       ASSERT_TRUE(f.claim({"b"}, "H"));
       EXPECT_EQ(f.claim({"a", "b"}, "K"), refused("H", "b"));
       auto d = f.table->dump();
       EXPECT_EQ(queue(d.waiting, "b"), Paths{"K"});
       EXPECT_FALSE(d.waiting.contains("a"));
       EXPECT_FALSE(d.claims.contains("a"));
     }},
    {"239 s still blocks, 240 s is taken over",
     [](Fixture& f) {
       ASSERT_TRUE(f.claim({"p"}, "H"));
       f.clock->advance(239s + 999ms);
       EXPECT_EQ(f.claim({"p"}, "K"), refused("H", "p"));
       ASSERT_TRUE(f.table->release(Paths{"p"}, "K").grants.empty());  // out of the queue again
       f.clock->advance(1ms);
       EXPECT_TRUE(f.claim({"p"}, "K"));
       EXPECT_EQ(f.table->snapshot().at("p"), "K");
     }},
    {"a departed holder blocks nobody; a rewind holder blocks without standing",
     [](Fixture& f) {
       ASSERT_TRUE(f.claim({"p"}, "gone"));
       EXPECT_TRUE(f.claim({"p"}, "K"));
       ASSERT_TRUE(f.claim_alone({"q"}, "rewind:1"));
       EXPECT_EQ(f.claim({"q"}, "K"), refused("rewind:1", "q"));
     }},
    {"a dormant grantee's claim is taken over until it stands again",
     [](Fixture& f) {
       ASSERT_TRUE(f.claim({"p"}, "H"));
       EXPECT_FALSE(f.claim({"p"}, "D"));  // D queued
       f.clock->advance(240s);
       EXPECT_EQ(f.sweep().grants, (std::vector<ClaimGrant>{{"p", "D"}}));
       f.roster.push_back(entry("D"));  // woken: its fresh claim blocks
       EXPECT_EQ(f.claim({"p"}, "K"), refused("D", "p"));
       ASSERT_TRUE(f.table->release(Paths{"p"}, "K").grants.empty());
       f.roster.pop_back();  // dormant: taken over
       EXPECT_TRUE(f.claim({"p"}, "K"));
     }},
    {"no renewal past a waiter; the sweep hands over and the old holder stays queued",
     [](Fixture& f) {
       ASSERT_TRUE(f.claim({"p"}, "H"));
       ASSERT_TRUE(f.claim({"p"}, "H"));
       EXPECT_EQ(f.claim({"p"}, "W"), refused("H", "p"));
       EXPECT_EQ(f.claim({"p"}, "H"), refused("W", "p"));
       EXPECT_EQ(queue(f.table->dump().waiting, "p"), (Paths{"W", "H"}));
       f.clock->advance(240s);
       auto r = f.sweep();
       EXPECT_EQ(r, (GrantReport{{{"p", "W"}}, 0}));
       EXPECT_EQ(queue(f.table->dump().waiting, "p"), Paths{"H"});
     }},
    {"the same holder queued twice appears once",
     [](Fixture& f) {
       ASSERT_TRUE(f.claim({"p"}, "H"));
       EXPECT_FALSE(f.claim({"p"}, "K"));
       EXPECT_FALSE(f.claim({"p"}, "K"));
       EXPECT_EQ(queue(f.table->dump().waiting, "p"), Paths{"K"});
     }},
    {"barrier queues: first path queued, lowered in byte order, second waiter moves to the waiting queue",
     [](Fixture& f) {
       ASSERT_TRUE(f.table->raise_barrier("H", f.roster));
       EXPECT_TRUE(f.claim({"z"}, "H"));  // the barrier's holder claims normally
       EXPECT_EQ(f.claim({"x", "y"}, "K"), refused("H", "x"));
       EXPECT_EQ(f.claim({"x"}, "W"), refused("H", "x"));
       EXPECT_EQ(f.claim({"B"}, "W"), refused("H", "B"));
       auto d = f.table->dump();
       EXPECT_EQ(queue(d.barrier_queues, "x"), (Paths{"K", "W"}));
       EXPECT_FALSE(d.barrier_queues.contains("y"));
       auto r = f.table->lower_barrier("H");
       EXPECT_EQ(r, (GrantReport{{{"B", "W"}, {"x", "K"}}, 0}));
       d = f.table->dump();
       EXPECT_EQ(d.claims.at("x"), "K");
       EXPECT_EQ(queue(d.waiting, "x"), Paths{"W"});
       EXPECT_TRUE(d.barrier_queues.empty());
     }},
    {"a claim by the barrier queue's first lifts the rest into the waiting queue",
     [](Fixture& f) {
       ASSERT_TRUE(f.table->raise_barrier("H", f.roster));
       EXPECT_FALSE(f.claim({"x"}, "K"));
       EXPECT_FALSE(f.claim({"x"}, "W"));
       f.clock->advance(240s);  // the barrier is stale: ignored by claims, not yet lifted
       EXPECT_EQ(f.claim({"x"}, "W"), refused("K", "x"));
       EXPECT_TRUE(f.claim({"x"}, "K"));
       auto d = f.table->dump();
       EXPECT_TRUE(d.barrier_queues.empty());
       EXPECT_EQ(queue(d.waiting, "x"), Paths{"W"});
     }},
    {"lowering: nobody queued → reclaimed 1; wrong holder or none → empty, barrier stays",
     [](Fixture& f) {
       EXPECT_EQ(f.table->lower_barrier("H"), GrantReport{});
       ASSERT_TRUE(f.table->raise_barrier("H", f.roster));
       EXPECT_EQ(f.table->lower_barrier("K"), GrantReport{});
       EXPECT_EQ(f.table->dump().barrier, "H");
       EXPECT_EQ(f.table->lower_barrier("H"), (GrantReport{{}, 1}));
       EXPECT_FALSE(f.table->dump().barrier);
     }},
    {"raise_barrier: refused by another's fresh barrier on \".\", by a queue even the caller heads",
     [](Fixture& f) {
       ASSERT_TRUE(f.table->raise_barrier("rewind:a", f.roster));
       EXPECT_EQ(f.table->raise_barrier("rewind:b", f.roster), refused("rewind:a", "."));
       ASSERT_FALSE(f.table->lower_barrier("rewind:a").grants.size());
       ASSERT_TRUE(f.claim({"p"}, "H"));
       EXPECT_FALSE(f.claim({"p"}, "K"));
       EXPECT_EQ(f.table->raise_barrier("K", f.roster), refused("H", "p"));  // the claim before the queue
       f.roster = {entry("K")};                                              // H departs: only the queue is left
       EXPECT_EQ(f.table->raise_barrier("K", f.roster), refused("K", "p"));
     }},
    {"raise_barrier reports the obstacle with the smallest path",
     [](Fixture& f) {
       ASSERT_TRUE(f.claim({"b/x"}, "H"));
       ASSERT_TRUE(f.claim({"a/y"}, "W"));
       ASSERT_TRUE(f.claim({"a"}, "W"));
       ASSERT_TRUE(f.table->release(Paths{"a"}, "W").grants.empty());
       EXPECT_EQ(f.table->raise_barrier("K", f.roster), refused("W", "a/y"));
       EXPECT_FALSE(f.table->dump().barrier);
     }},
    {"sweep: transfer to the first waiter vs reclaim dropping heads-up stamps",
     [](Fixture& f) {
       ASSERT_TRUE(f.claim({"t", "r"}, "H"));
       EXPECT_FALSE(f.claim({"t"}, "K"));
       EXPECT_EQ(f.table->heads_up("r", "W"), "H");
       f.clock->advance(240s);
       auto r = f.sweep();
       EXPECT_EQ(r.grants, (std::vector<ClaimGrant>{{"t", "K"}}));
       EXPECT_EQ(r.reclaimed, 1u);
       auto d = f.table->dump();
       EXPECT_EQ(d.heads_up_stamps, 0u);
       EXPECT_FALSE(d.claims.contains("r"));
       EXPECT_EQ(f.table->snapshot().at("t"), "K");
     }},
    {"release of a path not held only leaves its waiting queue",
     [](Fixture& f) {
       ASSERT_TRUE(f.claim({"p"}, "H"));
       EXPECT_FALSE(f.claim({"p"}, "K"));
       EXPECT_EQ(f.table->release(Paths{"p"}, "K"), GrantReport{});
       auto d = f.table->dump();
       EXPECT_EQ(d.claims.at("p"), "H");
       EXPECT_TRUE(d.waiting.empty());
       EXPECT_FALSE(f.claim({"p"}, "K"));
       EXPECT_EQ(f.table->release(Paths{"p"}, "H"), (GrantReport{{{"p", "K"}}, 0}));
     }},
    {"heads-up: own read renews, once per 240 s per reader, never for a rewind holder",
     [](Fixture& f) {
       ASSERT_TRUE(f.claim({"p"}, "H"));
       f.clock->advance(200s);
       EXPECT_EQ(f.table->heads_up("p", "H"), std::nullopt);  // renews
       f.clock->advance(200s);
       EXPECT_EQ(f.table->heads_up("p", "H"), std::nullopt);  // still fresh only thanks to the renewal
       EXPECT_EQ(f.table->heads_up("p", "K"), "H");
       EXPECT_EQ(f.table->heads_up("p", "K"), std::nullopt);
       EXPECT_EQ(f.table->heads_up("p", "W"), "H");
       f.clock->advance(239s);
       EXPECT_EQ(f.table->heads_up("p", "H"), std::nullopt);
       EXPECT_EQ(f.table->heads_up("p", "K"), std::nullopt);
       f.clock->advance(1s);
       EXPECT_EQ(f.table->heads_up("p", "K"), "H");
       ASSERT_TRUE(f.claim_alone({"q"}, "rewind:r"));
       EXPECT_EQ(f.table->heads_up("q", "K"), std::nullopt);
     }},
    {"snapshot and blocking_holder hide stale claims; blocking_holder ignores one's own",
     [](Fixture& f) {
       ASSERT_TRUE(f.claim({"old"}, "H"));
       f.clock->advance(240s);
       ASSERT_TRUE(f.claim({"new"}, "H"));
       auto snap = f.table->snapshot();
       EXPECT_EQ(snap.size(), 1u);
       EXPECT_EQ(snap.at("new"), "H");
       EXPECT_EQ(f.table->dump().claims.size(), 2u);
       EXPECT_EQ(f.table->blocking_holder("old", "K"), std::nullopt);
       EXPECT_EQ(f.table->blocking_holder("new", "H"), std::nullopt);
       EXPECT_EQ(f.table->blocking_holder("new", "gone"), "H");
       EXPECT_EQ(f.table->dump().heads_up_stamps, 0u);  // read only
     }},
};

TEST(ClaimTable, EdgeCases) {
  for (const auto& c : kEdges) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.run(f);
    expect_invariants(*f.table, c.name);
  }
}

TEST(ClaimKey, OneSpellingPerFile) {
  const std::filesystem::path root = "/w/repo";
  struct Case {
    const char* input;
    std::expected<std::string, core::path::PathError::Kind> want;
  };
  const Case cases[] = {
      {"a.txt", "a.txt"},
      {"./a.txt", "a.txt"},
      {"/w/repo/a.txt", "a.txt"},
      {"/w/repo/./src/../a.txt", "a.txt"},
      {"src\\lib\\x.cc", "src/lib/x.cc"},
      {"src/", "src"},
      {".", "."},
      {"../other/a.txt", std::unexpected(core::path::PathError::Kind::OutsideRoot)},
      {"/w/repository/a.txt", std::unexpected(core::path::PathError::Kind::OutsideRoot)},
      {"/etc/passwd", std::unexpected(core::path::PathError::Kind::OutsideRoot)},
      {"  ", std::unexpected(core::path::PathError::Kind::Empty)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = claim_key(root, c.input);
    if (c.want) {
      EXPECT_EQ(got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, c.want.error());
    }
  }
}

TEST(ClaimPort, SpellingsOfOneFileConflict) {
  auto clock = std::make_shared<ManualClock>();
  auto table = ClaimTable::make(clock);
  ClaimPort port(table, "/w/repo");
  HeadsUpPort reads(table, "/w/repo");
  std::vector<LineageEntry> roster{entry("H"), entry("K")};
  ASSERT_TRUE(port.try_claim(Paths{"a.txt"}, "H", roster));
  for (const char* spelling : {"./a.txt", "/w/repo/a.txt"}) {
    auto r = port.try_claim(Paths{spelling}, "K", roster);
    ASSERT_FALSE(r) << spelling;
    EXPECT_EQ(std::get<ClaimConflict>(r.error()), (ClaimConflict{"H", "a.txt"}));
  }
  EXPECT_EQ(port.blocking_holder("/w/repo/./a.txt", "K").value(), std::optional<std::string>("H"));
  EXPECT_EQ(reads.heads_up("./a.txt", "K").value(), std::optional<std::string>("H"));
  // A path outside the root never reaches the table.
  auto outside = port.try_claim(Paths{"b.txt", "../x"}, "K", roster);
  ASSERT_FALSE(outside);
  EXPECT_EQ(std::get<core::path::PathError>(outside.error()).kind, core::path::PathError::Kind::OutsideRoot);
  EXPECT_FALSE(table->dump().claims.contains("b.txt"));
  EXPECT_FALSE(reads.heads_up("/elsewhere", "K"));
}

TEST(ProjectClaims, TablesPerCanonicalRoot) {
  testkit::TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  auto claims = ProjectClaims::make(clock);
  EXPECT_EQ(claims->tables_for_sweep(), std::vector{claims->default_table()});

  std::filesystem::create_directories(dir.path() / "real");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  auto a = claims_for_root(*claims, dir.path() / "real");
  auto b = claims_for_root(*claims, dir.path() / "link" / ".");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, claims->default_table());

  // A missing folder keys by its text; once it exists, its canonical spelling is another key.
  const auto later = dir.path() / "later" / ".." / "later";
  auto missing = claims_for_root(*claims, later);
  std::filesystem::create_directories(dir.path() / "later");
  auto existing = claims_for_root(*claims, std::filesystem::canonical(dir.path() / "later"));
  EXPECT_NE(missing, existing);

  auto sweep = claims->tables_for_sweep();
  ASSERT_EQ(sweep.size(), 4u);
  EXPECT_EQ(sweep.front(), claims->default_table());

  // The last holder goes: the table is gone from the sweep and the next look-up gets a fresh one.
  ASSERT_TRUE(a->try_claim(Paths{"f"}, "H", {}));
  a.reset();
  b.reset();
  missing.reset();
  sweep.clear();
  sweep = claims->tables_for_sweep();
  EXPECT_EQ(sweep.size(), 2u);
  EXPECT_EQ(claims->map_size(), 1u);
  sweep.clear();
  auto again = claims_for_root(*claims, dir.path() / "real");
  EXPECT_TRUE(again->snapshot().empty());
  EXPECT_EQ(claims->map_size(), 2u);
}

// The registry's state lock, then the map's, then a table's: taking them in this order is allowed.
TEST(ProjectClaims, LockOrderRegistryMapTable) {
  auto clock = std::make_shared<ManualClock>();
  auto claims = ProjectClaims::make(clock);
  RankedMutex registry_lock{kStateLockRank, "state lock"};
  std::lock_guard lock(registry_lock);
  for (auto& t : claims->tables_for_sweep()) EXPECT_EQ(t->sweep_lapsed_now(), GrantReport{});
  EXPECT_EQ(lock_order::held_count(), lock_order::checking() ? 1u : 0u);
}

void take_map_lock_under_table_lock(const std::shared_ptr<ManualClock>& clock) {
  RankedMutex table_rank_lock{kClaimTableLockRank, "claim table lock"};
  std::lock_guard held(table_rank_lock);
  auto claims = ProjectClaims::make(clock);
  claims->tables_for_sweep();  // the map's lock under a table's: refused
}

TEST(ProjectClaimsDeath, TableLockUnderMapLockOrderChecked) {
  if (!lock_order::checking()) GTEST_SKIP() << "lock order is checked in debug builds";
  auto clock = std::make_shared<ManualClock>();
  EXPECT_DEATH(take_map_lock_under_table_lock(clock), "lock order violated");
}

// 32 threads claim, release and read on 1,000 paths while a sweeper runs; every grant names a holder
// that had queued for that path, and the invariants hold at the end.
TEST(ClaimTableStress, ThreadsAndSweeper) {
  auto clock = std::make_shared<ManualClock>();
  auto table = ClaimTable::make(clock);
  constexpr int kThreads = 32;
  constexpr int kPaths = 1000;
  constexpr int kOps = 400;
  std::vector<LineageEntry> roster;
  for (int i = 0; i < kThreads; ++i) roster.push_back(entry("h" + std::to_string(i)));
  std::vector<std::string> paths;
  for (int i = 0; i < kPaths; ++i) paths.push_back("p" + std::to_string(i));

  std::mutex refused_mu;
  std::set<std::pair<std::string, std::string>> refused_ever;  // (path, holder) that was queued
  std::vector<ClaimGrant> grants;
  std::atomic<bool> done{false};

  std::thread sweeper([&] {
    while (!done.load()) {
      clock->advance(7s);
      auto r = table->sweep_lapsed_now();
      std::lock_guard l(refused_mu);
      grants.insert(grants.end(), r.grants.begin(), r.grants.end());
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string me = "h" + std::to_string(t);
      std::uint32_t seed = 2654435761u * (t + 1);
      for (int i = 0; i < kOps; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const auto& path = paths[(seed >> 8) % kPaths];
        switch (seed % 3) {
          case 0: {
            Paths p{path};
            if (auto r = table->try_claim(p, me, roster); !r) {
              std::lock_guard l(refused_mu);
              refused_ever.emplace(r.error().path, me);
            }
            break;
          }
          case 1: {
            auto r = table->release(Paths{path}, me);
            std::lock_guard l(refused_mu);
            grants.insert(grants.end(), r.grants.begin(), r.grants.end());
            break;
          }
          default:
            (void)table->heads_up(path, me);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  done = true;
  sweeper.join();
  expect_invariants(*table, "stress");
  for (const auto& g : grants) {
    EXPECT_TRUE(refused_ever.contains({g.path, g.grantee})) << g.path << " granted to " << g.grantee;
  }
}

}  // namespace claims_test

namespace claims_registry_test {

using namespace corvane_registry_fixture;
using namespace std::chrono_literals;

// One pass over every project's tables: the default table and a root's table, each grant tagged with its
// project, reclaimed counts summed, tables run on the registry's clock.
TEST(RegistryClaimSweep, AcrossScopes) {
  RegistryFixture f;
  const auto p = f.project("one");
  const auto q = f.project("two");
  auto sp = f.state([&](RegistryState& s) { return f.registry_->project_scope(s, p); });
  auto sq = f.state([&](RegistryState& s) { return f.registry_->project_scope(s, q); });
  const std::vector<std::string> path{"a.txt"};
  std::vector<LineageEntry> roster(1);
  roster[0].handle = AgentHandle("h");
  auto root_table = claims::claims_for_root(*sq->claims(), f.data_dir());
  ASSERT_TRUE(sp->claims()->default_table()->try_claim(path, "h", roster));
  ASSERT_FALSE(sp->claims()->default_table()->try_claim(path, "w", roster));
  ASSERT_TRUE(root_table->try_claim(path, "h", roster));
  ASSERT_TRUE(sq->claims()->default_table()->try_claim(std::vector<std::string>{"b"}, "h", roster));

  EXPECT_TRUE(f.registry_->sweep_lapsed_claims(f.clock_->now_steady()).grants.empty());
  f.clock_->advance(240s);
  auto sweep = f.registry_->sweep_lapsed_claims(f.clock_->now_steady());
  EXPECT_EQ(sweep.grants, (std::vector<ProjectClaimGrant>{{p, "a.txt", "w"}}));
  EXPECT_EQ(sweep.reclaimed, 2u);
}

}  // namespace claims_registry_test
