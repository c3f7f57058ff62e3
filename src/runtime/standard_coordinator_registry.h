#pragma once
// StandardCoordinatorRegistry: the one process-wide record of every agent session of every project,
// live (an engine runs it and reads its ingress) or dormant (only its event log exists), together with
// everything that decides whether work may run: the project scopes, the standing Orchestrators, the
// pause fence (operator decisions, holds, archive markers), the owed wakes and the faulted projects.
// It publishes every change on three broadcast channels (capacity 256 each).
//
//   auto registry = StandardCoordinatorRegistry::make(index, data_dir, services, {}, {}, recovery);
//   registry->replay_pause_fence();             // then replay_archive_markers, the loads, the setters
//   auto verdict = registry->locked([&](RegistryState& s) { return registry->launch_gate(s, scope); });
//
// Locks. All of RegistryState sits behind the state lock. A critical section computes first and then
// commits with operations that do not throw, so a throw leaves the maps as they were (there is no
// poisoning to inherit). The state lock is never held across a co_await: every log append is awaited
// after it was released. Order: snapshot lock, then state lock, then a project's claims-map lock, then a
// claim table's lock (debug builds abort on any other order, see base/ranked_mutex.h).
//
// Failures of operator-facing operations are core::RouteError values; nothing is thrown.
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/broadcast.h"
#include "base/async/semaphore.h"
#include "base/ranked_mutex.h"
#include "base/uuid.h"
#include "core/pause_reason.h"
#include "core/route_error.h"
#include "events/bus_message.h"
#include "events/enums.h"
#include "events/writer_handle.h"
#include "runtime/delivery.h"
#include "runtime/lineage.h"
#include "runtime/pause_scope.h"
#include "runtime/project_index.h"
#include "runtime/project_scope.h"
#include "runtime/project_tools.h"
#include "runtime/launch_errors.h"
#include "runtime/registry_state.h"
#include "runtime/session_exit.h"
#include "runtime/standup_types.h"
#include "runtime/subagent_host.h"
#include "runtime/write_once.h"

namespace corvane {
class Clock;
}
namespace corvane::events {
struct EventPayload;
namespace payload {
struct ProjectFileRestored;
}
}
namespace corvane::memory {
class MemoryStore;
}
namespace corvane::snapshot {
class AsyncSnapshotEngine;
}

namespace corvane::runtime {

class AssemblyLauncher;
struct AssemblyLaunch;
class BusRegistryLink;
class ProjectEventSink;

// A grant of a project's claim table, as the registry's sweep across scopes reports it.
struct ProjectClaimGrant {
  Uuid project;
  std::string path;
  std::string grantee;
  friend bool operator==(const ProjectClaimGrant&, const ProjectClaimGrant&) = default;
};
struct ClaimSweep {
  std::vector<ProjectClaimGrant> grants;
  std::size_t reclaimed = 0;
};

// Lock ranks: a lock may be taken only under locks of lower rank.
inline constexpr unsigned kSnapshotLockRank = 10;
inline constexpr unsigned kStateLockRank = 20;
inline constexpr unsigned kClaimsMapLockRank = 30;
inline constexpr unsigned kClaimTableLockRank = 40;

// The shared services the bootstrap builds for sessions; the registry reads these fields.
struct SessionServices {
  std::optional<std::chrono::seconds> idle_hibernate_after;  // 1800 s in the application
  std::shared_ptr<const BuiltinToolSet> builtin_tools;       // the base of every project's tool registry
  std::shared_ptr<std::atomic<bool>> observer_switch;        // the `observer_enabled` setting
  std::shared_ptr<memory::MemoryStore> memory;               // long-term memory (eviction and delete purge)
  std::shared_ptr<Clock> clock;                              // times the project MCP hubs and stamps inputs
  std::vector<std::string> tool_names;                       // the configured tool list of new sessions
};

// Service handles the registry only stores and hands on: to every new project scope, and to session
// assembly.
struct ScopeServices {
  std::shared_ptr<void> first;
  std::shared_ptr<void> second;
};
struct AssemblyServices {
  std::shared_ptr<void> first;
  std::shared_ptr<void> second;
};

// What the bootstrap recovered from the event logs.
struct RecoveredOrchestrator {
  Uuid project;
  bool frozen = false;
  Uuid task_id;
};
struct RecoveredSession {
  std::optional<std::string> worktree;  // the folder name of its isolated worktree
  Uuid task_id;
  std::optional<CompactString> workflow;
  std::optional<AgentHandle> parent;
  AgentHandle handle;
  std::optional<events::AgentType> agent_type;
  std::optional<Uuid> project;
  bool detached = false;
};
struct Recovery {
  std::vector<RecoveredOrchestrator> orchestrators;  // one per project, in the recovered map's order
  std::vector<RecoveredSession> dormant;
};

struct ProjectLaunchRecord {
  std::string name;
  std::filesystem::path root;
};

struct AssemblyContext {
  std::filesystem::path data_dir;
  std::shared_ptr<void> scope_service;
  std::shared_ptr<ProjectScope> scope;
};

// One project's index entry joined with the registry's state for it.
struct ProjectRegistryView {
  ProjectEntry entry;
  bool orchestrator_live = false;  // standing Orchestrator live and still reading its input
  bool faulted = false;
  std::optional<std::string> fault_text;
  std::optional<core::PauseReason> fence;  // the verdict of the project's scope
};

// What a removal guard is asked about: a despawn, or an archive (which runs the archive-only checks).
enum class RemovalMode : std::uint8_t { Despawn, Archive };

// What a subtree removal took out, root first. The entries are released by the caller after it let go of
// the state lock: dropping an ingress sender or a project scope wakes or tears down other tasks.
struct RemovedSubtree {
  std::vector<AgentHandle> handles;
  std::vector<LiveEntry> live;
  std::vector<DormantEntry> dormant;
  std::vector<std::shared_ptr<ProjectScope>> scopes;
};

// What a pause leaves to do once the lock is released: the projects to notify, and whether the owed-wake
// set grew (the roster is then written).
struct PauseEffects {
  std::vector<Uuid> projects;
  bool roster_changed = false;
};

// The engine parts of an operator conversation the application assembled itself.
struct OperatorEngineParts {
  async::CancellationToken teardown;
  async::CancellationToken park;
  async::CancellationToken stop;
  std::shared_ptr<core::TurnInterrupt> turn_interrupt;
};

struct PermissionPosture {
  events::PermissionMode mode{};
  bool subtree = false;
};

class StandardCoordinatorRegistry : public std::enable_shared_from_this<StandardCoordinatorRegistry>,
                                    public SubagentHost {
 public:
  static constexpr std::size_t CHANNEL_CAPACITY = 256;
  // Walks up parent links stop after this many hops: links come from recovered logs and may loop.
  static constexpr std::size_t MAX_PARENT_HOPS = 64;

  // Builds the registry from the bootstrap's recovery: every standing Orchestrator and every dormant
  // session becomes a dormant entry; nothing is made live. Asks the project index for names and roots.
  // Never fails.
  static std::shared_ptr<StandardCoordinatorRegistry> make(std::shared_ptr<ProjectIndex> index,
                                                           std::filesystem::path data_dir, SessionServices services,
                                                           ScopeServices scope_services,
                                                           AssemblyServices assembly_services, Recovery recovery);

  // Runs the exit drain without waiting before anything else is released.
  ~StandardCoordinatorRegistry() override;

  StandardCoordinatorRegistry(const StandardCoordinatorRegistry&) = delete;
  StandardCoordinatorRegistry& operator=(const StandardCoordinatorRegistry&) = delete;

  // Runs `fn(RegistryState&)` under the state lock and returns its result. `fn` must not wait.
  template <class F>
  decltype(auto) locked(F&& fn) {
    std::lock_guard lk(state_mu_);
    return std::forward<F>(fn)(state_);
  }

  // ---- Subscriptions: each receiver sees only values sent after it subscribed.
  async::BroadcastReceiver<ProjectChange> subscribe_project_changes() const { return project_changes_.subscribe(); }
  async::BroadcastReceiver<SessionChange> subscribe_changes() const { return session_changes_.subscribe(); }
  async::BroadcastReceiver<PauseSnapshot> subscribe_pause_snapshots() const { return pause_snapshots_.subscribe(); }
  // Sends on a channel; a send that reaches nobody is ignored.
  void publish(ProjectChange change) const { project_changes_.send(std::move(change)); }
  void publish(SessionChange change) const { session_changes_.send(std::move(change)); }
  void publish(PauseSnapshot snapshot) const { pause_snapshots_.send(std::move(snapshot)); }

  // ---- Late-bound slots: each filled at most once; a second fill is ignored and its value dropped.
  void set_machine_scope(std::shared_ptr<ProjectScope> scope) { machine_scope_.set(std::move(scope)); }
  void set_machine_coordinator(std::shared_ptr<void> coordinator) { machine_coordinator_.set(std::move(coordinator)); }
  void set_human_edge_notifier(std::weak_ptr<void> notifier) { human_edge_notifier_.set(std::move(notifier)); }
  void set_project_hook_source(std::shared_ptr<snapshot::AsyncSnapshotEngine> engine) {
    project_hook_source_.set(std::move(engine));
  }
  void set_workflow_resolver(std::shared_ptr<void> resolver) { workflow_resolver_.set(std::move(resolver)); }
  void set_schedulers(std::shared_ptr<void> schedulers) { schedulers_.set(std::move(schedulers)); }
  void set_scope_resume_hook(std::function<void(const PauseScope&)> hook) { scope_resume_hook_.set(std::move(hook)); }
  void set_consolidation_dispatcher(std::shared_ptr<void> dispatcher) {
    consolidation_dispatcher_.set(std::move(dispatcher));
  }
  // The port that starts the assembly task of every session made live. Until it is filled no dormant
  // session can be resumed.
  void set_assembly_launcher(std::shared_ptr<AssemblyLauncher> launcher) { assembly_launcher_.set(std::move(launcher)); }
  const std::shared_ptr<void>* machine_coordinator() const { return machine_coordinator_.get(); }
  const std::shared_ptr<ProjectScope>* machine_scope() const { return machine_scope_.get(); }
  const std::shared_ptr<snapshot::AsyncSnapshotEngine>* project_hook_source() const { return project_hook_source_.get(); }
  const std::function<void(const PauseScope&)>* scope_resume_hook() const { return scope_resume_hook_.get(); }
  // The bootstrap fills every slot before the first standup; scopes made earlier would lack their wiring
  // for good. Debug builds abort, naming the empty slots and `where`, when one is still empty.
  void assert_slots_filled(std::string_view where) const;

  // ---- Small operations. "Lock held": the caller holds the state lock and passes the state.
  // The project's scope, created and wired on first use. Lock held.
  std::shared_ptr<ProjectScope> project_scope(RegistryState& s, const Uuid& project);
  // The project's tool registry, created on first use; none when the services hold no built-in tools.
  // Lock held.
  std::shared_ptr<ProjectToolRegistry> project_tools(RegistryState& s, const Uuid& project);
  // From the project index (no lock): UnknownProject, ProjectArchived, ProjectMissing, or the record.
  std::expected<ProjectLaunchRecord, core::RouteError> project_launch_record(const Uuid& project) const;
  AssemblyContext assembly_context(std::shared_ptr<ProjectScope> scope) const;
  // Global passes; Project and Workflow need a project the index knows (any state); Session needs a
  // live or dormant session (takes the state lock).
  std::expected<void, core::RouteError> validate_scope(const PauseScope& scope);
  // The live sessions a Global, Project or Workflow scope covers (a workflow's with their live subtrees),
  // with their stop tokens; frozen sessions and those whose engine stopped reading are left out. Lock held.
  std::vector<std::pair<AgentHandle, async::CancellationToken>> covered_live_sessions(const RegistryState& s,
                                                                                       const PauseScope& scope) const;
  // `start` with every live session beneath it. Lock held.
  static HandleSet live_subtree(const RegistryState& s, HandleSet start);
  // Global: every project with a standing Orchestrator; Project/Workflow: its project; Session: its
  // descriptor's project, if any. Lock held.
  static std::vector<Uuid> affected_projects(const RegistryState& s, const PauseScope& scope);
  static std::optional<core::PauseReason> session_verdict(const RegistryState& s, const SessionDescriptor& d);
  // True for an unknown handle; else whether the session's scope is open. Takes the state lock.
  bool session_gate_open(std::string_view handle);
  bool observers_enabled() const;
  // Whether the handle or a live session beneath it (Inspectors aside) is in a turn. Takes the lock.
  bool subtree_is_busy(std::string_view handle);
  // Takes every live session and every retiring engine out, interrupts and parks the sessions, aborts
  // their engine tasks, and returns what to await: the live engines' joins, then the retiring ones.
  std::vector<TaskJoin> drain_live_sessions();

  // ---- Pause fence evaluation. All lock held, plain computations that never fail.
  static std::vector<PauseScope> scope_chain(const PauseScope& scope);
  static const SessionDescriptor* descriptor_of(const RegistryState& s, std::string_view handle);
  static std::vector<PauseScope> covering_chain(const RegistryState& s, const PauseScope& scope);
  static std::optional<AgentHandle> archive_root_of(const RegistryState& s, std::string_view handle);
  static std::optional<core::PauseReason> launch_gate(const RegistryState& s, const PauseScope& scope);
  static bool chain_contains(const RegistryState& s, const PauseScope& outer, const PauseScope& scope);
  static void fence_record_pause(RegistryState& s, const PauseScope& scope);
  static void fence_record_resume(RegistryState& s, const PauseScope& scope);
  static void clear_project_holds(RegistryState& s, const Uuid& project);
  static PauseSnapshot build_pause_snapshot(const RegistryState& s);

  // ---- Decision log and project lifecycle logs.
  // The global decision log's writer, opened on first use. Lock held.
  std::expected<events::WriterHandle, core::RouteError> global_decision_log(RegistryState& s);
  // The project's lifecycle log writer, opened on first use into the scope's slot.
  std::expected<events::WriterHandle, core::RouteError> project_lifecycle_log(ProjectScope& scope,
                                                                              const Uuid& project);
  // Appends `pause.decision` and waits for it. The caller changes the fence only after success.
  asio::awaitable<std::expected<void, core::RouteError>> persist_pause_decision(PauseScope scope, bool paused);
  asio::awaitable<std::expected<void, core::RouteError>> persist_archive_decision(AgentHandle handle, bool archived);
  // Appends the operator's decision (a posture change, a session title) and waits for it.
  asio::awaitable<std::expected<void, core::RouteError>> record_operator_decision(events::EventPayload payload);
  asio::awaitable<std::expected<void, core::RouteError>> record_session_permission_mode(
      AgentHandle handle, std::string origin, std::optional<events::PermissionMode> mode, bool subtree);
  // Appends the operator-paused part of the owed-wake set, sorted; failures are logged. Snapshots reach
  // the log in the order they were taken.
  asio::awaitable<void> snapshot_owed_wakes();
  // Appends `payload` to the project's lifecycle log (scope and log created on first use).
  asio::awaitable<std::expected<void, core::RouteError>> persist_project_event(Uuid project,
                                                                               events::EventPayload payload,
                                                                               std::string actor);
  // Records the index's open outcome: Created for a newly registered project, Unarchived for one brought
  // back from the archive, nothing for one already tracked.
  asio::awaitable<std::expected<void, core::RouteError>> record_project_lifecycle(Uuid project, OpenOutcome outcome,
                                                                                  std::filesystem::path folder,
                                                                                  std::string actor);
  // Start-up replays from the global decision log; an unreadable log is logged and leaves that state empty.
  void replay_pause_fence();
  void replay_archive_markers();
  HandleSet load_archived_sessions() const;
  std::map<std::string, PermissionPosture> load_permission_postures() const;
  std::map<std::string, std::string> load_session_titles() const;

  // ---- Queries (each takes the state lock for one copy-out).
  std::optional<ProjectRegistryView> project_view(const Uuid& project);
  std::vector<SessionDescriptor> agent_summaries();
  std::optional<events::AgentType> agent_type_of(std::string_view handle);
  std::optional<AgentHandle> root_session_handle();
  PauseSnapshot pause_state();
  std::vector<std::shared_ptr<ProjectScope>> project_scopes();
  // Under the state lock, with one monotonic time: sweeps every table of every project scope. Each grant
  // carries its project; the reclaimed counts are summed.
  ClaimSweep sweep_lapsed_claims(std::chrono::steady_clock::time_point now);
  std::shared_ptr<ProjectToolRegistry> project_tool_registry(const Uuid& project);
  void set_project_tool_registry(const Uuid& project, std::shared_ptr<ProjectToolRegistry> registry);
  // The project's scope, created on first use, once the index says the project can take work.
  std::expected<void, core::RouteError> prepare_project(const Uuid& project);

  // ---- Resume of dormant sessions. "Lock held": the caller holds the state lock across the whole call,
  // so a resume and a delivery that races it see one state: the second finds the session live.
  // Wakes a dormant session: checks it may be woken, then hands it to the resume of its kind, which takes
  // it out of the dormant map, makes it live with a fresh ingress, starts its assembly and announces it
  // (SessionChange::Upserted). A refusal leaves the registry unchanged. Lock held.
  std::expected<AgentHandle, core::RouteError> resume_dormant(RegistryState& s, std::string_view handle);
  // Makes the project's Orchestrator (task `task_id`) live and standing, replacing a dormant or live
  // entry under its handle; with `ruling`, the resumed session receives it. Checks nothing. Lock held.
  AgentHandle resume_orchestrator(RegistryState& s, const Uuid& project, const ProjectLaunchRecord& record,
                                  const Uuid& task_id, std::optional<core::IngressInput> ruling);
  // The per-kind resumes behind resume_dormant; each checks everything before it changes anything.
  std::expected<AgentHandle, core::RouteError> resume_leader(RegistryState& s, std::string_view handle);
  std::expected<AgentHandle, core::RouteError> resume_observer(RegistryState& s, std::string_view handle);
  std::expected<AgentHandle, core::RouteError> resume_peer(RegistryState& s, std::string_view handle);
  std::expected<AgentHandle, core::RouteError> resume_background_subagent(RegistryState& s, std::string_view handle);
  // Settles the owed wake of `handle`, if it has one: pays it (resuming the session) when its scope is
  // open, keeps it while the session winds down, its project is faulted or its scope stopped, and drops
  // it when nothing is owed any more. True when the owed-wake set changed: the caller then persists the
  // snapshot (snapshot_owed_wakes) after releasing the lock. Lock held.
  bool honour_owed_wake(RegistryState& s, std::string_view handle);
  // One pass over every owed wake under one lock hold, then the snapshot when the set changed.
  asio::awaitable<void> honour_owed_wakes();
  // After a scope is resumed or a hold released: tells the scope resume hook (outside the lock), resumes
  // the dormant standing Orchestrator of every non-faulted project of the scope whose launch record is
  // usable (frozen or not), then pays the owed wakes. Never fails.
  asio::awaitable<void> wake_resumed_scope(PauseScope scope);
  // The task id of the dormant Leader `leader` of `project` whose parent is `orchestrator`, not frozen and
  // with no live session beneath it; none otherwise. Takes the lock.
  std::optional<Uuid> dormant_leader_for_cascade(const Uuid& project, std::string_view orchestrator,
                                                 std::string_view leader);

  // ---- Standups (registry_standup.cpp). Each admits and registers a new session in one hold of the state
  // lock (the project index is asked before it), starts its assembly through the launcher and returns at
  // once; a refusal changes nothing and names the state and the remedy. Standups write no event log.
  // The project's Orchestrator: the live one, the dormant one woken, or a new one stood up; refused when
  // the project is faulted, fenced, or its Orchestrator is frozen or between sessions.
  std::expected<AgentHandle, core::RouteError> ensure_orchestrator(const Uuid& project);
  // A peer of `type` beneath the live Leader `parent`, with an empty input channel (the caller delivers
  // its mission). `readiness` is handed to its assembly unchanged. The token is left to the caller on a
  // refusal.
  std::expected<AgentHandle, StandupError> stand_up_peer(const Uuid& project, AgentHandle parent,
                                                         events::AgentType type, async::CancellationToken lifetime,
                                                         Uuid task_id, std::optional<ReadinessSender> readiness);
  // A Leader for a composed workflow beneath its live Orchestrator `parent`, fresh or resumed from the
  // dormant Leader the caller selected. The workspace folder is checked before the lock. On a refusal the
  // token and the driver are released, never cancelled or started.
  std::expected<StoodUp, StandupError> stand_up_leader(const Uuid& project, AgentHandle parent,
                                                       LeaderStandupRequest request, async::CancellationToken teardown,
                                                       WorkflowDriver driver);
  // The task observer of the group rooted at the live session `anchor`.
  std::expected<StoodUp, StandupError> stand_up_group_observer(const Uuid& project, AgentHandle anchor,
                                                               async::CancellationToken teardown, Uuid task_id);
  // Drops the dormant Inspectors beneath `supervisor` other than `winner`; live ones are never touched.
  void prune_superseded_inspectors(std::string_view supervisor, std::string_view winner);
  // An Orchestrator of `project` whose engine still reads its input.
  static bool is_live_orchestrator_of(const Uuid& project, const LiveEntry& entry);
  // SubagentHost.
  std::expected<void, SpawnError> check_spawn_parent(std::string_view parent) override;
  std::expected<void, SpawnError> register_subagent(SubagentRegistration registration) override;

  // ---- The operator's ruling and routed work (registry_routing.cpp).
  // Resumes the project's frozen Orchestrator (task `task_id`) with the operator's ruling, unless the
  // project is faulted or fenced, or a newer Orchestrator still runs. Success without effect when that
  // Orchestrator already runs again.
  std::expected<void, core::RouteError> resume_frozen_orchestrator(const Uuid& project, const Uuid& task_id,
                                                                   core::IngressInput ruling);
  // Hands `request` to the project's Orchestrator (stood up or woken as needed) as a turn from `sender`,
  // the operator's agent; the Orchestrator's handle.
  std::expected<AgentHandle, core::RouteError> route_to_project(const Uuid& project, std::string request,
                                                                AgentHandle sender);

  // ---- Project lifecycle (registry_lifecycle.cpp). Index calls, log appends and the purge run off the
  // state lock; a lifecycle record is appended before the registry changes.
  // Takes every live and dormant session of the project out, with its standing Orchestrator, scope and
  // holds; tears the live ones down and returns their engines' joins. Event logs stay. Never fails.
  std::vector<TaskJoin> evict_project_sessions(const Uuid& project);
  // Blocking: finds the task logs bound to the project, purges its memory, then removes those task
  // folders (a linked folder is unlinked, never followed). The number of folders left behind. Fails, with
  // nothing removed, when the logs cannot be listed or the memory purge fails.
  static std::expected<std::size_t, core::RouteError> delete_purge(std::shared_ptr<StandardCoordinatorRegistry> registry,
                                                                   Uuid project);
  asio::awaitable<std::expected<Uuid, core::RouteError>> open_project(std::filesystem::path folder, std::string actor);
  asio::awaitable<std::expected<Uuid, core::RouteError>> create_project(std::filesystem::path folder, std::string name,
                                                                        std::string actor);
  asio::awaitable<std::expected<void, core::RouteError>> archive_project(Uuid project, std::string actor);
  asio::awaitable<std::expected<void, core::RouteError>> restore_project(Uuid project, std::string actor);
  // Records Deleted, evicts, waits up to 5 s for the engines, purges and drops the index entry, clears the
  // fence entry and fault, evicts again. The number of task folders the purge left behind.
  asio::awaitable<std::expected<std::size_t, core::RouteError>> delete_project(Uuid project, std::string actor);
  // Every project of the index, in its order, joined with the registry's state under one lock hold.
  std::vector<ProjectRegistryView> project_views();

  // ---- Delivery of inputs from outside a session's turn loop.
  // Hands `input` to the session's ingress; a dormant target is resumed first (under the same lock hold)
  // and served on its new ingress. The operator's own prompt to a session of an archived team first
  // unarchives the team. Inputs to one session from one caller arrive in call order. The ingress is
  // unbounded, so no delivery ever waits while holding the lock.
  asio::awaitable<DeliveryResult> deliver(AgentHandle handle, core::IngressInput input);
  // deliver without the archive lift, which only the operator's prompt needs: never waits, callable from
  // any thread. The operator's prompt to an archived session is refused here with the Archived words.
  DeliveryResult deliver_now(std::string_view handle, core::IngressInput input);
  asio::awaitable<std::expected<void, DeliveryError>> deliver_input(AgentHandle handle, core::IngressInput input);
  // The fence verdict for `input` to the session of `d`: the operator's own prompt passes an operator
  // pause (not a hold, not an archive). Lock held.
  static std::optional<core::PauseReason> admit_input(const RegistryState& s, const SessionDescriptor& d,
                                                      const core::IngressInput& input);
  // Whether `ancestor` lies on the parent links above `handle`. Lock held.
  static bool is_ancestor(const RegistryState& s, std::string_view ancestor, std::string_view handle);
  // The Inspector standing beneath `supervisor`: the live one with the greatest handle, else the dormant
  // one with the greatest handle, else none. Takes the lock.
  std::optional<AgentHandle> find_standing_inspector(std::string_view supervisor);
  // A sender onto the live session's ingress; none when it is not live. Takes the lock.
  std::optional<core::IngressSender> live_ingress_sender(std::string_view handle);
  // The schedulers' sink: a prompt from the system with `reason`, delivered and reduced.
  ScheduledDeliveryOutcome deliver_scheduled(std::string_view handle, std::string text, events::WakeReason reason);

  // ---- A supervisor's deliveries to its reports.
  // A prompt or ruling to a direct report of a kind the supervisor drives.
  asio::awaitable<DeliveryResult> deliver_to_report(AgentHandle target, AgentHandle supervisor,
                                                    core::IngressInput input, bool all_rounder_only);
  // A ruling to any session beneath `caller`.
  asio::awaitable<DeliveryResult> deliver_in_subtree(AgentHandle target, AgentHandle caller, core::IngressInput input);
  // A steer of a direct report's turn in flight, put straight on its ingress (no fence); refused when the
  // report is idle or dormant: a steer never wakes a session.
  std::expected<void, DeliveryError> interrupt_report(std::string_view target, std::string_view supervisor,
                                                      core::IngressInput input, bool all_rounder_only);

  // ---- Archive.
  // The team of `root`: the root first, then every live or dormant descendant once, each after its
  // parent. Lock held.
  static std::vector<AgentHandle> collect_subtree(const RegistryState& s, std::string_view root);
  // Lifts the archive marker `handle` (after recording the decision) and wakes the team's dormant
  // members; a member that cannot be woken stays dormant. Refuses a handle that is no marker.
  asio::awaitable<std::expected<void, core::RouteError>> unarchive_session(AgentHandle handle);

  // Archives the team of `handle` once the removal guard allows it and the decision is recorded: one marker
  // for the team (earlier markers inside it are folded in), every live member's turn interrupted and,
  // except the root session's, its engine told to stop. No owed wakes: only unarchiving wakes the team.
  asio::awaitable<std::expected<void, core::RouteError>> archive_session(AgentHandle handle);
  // Whether the handle or one of its ancestors is an archive marker. Takes the lock.
  bool is_archived(std::string_view handle);

  // ---- Despawn and the removal guard (registry_despawn.cpp).
  // Whether the session may be despawned or archived: NoSuchSession, or a Runtime refusal worded for the
  // user or the agent. Lock held.
  static std::expected<void, core::RouteError> check_removable(const RegistryState& s, std::string_view handle,
                                                               RemovalMode mode);
  // Tears the session and everything beneath it out of the registry after the guard allowed it: engines
  // told to tear down, live and dormant entries gone, a standing Orchestrator's standing entry, holds and
  // scope with it. Event logs stay. A refusal removes nothing. Lock held.
  std::expected<RemovedSubtree, core::RouteError> remove_subtree(RegistryState& s, std::string_view handle);
  // The operator's despawn of any session and its subtree.
  std::expected<void, core::RouteError> despawn_session(std::string_view handle);
  // An agent's despawn of its direct child within its despawn authority (0: peers, 1: all-rounders, 2:
  // any). Unknown, foreign and type-refused targets all answer NoSuchSession.
  std::expected<void, DeliveryError> despawn_child(std::string_view caller, std::string_view target,
                                                   std::uint8_t authority);
  // Fires the live session's turn interrupt after the lock is released; NoSuchSession when not live.
  std::expected<void, DeliveryError> interrupt_session(std::string_view handle);

  // ---- Fault, retirement, hibernation, operator sessions, parking and the exit drain
  // (registry_retirement.cpp).
  // Faults `project` when `handle` is its standing Orchestrator, still live in that project, and the
  // project is not faulted yet: the project's live sessions that still read their input, and the
  // Orchestrator itself, are told to stop. The fault lives in memory only.
  void fault_project_if_orchestrator(const Uuid& project, std::string_view handle, std::string reason);
  // After a session's engine ended: frozen in place, recorded dormant (an owed wake then paid when its
  // scope is open), or dropped, by `exit`; a failing standing Orchestrator faults its project. A handle
  // that is not live changes nothing but the fault.
  asio::awaitable<void> retire_session(AgentHandle handle, Uuid task_id, SessionExit exit);
  // Asks every standing Orchestrator idle for at least idle_hibernate_after, whose project runs no Leader,
  // to park; the number asked. 0 without the lock when no duration is set.
  std::size_t hibernate_idle_projects();
  // Drops an Oru conversation session (no type, no project, no parent, not the root session).
  void forget_conversation_session(std::string_view handle);
  // Makes an Oru conversation the application assembled itself live (replacing a dormant or live entry
  // under its handle) and, unless it is an additional conversation, the root session.
  void register_operator_session(AgentHandle handle, core::IngressSender sender, OperatorEngineParts parts,
                                 std::shared_ptr<core::IngressWake> ingress, bool additional, TaskJoin join);
  // Tells every live session the scope covers to stop (its run ends and it retires dormant); records
  // nothing and owes no wake. The handles told, in collection order.
  std::vector<AgentHandle> park_scope(const PauseScope& scope);
  // The exit drain without waiting: every live and retiring engine let go. Also run when the registry is
  // dropped.
  void drain_detached();
  // The exit drain: the task, when first run, empties the live map and the retiring list and then waits
  // for every engine in turn; an engine that ended by an exception is simply over. The caller bounds the
  // wait. The registry must be alive when the task first runs.
  asio::awaitable<void> drain();

  // ---- Scope pause and resume (registry_pause.cpp). Decision-log appends run before the lock; every
  // change of the fence with its parking and its snapshot runs under one lock hold, so snapshots reach
  // subscribers in the order of the changes.
  asio::awaitable<std::expected<void, core::RouteError>> pause_scope(PauseScope scope, core::PauseReason reason);
  // The part of pause_scope under the lock, after the decision was recorded: the fence or hold changed,
  // the covered sessions interrupted, stopped and owed a wake (the root session only interrupted), the
  // snapshot sent. Lock held.
  PauseEffects apply_pause(RegistryState& s, const PauseScope& scope, const core::PauseReason& reason);
  asio::awaitable<std::expected<void, core::RouteError>> resume_scope(PauseScope scope);
  // Removes the hold stored under exactly `scope`; wakes the scope when that opened it.
  asio::awaitable<std::expected<void, core::RouteError>> release_hold(PauseScope scope);
  // The fence's verdict for the scope (none: open). Takes the lock.
  std::optional<core::PauseReason> scope_verdict(const PauseScope& scope);
  asio::awaitable<std::expected<void, core::RouteError>> pause_project(Uuid project, core::PauseReason reason);
  asio::awaitable<std::expected<void, core::RouteError>> resume_project_scope(Uuid project);
  // The operator's project resume: acknowledges a fault (true) once none of the project's sessions is
  // still parking, else resumes the project's scope (false).
  asio::awaitable<std::expected<bool, core::RouteError>> resume_project(Uuid project);

  // ---- The bus and the file-claim notices (registry_bus.cpp, registry_notices.cpp).
  // What this registry offers every bus hub of its scopes: the delivery hook below and the lineage
  // query, both through a weak reference. The bootstrap links the global scope's hub with it.
  std::shared_ptr<BusRegistryLink> bus_link();
  // Puts a bus event (the three bus kinds; others pass) into the logs of the dormant sessions visible to
  // `scope` (none: global) that the audience reaches from `sender`, each copy carrying the sender's
  // relation to it, and wakes them with "You have a new message" (not an operator conversation); then
  // raises the new-message flag of every such live session. Failures are logged per recipient.
  asio::awaitable<void> deliver_bus_event(std::optional<Uuid> scope, std::vector<events::Audience> audience,
                                          LineageEntry sender, events::EventPayload event);
  // The entries of the dormant sessions visible to `scope`, in the dormant map's order.
  std::vector<LineageEntry> dormant_directory(const std::optional<Uuid>& scope);
  // Whether the bus of `scope` (none: global) sees the session: not frozen, not an observer, not a held
  // Leader (dormant only); with a built-in type, on the global bus project-less or an Orchestrator, on a
  // project's bus of that project; without one, of no project resp. that project; its project not
  // faulted; its fence open. Lock held.
  static bool bus_visible(const RegistryState& s, const SessionDescriptor& d, bool dormant,
                          const std::optional<Uuid>& scope);
  // The grantee's notice of a claim that passed to it: a live grantee (known to the project's hub) gets
  // `file.freed` in its log and its new-message flag; a dormant one gets the event, then the turn "A file
  // you were waiting to edit is now yours" (claim-granted). Never fails; failures are logged.
  asio::awaitable<void> file_freed(std::optional<Uuid> project, AgentHandle grantee, std::string key);
  // Finds the project's lifecycle log now (scope and log made on first use; a failure is logged at once
  // and the task does nothing) and returns the append of the audit row, which never fails outward.
  asio::awaitable<void> restore_applied(Uuid project, events::payload::ProjectFileRestored event, std::string actor);
  // The two operations above as the rewinder holds them: through a weak reference to this registry.
  std::shared_ptr<ProjectEventSink> project_event_sink();

  const SessionServices& session_services() const { return services_; }
  std::shared_ptr<const BuiltinToolSet> builtin_tool_set() const { return services_.builtin_tools; }
  std::shared_ptr<std::atomic<bool>> observer_switch() const { return services_.observer_switch; }
  std::optional<std::chrono::seconds> idle_hibernate_after() const { return services_.idle_hibernate_after; }
  std::shared_ptr<memory::MemoryStore> memory_store() const { return services_.memory; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  StandardCoordinatorRegistry(std::shared_ptr<ProjectIndex> index, std::filesystem::path data_dir,
                              SessionServices services, ScopeServices scope_services,
                              AssemblyServices assembly_services, RegistryState state);

  // The clock inputs and ingresses are stamped with.
  std::shared_ptr<Clock> clock() const;
  // The delivery of steps taken under the lock: the live or dormant target, admission, the wake, the
  // send. `input` is consumed only by a successful send, so a refused input is dropped by the caller
  // after the lock is released. Lock held.
  DeliveryResult deliver_locked(RegistryState& s, std::string_view handle, core::IngressInput& input);
  // Makes the session live: a fresh ingress and teardown token, the assembly started through the
  // launcher, the dormant entry (if any) replaced by the live one, SessionChange::Upserted sent. Lock held.
  AgentHandle make_live(RegistryState& s, SessionDescriptor descriptor, std::filesystem::path workspace_root,
                        AssemblyLaunch launch);
  // make_live with the caller's teardown token.
  AgentHandle make_live(RegistryState& s, SessionDescriptor descriptor, std::filesystem::path workspace_root,
                        AssemblyLaunch launch, async::CancellationToken teardown);
  // The open-or-create steps shared by open_project and create_project after the index answered.
  asio::awaitable<std::expected<Uuid, core::RouteError>> bring_up_project(OpenedProject opened, std::filesystem::path folder,
                                                                          std::string actor, std::string_view deferred);
  // The project's index entry joined with its standing Orchestrator's liveness, its fault and its fence
  // verdict. Lock held.
  static ProjectRegistryView view_of(const RegistryState& s, ProjectEntry entry);
  // Pushes engines that are still to be awaited onto the retiring list, dropping finished ones first.
  void retire_engines(std::vector<TaskJoin> joins);

  // Gets the global log's writer under the state lock, then appends `payload` as the operator and waits;
  // a failed append reads `failure_prefix` followed by its cause.
  asio::awaitable<std::expected<void, core::RouteError>> append_global(events::EventPayload payload,
                                                                      std::string_view failure_prefix);

  std::filesystem::path data_dir_;
  SessionServices services_;
  std::shared_ptr<ProjectIndex> index_;
  ScopeServices scope_services_;
  async::Broadcast<ProjectChange> project_changes_{CHANNEL_CAPACITY};
  async::Broadcast<SessionChange> session_changes_{CHANNEL_CAPACITY};
  async::Broadcast<PauseSnapshot> pause_snapshots_{CHANNEL_CAPACITY};
  AssemblyServices assembly_services_;

  mutable RankedMutex state_mu_{kStateLockRank, "state lock"};
  RegistryState state_;

  WriteOnce<std::shared_ptr<ProjectScope>> machine_scope_;
  WriteOnce<std::shared_ptr<void>> machine_coordinator_;
  WriteOnce<std::weak_ptr<void>> human_edge_notifier_;
  WriteOnce<std::shared_ptr<snapshot::AsyncSnapshotEngine>> project_hook_source_;
  WriteOnce<std::shared_ptr<void>> workflow_resolver_;
  WriteOnce<std::shared_ptr<void>> schedulers_;
  WriteOnce<std::function<void(const PauseScope&)>> scope_resume_hook_;
  WriteOnce<std::shared_ptr<void>> consolidation_dispatcher_;
  WriteOnce<std::shared_ptr<AssemblyLauncher>> assembly_launcher_;
  WriteOnce<events::WriterHandle> global_log_;

  // Serialises owed-wake snapshots, appends included, so they reach the log in the order they were
  // taken. Held across the append's wait, hence an async mutex; taken before the state lock.
  async::Mutex snapshot_mu_;
};

}  // namespace corvane::runtime
