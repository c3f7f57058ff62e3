#pragma once
// Custom agent and skill definitions on disk: one folder per definition under a definitions folder, holding
// AGENT.md or SKILL.md. Names and list entries are checked here; writes replace the file whole.
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/io_error.h"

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

}  // namespace definition

}  // namespace corvane::tools
