#include "runtime/session_factory.h"

#include <system_error>
#include <utility>

#include "base/debug_text.h"
#include "base/io_error.h"
#include "events/event_scope.h"
#include "memory/scope.h"
#include "tools/skill_resolver.h"

namespace corvane::runtime {

namespace {

constexpr std::string_view kMarkerFolder = ".brisklode";
constexpr std::string_view kFactoryDropped = "factory dropped during child assembly";
constexpr std::string_view kScopeContext = "resolving the typed session's project scope";

// Component by component, so "a/b/", "a//b" and "a/b" are one folder.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ai = a.begin();
  auto bi = b.begin();
  const auto skip_empty = [](auto& it, const auto& end) {
    while (it != end && it->empty()) ++it;
  };
  for (;;) {
    skip_empty(ai, a.end());
    skip_empty(bi, b.end());
    if (ai == a.end() || bi == b.end()) return ai == a.end() && bi == b.end();
    if (*ai != *bi) return false;
    ++ai;
    ++bi;
  }
}

SpawnError child_store(std::string_view context, SpawnError::Source source) {
  return SpawnError{SpawnError::ChildStore{std::string(context), std::move(source)}};
}

}  // namespace

SessionFactory::SessionFactory(SessionFactoryConfig config) : config_(std::move(config)) {
  const auto& data = config_.data_dir;
  folders_.user_skills = data / "skills";
  folders_.builtin_skills = data / "builtin-skills";
  folders_.user_agents = data / "agents";
  if (config_.project_root) {
    const auto marker = *config_.project_root / kMarkerFolder;
    folders_.project_skills = marker / "skills";
    folders_.project_agents = marker / "agents";
  }
  skills_ = tools::SkillResolver::create(folders_.user_skills, folders_.project_skills, folders_.builtin_skills);
  agents_ = tools::AgentDefinitionStore::create(folders_.user_agents, folders_.project_agents);
  isolated_ = config_.project_root && config_.workspace_root &&
              !same_folder(*config_.project_root, *config_.workspace_root);
}

std::shared_ptr<SessionFactory> SessionFactory::build(SessionFactoryConfig config) {
  std::shared_ptr<SessionFactory> factory(new SessionFactory(std::move(config)));
  factory->self_ = factory;
  return factory;
}

namespace factory {

std::filesystem::path task_dir(const SessionFactory& factory, const Uuid& session_id) {
  return events::EventScope::task_dir(factory.config().data_dir, session_id);
}

std::expected<std::optional<Uuid>, SpawnError> resolve_project_scope(const SessionFactory& factory) {
  const auto& config = factory.config();
  if (!config.memory_scope || !config.workspace_root) return std::optional<Uuid>();
  if (auto id = memory::scope::parse_project_scope(*config.memory_scope)) return std::optional<Uuid>(*id);
  std::string source = "malformed project scope " + debug_text::quoted(*config.memory_scope) +
                       "; expected `project:<uuid>`";
  return std::unexpected(SpawnError{SpawnError::Mechanism{std::string(kScopeContext), std::move(source)}});
}

std::optional<Uuid> typed_project_id(const SessionFactory& factory) {
  auto resolved = resolve_project_scope(factory);
  return resolved ? *resolved : std::nullopt;
}

std::expected<SessionLogContext, SpawnError> assemble_log_context(const SessionFactory& factory, const RoleSpec& spec,
                                                                  std::filesystem::path task_dir,
                                                                  std::filesystem::path log_path,
                                                                  events::WriterHandle writer,
                                                                  events::EventReader reader) {
  auto task_folder = std::make_shared<const std::filesystem::path>(std::move(task_dir));
  std::shared_ptr<SessionFactory> strong = factory.upgrade_self();
  if (!strong) {
    // The writer and reader handed in go with this frame.
    return std::unexpected(SpawnError{SpawnError::Mechanism{std::string(kFactoryDropped), std::nullopt}});
  }
  auto spawner = std::make_shared<SubagentSpawner>(*task_folder, spec.session_name, writer, std::move(strong),
                                                   spec.agent_class, spec.depth);
  return SessionLogContext{std::move(log_path), std::move(reader), spec.session_name, std::move(writer),
                           std::move(task_folder), std::move(spawner)};
}

std::expected<SessionLogContext, SpawnError> log_context_for_existing_log(const SessionFactory& factory,
                                                                          const RoleSpec& spec,
                                                                          const Uuid& session_id,
                                                                          events::WriterHandle writer) {
  auto folder = task_dir(factory, session_id);
  auto log_path = folder / events::LOG_FILE_NAME;
  auto reader = events::EventReader::open(log_path);
  if (!reader) return std::unexpected(child_store("open event log reader", error_chain::render(reader.error())));
  return assemble_log_context(factory, spec, std::move(folder), std::move(log_path), std::move(writer),
                              std::move(*reader));
}

std::expected<events::EventReader, SpawnError> open_engine_tools_reader(const SessionFactory& factory,
                                                                        const Uuid& session_id) {
  auto reader = events::EventReader::open(events::EventScope::task_log_path(factory.config().data_dir, session_id));
  if (!reader) return std::unexpected(child_store("open engine-tools reader", error_chain::render(reader.error())));
  return std::move(*reader);
}

}  // namespace factory

}  // namespace corvane::runtime
