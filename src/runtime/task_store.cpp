// The steps of a new session's log that wait: the genesis appends, the appender, the residue removal.
#include <exception>
#include <functional>
#include <system_error>
#include <utility>

#include "base/async/runtime.h"
#include "base/fs_util.h"
#include "base/log/log.h"
#include "events/event_log.h"
#include "events/event_scope.h"
#include "events/payloads_run.h"
#include "runtime/session_factory.h"

namespace corvane::runtime {

namespace {

constexpr std::string_view kTarget = "corvane_runtime::factory";

using ContextResult = std::expected<SessionLogContext, SpawnError>;

SpawnError child_store(std::string_view context, std::string source) {
  return SpawnError{SpawnError::ChildStore{std::string(context), SpawnError::Source(std::move(source))}};
}

events::EventPayload session_scope(const std::optional<Uuid>& project, const RoleSpec& spec) {
  events::payload::SessionScope scope;
  scope.project_id = project;
  scope.agent_type = spec.agent_type;
  if (spec.workflow_anchor) scope.workflow = CompactString(spec.workflow_anchor->view());
  return events::EventPayload{std::move(scope)};
}

// Everything the steps need is copied in, and the factory is held only weakly, so that a factory dropped
// while the appends wait is noticed at the assembly step.
asio::awaitable<ContextResult> create_task_store_steps(std::weak_ptr<SessionFactory> weak_factory,
                                                        std::filesystem::path folder,
                                                        std::shared_ptr<const Clock> clock,
                                                        std::expected<std::optional<Uuid>, SpawnError> project,
                                                        RoleSpec spec, Uuid session_id) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) co_return std::unexpected(child_store("create task dir", IoError{ec, folder.string()}.message()));

  auto log_path = folder / events::LOG_FILE_NAME;
  auto log = events::EventLog::open(log_path, events::EventScope::task(session_id), std::move(clock));
  if (!log) co_return std::unexpected(child_store("open event log", error_chain::render(log.error())));
  events::EventReader reader = std::move(log->reader());
  events::WriterHandle writer = std::move(*log).into_writer();
  const std::string actor(spec.session_name.view());

  events::EventPayload started{events::payload::RunStarted{ids::new_uuid_v7()}};
  auto started_op = writer.append(std::move(started), actor);
  auto started_seq = co_await std::move(started_op);
  if (!started_seq) {
    co_return std::unexpected(child_store("append genesis RunStarted", error_chain::render(started_seq.error())));
  }

  if (!project) co_return std::unexpected(std::move(project.error()));
  auto scope_op = writer.append(session_scope(*project, spec), actor);
  auto scope_seq = co_await std::move(scope_op);
  if (!scope_seq) {
    co_return std::unexpected(child_store("append genesis SessionScope", error_chain::render(scope_seq.error())));
  }

  std::shared_ptr<SessionFactory> factory = weak_factory.lock();
  if (!factory) {
    co_return std::unexpected(
        SpawnError{SpawnError::Mechanism{"factory dropped during child assembly", std::nullopt}});
  }
  co_return factory::assemble_log_context(*factory, spec, std::move(folder), std::move(log_path), std::move(writer),
                                          std::move(reader));
}

// Made outside the coroutine: a job lambda built in a coroutine frame from its parameters is the pattern
// g++ 12 miscompiles.
std::move_only_function<std::expected<void, IoError>()> removal_job(std::filesystem::path dir) {
  return [dir = std::move(dir)] { return fs_util::remove_dir_all_retrying(dir); };
}

}  // namespace

asio::awaitable<std::expected<void, events::EventLogError>> SessionLogAppender::append_all(
    std::vector<events::EventPayload> payloads) const {
  const std::string actor(session_name_.view());
  // The writer is copied into the frame: the appender need not outlive the operation.
  events::WriterHandle writer = writer_;
  for (auto& payload : payloads) {
    auto op = writer.append(std::move(payload), actor);
    auto appended = co_await std::move(op);
    if (!appended) co_return std::unexpected(std::move(appended.error()));
  }
  co_return std::expected<void, events::EventLogError>{};
}

namespace factory {

asio::awaitable<std::expected<SessionLogContext, SpawnError>> create_task_store(const SessionFactory& factory,
                                                                               RoleSpec spec, Uuid session_id) {
  // Not a coroutine: the factory is read here, once, and not kept.
  return create_task_store_steps(factory.weak_self(), task_dir(factory, session_id), factory.config().clock,
                                 resolve_project_scope(factory), std::move(spec), session_id);
}

asio::awaitable<void> discard_residue(std::filesystem::path task_dir) {
  std::optional<std::expected<void, IoError>> removed;
  std::string join_error;
  auto job = removal_job(task_dir);
  try {
    auto op = async::run_blocking(std::move(job));
    removed = co_await std::move(op);
  } catch (const std::exception& e) {
    join_error = e.what();
  } catch (...) {
    join_error = "unknown failure";
  }
  if (!removed) {
    log::error(kTarget, "fresh session assembly-residue cleanup task failed",
               {{"path", task_dir.string()}, {"join_error", join_error}});
    co_return;
  }
  if (!*removed) {
    log::error(kTarget, "failed to discard fresh session assembly residue",
               {{"path", task_dir.string()}, {"cleanup_error", removed->error().message()}});
  }
}

}  // namespace factory

}  // namespace corvane::runtime
