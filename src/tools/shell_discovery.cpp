#include "tools/shell_discovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

namespace corvane::tools {

namespace shell_discovery {

namespace {

constexpr const char* kBashFallback = "/bin/bash";
constexpr const char* kPowerShellFallback = "/opt/microsoft/powershell/7/pwsh";

bool names_regular_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string_view> path_variable() {
  const char* value = std::getenv("PATH");
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

std::optional<std::filesystem::path> find_on_path(std::string_view name, std::string_view path_var) {
  for (;;) {
    const auto cut = path_var.find(':');
    const std::string_view dir = path_var.substr(0, cut);
    if (!dir.empty() && dir.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      if (names_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (cut == std::string_view::npos) return std::nullopt;
    path_var.remove_prefix(cut + 1);
  }
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  auto path_var = path_variable();
  if (!path_var) return std::nullopt;
  return find_on_path(name, *path_var);
}

std::filesystem::path discover_bash(std::optional<std::string_view> path_var) {
  if (path_var)
    if (auto found = find_on_path("bash", *path_var)) return *found;
  return kBashFallback;
}

std::filesystem::path discover_powershell(std::optional<std::string_view> path_var) {
  if (path_var)
    if (auto found = find_on_path("pwsh", *path_var)) return *found;
  return kPowerShellFallback;
}

std::filesystem::path bash_path() {
  // A function-local static: exactly one initialiser runs, concurrent first callers wait for it.
  static const std::filesystem::path path = discover_bash(path_variable());
  return path;
}

bool bash_available() {
  static const bool available = names_regular_file(bash_path());
  return available;
}

std::filesystem::path powershell_path() { return discover_powershell(path_variable()); }

}  // namespace shell_discovery

std::string bash_missing_hint(std::error_code spawn_error) {
  if (spawn_error != std::errc::no_such_file_or_directory) return {};
  return " \xE2\x80\x94 install bash";
}

std::string powershell_missing_hint(std::error_code spawn_error) {
  if (spawn_error != std::errc::no_such_file_or_directory) return {};
  return " \xE2\x80\x94 PowerShell 7 (`pwsh`) is not installed; install it to use this tool";
}

std::string shell_start_failure(const std::filesystem::path& interpreter, std::error_code spawn_error,
                                std::string_view hint) {
  return fmt::format("could not start shell `{}`: {}{}", interpreter.string(), spawn_error.message(), hint);
}

std::string monitor_bash_spawn_failure(std::error_code spawn_error) {
  return shell_start_failure(shell_discovery::bash_path(), spawn_error, bash_missing_hint(spawn_error));
}

}  // namespace corvane::tools
