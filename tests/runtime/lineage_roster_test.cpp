// Who may read or drive whom (inspection scope, peer roster, parked Inspector match) and the lineage
// lookups with the re-rooting of dormant descendants.
#include <gtest/gtest.h>

#include "launcher_fixture.h"
#include "runtime/lineage.h"
#include "runtime/roster_rules.h"

namespace corvane_lineage_roster_test {

using namespace corvane_launcher_fixture;
using T = events::AgentType;

TEST(InspectionScope, Table) {
  const Uuid p1 = ids::new_uuid_v7(), p2 = ids::new_uuid_v7();
  const std::string oru = "oru-" + ids::new_uuid_v7().to_string();
  const std::string orux = "oruX-" + ids::new_uuid_v7().to_string();
  const InspectionScope orch{std::nullopt, T::Orchestrator, p1, false};
  const InspectionScope leader{"leader-w", T::Leader, p1, false};
  const InspectionScope impl{"leader-w", T::Implementer, p2, false};
  const InspectionScope persona{std::nullopt, std::nullopt, std::nullopt, true};
  const struct {
    const char* name;
    const InspectionScope& who;
    LogIdentity target;
    std::string target_name;
    bool allowed;
  } cases[] = {
      {"operator persona reads anyone", persona, {std::nullopt, T::Implementer, p2}, "implementer-x", true},
      {"orchestrator reads another project's orchestrator", orch, {std::nullopt, T::Orchestrator, p2}, "o", true},
      {"orchestrator not another project's implementer", orch, {std::nullopt, T::Implementer, p2}, "i", false},
      {"orchestrator reads its own project's implementer", orch, {std::nullopt, T::Implementer, p1}, "i", true},
      {"orchestrator reads the operator's session", orch, {std::nullopt, std::nullopt, std::nullopt}, oru, true},
      {"orchestrator not a look-alike name", orch, {std::nullopt, std::nullopt, std::nullopt}, orux, false},
      {"orchestrator not a custom agent with a project", orch, {std::nullopt, std::nullopt, p2}, oru, false},
      {"leader reads its project's orchestrator", leader, {std::nullopt, T::Orchestrator, p1}, "o", true},
      {"leader reads its project's leaders", leader, {"leader-v", T::Leader, p1}, "l", true},
      {"leader not its project's implementers", leader, {"leader-v", T::Implementer, p1}, "i", false},
      {"leader reads an implementer of its own anchor", leader, {"leader-w", T::Implementer, p1}, "i", true},
      {"leader not another project's orchestrator", leader, {std::nullopt, T::Orchestrator, p2}, "o", false},
      {"implementers of one anchor, whatever the project", impl, {"leader-w", T::Implementer, p1}, "i", true},
      {"implementer nothing else", impl, {std::nullopt, T::Orchestrator, p2}, "o", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.who.permits(c.target, c.target_name), c.allowed) << c.name;
}

TEST(Roster, PeerFilterDrivesOneTable) {
  const struct {
    std::optional<T> type;
    bool detached;
    bool plain;        // listed for a supervisor of peers
    bool all_rounder;  // listed for a supervisor of all-rounders
  } rows[] = {
      {T::Designer, false, true, false},   {T::Planner, true, true, false},     {T::Implementer, false, true, false},
      {T::Auditor, false, true, false},    {T::Documenter, false, true, false}, {T::UiDesigner, true, true, false},
      {T::Researcher, false, true, false}, {T::Researcher, true, false, false}, {T::BugHunter, false, true, false},
      {T::BugHunter, true, false, false},  {T::DesignReviewer, false, true, false}, {T::PartyPooper, true, false, false},
      {T::Detective, false, true, false},  {T::AllRounder, false, false, true}, {T::Orchestrator, false, false, false},
      {T::Leader, false, false, false},    {T::Inspector, false, false, false}, {T::Observer, false, false, false},
      {T::Explorer, false, false, false},  {T::Verifier, false, false, false},  {T::CheapCoder, false, false, false},
      {T::PlanReviewerGaps, false, false, false}, {std::nullopt, false, false, false},
  };
  LauncherFixture f;
  int i = 0;
  for (const auto& r : rows) {
    EXPECT_EQ(roster::drives(r.type, r.detached, false), r.plain) << i;
    EXPECT_EQ(roster::drives(r.type, r.detached, true), r.all_rounder) << i;
    auto d = typed("child-" + std::to_string(i), r.type, std::nullopt, "sup");
    d.detached = r.detached;
    if (i % 2) f.add_live(d);
    else f.add_dormant_at(d);
    ++i;
  }
  f.add_live(typed("stranger", T::Implementer, std::nullopt, "someone-else"));
  f.state([&](RegistryState& s) {
    auto plain = roster::peer_filter(s.live, s.dormant, "sup", false);
    std::size_t want = 0;
    for (const auto& r : rows) want += r.plain;
    EXPECT_EQ(plain.size(), want);
    // Live entries come first.
    bool seen_dormant = false;
    for (const auto& row : plain) {
      const bool live = s.live.contains(row.handle.view());
      EXPECT_FALSE(live && seen_dormant);
      seen_dormant = seen_dormant || !live;
    }
    auto all = roster::peer_filter(s.live, s.dormant, "sup", true);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].agent_type, T::AllRounder);
  });
}

TEST(Roster, TheParkedInspectorMatchNeverReturnsTheStandingOne) {
  LauncherFixture f;
  f.add_dormant_at(typed("inspector-1", T::Inspector, std::nullopt, "sup"));
  f.add_dormant_at(typed("inspector-orphan", T::Inspector));
  f.add_dormant_at(typed("inspector-other", T::Inspector, std::nullopt, "sup-2"));
  f.add_live(typed("inspector-live", T::Inspector, std::nullopt, "sup"));
  f.state([](RegistryState& s) {
    EXPECT_EQ(roster::parked_inspector_match(s.dormant, "sup", "inspector-1"), std::nullopt);
    EXPECT_EQ(roster::parked_inspector_match(s.dormant, "sup", "inspector-live"),
              std::optional(AgentHandle("inspector-1")));
  });
  f.add_dormant_at(typed("inspector-2", T::Inspector, std::nullopt, "sup"));
  f.state([](RegistryState& s) {
    auto m = roster::parked_inspector_match(s.dormant, "sup", "inspector-2");
    EXPECT_EQ(m, std::optional(AgentHandle("inspector-1")));
  });
}

TEST(Lineage, LookupsAndRoles) {
  LauncherFixture f;
  const Uuid p = ids::new_uuid_v7();
  f.add_live(typed("orch", T::Orchestrator, p));
  f.add_dormant_at(typed("lead", T::Leader, p, "orch"));
  auto sub = typed("bug-1", T::BugHunter, p, "lead");
  sub.detached = true;
  f.add_dormant_at(sub);
  f.add_dormant_at(typed("oru-1", std::nullopt));
  f.add_dormant_at(typed("custom-1", std::nullopt, p));
  f.add_dormant_at(typed("custom-2", std::nullopt, std::nullopt, "orch"));
  f.add_live(typed("plan", T::Planner, p, "lead"));
  // A live entry answers for its handle before a dormant one.
  f.add_dormant_at(typed("orch", T::Implementer, p));
  using R = events::AgentRole;
  const struct {
    const char* handle;
    std::optional<LineageEntry> want;
  } cases[] = {
      {"orch", LineageEntry{std::nullopt, AgentHandle("orch"), T::Orchestrator, R::Orchestrator, false}},
      {"lead", LineageEntry{AgentHandle("orch"), AgentHandle("lead"), T::Leader, R::Leader, false}},
      {"plan", LineageEntry{AgentHandle("lead"), AgentHandle("plan"), T::Planner, R::Planner, false}},
      {"bug-1", LineageEntry{AgentHandle("lead"), AgentHandle("bug-1"), T::BugHunter, R::Worker, true}},
      {"oru-1", LineageEntry{std::nullopt, AgentHandle("oru-1"), std::nullopt, R::Oru, false}},
      {"custom-1", LineageEntry{std::nullopt, AgentHandle("custom-1"), std::nullopt, R::Worker, false}},
      {"custom-2", LineageEntry{AgentHandle("orch"), AgentHandle("custom-2"), std::nullopt, R::Worker, false}},
      {"nobody", std::nullopt},
  };
  f.state([&](RegistryState& s) {
    for (const auto& c : cases) EXPECT_EQ(registry_state::lineage_of(s, c.handle), c.want) << c.handle;
  });
  bus_hub::Table table;
  table.emplace(AgentHandle("lead"), bus_hub::Registration{*cases[1].want});
  EXPECT_EQ(bus_hub::lineage_of(table, "lead"), cases[1].want);
  EXPECT_EQ(bus_hub::lineage_of(table, "orch"), std::nullopt);
}

TEST(Lineage, RerootingReachesEveryDormantDescendantButNotThroughLiveOnes) {
  LauncherFixture f;
  const Uuid p = ids::new_uuid_v7();
  f.add_dormant_at(typed("lead", T::Leader, p, "orch"), "/old/lead");
  f.add_dormant_at(typed("peer-1", T::Implementer, p, "lead"), "/old");
  f.add_dormant_at(typed("peer-1-sub", T::Explorer, p, "peer-1"), "/old");
  f.add_dormant_at(typed("peer-1-sub-sub", T::Explorer, p, "peer-1-sub"), "/old");
  f.add_live(typed("peer-2", T::Implementer, p, "lead"));
  f.add_dormant_at(typed("under-live", T::Explorer, p, "peer-2"), "/old");
  f.add_dormant_at(typed("stranger", T::Explorer, p, "orch"), "/old");
  f.add_dormant_at(typed("loop-a", T::Explorer, p, "loop-b"), "/old");
  f.add_dormant_at(typed("loop-b", T::Explorer, p, "loop-a"), "/old");
  auto root_of = [&](RegistryState& s, const char* h) { return s.dormant.find(std::string_view(h))->second.workspace_root; };
  f.state([&](RegistryState& s) {
    registry_state::reroot_dormant_descendants(s, "lead", "/new");
    for (const char* h : {"peer-1", "peer-1-sub", "peer-1-sub-sub"}) EXPECT_EQ(root_of(s, h), "/new") << h;
    for (const char* h : {"under-live", "stranger", "loop-a"}) EXPECT_EQ(root_of(s, h), "/old") << h;
    EXPECT_EQ(root_of(s, "lead"), "/old/lead");
    registry_state::reroot_dormant_descendants(s, "loop-a", "/loop");  // ends although the loop has no root
    EXPECT_EQ(root_of(s, "loop-b"), "/loop");
    EXPECT_EQ(root_of(s, "loop-a"), "/old");
    registry_state::reroot_dormant_descendants(s, "stranger", "/none");  // no descendants: nothing changes
    EXPECT_EQ(root_of(s, "stranger"), "/old");
  });
}

}  // namespace corvane_lineage_roster_test
