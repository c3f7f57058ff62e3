#pragma once
// Where the shell tools' interpreters are, and the hints shown when one cannot be started.
//
// bash: the first regular, executable file named `bash` in a folder of PATH, found once per process on
// first use; "/bin/bash" (not tested) when none is. Only absolute PATH entries count: an empty or relative
// entry names a folder relative to wherever the process happens to be (a project folder an agent can
// write to), so it is skipped.
// PowerShell: looked up again at every launch (it may be installed while the application runs): `pwsh`
// on PATH, else "/opt/microsoft/powershell/7/pwsh" (not tested).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace corvane::tools {

namespace shell_discovery {

// The bash interpreter; the first call anywhere decides for the whole process (concurrent first callers
// wait for it and get the same path).
std::filesystem::path bash_path();
// Whether bash_path() names an existing regular file (following links); decided once, like bash_path().
bool bash_available();
// The PowerShell executable, looked up now.
std::filesystem::path powershell_path();

// The first absolute folder of `path_var` (PATH's form: folders separated by ':') holding a regular,
// executable file `name` (following links), joined with the name.
std::optional<std::filesystem::path> find_on_path(std::string_view name, std::string_view path_var);
// The same over this process's PATH; none when PATH is not set.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// The discovery rule itself, for a given PATH (absent: not set).
std::filesystem::path discover_bash(std::optional<std::string_view> path_var);
std::filesystem::path discover_powershell(std::optional<std::string_view> path_var);

}  // namespace shell_discovery

// Appended to a start failure: empty unless the interpreter was not found (ENOENT).
std::string bash_missing_hint(std::error_code spawn_error);
std::string powershell_missing_hint(std::error_code spawn_error);

// "could not start shell `<bash path>`: <error text><bash hint>": the Monitor's words for a bash start
// that failed.
std::string monitor_bash_spawn_failure(std::error_code spawn_error);

// "could not start shell `<interpreter>`: <error text><hint>", the text every shell start failure shows.
std::string shell_start_failure(const std::filesystem::path& interpreter, std::error_code spawn_error,
                                std::string_view hint);

}  // namespace corvane::tools
