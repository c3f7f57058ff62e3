// Resume of dormant sessions: the refusals of every kind in order (each leaves the registry as it was),
// what each kind's resume hands its assembly, and the assembly inputs of each kind.
#include <gtest/gtest.h>

#include <functional>

#include "base/log/log.h"
#include "events/actor_id.h"
#include "launcher_fixture.h"
#include "runtime/role_handle.h"
#include "runtime/session_assembly_inputs.h"

namespace corvane_resume_test {

using namespace corvane_launcher_fixture;
using T = events::AgentType;

// The maps and sets a refusal must leave alone.
std::string state_print(RegistryState& s) {
  std::string out;
  std::vector<std::string> live, dormant;
  for (const auto& [h, e] : s.live) live.push_back(h.str());
  for (const auto& [h, e] : s.dormant) dormant.push_back(h.str() + (e.descriptor.frozen ? "*" : ""));
  std::sort(live.begin(), live.end());
  std::sort(dormant.begin(), dormant.end());
  for (auto& h : live) out += "L:" + h + " ";
  for (auto& h : dormant) out += "D:" + h + " ";
  out += "S:" + std::to_string(s.standing_orchestrators.size()) + " H:" + std::to_string(s.held_leaders.size()) +
         " P:" + std::to_string(s.project_scopes.size());
  return out;
}

TEST(Resume, RefusalsInTableOrderLeaveTheRegistryUnchanged) {
  struct Case {
    const char* name;
    // Sets the registry up and returns the handle to resume; `call` resumes it (resume_dormant unless given).
    std::function<std::string(LauncherFixture&)> setup;
    std::string want;  // with {h} for the handle and {p} for the project id
    std::function<std::expected<AgentHandle, core::RouteError>(LauncherFixture&, const std::string&)> call = nullptr;
  };
  const std::string parent = uuid_handle("leader");
  const std::vector<Case> cases = {
      {"live", [](LauncherFixture& f) { f.add_live(descriptor("peer-live")); return std::string("peer-live"); },
       "no dormant session under handle {h} to wake"},
      {"unknown", [](LauncherFixture&) { return std::string("nobody"); }, "no dormant session under handle {h} to wake"},
      {"frozen",
       [](LauncherFixture& f) {
         auto d = descriptor("impl-1", f.project("a"), "lead");
         d.frozen = true;
         f.add_dormant_at(d);
         return std::string("impl-1");
       },
       "session {h} is frozen awaiting an operator decision; resolve the escalation before waking it"},
      {"held leader with a workflow",
       [](LauncherFixture& f) {
         auto d = typed("leader-1", T::Leader, f.project("a"), "orch");
         d.workflow = CompactString("wf-7");
         f.add_dormant_at(d);
         f.state([](RegistryState& s) { s.held_leaders.insert(AgentHandle("leader-1")); });
         return std::string("leader-1");
       },
       "Leader {h} belongs to unfinished workflow `wf-7` and must be resumed by its Orchestrator before it can accept "
       "input"},
      {"no type, not detached",
       [](LauncherFixture& f) { f.add_dormant_at(typed("oru-conv", std::nullopt)); return std::string("oru-conv"); },
       "session {h} is not wakeable through the registry; dormant Oru conversations are resumed by the app's "
       "conversation controller"},
      {"orchestrator without project",
       [](LauncherFixture& f) { f.add_dormant_at(typed("orch-1", T::Orchestrator)); return std::string("orch-1"); },
       "dormant Orchestrator {h} has no project to resume into"},
      {"leader without project",
       [](LauncherFixture& f) { f.add_dormant_at(typed("leader-2", T::Leader, std::nullopt, "orch")); return std::string("leader-2"); },
       "dormant Leader {h} has no project to resume into"},
      {"observer without project",
       [](LauncherFixture& f) { f.add_dormant_at(typed("obs-1", T::Observer, std::nullopt, "lead")); return std::string("obs-1"); },
       "dormant observer {h} has no project to resume into"},
      {"observer without anchor",
       [](LauncherFixture& f) { f.add_dormant_at(typed("obs-2", T::Observer, f.project("a"))); return std::string("obs-2"); },
       "dormant observer {h} has no group anchor to re-home under"},
      {"peer without project",
       [](LauncherFixture& f) { f.add_dormant_at(typed("impl-2", T::Implementer, std::nullopt, "lead")); return std::string("impl-2"); },
       "dormant peer {h} has no project to resume into"},
      {"peer without type (its own path)",
       [](LauncherFixture& f) { f.add_dormant_at(typed("impl-3", std::nullopt, f.project("a"), "lead")); return std::string("impl-3"); },
       "dormant peer {h} has no agent type",
       [](LauncherFixture& f, const std::string& h) {
         return f.state([&](RegistryState& s) { return f.registry_->resume_peer(s, h); });
       }},
      {"peer without parent",
       [](LauncherFixture& f) { f.add_dormant_at(typed("impl-4", T::Implementer, f.project("a"))); return std::string("impl-4"); },
       "dormant peer {h} has no parent handle to re-home its observer group"},
      {"subagent without parent",
       [](LauncherFixture& f) {
         auto d = typed("explorer-1", T::Explorer, f.project("a"));
         d.detached = true;
         f.add_dormant_at(d);
         return std::string("explorer-1");
       },
       "dormant subagent {h} has no parent handle to rebuild its completion sink"},
      {"subagent whose parent carries no task id",
       [](LauncherFixture& f) {
         auto d = typed("explorer-2", T::Explorer, f.project("a"), "lead-without-uuid");
         d.detached = true;
         f.add_dormant_at(d);
         return std::string("explorer-2");
       },
       "dormant subagent {h}'s parent handle lead-without-uuid carries no task id"},
      {"Oru-spawned subagent without a machine coordinator",
       [parent](LauncherFixture& f) {
         auto d = typed("explorer-3", T::Explorer, std::nullopt, parent);
         d.detached = true;
         f.add_dormant_at(d);
         return std::string("explorer-3");
       },
       "dormant Oru-spawned subagent {h} cannot resume: no machine coordinator is wired (the app boot never stood Oru "
       "up)"},
      // Where several checks fail, the first in table order answers.
      {"frozen and held",
       [](LauncherFixture& f) {
         auto d = typed("leader-4", T::Leader, f.project("a"), "orch");
         d.workflow = CompactString("wf-7");
         d.frozen = true;
         f.add_dormant_at(d);
         f.state([](RegistryState& s) { s.held_leaders.insert(AgentHandle("leader-4")); });
         return std::string("leader-4");
       },
       "session {h} is frozen awaiting an operator decision; resolve the escalation before waking it"},
      {"observer lacking project and anchor",
       [](LauncherFixture& f) { f.add_dormant_at(typed("obs-3", T::Observer)); return std::string("obs-3"); },
       "dormant observer {h} has no project to resume into"},
      {"peer lacking project and parent",
       [](LauncherFixture& f) { f.add_dormant_at(typed("impl-6", T::Implementer)); return std::string("impl-6"); },
       "dormant peer {h} has no project to resume into"},
      {"Oru-spawned subagent whose parent carries no task id",
       [](LauncherFixture& f) {
         auto d = typed("explorer-4", T::Explorer, std::nullopt, "oru");
         d.detached = true;
         f.add_dormant_at(d);
         return std::string("explorer-4");
       },
       "dormant subagent {h}'s parent handle oru carries no task id"},
      {"archived project",
       [](LauncherFixture& f) {
         Uuid p = f.project("gone");
         EXPECT_TRUE(f.index_->archive(p).value());
         f.add_dormant_at(typed("impl-5", T::Implementer, p, "lead"));
         return std::string("impl-5");
       },
       "project {p} is archived; restore it before routing work there"},
      {"unknown project",
       [](LauncherFixture& f) {
         auto d = typed("orch-2", T::Orchestrator, ids::new_uuid_v7());
         f.add_dormant_at(d);
         return std::string("orch-2");
       },
       "no project is tracked under {p}"},
      {"missing project folder",
       [](LauncherFixture& f) {
         Uuid p = f.project("moved");
         std::filesystem::remove_all(f.dir_.path() / "projects" / "moved");
         f.add_dormant_at(typed("leader-3", T::Leader, p, "orch"));
         return std::string("leader-3");
       },
       "project {p}'s folder no longer resolves; re-open it before routing work there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherFixture f;
    const std::string h = c.setup(f);
    const std::string before = f.state([](RegistryState& s) { return state_print(s); });
    auto changes = f.registry_->subscribe_changes();
    auto r = c.call ? c.call(f, h) : f.resume(h);
    ASSERT_FALSE(r.has_value());
    std::string want = c.want;
    if (auto at = want.find("{h}"); at != std::string::npos) want.replace(at, 3, h);
    if (auto at = want.find("{p}"); at != std::string::npos) {
      auto p = f.state([&](RegistryState& s) { return StandardCoordinatorRegistry::descriptor_of(s, h)->project; });
      want.replace(at, 3, p->to_string());
    }
    EXPECT_EQ(r.error().message(), want);
    EXPECT_EQ(f.state([](RegistryState& s) { return state_print(s); }), before);
    EXPECT_EQ(f.launcher_->count(), 0u);
    EXPECT_TRUE(drain(changes).empty());
  }
}

TEST(Resume, WithoutALauncherNothingIsWoken) {
  RegistryFixture f;
  f.add_dormant(descriptor("impl-1", f.project("a"), "lead"));
  auto r = f.state([&](RegistryState& s) { return f.registry_->resume_dormant(s, "impl-1"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "session assembly is not wired in this process; session impl-1 stays dormant");
}

TEST(Resume, APeerComesLiveWithAFreshIngressAndIsAnnouncedOnce) {
  SessionServices services;
  services.tool_names = {"Read", "Write"};
  services.builtin_tools = std::make_shared<BuiltinToolSet>();
  LauncherFixture f({}, services);
  const Uuid p = f.project("a");
  auto d = typed("impl-1", T::Implementer, p, "lead");
  d.retired = true;
  d.workflow = CompactString("wf");
  const Uuid task = f.add_dormant_at(d, "/work/tree");
  auto changes = f.registry_->subscribe_changes();

  auto r = f.resume("impl-1");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "impl-1");
  EXPECT_TRUE(f.is_live("impl-1"));
  EXPECT_FALSE(f.is_dormant("impl-1"));
  auto got = drain(changes);
  ASSERT_EQ(got.size(), 1u);
  const auto& up = std::get<SessionChange::Upserted>(got[0].v).descriptor;
  EXPECT_FALSE(up.retired);
  EXPECT_EQ(up.workflow, CompactString("wf"));

  auto launched = f.launcher_->last("impl-1");
  ASSERT_NE(launched, nullptr);
  const AssemblyLaunch& l = launched->launch;
  EXPECT_EQ(l.kind, AssemblyKind::Peer);
  EXPECT_EQ(l.task_id, task);
  EXPECT_EQ(l.project, p);
  EXPECT_EQ(l.inputs.workspace_root, "/work/tree");
  EXPECT_EQ(l.inputs.project_root, f.index_->entry(p)->path);
  EXPECT_EQ(l.inputs.group_anchor, std::optional(AgentHandle("lead")));
  EXPECT_EQ(l.inputs.parent, std::optional(AgentHandle("lead")));
  EXPECT_EQ(l.inputs.tool_names, services.tool_names);
  ASSERT_NE(l.inputs.tool_registry, nullptr);
  EXPECT_EQ(l.inputs.tool_registry->builtin, services.builtin_tools);
  EXPECT_EQ(l.context.scope, f.state([&](RegistryState& s) { return s.project_scopes.at(p); }));
  EXPECT_EQ(l.registry.lock(), f.registry_);

  // The live entry's tokens are the engine's: stopping the ingress stops the entry's copy too, and the
  // teardown token went to the assembly.
  f.state([&](RegistryState& s) {
    LiveEntry& e = s.live.find(std::string_view("impl-1"))->second;
    EXPECT_EQ(e.workspace_root, "/work/tree");
    e.teardown.cancel();
    EXPECT_TRUE(l.teardown.is_cancelled());
    EXPECT_FALSE(launched->ingress->stop_token().is_cancelled());
    e.stop.cancel();
    EXPECT_TRUE(launched->ingress->stop_token().is_cancelled());
  });
  // A second resume finds it live.
  EXPECT_EQ(f.resume("impl-1").error().message(), "no dormant session under handle impl-1 to wake");
}

TEST(Resume, EachKindTakesItsOwnPath) {
  LauncherFixture f;
  const Uuid p = f.project("a");
  // A Leader held for its workflow but without a workflow id, and one not held, both take the Leader path.
  f.add_dormant_at(typed("leader-1", T::Leader, p, "orch"), "/wt/1");
  f.state([](RegistryState& s) { s.held_leaders.insert(AgentHandle("leader-1")); });
  auto leader2 = typed("leader-2", T::Leader, p, "orch");
  leader2.workflow = CompactString("wf");
  f.add_dormant_at(leader2);
  // An observer whose anchor is not live is resumed all the same.
  f.add_dormant_at(typed("obs-1", T::Observer, p, "gone-anchor"), "/wt/anchor");

  for (const char* h : {"leader-1", "leader-2", "obs-1"}) ASSERT_TRUE(f.resume(h).has_value()) << h;
  auto l1 = f.launcher_->last("leader-1");
  EXPECT_EQ(l1->launch.kind, AssemblyKind::Leader);
  EXPECT_EQ(l1->launch.inputs.agent_type, T::Leader);
  EXPECT_EQ(l1->launch.inputs.workspace_root, "/wt/1");
  EXPECT_EQ(l1->launch.inputs.parent, std::optional(AgentHandle("orch")));
  EXPECT_FALSE(l1->launch.inputs.group_anchor.has_value());
  ASSERT_TRUE(l1->launch.readiness.has_value());
  EXPECT_TRUE(l1->launch.readiness->is_closed());  // nobody waits for a resumed Leader
  EXPECT_FALSE(l1->launch.ruling.has_value());
  EXPECT_TRUE(f.state([](RegistryState& s) { return s.held_leaders.contains(std::string_view("leader-1")); }));

  auto obs = f.launcher_->last("obs-1");
  EXPECT_EQ(obs->launch.kind, AssemblyKind::Observer);
  EXPECT_EQ(obs->launch.group_anchor, std::optional(AgentHandle("gone-anchor")));
  EXPECT_EQ(obs->launch.inputs.parent, std::optional(AgentHandle("gone-anchor")));
  EXPECT_EQ(obs->launch.inputs.tool_names.size(), 16u);
  EXPECT_EQ(obs->launch.inputs.tool_names.back(), "Nudge");
  EXPECT_EQ(obs->launch.inputs.tool_registry, nullptr);
}

TEST(Resume, ADetachedSessionWithoutATypeIsAssembledAsAnExplorer) {
  LauncherFixture f;
  const Uuid p = f.project("a");
  const std::string parent = uuid_handle("implementer");
  const std::string handle = uuid_handle("scout");
  auto d = typed(handle, std::nullopt, p, parent);
  d.detached = true;
  const Uuid task = f.add_dormant_at(d, "/wt/x");
  auto changes = f.registry_->subscribe_changes();

  ASSERT_TRUE(f.resume(handle).has_value());
  const AssemblyLaunch& l = f.launcher_->last(handle)->launch;
  EXPECT_EQ(l.kind, AssemblyKind::Subagent);
  EXPECT_EQ(l.inputs.agent_type, T::Explorer);
  EXPECT_EQ(l.inputs.parent, std::optional(AgentHandle(parent)));
  EXPECT_FALSE(l.inputs.group_anchor.has_value());
  EXPECT_EQ(l.inputs.workspace_root, "/wt/x");
  ASSERT_TRUE(l.completion.has_value());
  const auto parent_task = events::actor_id::split_uuid_suffix(parent)->second;
  EXPECT_EQ(l.completion->parent_task_dir, f.data_dir() / ("task-" + parent_task.to_string()));
  EXPECT_EQ(l.completion->name, "scout");
  EXPECT_EQ(l.completion->task_id, task);
  EXPECT_FALSE(l.completion->agent_type.has_value());
  EXPECT_FALSE(l.completion->text.has_value());
  EXPECT_NE(l.completion_context->scope, nullptr);
  auto got = drain(changes);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(std::get<SessionChange::Upserted>(got[0].v).descriptor.agent_type.has_value());
}

TEST(Resume, AnOruSpawnedSubagentNeedsTheMachineCoordinator) {
  SessionServices services;
  services.builtin_tools = std::make_shared<BuiltinToolSet>();
  LauncherFixture f({}, services);
  const std::string handle = uuid_handle("explorer");
  auto d = typed(handle, T::Explorer, std::nullopt, uuid_handle("oru"));
  d.detached = true;
  f.add_dormant_at(d, "/somewhere");
  auto refused = f.resume(handle);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(f.is_dormant(handle));

  auto machine = std::make_shared<int>(7);
  f.registry_->set_machine_coordinator(machine);
  ASSERT_TRUE(f.resume(handle).has_value());
  const AssemblyLaunch& l = f.launcher_->last(handle)->launch;
  EXPECT_TRUE(l.inputs.workspace_root.empty());
  EXPECT_TRUE(l.inputs.project_root.empty());
  EXPECT_EQ(l.context.scope, nullptr);
  EXPECT_EQ(l.completion_context->machine_coordinator, machine);
  ASSERT_NE(l.completion_context->tools, nullptr);
  EXPECT_EQ(l.completion_context->tools->builtin, services.builtin_tools);
  EXPECT_EQ(l.completion->name, "explorer");
  f.state([&](RegistryState& s) { EXPECT_EQ(s.live.find(std::string_view(handle))->second.workspace_root, "/somewhere"); });
}

TEST(Resume, AnOrchestratorBecomesStandingUnderItsDerivedHandle) {
  const Uuid task = ids::new_uuid_v7();
  LauncherFixture f;
  const Uuid p = f.project("alpha");
  const AgentHandle h = factory::role_handle(T::Orchestrator, task);
  f.state([&](RegistryState& s) {
    s.root_session = AgentHandle("oru-root");
    auto d = typed(h.view(), T::Orchestrator, p);
    d.title = "stale title";
    s.dormant.insert_or_assign(h, DormantEntry{d, "/old", task});
  });
  log::Capture logs;
  auto r = f.resume(h.view());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, h);
  f.state([&](RegistryState& s) {
    EXPECT_EQ(s.standing_orchestrators.at(p), h);
    const LiveEntry& e = s.live.find(h.view())->second;
    EXPECT_EQ(e.descriptor.title, "alpha");
    EXPECT_EQ(e.descriptor.parent, std::optional(AgentHandle("oru-root")));
    EXPECT_EQ(e.workspace_root, f.index_->entry(p)->path);
  });
  const AssemblyLaunch& l = f.launcher_->last(h.view())->launch;
  EXPECT_EQ(l.kind, AssemblyKind::Orchestrator);
  EXPECT_EQ(l.inputs.parent, std::optional(AgentHandle("oru-root")));
  EXPECT_EQ(l.inputs.workspace_root, l.inputs.project_root);
  EXPECT_EQ(l.inputs.machine_coordinator, nullptr);  // bound later than this standup
  const auto records = logs.records();
  auto it = std::find_if(records.begin(), records.end(),
                         [](const log::Record& r) { return r.message == "resumed a project Orchestrator"; });
  ASSERT_NE(it, records.end());
  EXPECT_EQ(it->target, "corvane_runtime::standard_coordinator_registry::resume");
  EXPECT_EQ(*it->field("project_id"), p.to_string());
  EXPECT_EQ(*it->field("orchestrator"), h.str());
}

TEST(SessionAssemblyInputs, EachKindFillsItsFields) {
  SessionServices services;
  services.tool_names = {"Read"};
  LauncherFixture f({}, services);
  auto& r = *f.registry_;
  auto peer = SessionAssemblyInputs::for_peer(r, "/ws", "/root", T::Designer, AgentHandle("lead"), nullptr);
  EXPECT_EQ(peer.group_anchor, std::optional(AgentHandle("lead")));
  EXPECT_EQ(peer.parent, std::optional(AgentHandle("lead")));
  EXPECT_EQ(peer.agent_type, T::Designer);
  auto leader = SessionAssemblyInputs::for_leader(r, "/ws", "/root", AgentHandle("orch"), nullptr);
  auto orch = SessionAssemblyInputs::for_orchestrator(r, "/root", std::nullopt, nullptr);
  auto obs = SessionAssemblyInputs::for_observer(r, "/ws", "/root", AgentHandle("anchor"));
  for (const auto* in : {&peer, &leader, &orch, &obs}) {
    EXPECT_FALSE(in->id.has_value());
    EXPECT_FALSE(in->flag);
    EXPECT_EQ(in->tool_registry, nullptr);  // no built-in tools: no tool registry is made up
    EXPECT_EQ(in->machine_coordinator, nullptr);
  }
  for (const auto* in : {&leader, &orch, &obs}) EXPECT_FALSE(in->group_anchor.has_value());
  EXPECT_EQ(leader.tool_names, services.tool_names);
  EXPECT_EQ(orch.workspace_root, "/root");
  EXPECT_FALSE(orch.parent.has_value());
  EXPECT_EQ(obs.tool_names.front(), "Read");
  EXPECT_EQ(obs.tool_names[4], "InspectLog");
  auto machine = std::make_shared<int>(1);
  r.set_machine_coordinator(machine);
  EXPECT_EQ(SessionAssemblyInputs::for_orchestrator(r, "/root", AgentHandle("oru-1"), nullptr).machine_coordinator, machine);
  EXPECT_EQ(SessionAssemblyInputs::for_leader(r, "/ws", "/root", std::nullopt, nullptr).machine_coordinator, nullptr);
}

}  // namespace corvane_resume_test
