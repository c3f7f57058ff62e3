#pragma once
// SessionFactory: the shared, read-only object the sessions of one scope are built from, and the steps
// that give a new session its durable log before its engine is built: the task folder, the log and its
// two genesis records (factory::create_task_store), or the log of a session that already exists
// (factory::log_context_for_existing_log). Both end in a SessionLogContext.
//
//   auto factory = SessionFactory::build(std::move(config));        // never fails, touches no file
//   auto spec = factory::builtin_role_spec(events::AgentType::Leader, id, false);
//   auto op = factory::create_task_store(*factory, std::move(spec), id);
//   auto context = co_await std::move(op);                           // run.started, session.scope
//   if (!context) co_await factory::discard_residue(factory::task_dir(*factory, id));
//
// The factory holds only a weak reference to itself: the sessions' spawners keep it alive, so a factory
// whose creator and sessions are gone is freed, and an assembly racing with that fails with
// "factory dropped during child assembly".
#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "events/event_payload.h"
#include "events/reader.h"
#include "events/writer_handle.h"
#include "runtime/launch_errors.h"
#include "runtime/role_spec.h"
#include "tools/egress.h"

namespace corvane {
class Clock;
}
namespace corvane::memory {
class MemoryStore;
}
namespace corvane::router {
class Router;
}
namespace corvane::snapshot {
class Rewinder;
}
namespace corvane::tools {
class AgentDefinitionStore;
class SchedulerServices;
class SkillResolver;
class SubagentHost;
namespace mcp {
class McpHub;
}
}  // namespace corvane::tools

namespace corvane::runtime {

struct SessionFactoryConfig {
  std::filesystem::path data_dir;
  // The project whose marker folder holds its skills and agent definitions.
  std::optional<std::filesystem::path> project_root;
  // The folder the sessions work in; a workflow's own worktree differs from the project root.
  std::optional<std::filesystem::path> workspace_root;
  // The names every session of this factory is offered before its role adds its own.
  std::vector<std::string> base_tool_names;
  // The memory scope key ("project:<uuid>" for a project's sessions).
  std::optional<std::string> memory_scope;
  std::shared_ptr<memory::MemoryStore> memory;
  std::shared_ptr<router::Router> router;
  std::shared_ptr<const tools::mcp::McpHub> mcp_hub;
  std::shared_ptr<tools::SchedulerServices> scheduler;
  std::shared_ptr<snapshot::Rewinder> rewinder;
  // The default tools' dependency (WebFetch's address guard).
  tools::EgressPolicy egress;
  // The Agent tool's further service.
  std::shared_ptr<tools::SubagentHost> subagent_host;
  // Stamps the created_at of the logs this factory opens (the system clock when null).
  std::shared_ptr<const Clock> clock;
};

// The folders the factory's catalogs read (only named at construction; read when asked).
struct DefinitionFolders {
  std::filesystem::path user_skills;                     // <data>/skills
  std::optional<std::filesystem::path> project_skills;   // <project>/.brisklode/skills
  std::filesystem::path builtin_skills;                  // <data>/builtin-skills
  std::filesystem::path user_agents;                     // <data>/agents
  std::optional<std::filesystem::path> project_agents;   // <project>/.brisklode/agents
};

class SessionFactory {
 public:
  // Derives the catalogs' folders, the skill and agent catalogs over them and the isolated-worktree flag
  // (project and workspace roots both given and not the same path, compared component by component).
  static std::shared_ptr<SessionFactory> build(SessionFactoryConfig config);

  SessionFactory(const SessionFactory&) = delete;
  SessionFactory& operator=(const SessionFactory&) = delete;

  const SessionFactoryConfig& config() const { return config_; }
  const DefinitionFolders& folders() const { return folders_; }
  const std::shared_ptr<const tools::SkillResolver>& skills() const { return skills_; }
  const std::shared_ptr<const tools::AgentDefinitionStore>& agents() const { return agents_; }
  bool isolated_worktree() const { return isolated_; }
  // A strong reference, or null once the last one is gone.
  std::shared_ptr<SessionFactory> upgrade_self() const { return self_.lock(); }
  const std::weak_ptr<SessionFactory>& weak_self() const { return self_; }

 private:
  explicit SessionFactory(SessionFactoryConfig config);

  SessionFactoryConfig config_;
  DefinitionFolders folders_;
  std::shared_ptr<const tools::SkillResolver> skills_;
  std::shared_ptr<const tools::AgentDefinitionStore> agents_;
  bool isolated_ = false;
  std::weak_ptr<SessionFactory> self_;
};

// What a session's Agent tool spawns through: its task folder, name and writer, the factory it came
// from (kept alive by it), and the class and depth its children are measured from.
class SubagentSpawner {
 public:
  SubagentSpawner(std::filesystem::path task_dir, AgentHandle session_name, events::WriterHandle writer,
                  std::shared_ptr<SessionFactory> factory, events::AgentRole agent_class, std::uint8_t depth)
      : task_dir_(std::move(task_dir)),
        session_name_(std::move(session_name)),
        writer_(std::move(writer)),
        factory_(std::move(factory)),
        agent_class_(agent_class),
        depth_(depth) {}

  const std::filesystem::path& task_dir() const { return task_dir_; }
  const AgentHandle& session_name() const { return session_name_; }
  const events::WriterHandle& writer() const { return writer_; }
  const std::shared_ptr<SessionFactory>& factory() const { return factory_; }
  events::AgentRole agent_class() const { return agent_class_; }
  std::uint8_t depth() const { return depth_; }

 private:
  std::filesystem::path task_dir_;
  AgentHandle session_name_;
  events::WriterHandle writer_;
  std::shared_ptr<SessionFactory> factory_;
  events::AgentRole agent_class_;
  std::uint8_t depth_;
};

// A session's open log as its engine build takes it.
struct SessionLogContext {
  std::filesystem::path log_path;
  events::EventReader reader;
  AgentHandle session_name;
  events::WriterHandle writer;
  std::shared_ptr<const std::filesystem::path> task_dir;  // shared with nobody but the context's users
  std::shared_ptr<SubagentSpawner> spawner;
};

// Appends records to one session's log under its name. Shared by reference count; usable from any task.
class SessionLogAppender {
 public:
  SessionLogAppender(AgentHandle session_name, events::WriterHandle writer)
      : session_name_(std::move(session_name)), writer_(std::move(writer)) {}

  // Appends `payloads` in order, each awaited; stops at the first failure and reports it (the payloads
  // before it stay in the log, the rest are dropped). An empty list succeeds without touching the log.
  asio::awaitable<std::expected<void, events::EventLogError>> append_all(std::vector<events::EventPayload> payloads) const;

  const AgentHandle& session_name() const { return session_name_; }

 private:
  AgentHandle session_name_;
  events::WriterHandle writer_;
};

namespace factory {

// <data>/task-<session id>; its log is that folder's events.db.
std::filesystem::path task_dir(const SessionFactory& factory, const Uuid& session_id);

// The project id of the factory's memory scope when it has a workspace and a scope reading
// "project:<uuid>"; none without a workspace or a scope. Another scope fails with Mechanism
// "resolving the typed session's project scope" and the scope quoted in its source.
std::expected<std::optional<Uuid>, SpawnError> resolve_project_scope(const SessionFactory& factory);
// The lenient form: none for a malformed scope as well.
std::optional<Uuid> typed_project_id(const SessionFactory& factory);

// Creates the session's task folder (an existing one is reused), opens its log, appends RunStarted (a
// new run id) and then SessionScope (the resolved project, the role's agent type, its workflow anchor),
// both under the role's session name and each awaited, and assembles the log context. The first failing
// step ends it: ChildStore "create task dir", "open event log", "append genesis RunStarted", "append
// genesis SessionScope"; the scope resolution's Mechanism error after RunStarted is stored; "factory
// dropped during child assembly" once the factory is gone. Nothing is removed on failure. The factory
// need not outlive the returned operation: it holds the factory only weakly.
asio::awaitable<std::expected<SessionLogContext, SpawnError>> create_task_store(const SessionFactory& factory,
                                                                               RoleSpec spec, Uuid session_id);

// The log context of a log just opened: the spawner gets a clone of the writer, the factory (strong),
// the role's class and depth. Mechanism "factory dropped during child assembly" (no source) when the
// factory is gone; the writer and reader handed in are released then.
std::expected<SessionLogContext, SpawnError> assemble_log_context(const SessionFactory& factory, const RoleSpec& spec,
                                                                  std::filesystem::path task_dir,
                                                                  std::filesystem::path log_path,
                                                                  events::WriterHandle writer,
                                                                  events::EventReader reader);

// The log context of a session whose log exists and whose writer the caller holds; writes nothing.
// ChildStore "open event log reader" when the log cannot be read (the writer is released).
std::expected<SessionLogContext, SpawnError> log_context_for_existing_log(const SessionFactory& factory,
                                                                          const RoleSpec& spec,
                                                                          const Uuid& session_id,
                                                                          events::WriterHandle writer);

// A further reader on the session's log; ChildStore "open engine-tools reader" on failure.
std::expected<events::EventReader, SpawnError> open_engine_tools_reader(const SessionFactory& factory,
                                                                        const Uuid& session_id);

// Removes a half-created task folder on the blocking pool (retrying while files are still held; a
// missing folder counts as removed). Never fails to its caller: a failure is logged and the folder stays.
asio::awaitable<void> discard_residue(std::filesystem::path task_dir);

}  // namespace factory

}  // namespace corvane::runtime
