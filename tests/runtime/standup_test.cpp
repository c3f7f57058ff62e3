// Standups: the admission every kind runs (one table of project states, pause reasons and gone parents
// against each kind, exact texts), then each kind's own edges: the Orchestrator's standing decision, the
// Leader's workspace, selection and parent checks, peers, background subagents, observers and the pruning
// of superseded Inspectors.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/log/log.h"
#include "events/handle_pool.h"
#include "launcher_fixture.h"
#include "runtime/role_handle.h"
#include "runtime/session_assembly_inputs.h"

namespace corvane_standup_test {

using namespace corvane_launcher_fixture;
using T = events::AgentType;

std::string render(const StandupError& e) {
  if (const auto* m = std::get_if<StandupError::Mechanism>(&e.value)) return "refused: " + m->text;
  if (const auto* b = std::get_if<StandupError::ScopePaused>(&e.value)) return "blocked: " + b->text;
  return "vanished: " + std::get<StandupError::ResumeTargetGone>(e.value).session_id;
}
template <class V>
std::string render(const std::expected<V, StandupError>& r) {
  return r ? std::string("ok") : render(r.error());
}
template <class V>
std::string render(const std::expected<V, core::RouteError>& r) {
  return r ? std::string("ok") : "route: " + r.error().message();
}
std::string render(const std::expected<void, SpawnError>& r) {
  if (r) return "ok";
  return "spawn: " + std::get<SpawnError::Mechanism>(r.error().value).context;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

void pause(LauncherFixture& f, PauseScope scope) {
  f.state([&](RegistryState& s) { StandardCoordinatorRegistry::fence_record_pause(s, scope); });
}
void hold(LauncherFixture& f, PauseScope scope, core::PauseReason reason) {
  f.state([&](RegistryState& s) { s.holds.insert_or_assign(scope, reason); });
}
void end_live(LauncherFixture& f, std::string_view h) {
  f.state([&](RegistryState& s) { s.live.find(h)->second.engine_join.done.cancel(); });
}

// A project with a live Orchestrator and a live Leader beneath it.
struct Scene {
  explicit Scene(LauncherFixture& f, std::string_view name = "a") : p(f.project(name)) {
    f.add_live(typed(orchestrator, T::Orchestrator, p));
    f.add_live(typed(leader, T::Leader, p, orchestrator));
  }
  Uuid p;
  std::string orchestrator = factory::role_handle(T::Orchestrator, ids::new_uuid_v7()).str();
  std::string leader = factory::role_handle(T::Leader, ids::new_uuid_v7()).str();
};

core::IngressInput ruling_input(LauncherFixture& f) { return turn_input(*f.clock_, operator_source(), "go ahead"); }

// ---- Admission ----------------------------------------------------------------------------------------------

TEST(StandupAdmission, EveryKindRefusesEachStateWithItsOwnWords) {
  enum Kind { Orch, Peer, Leader, Observer, Subagent, Ruling, kKinds };
  const char* kind_names[kKinds] = {"orchestrator", "peer", "leader", "observer", "subagent", "ruling"};
  // Runs one kind's standup against project `target` of the scene.
  auto attempt = [](Kind k, LauncherFixture& f, Scene& sc, const Uuid& target) -> std::string {
    switch (k) {
      case Orch:
        return render(f.registry_->ensure_orchestrator(target));
      case Peer:
        return render(f.registry_->stand_up_peer(target, AgentHandle(sc.leader), T::Implementer, {},
                                                  ids::new_uuid_v7(), std::nullopt));
      case Leader:
        return render(f.registry_->stand_up_leader(target, AgentHandle(sc.orchestrator),
                                                    {CompactString("wf-1"), std::nullopt, ids::new_uuid_v7(), false},
                                                    {}, WorkflowDriver{}));
      case Observer:
        return render(f.registry_->stand_up_group_observer(target, AgentHandle(sc.leader), {}, ids::new_uuid_v7()));
      case Subagent:
        return render(f.registry_->check_spawn_parent(sc.leader));
      case Ruling:
        return render(f.registry_->resume_frozen_orchestrator(target, ids::new_uuid_v7(), ruling_input(f)));
      default:
        return "";
    }
  };
  // Texts use {p} for the project id, {q} for an untracked id, {L} and {O} for the scene's Leader and
  // Orchestrator.
  struct Case {
    const char* name;
    std::function<void(LauncherFixture&, Scene&)> setup;
    bool untracked = false;  // the standup names a project the index does not know
    std::array<std::string, kKinds> want;
  };
  const std::string not_launchable = "refused: project {p} is not launchable: ";
  std::vector<Case> cases = {
      {"unknown project", [](LauncherFixture&, Scene&) {}, true,
       {"route: no project is tracked under {q}", "refused: project {q} is not launchable: no project is tracked under {q}",
        "refused: project {q} is not launchable: no project is tracked under {q}",
        "refused: project {q} is not launchable: no project is tracked under {q}", "ok",
        "route: no project is tracked under {q}"}},
      {"archived project", [](LauncherFixture& f, Scene& sc) { ASSERT_TRUE(f.index_->archive(sc.p).has_value()); }, false,
       {"route: project {p} is archived; restore it before routing work there",
        not_launchable + "project {p} is archived; restore it before routing work there",
        not_launchable + "project {p} is archived; restore it before routing work there",
        not_launchable + "project {p} is archived; restore it before routing work there", "ok",
        "route: project {p} is archived; restore it before routing work there"}},
      {"missing folder", [](LauncherFixture& f, Scene& sc) { std::filesystem::remove_all(f.index_->entry(sc.p)->path); },
       false,
       {"route: project {p}'s folder no longer resolves; re-open it before routing work there",
        not_launchable + "project {p}'s folder no longer resolves; re-open it before routing work there",
        not_launchable + "project {p}'s folder no longer resolves; re-open it before routing work there",
        not_launchable + "project {p}'s folder no longer resolves; re-open it before routing work there", "ok",
        "route: project {p}'s folder no longer resolves; re-open it before routing work there"}},
      {"faulted", [](LauncherFixture& f, Scene& sc) {
         f.state([&](RegistryState& s) { s.faulted_projects[sc.p] = "its Orchestrator crashed"; });
         pause(f, PauseScope::project(sc.p));  // the fault is named before the fence is asked
       }, false,
       {"route: project {p} is faulted and parked: its Orchestrator crashed; explicitly resume it after diagnosis",
        "refused: project {p} is faulted and parked: its Orchestrator crashed",
        "refused: project {p} is faulted and parked: its Orchestrator crashed",
        "refused: project {p} is faulted and parked: its Orchestrator crashed",
        "spawn: the spawning session's project is faulted and parked; resume it before spawning a subagent",
        "route: project {p} is faulted and parked: its Orchestrator crashed; explicitly resume it after diagnosis"}},
      {"parent and anchor gone", [](LauncherFixture& f, Scene& sc) {
         f.state([&](RegistryState& s) {
           s.live.erase(sc.leader);
           s.live.erase(sc.orchestrator);
         });
       }, false,
       {"ok", "refused: peer parent {L} is not a live session for project {p}",
        "refused: the Leader's parent {O} is not a live Orchestrator for project {p}",
        "refused: group anchor {L} was torn down before its observer stood up",
        "spawn: the spawning session is not live; a background subagent needs a live parent", "ok"}},
  };
  // The gate rows: each pause reason, worded by every kind from its state and remedy texts.
  struct Gate {
    const char* name;
    std::function<void(LauncherFixture&, Scene&)> setup;
    std::string state, remedy;
  };
  const std::vector<Gate> gates = {
      {"paused by you", [](LauncherFixture& f, Scene& sc) { pause(f, PauseScope::project(sc.p)); }, "paused by you",
       "resume it"},
      {"paused and at the project cap", [](LauncherFixture& f, Scene& sc) {
         pause(f, PauseScope::project(sc.p));
         hold(f, PauseScope::project(sc.p), {core::PauseReason::Budget{false, 9, 5}});
       }, "paused by you", "resume it"},
      {"project cap", [](LauncherFixture& f, Scene& sc) {
         hold(f, PauseScope::project(sc.p), {core::PauseReason::Budget{false, 9, 5}});
       }, "paused at the project budget cap", "raise the project cap"},
      {"global cap", [](LauncherFixture& f, Scene&) {
         hold(f, PauseScope::global(), {core::PauseReason::Budget{true, 9, 5}});
       }, "paused at the global budget cap", "raise the global cap"},
      {"out of credits", [](LauncherFixture& f, Scene&) {
         hold(f, PauseScope::global(), {core::PauseReason::OutOfCredits{}});
       }, "paused because the model provider account is out of credits", "top the account up"},
  };
  for (const Gate& g : gates) {
    const std::string tail = g.state + "; " + g.remedy;
    cases.push_back({g.name, g.setup, false,
                     {"route: project {p} is " + tail + " before routing work",
                      "blocked: project {p} is " + tail + " before standing up a peer",
                      "blocked: workflow `wf-1` in project {p} is " + tail + " before launching",
                      "blocked: project {p} is " + tail + " before standing up an observer",
                      "spawn: the spawning session's scope is paused; resume it before spawning a subagent",
                      "route: project {p} is " + tail + " before applying a ruling"}});
  }

  for (const Case& c : cases) {
    for (int k = 0; k < kKinds; ++k) {
      LauncherFixture f;
      Scene sc(f);
      c.setup(f, sc);
      const Uuid q = ids::new_uuid_v7();
      auto before = f.registry_->agent_summaries().size();
      auto changes = f.registry_->subscribe_changes();
      std::string want = c.want[k];
      for (auto [from, to] : {std::pair<std::string_view, std::string>{"{p}", sc.p.to_string()},
                              {"{q}", q.to_string()}, {"{L}", sc.leader}, {"{O}", sc.orchestrator}})
        want = replace_all(want, from, to);
      EXPECT_EQ(attempt(static_cast<Kind>(k), f, sc, c.untracked ? q : sc.p), want) << c.name << " / " << kind_names[k];
      if (want != "ok") {
        EXPECT_EQ(f.registry_->agent_summaries().size(), before) << c.name << " / " << kind_names[k];
        EXPECT_TRUE(drain(changes).empty()) << c.name << " / " << kind_names[k];
        EXPECT_EQ(f.launcher_->count(), 0u) << c.name << " / " << kind_names[k];
      }
    }
  }
}

TEST(StandupAdmission, AnArchivedAncestorBlocksASessionScopeEvenInAPausedProject) {
  LauncherFixture f;
  Scene sc(f);
  pause(f, PauseScope::project(sc.p));
  f.state([&](RegistryState& s) { s.archive_markers.insert(AgentHandle(sc.orchestrator)); });
  EXPECT_EQ(render(f.registry_->stand_up_peer(sc.p, AgentHandle(sc.leader), T::Implementer, {}, ids::new_uuid_v7(),
                                              std::nullopt)),
            "blocked: project " + sc.p.to_string() + " is archived; unarchive it before standing up a peer");
}

// ---- Orchestrator -----------------------------------------------------------------------------------------

TEST(OrchestratorStandup, ANewOneIsStandingLiveAndAnnouncedBeforeItsEngineExists) {
  LauncherFixture f;
  const Uuid p = f.project("a");
  f.state([](RegistryState& s) { s.root_session = AgentHandle("oru-root"); });
  auto changes = f.registry_->subscribe_changes();
  auto h = f.registry_->ensure_orchestrator(p);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_TRUE(h->view().starts_with("orchestrator-"));
  auto seen = drain(changes);
  ASSERT_EQ(seen.size(), 1u);
  const auto& up = std::get<SessionChange::Upserted>(seen[0].v).descriptor;
  EXPECT_EQ(up.title, "a");
  EXPECT_EQ(up.parent, AgentHandle("oru-root"));
  EXPECT_EQ(up.project, p);
  EXPECT_EQ(f.state([&](RegistryState& s) { return s.standing_orchestrators.at(p); }), *h);
  auto launched = f.launcher_->last(h->view());
  ASSERT_NE(launched, nullptr);
  EXPECT_EQ(launched->launch.kind, AssemblyKind::Orchestrator);
  EXPECT_FALSE(launched->launch.resume);
  EXPECT_EQ(factory::role_handle(T::Orchestrator, launched->launch.task_id), *h);
  ASSERT_TRUE(launched->launch.inputs.id);  // the second fresh id, for the assembly
  EXPECT_NE(*launched->launch.inputs.id, launched->launch.task_id);
  EXPECT_EQ(launched->launch.inputs.workspace_root, f.index_->entry(p)->path);
  EXPECT_FALSE(launched->launch.teardown.is_cancelled());
}

TEST(OrchestratorStandup, TheStandingOneDecidesTheAnswer) {
  struct Case {
    const char* name;
    // Makes the project's standing Orchestrator in some state; returns its handle.
    std::function<std::string(LauncherFixture&, const Uuid&)> setup;
    std::string want;  // "same", "resumed" or an error text with {p}
    std::size_t launches;
  };
  const std::vector<Case> cases = {
      {"live and open", [](LauncherFixture& f, const Uuid& p) { return f.registry_->ensure_orchestrator(p)->str(); },
       "same", 1},
      {"closed but not yet dormant",
       [](LauncherFixture& f, const Uuid& p) {
         auto h = f.registry_->ensure_orchestrator(p)->str();
         f.launcher_->end(h);
         return h;
       },
       "route: project {p}'s Orchestrator is finishing its session transition; retry routing", 1},
      {"gone from both maps",
       [](LauncherFixture& f, const Uuid& p) {
         auto h = f.registry_->ensure_orchestrator(p)->str();
         f.state([&](RegistryState& s) { s.live.erase(h); });
         return h;
       },
       "route: project {p}'s Orchestrator is finishing its session transition; retry routing", 1},
      {"dormant",
       [](LauncherFixture& f, const Uuid& p) {
         const Uuid task = ids::new_uuid_v7();
         auto h = factory::role_handle(T::Orchestrator, task);
         f.state([&](RegistryState& s) {
           s.dormant.insert_or_assign(h, DormantEntry{typed(h.view(), T::Orchestrator, p), {}, task});
           s.standing_orchestrators[p] = h;
         });
         return h.str();
       },
       "resumed", 1},
      {"frozen and dormant",
       [](LauncherFixture& f, const Uuid& p) {
         const Uuid task = ids::new_uuid_v7();
         auto h = factory::role_handle(T::Orchestrator, task);
         auto d = typed(h.view(), T::Orchestrator, p);
         d.frozen = true;
         f.state([&](RegistryState& s) {
           s.dormant.insert_or_assign(h, DormantEntry{d, {}, task});
           s.standing_orchestrators[p] = h;
         });
         return h.str();
       },
       "route: project {p}'s Orchestrator is frozen awaiting an operator decision; resolve the escalation before routing "
       "more work",
       0},
      {"frozen and live",
       [](LauncherFixture& f, const Uuid& p) {
         auto h = f.registry_->ensure_orchestrator(p)->str();
         f.state([&](RegistryState& s) { s.live.find(h)->second.descriptor.frozen = true; });
         return h;
       },
       "route: project {p}'s Orchestrator is frozen awaiting an operator decision; resolve the escalation before routing "
       "more work",
       1},
  };
  for (const Case& c : cases) {
    LauncherFixture f;
    const Uuid p = f.project("a");
    const std::string standing = c.setup(f, p);
    auto changes = f.registry_->subscribe_changes();
    auto got = f.registry_->ensure_orchestrator(p);
    if (c.want == "same" || c.want == "resumed") {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->str(), standing) << c.name;
      EXPECT_EQ(drain(changes).size(), c.want == "same" ? 0u : 1u) << c.name;
      if (c.want == "resumed") {
        EXPECT_TRUE(f.launcher_->last(standing)->launch.resume) << c.name;
      }
    } else {
      EXPECT_EQ(render(got), replace_all(c.want, "{p}", p.to_string())) << c.name;
      EXPECT_TRUE(drain(changes).empty()) << c.name;
    }
    EXPECT_EQ(f.launcher_->count(), c.launches) << c.name;
  }
}

TEST(OrchestratorStandup, ConcurrentCallsStandOneUp) {
  LauncherFixture f;
  const Uuid p = f.project("a");
  constexpr int kCallers = 16;
  std::vector<std::string> got(kCallers);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kCallers) std::this_thread::yield();
      auto h = f.registry_->ensure_orchestrator(p);
      got[i] = h ? h->str() : h.error().message();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.launcher_->count(), 1u);
  for (const auto& h : got) EXPECT_EQ(h, got[0]);
  EXPECT_TRUE(got[0].starts_with("orchestrator-"));
}

// ---- Leader -----------------------------------------------------------------------------------------------

struct LeaderCall {
  LeaderStandupRequest request;
  std::string parent;
  std::optional<Uuid> project;  // the scene's when empty
};

TEST(LeaderStandup, RefusalsNameTheirCauseAndReleaseTokenAndDriver) {
  struct Case {
    const char* name;
    // Prepares the scene and returns the call to make; {p}, {h} (the Leader's handle), {O} and {root} in
    // the text.
    std::function<LeaderCall(LauncherFixture&, Scene&)> setup;
    std::string want;
  };
  auto fresh = [](Scene& sc, Uuid task = ids::new_uuid_v7()) {
    return LeaderCall{{CompactString("wf-1"), std::nullopt, task, false}, sc.orchestrator, std::nullopt};
  };
  auto dormant_leader = [](LauncherFixture& f, Scene& sc, const Uuid& task, std::string parent,
                           std::optional<Uuid> project) {
    auto h = factory::role_handle(T::Leader, task);
    f.state([&](RegistryState& s) {
      s.dormant.insert_or_assign(h, DormantEntry{typed(h.view(), T::Leader, project, parent), {}, task});
    });
    (void)sc;
  };
  const std::vector<Case> cases = {
      {"missing worktree, checked before the faulted project",
       [&](LauncherFixture& f, Scene& sc) {
         f.state([&](RegistryState& s) { s.faulted_projects[sc.p] = "boom"; });
         auto c = fresh(sc);
         c.request.workspace = IsolatedWorkflowWorkspace{"wt-9", "b", "main", "abc"};
         return c;
       },
       "refused: workflow workspace `{root}/.brisklode/worktrees/wt-9` does not exist"},
      {"worktree name with a parent step",
       [&](LauncherFixture&, Scene& sc) {
         auto c = fresh(sc);
         c.request.workspace = IsolatedWorkflowWorkspace{"../escape", "b", "main", "abc"};
         return c;
       },
       "refused: workflow workspace name `../escape` is not a single folder name"},
      {"worktree name that is a path",
       [&](LauncherFixture&, Scene& sc) {
         auto c = fresh(sc);
         c.request.workspace = IsolatedWorkflowWorkspace{"/tmp", "b", "main", "abc"};
         return c;
       },
       "refused: workflow workspace name `/tmp` is not a single folder name"},
      {"faulted", [&](LauncherFixture& f, Scene& sc) {
         f.state([&](RegistryState& s) { s.faulted_projects[sc.p] = "boom"; });
         return fresh(sc);
       }, "refused: project {p} is faulted and parked: boom"},
      {"workflow paused", [&](LauncherFixture& f, Scene& sc) {
         pause(f, PauseScope::workflow(CompactString("wf-1"), sc.p));
         return fresh(sc);
       }, "blocked: workflow `wf-1` in project {p} is paused by you; resume it before launching"},
      {"own handle archived", [&](LauncherFixture& f, Scene& sc) {
         auto c = fresh(sc);
         f.state([&](RegistryState& s) { s.archive_markers.insert(factory::role_handle(T::Leader, c.request.task_id)); });
         return c;
       }, "blocked: leader `{h}` is archived (under `{h}`); unarchive it before launching"},
      {"resume beneath an archived Orchestrator", [&](LauncherFixture& f, Scene& sc) {
         auto c = fresh(sc);
         c.request.resume = true;
         dormant_leader(f, sc, c.request.task_id, sc.orchestrator, sc.p);
         f.state([&](RegistryState& s) { s.archive_markers.insert(AgentHandle(sc.orchestrator)); });
         return c;
       }, "blocked: leader `{h}` is archived (under `{O}`); unarchive it before launching"},
      {"parent live but no Orchestrator", [&](LauncherFixture&, Scene& sc) {
         auto c = fresh(sc);
         c.parent = sc.leader;
         return c;
       }, "refused: the Leader's parent {P} is not a live Orchestrator for project {p}"},
      {"parent's input closed", [&](LauncherFixture& f, Scene& sc) {
         end_live(f, sc.orchestrator);
         return fresh(sc);
       }, "refused: the Leader's parent {O} is not a live Orchestrator for project {p}"},
      {"parent of another project", [&](LauncherFixture& f, Scene& sc) {
         Scene other(f, "b");
         auto c = fresh(sc);
         c.parent = other.orchestrator;
         return c;
       }, "refused: the Leader's parent {P} is not a live Orchestrator for project {p}"},
      {"fresh, handle dormant", [&](LauncherFixture& f, Scene& sc) {
         auto c = fresh(sc);
         dormant_leader(f, sc, c.request.task_id, sc.orchestrator, sc.p);
         return c;
       }, "refused: Leader {h} is already registered"},
      {"fresh, handle live", [&](LauncherFixture& f, Scene& sc) {
         auto c = fresh(sc);
         f.add_live(typed(factory::role_handle(T::Leader, c.request.task_id).view(), T::Leader, sc.p, sc.orchestrator));
         return c;
       }, "refused: Leader {h} is already registered"},
      {"resume, handle live", [&](LauncherFixture& f, Scene& sc) {
         auto c = fresh(sc);
         c.request.resume = true;
         f.add_live(typed(factory::role_handle(T::Leader, c.request.task_id).view(), T::Leader, sc.p, sc.orchestrator));
         return c;
       }, "refused: Leader {h} is no longer the dormant session selected for resume"},
      {"resume, dormant under another parent", [&](LauncherFixture& f, Scene& sc) {
         auto c = fresh(sc);
         c.request.resume = true;
         dormant_leader(f, sc, c.request.task_id, "orchestrator-older", sc.p);
         return c;
       }, "refused: Leader {h} is no longer the dormant session selected for resume"},
      {"resume, dormant in another project", [&](LauncherFixture& f, Scene& sc) {
         auto c = fresh(sc);
         c.request.resume = true;
         dormant_leader(f, sc, c.request.task_id, sc.orchestrator, ids::new_uuid_v7());
         return c;
       }, "refused: Leader {h} is no longer the dormant session selected for resume"},
      {"resume, dormant entry of another task", [&](LauncherFixture& f, Scene& sc) {
         auto c = fresh(sc);
         c.request.resume = true;
         auto h = factory::role_handle(T::Leader, c.request.task_id);
         f.state([&](RegistryState& s) {
           s.dormant.insert_or_assign(h, DormantEntry{typed(h.view(), T::Leader, sc.p, sc.orchestrator), {}, ids::new_uuid_v7()});
         });
         return c;
       }, "refused: Leader {h} is no longer the dormant session selected for resume"},
      {"resume, entry gone", [&](LauncherFixture&, Scene& sc) {
         auto c = fresh(sc);
         c.request.resume = true;
         return c;
       }, "vanished: {h}"},
  };
  for (const Case& c : cases) {
    LauncherFixture f;
    Scene sc(f);
    LeaderCall call = c.setup(f, sc);
    const std::string h = factory::role_handle(T::Leader, call.request.task_id).str();
    std::string want = c.want;
    for (auto [from, to] : {std::pair<std::string_view, std::string>{"{p}", sc.p.to_string()}, {"{h}", h},
                            {"{O}", sc.orchestrator}, {"{P}", call.parent},
                            {"{root}", f.index_->entry(sc.p)->path.string()}})
      want = replace_all(want, from, to);
    auto held = std::make_shared<int>(0);
    WorkflowDriver driver = [held]() -> asio::awaitable<void> { co_return; };
    async::CancellationToken token;
    auto changes = f.registry_->subscribe_changes();
    auto got = f.registry_->stand_up_leader(call.project.value_or(sc.p), AgentHandle(call.parent), call.request, token,
                                            std::move(driver));
    EXPECT_EQ(render(got), want) << c.name;
    EXPECT_EQ(held.use_count(), 1) << c.name << ": the driver was kept";
    EXPECT_FALSE(token.is_cancelled()) << c.name;
    EXPECT_EQ(f.launcher_->count(), 0u) << c.name;
    EXPECT_TRUE(drain(changes).empty()) << c.name;
  }
}

TEST(LeaderStandup, AFreshLeaderWorksInItsWorktreeWithTheDriverHandedOver) {
  LauncherFixture f;
  Scene sc(f);
  const auto root = f.index_->entry(sc.p)->path;
  std::filesystem::create_directories(root / ".brisklode" / "worktrees" / "wt-1");
  const Uuid task = ids::new_uuid_v7();
  async::CancellationToken token;
  auto got = f.registry_->stand_up_leader(sc.p, AgentHandle(sc.orchestrator),
                                          {CompactString("wf-1"), IsolatedWorkflowWorkspace{"wt-1", "b", "main", "c"}, task, false},
                                          token, [&]() -> asio::awaitable<void> { co_return; });
  ASSERT_TRUE(got) << render(got.error());
  const AgentHandle h = factory::role_handle(T::Leader, task);
  EXPECT_EQ(got->handle, h);
  auto launched = f.launcher_->last(h.view());
  ASSERT_NE(launched, nullptr);
  EXPECT_FALSE(launched->launch.resume);
  EXPECT_TRUE(launched->launch.driver.has_value());
  EXPECT_TRUE(launched->launch.inputs.id.has_value());
  EXPECT_EQ(launched->launch.inputs.workspace_root, root / ".brisklode" / "worktrees" / "wt-1");
  EXPECT_EQ(launched->launch.inputs.parent, AgentHandle(sc.orchestrator));
  // The readiness the assembly reports reaches the caller.
  ASSERT_TRUE(launched->launch.readiness.has_value());
  launched->launch.readiness->send(Readiness{});
  auto ready = got->readiness.receive_blocking();
  EXPECT_TRUE(ready.has_value());
  f.state([&](RegistryState& s) {
    const LiveEntry& e = s.live.at(h);
    EXPECT_EQ(e.descriptor.title, events::handle_pool::handle_for(h.view()));
    EXPECT_EQ(e.descriptor.workflow, CompactString("wf-1"));
    EXPECT_EQ(e.workspace_root, root / ".brisklode" / "worktrees" / "wt-1");
    token.cancel();
    EXPECT_TRUE(e.teardown.is_cancelled());  // the caller's token is the entry's
  });
}

TEST(LeaderStandup, AResumeRepointsTheDormantTeamAndLeavesTheHeldSet) {
  LauncherFixture f;
  Scene sc(f);
  const Uuid task = ids::new_uuid_v7();
  const AgentHandle h = factory::role_handle(T::Leader, task);
  f.state([&](RegistryState& s) {
    s.dormant.insert_or_assign(h, DormantEntry{typed(h.view(), T::Leader, sc.p, sc.orchestrator), "/old", task});
    s.held_leaders.insert(h);
  });
  f.add_dormant_at(typed("planner-1", T::Planner, sc.p, h.view()), "/old");
  f.add_dormant_at(typed("verifier-1", T::Verifier, sc.p, "planner-1"), "/old");
  auto got = f.registry_->stand_up_leader(sc.p, AgentHandle(sc.orchestrator), {CompactString("wf-1"), std::nullopt, task, true},
                                          {}, WorkflowDriver{});
  ASSERT_TRUE(got) << render(got.error());
  const auto root = f.index_->entry(sc.p)->path;
  f.state([&](RegistryState& s) {
    EXPECT_TRUE(s.live.contains(h));
    EXPECT_FALSE(s.dormant.contains(h));
    EXPECT_FALSE(s.held_leaders.contains(h));
    EXPECT_EQ(s.dormant.at("planner-1").workspace_root, root);
    EXPECT_EQ(s.dormant.at("verifier-1").workspace_root, root);
  });
  auto launched = f.launcher_->last(h.view());
  EXPECT_TRUE(launched->launch.resume);
  EXPECT_FALSE(launched->launch.inputs.id.has_value());
}

// ---- Peers and background subagents ------------------------------------------------------------------------

TEST(PeerStandup, APeerWaitsBeneathItsLeaderWithAnEmptyChannel) {
  for (auto [type, one_shot] : {std::pair<events::AgentType, bool>{T::BugHunter, true}, {T::Implementer, false},
                                {T::PlanReviewerGaps, true}, {T::Inspector, false}}) {
    LauncherFixture f;
    Scene sc(f);
    f.state([&](RegistryState& s) { s.live.find(sc.leader)->second.workspace_root = "/work/tree"; });
    async::CancellationToken lifetime;
    auto [ready_tx, ready_rx] = async::oneshot<Readiness>();
    const Uuid task = ids::new_uuid_v7();
    auto h = f.registry_->stand_up_peer(sc.p, AgentHandle(sc.leader), type, lifetime, task, std::move(ready_tx));
    ASSERT_TRUE(h) << render(h.error());
    EXPECT_EQ(*h, factory::role_handle(type, task));
    auto launched = f.launcher_->last(h->view());
    ASSERT_NE(launched, nullptr);
    EXPECT_EQ(launched->launch.one_shot, one_shot) << type.as_str();
    EXPECT_TRUE(launched->launch.readiness.has_value());
    EXPECT_EQ(launched->launch.inputs.group_anchor, AgentHandle(sc.leader));
    EXPECT_TRUE(f.launcher_->inputs(h->view()).empty());
    f.state([&](RegistryState& s) {
      const LiveEntry& e = s.live.at(*h);
      EXPECT_EQ(e.descriptor.parent, AgentHandle(sc.leader));
      EXPECT_EQ(e.workspace_root, "/work/tree");
      lifetime.cancel();
      EXPECT_TRUE(e.teardown.is_cancelled());
    });
  }
}

struct SubagentScene {
  explicit SubagentScene(LauncherFixture& f, std::optional<Uuid> project) {
    auto d = typed(parent, T::Implementer, project, "leader-x");
    f.add_live(d).workspace_root = "/work/tree";
  }
  SubagentRegistration registration(std::shared_ptr<int> engine) {
    StandUpRequest r;
    r.engine = std::move(engine);
    r.mission = "map the call sites";
    r.role_name = "explorer";
    r.parent_task_dir = "/data/task-parent";
    r.session_id = task;
    r.agent_type = T::Explorer;
    r.parent_class = events::AgentRole::Worker;
    r.parent_name = AgentHandle(parent);
    r.cancel = lifetime;
    return SubagentRegistration::from_request(std::move(r), {});
  }
  std::string parent = uuid_handle("implementer");
  Uuid task = ids::new_uuid_v7();
  async::CancellationToken lifetime;
};

TEST(SubagentStandup, TheMissionIsTheOnlyQueuedInput) {
  for (std::optional<Uuid> project : {std::optional<Uuid>(ids::new_uuid_v7()), std::optional<Uuid>()}) {
    LauncherFixture f;
    SubagentScene sc(f, project);
    ASSERT_TRUE(f.registry_->check_spawn_parent(sc.parent));
    auto changes = f.registry_->subscribe_changes();
    auto engine = std::make_shared<int>(7);
    ASSERT_TRUE(f.registry_->register_subagent(sc.registration(engine)));
    const std::string h = "explorer-" + sc.task.to_string();
    auto queued = f.launcher_->inputs(h);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].text, "map the call sites");
    EXPECT_TRUE(queued[0].kind.is<core::IngressKind::Prompt>());
    EXPECT_EQ(queued[0].source, (events::PromptSource{events::PromptSource::Agent{CompactString(sc.parent),
                                                                                    events::AgentRole::Worker}}));
    auto launched = f.launcher_->last(h);
    EXPECT_EQ(launched->launch.kind, AssemblyKind::Subagent);
    EXPECT_EQ(launched->launch.prepared_session, engine);
    ASSERT_TRUE(launched->launch.completion);
    EXPECT_EQ(launched->launch.completion->parent_task_dir, "/data/task-parent");
    EXPECT_EQ(drain(changes).size(), 1u);
    f.state([&](RegistryState& s) {
      const LiveEntry& e = s.live.at(h);
      EXPECT_TRUE(e.descriptor.detached);
      EXPECT_EQ(e.descriptor.project, project);
      EXPECT_EQ(e.descriptor.parent, AgentHandle(sc.parent));
      EXPECT_EQ(e.descriptor.agent_type, events::AgentType(T::Explorer));
      EXPECT_EQ(e.workspace_root, "/work/tree");
      sc.lifetime.cancel();
      EXPECT_TRUE(e.teardown.is_cancelled());
    });
  }
}

TEST(SubagentStandup, ASpawnerThatEndedCancelsTheLifetimeAndDropsTheEngine) {
  for (bool removed : {true, false}) {
    LauncherFixture f;
    SubagentScene sc(f, ids::new_uuid_v7());
    if (removed)
      f.state([&](RegistryState& s) { s.live.erase(sc.parent); });
    else
      end_live(f, sc.parent);  // still listed, its input closed
    auto engine = std::make_shared<int>(7);
    auto changes = f.registry_->subscribe_changes();
    EXPECT_EQ(render(f.registry_->register_subagent(sc.registration(engine))),
              "spawn: the spawning session ended before its subagent could be registered");
    EXPECT_TRUE(sc.lifetime.is_cancelled());
    EXPECT_EQ(engine.use_count(), 1);
    EXPECT_EQ(f.launcher_->count(), 0u);
    EXPECT_TRUE(drain(changes).empty());
    EXPECT_EQ(render(f.registry_->check_spawn_parent(sc.parent)),
              "spawn: the spawning session is not live; a background subagent needs a live parent");
  }
}

TEST(SubagentStandup, EveryProjectScopeOffersTheRegistryAsItsHost) {
  LauncherFixture f;
  const Uuid p = f.project("a");
  auto scope = f.state([&](RegistryState& s) { return f.registry_->project_scope(s, p); });
  ASSERT_NE(scope->subagent_host().get(), nullptr);
  EXPECT_EQ(scope->subagent_host().get()->lock().get(), static_cast<SubagentHost*>(f.registry_.get()));
}

// ---- Observers and Inspectors -------------------------------------------------------------------------------

TEST(ObserverStandup, TheObserverWatchesBeneathItsLiveAnchor) {
  LauncherFixture f;
  Scene sc(f);
  f.state([&](RegistryState& s) { s.live.find(sc.leader)->second.workspace_root = "/work/tree"; });
  const Uuid task = ids::new_uuid_v7();
  auto got = f.registry_->stand_up_group_observer(sc.p, AgentHandle(sc.leader), {}, task);
  ASSERT_TRUE(got) << render(got.error());
  const AgentHandle h = factory::role_handle(T::Observer, task);
  EXPECT_EQ(got->handle, h);
  auto launched = f.launcher_->last(h.view());
  EXPECT_EQ(launched->launch.group_anchor, AgentHandle(sc.leader));
  EXPECT_EQ(launched->launch.inputs.tool_names,
            std::vector<std::string>(kObserverToolNames.begin(), kObserverToolNames.end()));
  f.state([&](RegistryState& s) {
    const LiveEntry& e = s.live.at(h);
    EXPECT_EQ(e.descriptor.title, events::handle_pool::handle_for(h.view()));
    EXPECT_EQ(e.descriptor.parent, AgentHandle(sc.leader));
    EXPECT_EQ(e.workspace_root, "/work/tree");
  });
}

TEST(ObserverStandup, TheGateKeyFollowsTheAnchor) {
  struct Case {
    const char* name;
    std::function<void(LauncherFixture&, Scene&)> setup;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"dormant anchor, open project", [](LauncherFixture& f, Scene& sc) {
         f.state([&](RegistryState& s) { s.live.erase(sc.leader); });
         f.add_dormant_at(typed(sc.leader, T::Leader, sc.p, sc.orchestrator));
       }, "refused: group anchor {L} was torn down before its observer stood up"},
      {"dormant anchor, paused project", [](LauncherFixture& f, Scene& sc) {
         f.state([&](RegistryState& s) { s.live.erase(sc.leader); });
         pause(f, PauseScope::project(sc.p));
       }, "blocked: project {p} is paused by you; resume it before standing up an observer"},
      {"anchor paused, project open", [](LauncherFixture& f, Scene& sc) {
         pause(f, PauseScope::session(AgentHandle(sc.leader)));
       }, "blocked: project {p} is paused by you; resume it before standing up an observer"},
      {"anchor of another project", [](LauncherFixture& f, Scene& sc) {
         f.state([&](RegistryState& s) { s.live.find(sc.leader)->second.descriptor.project = ids::new_uuid_v7(); });
       }, "refused: group anchor {L} was torn down before its observer stood up"},
  };
  for (const Case& c : cases) {
    LauncherFixture f;
    Scene sc(f);
    c.setup(f, sc);
    async::CancellationToken token;
    auto got = f.registry_->stand_up_group_observer(sc.p, AgentHandle(sc.leader), token, ids::new_uuid_v7());
    EXPECT_EQ(render(got), replace_all(replace_all(c.want, "{p}", sc.p.to_string()), "{L}", sc.leader)) << c.name;
    EXPECT_FALSE(token.is_cancelled()) << c.name;
    EXPECT_EQ(f.launcher_->count(), 0u) << c.name;
  }
}

TEST(InspectorPruning, OnlyTheSupervisorsDormantStraysGo) {
  LauncherFixture f;
  const std::string sup = "leader-sup";
  // Inspector handles grow with their UUID v7 task ids: the later one is the greater.
  const std::string older = uuid_handle("inspector"), newer = uuid_handle("inspector");
  const std::string orphan = uuid_handle("inspector"), elsewhere = uuid_handle("inspector");
  f.add_dormant_at(typed(older, T::Inspector, std::nullopt, sup));
  f.add_dormant_at(typed(newer, T::Inspector, std::nullopt, sup));
  f.add_dormant_at(typed(orphan, T::Inspector));
  f.add_dormant_at(typed(elsewhere, T::Inspector, std::nullopt, "leader-other"));
  f.add_dormant_at(typed("planner-beneath", T::Planner, std::nullopt, sup));

  auto winner = f.registry_->find_standing_inspector(sup);
  ASSERT_TRUE(winner);
  EXPECT_EQ(winner->str(), newer);

  log::Capture logs;
  auto changes = f.registry_->subscribe_changes();
  f.registry_->prune_superseded_inspectors(sup, winner->view());
  EXPECT_FALSE(f.is_dormant(older));
  for (const auto& kept : {newer, orphan, elsewhere, std::string("planner-beneath")}) EXPECT_TRUE(f.is_dormant(kept)) << kept;
  auto seen = drain(changes);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<SessionChange::Removed>(seen[0].v).handle, AgentHandle(older));
  EXPECT_EQ(logs.count("corvane_runtime::standard_coordinator_registry::standup",
                       "pruned a superseded Inspector parked beside the standing one"),
            1u);

  // Nothing left to prune: nothing happens, nothing is logged.
  log::Capture quiet;
  f.registry_->prune_superseded_inspectors(sup, winner->view());
  EXPECT_TRUE(drain(changes).empty());
  EXPECT_EQ(quiet.records().size(), 0u);
}

TEST(InspectorPruning, LiveInspectorsStayAndStandFirst) {
  LauncherFixture f;
  const std::string sup = "leader-sup";
  const std::string live = uuid_handle("inspector"), dormant = uuid_handle("inspector");
  f.add_live(typed(live, T::Inspector, std::nullopt, sup));
  f.add_dormant_at(typed(dormant, T::Inspector, std::nullopt, sup));
  EXPECT_EQ(f.registry_->find_standing_inspector(sup)->str(), live);
  f.registry_->prune_superseded_inspectors(sup, live);
  EXPECT_TRUE(f.is_live(live));
  EXPECT_FALSE(f.is_dormant(dormant));
}

}  // namespace corvane_standup_test
