#pragma once
// Custom agent and skill definitions on disk: one folder per definition under a definitions folder, holding
// AGENT.md or SKILL.md. Names and list entries are checked here; writes replace the file whole.
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/io_error.h"
#include "tools/definition_records.h"

namespace corvane::tools {

struct DefinitionError {
  struct InvalidName {
    std::string name;
  };
  struct ReservedName {
    std::string name;
  };
  struct InvalidField {
    std::string entry;
    std::string field;  // "roles" or "tools"
  };
  struct EmptyBody {};
  struct Io {
    IoError error;
  };
  std::variant<InvalidName, ReservedName, InvalidField, EmptyBody, Io> kind;

  // "invalid_name", "reserved_name", "invalid_field", "empty_body", "io".
  std::string_view code() const;
  std::string message() const;
};

namespace definition {

inline constexpr std::size_t kMaxNameLength = 64;

// 1 to 64 characters from A-Z, a-z, 0-9, '-' and '_'.
std::expected<void, DefinitionError> validate_name(std::string_view name);
// Every entry non-empty and from the same characters; the first bad one is named.
std::expected<void, DefinitionError> validate_entries(std::span<const std::string> entries, std::string_view field);

// Writes `text` as <folder>/<name>/<file_name> through "<folder>/<name>/.<file_name>.tmp", flushed and
// renamed, so a reader sees the old file or the new one. Writes of one folder are serialised in this process.
std::expected<void, DefinitionError> write_definition(const std::filesystem::path& folder, std::string_view name,
                                                      std::string_view file_name, std::string_view text);
// Removes <folder>/<name> with its companion files; a definition that does not exist is no error.
std::expected<void, DefinitionError> delete_definition(const std::filesystem::path& folder, std::string_view name);

// Parsing one file, with its subfolder's name as the fallback name. Nothing when the body is blank; a
// custom agent also not under a reserved name.
std::optional<AgentDefinition> parse_agent_definition(std::string_view fallback_name, std::string_view text);
std::optional<std::pair<std::string, CustomAgentSpec>> parse_custom_agent(std::string_view fallback_name,
                                                                        std::string_view text);
std::optional<SkillDefinition> parse_skill_definition(std::string_view fallback_name, std::string_view text);

// Every definition of a scope folder for the interface, sorted by name (stable); unreadable ones skipped
// silently, a missing folder gives none.
std::vector<AgentDefinition> load_agent_definitions(const std::filesystem::path& folder);
std::vector<SkillDefinition> load_skill_definitions(const std::filesystem::path& folder);

// Checks, renders and stores a definition as AGENT.md / SKILL.md in the folder's subfolder of its name.
std::expected<void, DefinitionError> write_agent_definition(const std::filesystem::path& folder,
                                                            const AgentDefinition& agent);
std::expected<void, DefinitionError> write_skill_definition(const std::filesystem::path& folder,
                                                            const SkillDefinition& skill);

// The runtime scan of a scope folder: each parsed definition inserted under its name, later ones replacing
// earlier ones. Unreadable files and files without a body are logged (source: "global" or "project").
using AgentParser =
    std::function<std::optional<std::pair<std::string, CustomAgentSpec>>(std::string_view, std::string_view)>;
void read_agent_folder(const std::filesystem::path& folder, std::string_view file_name, std::string_view source,
                       const AgentParser& parse, std::map<std::string, CustomAgentSpec>& into);
using SkillParser =
    std::function<std::optional<std::pair<std::string, ResolvedSkill>>(std::string_view, std::string_view)>;
// Each skill gets its own subfolder as an on-disk origin.
void read_skill_folder(const std::filesystem::path& folder, std::string_view file_name, std::string_view source,
                       const SkillParser& parse, std::map<std::string, ResolvedSkill>& into);

}  // namespace definition

}  // namespace corvane::tools
