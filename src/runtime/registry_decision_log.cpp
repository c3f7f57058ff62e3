// The operator's decisions made durable: the global decision log (pauses, archive markers, owed wakes,
// postures, titles), each project's lifecycle log, and their replay at start.
#include <algorithm>
#include <limits>
#include <system_error>

#include "base/error_chain.h"
#include "base/log/log.h"
#include "base/utf8.h"
#include "events/event_log.h"
#include "events/event_payload.h"
#include "events/reader.h"
#include "runtime/standard_coordinator_registry.h"

namespace corvane::runtime {

namespace {

constexpr std::string_view kTarget = "corvane_runtime::standard_coordinator_registry";
constexpr std::string_view kOperator = "operator";
constexpr std::int64_t kLastSeq = std::numeric_limits<std::int64_t>::max();

core::RouteError failure(std::string message, const events::EventLogError& e) {
  return core::RouteError::runtime(std::move(message), error_chain::render(e));
}

events::payload::PauseDecision to_decision(const PauseScope& scope, bool paused) {
  events::payload::PauseDecision d;
  d.paused = paused;
  if (const auto* p = std::get_if<PauseScope::Project>(&scope.v)) d.project = p->project;
  if (const auto* w = std::get_if<PauseScope::Workflow>(&scope.v)) {
    d.project = w->project;
    d.workflow = w->workflow;
  }
  if (const auto* s = std::get_if<PauseScope::Session>(&scope.v)) d.session = s->handle;
  return d;
}

PauseScope from_decision(const events::payload::PauseDecision& d) {
  if (d.session) return PauseScope::session(*d.session);
  if (d.project) return d.workflow ? PauseScope::workflow(*d.workflow, *d.project) : PauseScope::project(*d.project);
  return PauseScope::global();
}

// The records of one kind in the global decision log, or why they could not be read. `missing` when the
// log file does not exist.
struct GlobalRead {
  bool missing = false;
  std::optional<std::string> open_error;
  std::optional<std::string> read_error;
  std::vector<events::EventRecord> records;
};

GlobalRead read_global(const std::filesystem::path& data_dir, std::string_view kind) {
  GlobalRead out;
  auto path = events::EventScope::global_log_path(data_dir);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    out.missing = true;
    return out;
  }
  auto reader = events::EventReader::open(path);
  if (!reader) {
    out.open_error = error_chain::render(reader.error());
    return out;
  }
  auto records = reader->read_kind_between(0, kLastSeq, kind);
  if (!records) {
    out.read_error = error_chain::render(records.error());
    return out;
  }
  out.records = std::move(*records);
  return out;
}

// Logs the failure of a replay, if there was one; true when there are records to replay.
bool usable(const GlobalRead& r, std::string_view open_text, std::string_view read_text) {
  if (r.missing) return false;
  if (r.open_error) {
    log::warn(kTarget, open_text, {{"error", *r.open_error}});
    return false;
  }
  if (r.read_error) {
    log::warn(kTarget, read_text, {{"error", *r.read_error}});
    return false;
  }
  return true;
}

}  // namespace

std::expected<events::WriterHandle, core::RouteError> StandardCoordinatorRegistry::global_decision_log(RegistryState&) {
  if (const auto* w = global_log_.get()) return *w;
  auto path = events::EventScope::global_log_path(data_dir_);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(core::RouteError::runtime("failed to create the global log dir", ec.message()));
  auto log = events::EventLog::open(path, events::EventScope::global(), services_.clock);
  if (!log) return std::unexpected(failure("failed to open the global decision log", log.error()));
  global_log_.set(std::move(*log).into_writer());
  return *global_log_.get();
}

std::expected<events::WriterHandle, core::RouteError> StandardCoordinatorRegistry::project_lifecycle_log(
    ProjectScope& scope, const Uuid& project) {
  if (const auto* w = scope.lifecycle_log().get()) return *w;
  const auto path = events::EventScope::log_path(data_dir_, events::EventScope::project(project));
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec)
    return std::unexpected(
        core::RouteError::runtime("failed to create project log dir for " + project.to_string(), ec.message()));
  auto log = events::EventLog::open(path, events::EventScope::project(project), services_.clock);
  if (!log) return std::unexpected(failure("failed to open project lifecycle log for " + project.to_string(), log.error()));
  scope.lifecycle_log().set(std::move(*log).into_writer());
  return *scope.lifecycle_log().get();
}

asio::awaitable<std::expected<void, core::RouteError>> StandardCoordinatorRegistry::append_global(
    events::EventPayload payload, std::string_view failure_prefix) {
  auto self = shared_from_this();
  auto writer = locked([this](RegistryState& s) { return global_decision_log(s); });
  if (!writer) co_return std::unexpected(std::move(writer.error()));
  lock_order::assert_none_held("a decision log append");
  auto op = writer->append(std::move(payload), std::string(kOperator));
  auto appended = co_await std::move(op);
  if (!appended) co_return std::unexpected(failure(std::string(failure_prefix), appended.error()));
  co_return std::expected<void, core::RouteError>{};
}

asio::awaitable<std::expected<void, core::RouteError>> StandardCoordinatorRegistry::persist_pause_decision(
    PauseScope scope, bool paused) {
  events::EventPayload payload{to_decision(scope, paused)};
  co_return co_await append_global(std::move(payload), "failed to persist a pause decision");
}

asio::awaitable<std::expected<void, core::RouteError>> StandardCoordinatorRegistry::persist_archive_decision(
    AgentHandle handle, bool archived) {
  events::EventPayload payload{events::payload::SessionArchived{std::move(handle), archived}};
  co_return co_await append_global(std::move(payload), "failed to persist an archive decision");
}

asio::awaitable<std::expected<void, core::RouteError>> StandardCoordinatorRegistry::record_operator_decision(
    events::EventPayload payload) {
  co_return co_await append_global(std::move(payload), "failed to persist a permission-posture decision");
}

asio::awaitable<std::expected<void, core::RouteError>> StandardCoordinatorRegistry::record_session_permission_mode(
    AgentHandle handle, std::string origin, std::optional<events::PermissionMode> mode, bool subtree) {
  events::EventPayload payload{events::payload::SessionPermissionModeSet{std::move(handle), mode, subtree,
                                                                        CompactString(origin)}};
  co_return co_await record_operator_decision(std::move(payload));
}

asio::awaitable<void> StandardCoordinatorRegistry::snapshot_owed_wakes() {
  auto self = shared_from_this();
  lock_order::check_before(kSnapshotLockRank, "snapshot lock");
  auto guard = co_await snapshot_mu_.lock();
  if (!guard) co_return;
  struct Taken {
    std::expected<events::WriterHandle, core::RouteError> writer;
    std::vector<CompactString> roster;
  };
  Taken taken = locked([this](RegistryState& s) {
    Taken t{global_decision_log(s), {}};
    if (!t.writer) return t;
    for (const AgentHandle& h : s.owed_wakes) {
      if (!descriptor_of(s, h.view())) continue;
      auto verdict = launch_gate(s, PauseScope::session(h));
      if (verdict && verdict->is<core::PauseReason::Operator>()) t.roster.push_back(h);
    }
    return t;
  });
  if (!taken.writer) {
    log::warn(kTarget,
              "could not open the global log to snapshot the owed-wake set; a restart before the next snapshot "
              "forgets these wake debts",
              {{"error", error_chain::render(taken.writer.error())}});
    co_return;
  }
  std::sort(taken.roster.begin(), taken.roster.end());
  lock_order::assert_none_held("the owed-wake snapshot append");
  events::EventPayload payload{events::payload::PauseParkedSessions{std::move(taken.roster)}};
  auto op = taken.writer->append(std::move(payload), std::string(kOperator));
  auto appended = co_await std::move(op);
  if (!appended)
    log::warn(kTarget,
              "could not snapshot the owed-wake set; a restart before the next snapshot forgets these wake debts",
              {{"error", error_chain::render(appended.error())}});
}

asio::awaitable<std::expected<void, core::RouteError>> StandardCoordinatorRegistry::persist_project_event(
    Uuid project, events::EventPayload payload, std::string actor) {
  auto self = shared_from_this();
  auto writer = locked([this, &project](RegistryState& s) {
    auto scope = project_scope(s, project);
    return project_lifecycle_log(*scope, project);
  });
  if (!writer) co_return std::unexpected(std::move(writer.error()));
  lock_order::assert_none_held("a project event append");
  auto op = writer->append(std::move(payload), std::move(actor));
  auto appended = co_await std::move(op);
  if (!appended) co_return std::unexpected(failure("failed to persist project event for " + project.to_string(), appended.error()));
  co_return std::expected<void, core::RouteError>{};
}

asio::awaitable<std::expected<void, core::RouteError>> StandardCoordinatorRegistry::record_project_lifecycle(
    Uuid project, OpenOutcome outcome, std::filesystem::path folder, std::string actor) {
  events::ProjectLifecycleTransition transition;
  switch (outcome) {
    case OpenOutcome::AlreadyTracked:
      co_return std::expected<void, core::RouteError>{};
    case OpenOutcome::Unarchived:
      transition.v = events::ProjectLifecycleTransition::Unarchived{};
      break;
    case OpenOutcome::Registered: {
      auto entry = index_ ? index_->entry(project) : std::nullopt;
      transition.v = events::ProjectLifecycleTransition::Created{entry ? entry->name : std::string(),
                                                                 CompactString(utf8::lossy(folder.string()))};
      break;
    }
  }
  events::EventPayload payload{events::payload::ProjectLifecycleChanged{std::move(transition)}};
  co_return co_await persist_project_event(project, std::move(payload), std::move(actor));
}

void StandardCoordinatorRegistry::replay_pause_fence() {
  auto decisions = read_global(data_dir_, "pause.decision");
  if (decisions.missing) return;
  if (decisions.open_error) {
    log::warn(kTarget, "could not open the global decision log; the pause fence defaults open this boot",
              {{"error", *decisions.open_error}});
    return;
  }
  if (decisions.read_error) {
    log::warn(kTarget, "could not read the global decision log; the pause fence defaults open this boot",
              {{"error", *decisions.read_error}});
    return;
  }
  HandleSet owed;
  auto parked = read_global(data_dir_, "pause.parked_sessions");
  if (parked.open_error || parked.read_error) {
    log::warn(kTarget, "could not read the owed-wake snapshots; resume will wake only what the rosters still name",
              {{"error", parked.open_error ? *parked.open_error : *parked.read_error}});
  } else if (!parked.records.empty()) {
    // Each snapshot is the whole roster of its time: only the last one counts.
    if (const auto* p = std::get_if<events::payload::PauseParkedSessions>(&parked.records.back().payload.v))
      for (const CompactString& h : p->handles) owed.insert(h);
  }
  std::lock_guard lk(state_mu_);
  for (const events::EventRecord& r : decisions.records) {
    const auto* d = std::get_if<events::payload::PauseDecision>(&r.payload.v);
    if (!d) continue;
    if (d->paused)
      fence_record_pause(state_, from_decision(*d));
    else
      fence_record_resume(state_, from_decision(*d));
  }
  state_.owed_wakes.swap(owed);
  pause_snapshots_.send(build_pause_snapshot(state_));
}

HandleSet StandardCoordinatorRegistry::load_archived_sessions() const {
  HandleSet out;
  auto r = read_global(data_dir_, "session.archived");
  if (!usable(r, "could not open the global decision log; no session is archived this boot",
              "could not read the archived sessions; none is archived this boot"))
    return out;
  for (const events::EventRecord& rec : r.records) {
    const auto* a = std::get_if<events::payload::SessionArchived>(&rec.payload.v);
    if (!a) continue;
    if (a->archived)
      out.insert(a->session);
    else
      out.erase(a->session.view());
  }
  return out;
}

void StandardCoordinatorRegistry::replay_archive_markers() {
  HandleSet markers = load_archived_sessions();
  if (markers.empty()) return;
  std::lock_guard lk(state_mu_);
  state_.archive_markers.swap(markers);
}

std::map<std::string, PermissionPosture> StandardCoordinatorRegistry::load_permission_postures() const {
  std::map<std::string, PermissionPosture> out;
  auto r = read_global(data_dir_, "session.permission_mode.set");
  if (!usable(r, "could not open the global decision log; every chat runs on the standing permission posture this boot",
              "could not read per-chat permission postures; every chat runs on the standing posture this boot"))
    return out;
  for (const events::EventRecord& rec : r.records) {
    const auto* m = std::get_if<events::payload::SessionPermissionModeSet>(&rec.payload.v);
    if (!m) continue;
    if (m->mode)
      out.insert_or_assign(m->session.str(), PermissionPosture{*m->mode, m->subtree});
    else
      out.erase(m->session.str());
  }
  return out;
}

std::map<std::string, std::string> StandardCoordinatorRegistry::load_session_titles() const {
  std::map<std::string, std::string> out;
  auto r = read_global(data_dir_, "session.title.set");
  if (!usable(r, "could not open the global decision log; every session shows its derived title this boot",
              "could not read operator session renames; every session shows its derived title this boot"))
    return out;
  for (const events::EventRecord& rec : r.records) {
    const auto* t = std::get_if<events::payload::SessionTitleSet>(&rec.payload.v);
    if (!t) continue;
    if (t->title)
      out.insert_or_assign(t->session.str(), *t->title);
    else
      out.erase(t->session.str());
  }
  return out;
}

}  // namespace corvane::runtime
