// What commands and the live feed read of the registry, and the small operations over its maps.
#include <gtest/gtest.h>

#include <set>

#include "registry_fixture.h"

namespace corvane_registry_queries_test {

using namespace corvane_registry_fixture;
using core::PauseReason;
using R = StandardCoordinatorRegistry;

TEST(RegistryQueries, ProjectView) {
  RegistryFixture f;
  const Uuid app = f.project("app");
  const Uuid held = f.project("held");
  const Uuid dormant_orch = f.project("sleepy");
  const Uuid unknown = ids::new_uuid_v7();
  LiveEntry& orch = f.add_live(descriptor("orch-app", app));
  (void)orch;
  f.add_live(descriptor("orch-held", held));
  f.add_dormant(descriptor("orch-sleepy", dormant_orch));
  f.state([&](RegistryState& s) {
    s.standing_orchestrators.insert_or_assign(app, AgentHandle("orch-app"));
    s.standing_orchestrators.insert_or_assign(held, AgentHandle("orch-held"));
    s.standing_orchestrators.insert_or_assign(dormant_orch, AgentHandle("orch-sleepy"));
    s.faulted_projects.insert_or_assign(unknown, "lost");
    s.faulted_projects.insert_or_assign(dormant_orch, "the Orchestrator faulted");
    R::fence_record_pause(s, PauseScope::project(app));
    s.holds.insert_or_assign(PauseScope::project(held), PauseReason{PauseReason::Budget{false, 11, 10}});
    // The held project's Orchestrator engine has ended: it no longer reads its input.
    s.live.find("orch-held")->second.engine_join.done.cancel();
  });

  EXPECT_FALSE(f.registry_->project_view(unknown).has_value());  // the registry's own state does not make it known

  auto v = f.registry_->project_view(app);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->entry.name, "app");
  EXPECT_TRUE(v->orchestrator_live);
  EXPECT_FALSE(v->faulted);
  EXPECT_EQ(v->fence, (PauseReason{PauseReason::Operator{}}));

  v = f.registry_->project_view(held);
  EXPECT_FALSE(v->orchestrator_live);
  EXPECT_EQ(v->fence, (PauseReason{PauseReason::Budget{false, 11, 10}}));

  v = f.registry_->project_view(dormant_orch);
  EXPECT_FALSE(v->orchestrator_live);
  EXPECT_TRUE(v->faulted);
  EXPECT_EQ(v->fault_text, "the Orchestrator faulted");
  EXPECT_EQ(v->fence, std::nullopt);
}

TEST(RegistryQueries, SummariesTypesRootAndPauseState) {
  RegistryFixture f;
  EXPECT_TRUE(f.registry_->agent_summaries().empty());
  EXPECT_EQ(f.registry_->root_session_handle(), std::nullopt);
  EXPECT_EQ(f.registry_->pause_state(), PauseSnapshot{});

  auto operator_session = descriptor("oru-1");
  operator_session.agent_type.reset();
  f.add_live(operator_session);
  f.add_live(descriptor("impl-live"));
  f.add_dormant(descriptor("impl-dormant"));
  f.state([](RegistryState& s) { s.root_session = AgentHandle("oru-1"); });

  auto all = f.registry_->agent_summaries();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2], descriptor("impl-dormant"));  // live ones first
  EXPECT_EQ(f.registry_->agent_type_of("impl-dormant"), events::AgentType(events::AgentType::Implementer));
  EXPECT_EQ(f.registry_->agent_type_of("oru-1"), std::nullopt);
  EXPECT_EQ(f.registry_->agent_type_of("nobody"), std::nullopt);
  EXPECT_EQ(f.registry_->root_session_handle(), AgentHandle("oru-1"));
}

TEST(RegistryQueries, ToolRegistriesAreSetAndClearedButNeverCreatedByTheQuery) {
  RegistryFixture f;
  const Uuid p = ids::new_uuid_v7();
  EXPECT_EQ(f.registry_->project_tool_registry(p), nullptr);
  f.registry_->set_project_tool_registry(p, nullptr);  // nothing to clear
  f.state([](RegistryState& s) { EXPECT_TRUE(s.project_tool_registries.empty()); });
  auto tools = std::make_shared<ProjectToolRegistry>();
  f.registry_->set_project_tool_registry(p, tools);
  EXPECT_EQ(f.registry_->project_tool_registry(p), tools);
  f.registry_->set_project_tool_registry(p, nullptr);
  EXPECT_EQ(f.registry_->project_tool_registry(p), nullptr);
}

TEST(RegistryQueries, PrepareProjectNeedsAProjectThatCanTakeWork) {
  RegistryFixture f;
  const Uuid active = f.project("active");
  const Uuid archived = f.project("archived");
  ASSERT_TRUE(f.index_->archive(archived).value());
  const Uuid missing = f.project("missing");
  std::filesystem::remove_all(f.index_->entry(missing)->path);
  const Uuid unknown = ids::new_uuid_v7();

  struct Case {
    Uuid project;
    std::string error;  // empty: prepared
  };
  const Case cases[] = {
      {archived, "project " + archived.to_string() + " is archived; restore it before routing work there"},
      {missing, "project " + missing.to_string() + "'s folder no longer resolves; re-open it before routing work there"},
      {unknown, "no project is tracked under " + unknown.to_string()},
      {active, ""},
  };
  for (const Case& c : cases) {
    auto r = f.registry_->prepare_project(c.project);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error);
  }
  auto scopes = f.registry_->project_scopes();
  ASSERT_EQ(scopes.size(), 1u);  // refused projects got no scope
  EXPECT_EQ(scopes[0]->project(), active);

  // Validation only asks whether the project exists.
  EXPECT_TRUE(f.registry_->validate_scope(PauseScope::project(archived)));
  EXPECT_TRUE(f.registry_->validate_scope(PauseScope::workflow("w", missing)));
  EXPECT_EQ(f.registry_->validate_scope(PauseScope::project(unknown)).error().message(),
            "no project is tracked under " + unknown.to_string());
  EXPECT_EQ(f.registry_->validate_scope(PauseScope::session(AgentHandle("ghost"))).error().message(),
            "no live or dormant session answers to 'ghost'");
  EXPECT_TRUE(f.registry_->validate_scope(PauseScope::global()));
}

TEST(RegistryQueries, CoveredSessionsSubtreesAndAffectedProjects) {
  RegistryFixture f;
  const Uuid p = ids::new_uuid_v7(), q = ids::new_uuid_v7();
  f.add_live(descriptor("lead", p, std::nullopt, "w"));
  f.add_live(descriptor("peer", p, "lead"));
  f.add_live(descriptor("sub", p, "peer"));
  auto frozen = descriptor("frozen", p, "lead");
  frozen.frozen = true;
  f.add_live(frozen);
  f.add_live(descriptor("ended", p));
  f.add_live(descriptor("other", q));
  f.state([&](RegistryState& s) {
    s.live.find("ended")->second.engine_join.done.cancel();
    s.standing_orchestrators.insert_or_assign(p, AgentHandle("lead"));
    s.standing_orchestrators.insert_or_assign(q, AgentHandle("other"));
  });
  auto covered = [&](const PauseScope& scope) {
    std::set<std::string> out;
    for (auto& [h, stop] : f.state([&](RegistryState& s) { return f.registry_->covered_live_sessions(s, scope); }))
      out.insert(h.str());
    return out;
  };
  EXPECT_EQ(covered(PauseScope::workflow("w", p)), (std::set<std::string>{"lead", "peer", "sub"}));
  EXPECT_EQ(covered(PauseScope::project(p)), (std::set<std::string>{"lead", "peer", "sub"}));
  EXPECT_EQ(covered(PauseScope::global()), (std::set<std::string>{"lead", "peer", "sub", "other"}));
  f.state([&](RegistryState& s) {
    EXPECT_EQ(R::affected_projects(s, PauseScope::global()).size(), 2u);
    EXPECT_EQ(R::affected_projects(s, PauseScope::workflow("w", q)), std::vector<Uuid>{q});
    EXPECT_EQ(R::affected_projects(s, PauseScope::session(AgentHandle("sub"))), std::vector<Uuid>{p});
    EXPECT_TRUE(R::affected_projects(s, PauseScope::session(AgentHandle("ghost"))).empty());
    EXPECT_EQ(R::live_subtree(s, HandleSet{AgentHandle("peer")}), (HandleSet{AgentHandle("peer"), AgentHandle("sub")}));
  });
}

TEST(RegistryQueries, ABusySubtreeIgnoresInspectors) {
  RegistryFixture f;
  f.add_live(descriptor("root"));
  auto inspector = descriptor("inspector", std::nullopt, "root");
  inspector.agent_type = events::AgentType(events::AgentType::Inspector);
  f.add_live(inspector);
  f.add_live(descriptor("child", std::nullopt, "root"));
  f.state([](RegistryState& s) {
    for (auto& [h, e] : s.live) e.ingress->idle_since_ms = 5;
    s.live.find("inspector")->second.ingress->idle_since_ms = 0;  // busy, but it does not count
  });
  EXPECT_FALSE(f.registry_->subtree_is_busy("root"));
  f.state([](RegistryState& s) { s.live.find("child")->second.ingress->idle_since_ms = 0; });
  EXPECT_TRUE(f.registry_->subtree_is_busy("root"));
  EXPECT_FALSE(f.registry_->subtree_is_busy("ghost"));
}

TEST(RegistryQueries, TheExitDrainTakesEveryLiveSessionAndParksIt) {
  RegistryFixture f;
  LiveEntry& a = f.add_live(descriptor("a"));
  auto park = a.park;
  auto engine = std::make_optional(TaskAbort{});
  a.engine_task = engine;
  f.add_live(descriptor("b"));
  TaskJoin retired;
  f.state([&](RegistryState& s) {
    s.retiring.push_back(retired);
    s.root_session = AgentHandle("a");
  });
  auto joins = f.registry_->drain_live_sessions();
  EXPECT_EQ(joins.size(), 3u);
  EXPECT_TRUE(park.is_cancelled());
  EXPECT_TRUE(engine->abort.is_cancelled());
  f.state([](RegistryState& s) {
    EXPECT_TRUE(s.live.empty());
    EXPECT_TRUE(s.retiring.empty());
    EXPECT_FALSE(s.root_session.has_value());
  });
}

TEST(RegistryQueries, ChangeSubscribersSeeOnlyLaterChanges) {
  RegistryFixture f;
  const Uuid p = ids::new_uuid_v7();
  f.registry_->publish(ProjectChange{ProjectChange::Tag::Changed, p});  // nobody listens yet: dropped
  auto projects = f.registry_->subscribe_project_changes();
  auto sessions = f.registry_->subscribe_changes();
  f.registry_->publish(ProjectChange{ProjectChange::Tag::Removed, p});
  f.registry_->publish(SessionChange{SessionChange::Dormant{"a"}});
  EXPECT_EQ(*projects.try_receive(), (ProjectChange{ProjectChange::Tag::Removed, p}));
  EXPECT_EQ(projects.try_receive().error().kind, async::BroadcastError::Kind::empty);
  EXPECT_EQ(*sessions.try_receive(), (SessionChange{SessionChange::Dormant{"a"}}));

  // A receiver 300 changes behind is told it lost the 44 the channel could not keep.
  auto slow = f.registry_->subscribe_pause_snapshots();
  for (int i = 0; i < 300; ++i) f.registry_->publish(PauseSnapshot{});
  auto lag = slow.try_receive();
  ASSERT_FALSE(lag.has_value());
  EXPECT_EQ(lag.error(), (async::BroadcastError{async::BroadcastError::Kind::lagged, 44}));
  int kept = 0;
  while (slow.try_receive()) ++kept;
  EXPECT_EQ(kept, 256);
}

TEST(ProjectIndexStandIn, OpenArchiveAndReloadFromItsFile) {
  RegistryFixture f;
  const Uuid p = f.project("app");
  auto root = f.index_->entry(p)->path;
  auto again = f.index_->open(root);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->outcome, OpenOutcome::AlreadyTracked);
  ASSERT_TRUE(f.index_->archive(p).value());
  EXPECT_EQ(f.index_->open(root)->outcome, OpenOutcome::Unarchived);
  std::filesystem::create_directories(root / "inner");
  auto nested = f.index_->open(root / "inner");
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().message(),
            "folder nests with an already-tracked project (root " + root.string() + ", id " + p.to_string() + ")");
  auto reloaded = FileProjectIndex::load(f.dir_.path() / "projects.json", f.clock_);
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ((*reloaded)->entries(), f.index_->entries());
  ASSERT_TRUE(f.index_->remove(p).value());
  EXPECT_FALSE(f.index_->entry(p).has_value());
  EXPECT_FALSE(f.index_->remove(p).value());
}

}  // namespace corvane_registry_queries_test
