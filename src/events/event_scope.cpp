#include "events/event_scope.h"

#include <cerrno>
#include <system_error>

namespace corvane::events {
namespace {

constexpr std::string_view kTaskPrefix = "task-";
constexpr std::string_view kProjectPrefix = "project-";
constexpr std::string_view kGlobalName = "global";

std::optional<Uuid> parse_prefixed(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  return Uuid::parse(name.substr(prefix.size()));
}

::corvane::IoError io_error_from(const std::error_code& ec, std::string context) {
  return ::corvane::IoError{ec, std::move(context)};
}

std::expected<std::vector<std::filesystem::path>, EventLogError> list_logs(const std::filesystem::path& root,
                                                                           std::string_view prefix) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return std::unexpected(EventLogError(io_error_from(ec, "read directory " + root.string())));
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // Names are bytes on Linux; the prefix is ASCII, so a byte comparison decides exactly as a lossy
    // conversion to text would.
    const fs::path& entry = it->path();
    if (!entry.filename().native().starts_with(prefix)) continue;
    fs::path log = entry / LOG_FILE_NAME;
    std::error_code sec;
    if (fs::is_regular_file(fs::status(log, sec))) out.push_back(std::move(log));
  }
  if (ec) return std::unexpected(EventLogError(io_error_from(ec, "read directory " + root.string())));
  return out;
}

}  // namespace

std::string EventScope::dir_name() const {
  switch (kind_) {
    case Kind::Task: return std::string(kTaskPrefix) + id_.to_string();
    case Kind::Project: return std::string(kProjectPrefix) + id_.to_string();
    case Kind::Global: break;
  }
  return std::string(kGlobalName);
}

std::string EventScope::debug() const {
  switch (kind_) {
    case Kind::Task: return "Task(" + id_.to_string() + ")";
    case Kind::Project: return "Project(" + id_.to_string() + ")";
    case Kind::Global: break;
  }
  return "Global";
}

std::filesystem::path EventScope::log_path(const std::filesystem::path& base, const EventScope& scope) {
  return base / scope.dir_name() / LOG_FILE_NAME;
}

std::filesystem::path EventScope::task_dir(const std::filesystem::path& base, const Uuid& task_id) {
  return base / task(task_id).dir_name();
}

std::filesystem::path EventScope::task_log_path(const std::filesystem::path& base, const Uuid& task_id) {
  return task_dir(base, task_id) / LOG_FILE_NAME;
}

std::filesystem::path EventScope::global_log_path(const std::filesystem::path& base) {
  return base / kGlobalName / LOG_FILE_NAME;
}

std::optional<Uuid> EventScope::parse_task_dir_name(std::string_view name) {
  return parse_prefixed(name, kTaskPrefix);
}

std::optional<Uuid> EventScope::parse_project_dir_name(std::string_view name) {
  return parse_prefixed(name, kProjectPrefix);
}

std::expected<std::vector<std::filesystem::path>, EventLogError> EventScope::list_task_logs(
    const std::filesystem::path& root) {
  return list_logs(root, kTaskPrefix);
}

std::expected<std::vector<std::filesystem::path>, EventLogError> EventScope::list_project_logs(
    const std::filesystem::path& root) {
  return list_logs(root, kProjectPrefix);
}

std::expected<void, EventLogError> EventScope::verify_log_path(const std::filesystem::path& opened,
                                                               const EventScope& scope) {
  const std::string expected = scope.dir_name();
  for (const auto& component : opened) {
    if (component.native() == expected) return {};
  }
  return std::unexpected(EventLogError::invalid_input(
      "writer-actor for " + scope.debug() + " opened path " + opened.string() +
      " with no path component equal to expected `" + expected +
      "` (component match, NOT substring \u2014 `prev-project-<uuid>-archive` does not satisfy `project-<uuid>`)"));
}

}  // namespace corvane::events
