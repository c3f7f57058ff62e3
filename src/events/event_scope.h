#pragma once
// EventScope: who an event log belongs to (one task, one project, or the global scope) and where its
// folder and log file lie under the data folder:
//   <data folder>/global/events.db
//   <data folder>/project-<uuid>/events.db
//   <data folder>/task-<uuid>/events.db
// All scope folders lie side by side; task folders are not nested in project folders.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "events/event_log_error.h"

namespace corvane::events {

class EventScope {
 public:
  enum class Kind : std::uint8_t { Task, Project, Global };

  static EventScope task(Uuid id) { return EventScope(Kind::Task, id); }
  static EventScope project(Uuid id) { return EventScope(Kind::Project, id); }
  static EventScope global() { return EventScope(Kind::Global, Uuid{}); }

  Kind kind() const { return kind_; }
  // The task's or project's id; the nil UUID for the global scope.
  const Uuid& id() const { return id_; }

  // "task-<uuid>", "project-<uuid>" or "global"; the UUID lower-case and hyphenated.
  std::string dir_name() const;
  // "Task(<uuid>)", "Project(<uuid>)" or "Global".
  std::string debug() const;

  // base / dir_name / events.db
  static std::filesystem::path log_path(const std::filesystem::path& base, const EventScope& scope);
  static std::filesystem::path task_dir(const std::filesystem::path& base, const Uuid& task_id);
  static std::filesystem::path task_log_path(const std::filesystem::path& base, const Uuid& task_id);
  static std::filesystem::path global_log_path(const std::filesystem::path& base);

  // The id in a folder name "task-<uuid>" / "project-<uuid>". The prefix is case-sensitive; the whole rest
  // must be a UUID in one of the four standard text forms (either case). Anything else gives none.
  // "global" has no parser: compare it as text.
  static std::optional<Uuid> parse_task_dir_name(std::string_view name);
  static std::optional<Uuid> parse_project_dir_name(std::string_view name);

  // The events.db paths of the folders directly under `root` whose names begin with "task-" (resp.
  // "project-") and that hold a regular events.db file (links followed), in the order the file system
  // lists them. Only the prefix is checked: callers recover the id with the parser above and skip
  // folders whose names do not parse. An error while listing gives Io and no partial list.
  static std::expected<std::vector<std::filesystem::path>, EventLogError> list_task_logs(
      const std::filesystem::path& root);
  static std::expected<std::vector<std::filesystem::path>, EventLogError> list_project_logs(
      const std::filesystem::path& root);

  // Passes when some component of `opened` equals the scope's folder name exactly (a component that only
  // contains it does not count: "prev-project-<uuid>-archive" is not "project-<uuid>"); otherwise
  // InvalidInput. The writer runs this before it touches a log.
  static std::expected<void, EventLogError> verify_log_path(const std::filesystem::path& opened,
                                                            const EventScope& scope);

  friend bool operator==(const EventScope&, const EventScope&) = default;

 private:
  EventScope(Kind k, Uuid id) : kind_(k), id_(id) {}

  Kind kind_;
  Uuid id_;
};

// The log file's name in every scope folder.
inline constexpr std::string_view LOG_FILE_NAME = "events.db";

}  // namespace corvane::events
