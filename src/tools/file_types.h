#pragma once
// The file-type table behind Grep's `type`: 215 entries, each one or two names and the file-name globs
// that belong to the type.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::tools::file_types {

struct FileType {
  std::string_view names;  // one name, or two separated by a space
  std::string_view globs;  // separated by spaces
};

std::span<const FileType> table();
// The globs of the type named `name` (exact, case-sensitive); nullopt for a name the table lacks.
std::optional<std::vector<std::string>> globs_of(std::string_view name);

}  // namespace corvane::tools::file_types
