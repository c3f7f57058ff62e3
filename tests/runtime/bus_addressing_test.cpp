// Who a bus message reaches (can_address, collect_addressed, is_addressed_by) and how its sender stands
// to each recipient (sender_relation with its 32-step ancestor walk).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "runtime/bus_addressing.h"

namespace bus_addressing_test {

using namespace corvane;
using namespace corvane::runtime;
using events::AgentRole;
using events::Audience;
using events::SenderRelation;
using T = events::AgentType;

LineageEntry entry(std::string_view handle, AgentRole role, std::optional<T> type = std::nullopt,
                   std::optional<std::string_view> parent = std::nullopt, bool subagent = false) {
  LineageEntry e;
  e.handle = AgentHandle(handle);
  e.role = role;
  e.agent_type = type;
  if (parent) e.parent = AgentHandle(*parent);
  e.subagent = subagent;
  return e;
}

Audience to(std::string_view h) { return {Audience::Handle{CompactString(h)}}; }
Audience role(AgentRole r) { return {Audience::Role{r}}; }
Audience type(T t) { return {Audience::Type{t}}; }
const Audience kAll{Audience::All{}};
const Audience kUser{Audience::User{}};
const Audience kOrchs{Audience::AllOrchestrators{}};

// One small organisation: an Orchestrator o, its Leaders l1 and l2, l1's peers w1 (implementer) and w2,
// a subagent s of w1, a planner p under l2, the persona oru, and an Orchestrator o2 of another project.
struct Org {
  LineageEntry o = entry("o", AgentRole::Orchestrator, T::Orchestrator);
  LineageEntry o2 = entry("o2", AgentRole::Orchestrator, T::Orchestrator);
  LineageEntry l1 = entry("l1", AgentRole::Leader, T::Leader, "o");
  LineageEntry l2 = entry("l2", AgentRole::Leader, T::Leader, "o");
  LineageEntry w1 = entry("w1", AgentRole::Worker, T::Implementer, "l1");
  LineageEntry w2 = entry("w2", AgentRole::Worker, T::Auditor, "l1");
  LineageEntry s = entry("s", AgentRole::Worker, T::Explorer, "w1", true);
  LineageEntry p = entry("p", AgentRole::Planner, T::Planner, "l2");
  LineageEntry oru = entry("oru-1", AgentRole::Oru);
  LineageEntry kid = entry("kid", AgentRole::Worker, std::nullopt, "oru-1");
};

TEST(CanAddress, Table) {
  Org g;
  const struct {
    const char* name;
    const LineageEntry& from;
    const LineageEntry& to;
    Audience a;
    bool want;
  } cases[] = {
      {"never oneself", g.o, g.o, kAll, false},
      {"never the user", g.o, g.l1, kUser, false},
      {"orchestrator: any handle", g.o, g.w1, to("w1"), true},
      {"a handle reaches only its own session", g.o, g.w2, to("w1"), false},
      {"leader: its child", g.l1, g.w1, to("w1"), true},
      {"leader: its sibling", g.l1, g.l2, to("l2"), true},
      {"leader: its parent", g.l1, g.o, to("o"), true},
      {"leader: not a nephew", g.l1, g.p, to("p"), false},
      {"persona: an orchestrator", g.oru, g.o2, to("o2"), true},
      {"persona: its child", g.oru, g.kid, to("kid"), true},
      {"persona: not a leader", g.oru, g.l1, to("l1"), false},
      {"worker: sibling", g.w1, g.w2, to("w2"), true},
      {"worker: parent", g.w1, g.l1, to("l1"), true},
      {"worker: child", g.w1, g.s, to("s"), true},
      {"worker: not the orchestrator", g.w1, g.o, to("o"), false},
      {"planner type: anyone by handle", g.p, g.w1, to("w1"), true},
      {"role: orchestrator sender reaches every leader", g.o, g.l2, role(AgentRole::Leader), true},
      {"role: must match", g.o, g.w1, role(AgentRole::Leader), false},
      {"role: leader sender only its children", g.l1, g.w1, role(AgentRole::Worker), true},
      {"role: leader sender not another leader's child", g.l2, g.w1, role(AgentRole::Worker), false},
      {"role: a worker sender never", g.w1, g.w2, role(AgentRole::Worker), false},
      {"type: matches the agent type", g.o, g.w2, type(T::Auditor), true},
      {"type: never a session without one", g.oru, g.kid, type(T::Implementer), false},
      {"all: orchestrator everyone", g.o, g.s, kAll, true},
      {"all: persona only orchestrators", g.oru, g.o, kAll, true},
      {"all: persona not its child", g.oru, g.kid, kAll, false},
      {"all: worker its sibling", g.w1, g.w2, kAll, true},
      {"all: worker its parent", g.w1, g.l1, kAll, true},
      {"all: worker not its child", g.w1, g.s, kAll, false},
      {"all orchestrators: from an orchestrator", g.o, g.o2, kOrchs, true},
      {"all orchestrators: from the persona", g.oru, g.o, kOrchs, true},
      {"all orchestrators: not from a leader", g.l1, g.o, kOrchs, false},
      {"all orchestrators: only orchestrators", g.o, g.l1, kOrchs, false},
  };
  for (const auto& c : cases) EXPECT_EQ(bus::can_address(c.from, c.to, c.a), c.want) << c.name;
}

TEST(IsAddressedBy, Table) {
  Org g;
  EXPECT_TRUE(g.w1.is_addressed_by(to("w1")));
  EXPECT_FALSE(g.w1.is_addressed_by(to("w2")));
  EXPECT_TRUE(g.w1.is_addressed_by(role(AgentRole::Worker)));
  EXPECT_TRUE(g.w1.is_addressed_by(type(T::Implementer)));
  EXPECT_FALSE(g.kid.is_addressed_by(type(T::Implementer)));
  EXPECT_TRUE(g.kid.is_addressed_by(kAll));
  EXPECT_FALSE(g.o.is_addressed_by(kUser));
  EXPECT_TRUE(g.o.is_addressed_by(kOrchs));
  EXPECT_FALSE(g.l1.is_addressed_by(kOrchs));
}

TEST(CollectAddressed, EachHandleOnceInCandidateOrder) {
  Org g;
  const std::vector<LineageEntry> candidates{g.w2, g.l1, g.w1, g.s, g.w2};
  // Two selectors naming one session add it once; the duplicate candidate too.
  EXPECT_EQ(bus::collect_addressed(candidates, std::vector<Audience>{to("w2"), kAll, type(T::Auditor)}, g.w1),
            (std::vector<AgentHandle>{AgentHandle("w2"), AgentHandle("l1")}));
  EXPECT_TRUE(bus::collect_addressed(candidates, std::vector<Audience>{kUser}, g.o).empty());
  EXPECT_TRUE(bus::collect_addressed(candidates, {}, g.o).empty());
}

TEST(SenderRelation, Table) {
  Org g;
  // A Leader's non-subagent peer, and a worker that parents a non-subagent.
  const LineageEntry peer_of_l1 = entry("q", AgentRole::Worker, T::Implementer, "l1");
  const LineageEntry child_of_w1 = entry("c", AgentRole::Worker, T::Implementer, "w1");
  const LineageEntry child_of_p = entry("pc", AgentRole::Worker, T::Implementer, "p");
  std::map<std::string, LineageEntry, std::less<>> known;
  for (const LineageEntry* e : {&g.o, &g.l1, &g.l2, &g.w1, &g.w2, &g.s, &g.p})
    known.emplace(e->handle.str(), *e);
  bus::LineageLookup lookup = [&](std::string_view h) -> std::optional<LineageEntry> {
    auto it = known.find(h);
    if (it == known.end()) return std::nullopt;
    return it->second;
  };
  const struct {
    const char* name;
    const LineageEntry& from;
    const LineageEntry& to;
    SenderRelation want;
  } cases[] = {
      {"parent to its subagent: dispatcher", g.w1, g.s, SenderRelation::Dispatcher},
      {"subagent to its parent: delegate", g.s, g.w1, SenderRelation::Delegate},
      {"orchestrator to its leader: direct supervisor", g.o, g.l1, SenderRelation::DirectSupervisor},
      {"leader to its peer: direct supervisor", g.l1, peer_of_l1, SenderRelation::DirectSupervisor},
      {"orchestrator to a leader's peer: organizational ancestor", g.o, peer_of_l1,
       SenderRelation::OrganizationalAncestor},
      {"worker parent of a non-subagent: no supervision", g.w1, child_of_w1, SenderRelation::Peer},
      {"planner parent of a non-subagent: no supervision", g.p, child_of_p, SenderRelation::Peer},
      {"peer to its leader: direct report", peer_of_l1, g.l1, SenderRelation::DirectReport},
      {"peer to the orchestrator above its leader: descendant", peer_of_l1, g.o, SenderRelation::Descendant},
      {"siblings: peer", g.w1, g.w2, SenderRelation::Peer},
      {"a subagent does not walk up", g.s, g.l1, SenderRelation::Peer},
  };
  for (const auto& c : cases) EXPECT_EQ(bus::sender_relation(c.from, c.to, lookup), c.want) << c.name;
}

TEST(SenderRelation, AncestorWalkStopsAfter32Steps) {
  // a0 ← a1 ← ... ← a40: a40's parent is a39, and so on.
  std::map<std::string, LineageEntry, std::less<>> chain;
  for (int i = 0; i <= 40; ++i) {
    auto h = "a" + std::to_string(i);
    auto parent = i == 0 ? std::optional<std::string>{} : std::optional<std::string>("a" + std::to_string(i - 1));
    chain.emplace(h, entry(h, AgentRole::Worker, T::Implementer, parent ? std::optional<std::string_view>(*parent) : std::nullopt));
  }
  int lookups = 0;
  bus::LineageLookup lookup = [&](std::string_view h) -> std::optional<LineageEntry> {
    ++lookups;
    auto it = chain.find(h);
    if (it == chain.end()) return std::nullopt;
    return it->second;
  };
  const LineageEntry& sender = chain.at("a40");
  // a39 is the parent (direct report); a8 is the 32nd handle up, a7 the 33rd.
  EXPECT_EQ(bus::sender_relation(sender, chain.at("a39"), lookup), SenderRelation::DirectReport);
  EXPECT_EQ(bus::sender_relation(sender, chain.at("a38"), lookup), SenderRelation::Descendant);
  EXPECT_EQ(bus::sender_relation(sender, chain.at("a8"), lookup), SenderRelation::Descendant);
  EXPECT_EQ(bus::sender_relation(sender, chain.at("a7"), lookup), SenderRelation::Peer);

  // Many recipients of one sender: the ancestors are walked once.
  lookups = 0;
  bus::RelationContext ctx(sender, lookup);
  for (int i = 0; i < 40; ++i) (void)ctx.relation_to(chain.at("a" + std::to_string(i)));
  EXPECT_LE(lookups, 32);

  // A loop in the parent links ends at the step limit.
  std::map<std::string, LineageEntry, std::less<>> loop{{"x", entry("x", AgentRole::Worker, T::Implementer, "y")},
                                                         {"y", entry("y", AgentRole::Worker, T::Implementer, "x")}};
  bus::LineageLookup loop_lookup = [&](std::string_view h) -> std::optional<LineageEntry> {
    auto it = loop.find(h);
    return it == loop.end() ? std::nullopt : std::optional<LineageEntry>(it->second);
  };
  const auto z = entry("z", AgentRole::Worker, T::Implementer, "x");
  EXPECT_EQ(bus::sender_relation(z, entry("elsewhere", AgentRole::Worker), loop_lookup), SenderRelation::Peer);
}

}  // namespace bus_addressing_test
