// Projects entering and leaving the registry in step with the project index: open, create, archive,
// restore and delete, each written to the project's lifecycle log, with the eviction of a project's
// sessions and the delete purge of what it left on disk.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>

#include "base/async/runtime.h"
#include "base/async/sleep.h"
#include "base/clock.h"
#include "base/error_chain.h"
#include "base/fs_util.h"
#include "base/log/log.h"
#include "events/event_payload.h"
#include "events/event_scope.h"
#include "events/reader.h"
#include "memory/memory_store.h"
#include "memory/scope.h"
#include "runtime/standard_coordinator_registry.h"

namespace corvane::runtime {

namespace {

constexpr std::string_view kTarget = "corvane_runtime::standard_coordinator_registry::lifecycle";
constexpr auto kWindDown = std::chrono::seconds(5);
constexpr auto kWindDownPoll = std::chrono::milliseconds(20);

core::RouteError index_error(core::ProjectIndexError e) { return core::RouteError{core::RouteError::Index{std::move(e)}}; }
core::RouteError unknown(const Uuid& project) { return core::RouteError{core::RouteError::UnknownProject{project}}; }

events::EventPayload lifecycle(events::ProjectLifecycleTransition::Archived t) {
  return {events::payload::ProjectLifecycleChanged{events::ProjectLifecycleTransition{t}}};
}
events::EventPayload lifecycle(events::ProjectLifecycleTransition::Deleted t) {
  return {events::payload::ProjectLifecycleChanged{events::ProjectLifecycleTransition{t}}};
}

// Whether the log's first recorded scope is `project`. Logs that cannot be opened or read count as not
// bound, with a warning: their folders stay.
bool bound_to(const std::filesystem::path& log_path, const Uuid& project) {
  auto reader = events::EventReader::open(log_path);
  if (!reader) {
    log::warn(kTarget, "delete purge: skipping a task log it could not open",
              {{"path", log_path.string()}, {"error", error_chain::render(reader.error())}});
    return false;
  }
  auto scopes = reader->read_kind_between(0, std::numeric_limits<std::int64_t>::max(), "session.scope");
  if (!scopes) {
    log::warn(kTarget, "delete purge: skipping a task log it could not read",
              {{"path", log_path.string()}, {"error", error_chain::render(scopes.error())}});
    return false;
  }
  for (const events::EventRecord& r : *scopes) {
    const auto* scope = std::get_if<events::payload::SessionScope>(&r.payload.v);
    if (!scope || !scope->project_id) continue;
    return *scope->project_id == project;
  }
  return false;
}

// A task folder that is a link goes as a link: the folder it points at may belong to anything.
std::expected<void, IoError> remove_task_dir(const std::filesystem::path& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (::unlink(dir.c_str()) != 0 && errno != ENOENT) return std::unexpected(IoError::from_errno(errno, "unlink " + dir.string()));
    return {};
  }
  return fs_util::remove_dir_all_retrying(dir);
}

// The index's answer and the index call made on the blocking pool.
template <class T>
using IndexResult = std::expected<T, core::ProjectIndexError>;

}  // namespace

void StandardCoordinatorRegistry::retire_engines(std::vector<TaskJoin> joins) {
  if (joins.empty()) return;
  std::lock_guard lk(state_mu_);
  std::erase_if(state_.retiring, [](const TaskJoin& j) { return j.finished(); });
  for (TaskJoin& j : joins) state_.retiring.push_back(std::move(j));
}

std::vector<TaskJoin> StandardCoordinatorRegistry::evict_project_sessions(const Uuid& project) {
  std::vector<TaskJoin> joins;
  std::vector<LiveEntry> live_gone;  // released after the unlock
  std::vector<DormantEntry> dormant_gone;
  std::shared_ptr<ProjectScope> scope_gone;
  std::lock_guard lk(state_mu_);
  RegistryState& s = state_;
  std::vector<AgentHandle> listed;
  HandleSet seen;
  for (const auto& [h, e] : s.live)
    if (e.descriptor.project == project && seen.insert(h).second) listed.push_back(h);
  for (const auto& [h, e] : s.dormant)
    if (e.descriptor.project == project && seen.insert(h).second) listed.push_back(h);
  auto standing = s.standing_orchestrators.find(project);
  if (standing != s.standing_orchestrators.end() && !seen.contains(standing->second.view()))
    listed.push_back(standing->second);
  // Holds on the project's sessions are found through their descriptors: released before these go.
  clear_project_holds(s, project);
  for (const AgentHandle& h : listed) {
    if (auto node = s.live.extract(h.view())) {
      LiveEntry& e = node.mapped();
      e.teardown.cancel();
      if (e.engine_task) e.engine_task->abort.cancel();
      joins.push_back(e.engine_join);
      live_gone.push_back(std::move(e));
    } else if (auto dormant = s.dormant.extract(h.view())) {
      dormant_gone.push_back(std::move(dormant.mapped()));
    }
    publish(SessionChange{SessionChange::Removed{h}});
  }
  s.standing_orchestrators.erase(project);
  if (auto node = s.project_scopes.extract(project)) scope_gone = std::move(node.mapped());
  publish(build_pause_snapshot(s));
  return joins;
}

std::expected<std::size_t, core::RouteError> StandardCoordinatorRegistry::delete_purge(
    std::shared_ptr<StandardCoordinatorRegistry> registry, Uuid project) {
  const std::string id = project.to_string();
  auto logs = events::EventScope::list_task_logs(registry->data_dir_);
  if (!logs) {
    const std::string error = error_chain::render(logs.error());
    log::error(kTarget,
               "delete purge: could not enumerate the task-log store; aborting the delete before any data is removed so "
               "a retry can complete it with logs and index intact",
               {{"project", id}, {"error", error}});
    return std::unexpected(core::RouteError::runtime("delete purge: enumerate task logs: " + error));
  }
  std::vector<std::string> sessions;
  std::vector<std::filesystem::path> folders;
  for (const std::filesystem::path& log_path : *logs) {
    if (!bound_to(log_path, project)) continue;
    std::filesystem::path folder = log_path.parent_path();
    if (auto task = events::EventScope::parse_task_dir_name(folder.filename().string())) sessions.push_back(task->to_string());
    folders.push_back(std::move(folder));
  }

  if (const auto& store = registry->services_.memory) {
    auto purged = store->purge_project(memory::scope::project_scope(project), sessions);
    if (!purged) {
      const std::string error = error_chain::render(purged.error());
      log::error(kTarget,
                 "delete purge: memory purge failed; aborting before any log is removed and before the index entry is "
                 "dropped, so a retry can still complete the delete",
                 {{"project", id}, {"error", error}});
      return std::unexpected(core::RouteError::runtime("delete purge: memory purge: " + error));
    }
  }

  std::size_t left = 0;
  for (const std::filesystem::path& folder : folders) {
    auto removed = remove_task_dir(folder);
    if (removed) continue;
    log::warn(kTarget, "delete purge: failed to remove a bound task log dir",
              {{"path", folder.string()}, {"error", error_chain::render(removed.error())}});
    ++left;
  }
  return left;
}

asio::awaitable<std::expected<Uuid, core::RouteError>> StandardCoordinatorRegistry::open_project(
    std::filesystem::path folder, std::string actor) {
  auto self = shared_from_this();
  auto job = [index = index_, folder]() -> IndexResult<OpenedProject> { return index->open(folder); };
  auto op = async::run_blocking(std::move(job));
  auto opened = co_await std::move(op);
  if (!opened) co_return std::unexpected(index_error(std::move(opened.error())));
  auto up = bring_up_project(std::move(*opened), std::move(folder), std::move(actor),
                             "opened the project but deferred its Orchestrator standup");
  co_return co_await std::move(up);
}

asio::awaitable<std::expected<Uuid, core::RouteError>> StandardCoordinatorRegistry::create_project(
    std::filesystem::path folder, std::string name, std::string actor) {
  auto self = shared_from_this();
  auto job = [index = index_, folder, name = std::move(name)]() -> IndexResult<OpenedProject> {
    return index->create(folder, name);
  };
  auto op = async::run_blocking(std::move(job));
  auto opened = co_await std::move(op);
  if (!opened) co_return std::unexpected(index_error(std::move(opened.error())));
  auto up = bring_up_project(std::move(*opened), std::move(folder), std::move(actor),
                             "created the project but deferred its Orchestrator standup");
  co_return co_await std::move(up);
}

asio::awaitable<std::expected<Uuid, core::RouteError>> StandardCoordinatorRegistry::bring_up_project(
    OpenedProject opened, std::filesystem::path folder, std::string actor, std::string_view deferred) {
  auto self = shared_from_this();
  const Uuid project = opened.entry.id;
  auto record = record_project_lifecycle(project, opened.outcome, std::move(folder), std::move(actor));
  auto recorded = co_await std::move(record);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  auto prepared = prepare_project(project);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  if (auto orchestrator = ensure_orchestrator(project); !orchestrator)
    log::warn(kTarget, deferred,
              {{"project_id", project.to_string()}, {"error", error_chain::render(orchestrator.error())}});
  publish(ProjectChange{ProjectChange::Tag::Changed, project});
  co_return project;
}

asio::awaitable<std::expected<void, core::RouteError>> StandardCoordinatorRegistry::archive_project(Uuid project,
                                                                                                   std::string actor) {
  auto self = shared_from_this();
  if (!index_ || !index_->entry(project)) co_return std::unexpected(unknown(project));
  auto append = persist_project_event(project, lifecycle(events::ProjectLifecycleTransition::Archived{}), std::move(actor));
  auto appended = co_await std::move(append);
  if (!appended) co_return std::unexpected(std::move(appended.error()));
  retire_engines(evict_project_sessions(project));
  auto job = [index = index_, project]() -> std::expected<void, core::ProjectIndexError> {
    auto archived = index->archive(project);
    if (!archived) return std::unexpected(std::move(archived.error()));
    return {};
  };
  auto op = async::run_blocking(std::move(job));
  auto archived = co_await std::move(op);
  if (!archived) co_return std::unexpected(index_error(std::move(archived.error())));
  publish(ProjectChange{ProjectChange::Tag::Changed, project});
  co_return std::expected<void, core::RouteError>{};
}

asio::awaitable<std::expected<void, core::RouteError>> StandardCoordinatorRegistry::restore_project(Uuid project,
                                                                                                   std::string actor) {
  auto self = shared_from_this();
  auto entry = index_ ? index_->entry(project) : std::nullopt;
  if (!entry) co_return std::unexpected(unknown(project));
  auto op = open_project(entry->path, std::move(actor));
  auto opened = co_await std::move(op);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  if (*opened != project)
    co_return std::unexpected(core::RouteError::runtime(
        "the folder at " + entry->path.string() + " no longer belongs to project " + project.to_string() +
        " (it now resolves to " + opened->to_string() + "); re-open the project's current folder instead"));
  co_return std::expected<void, core::RouteError>{};
}

asio::awaitable<std::expected<std::size_t, core::RouteError>> StandardCoordinatorRegistry::delete_project(
    Uuid project, std::string actor) {
  std::weak_ptr<StandardCoordinatorRegistry> weak = weak_from_this();
  if (!index_ || !index_->entry(project)) co_return std::unexpected(unknown(project));
  {
    auto append = persist_project_event(project, lifecycle(events::ProjectLifecycleTransition::Deleted{}), actor);
    auto appended = co_await std::move(append);
    if (!appended) co_return std::unexpected(std::move(appended.error()));
  }
  std::vector<TaskJoin> stragglers = evict_project_sessions(project);

  // The engines wind down on their own once torn down; their task folders can only go after they did.
  const std::shared_ptr<Clock> wall = clock();
  const Clock::steady_time deadline = wall->now_steady() + kWindDown;
  for (;;) {
    std::erase_if(stragglers, [](const TaskJoin& j) { return j.finished(); });
    if (stragglers.empty() || wall->now_steady() >= deadline) break;
    auto nap = async::sleep_for(wall, kWindDownPoll);
    (void)co_await std::move(nap);
  }
  if (!stragglers.empty()) {
    log::warn(kTarget,
              "delete wind-down deadline elapsed; reaping the stragglers and proceeding — surviving task dirs will be "
              "reported as leftovers",
              {{"stragglers", std::to_string(stragglers.size())}});
    if (auto alive = weak.lock()) alive->retire_engines(std::move(stragglers));
  }

  // Nothing of the registry is touched while the engines wind down: it may be dropped meanwhile.
  auto self = weak.lock();
  if (!self) co_return std::unexpected(core::RouteError::runtime("the registry is shutting down; cannot delete"));
  auto job = [self, project]() -> std::expected<std::size_t, core::RouteError> {
    try {
      auto left = delete_purge(self, project);
      if (!left) return left;
      auto removed = self->index_->remove(project);
      if (!removed) return std::unexpected(index_error(std::move(removed.error())));
      return *left;
    } catch (const std::exception& e) {
      return std::unexpected(core::RouteError::runtime(std::string("delete purge task failed to run to completion: ") + e.what()));
    }
  };
  auto op = async::run_blocking(std::move(job));
  auto purged = co_await std::move(op);
  if (!purged) co_return std::unexpected(std::move(purged.error()));

  auto clear = persist_pause_decision(PauseScope::project(project), false);
  auto cleared = co_await std::move(clear);
  if (!cleared)
    log::warn(kTarget, "deleted the project but could not record its pause-clear; a re-open may inherit a stale pause",
              {{"project", project.to_string()}, {"error", error_chain::render(cleared.error())}});
  locked([&](RegistryState& s) {
    fence_record_resume(s, PauseScope::project(project));
    s.faulted_projects.erase(project);
    publish(build_pause_snapshot(s));
  });
  retire_engines(evict_project_sessions(project));
  publish(ProjectChange{ProjectChange::Tag::Removed, project});
  co_return *purged;
}

std::vector<ProjectRegistryView> StandardCoordinatorRegistry::project_views() {
  std::vector<ProjectEntry> entries = index_ ? index_->entries() : std::vector<ProjectEntry>{};
  std::vector<ProjectRegistryView> views;
  views.reserve(entries.size());
  std::lock_guard lk(state_mu_);
  for (ProjectEntry& entry : entries) views.push_back(view_of(state_, std::move(entry)));
  return views;
}

}  // namespace corvane::runtime
