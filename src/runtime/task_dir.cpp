#include "runtime/task_dir.h"

namespace corvane::runtime::task_dir {

std::optional<Uuid> session_id_of_name(std::string_view name) {
  constexpr std::size_t kIdLength = 36;
  if (name.size() < kIdLength + 1) return std::nullopt;
  const std::size_t hyphen = name.size() - kIdLength - 1;
  if (name[hyphen] != '-') return std::nullopt;
  // 36 characters leave only the hyphenated text form of Uuid::parse.
  return Uuid::parse(name.substr(hyphen + 1));
}

}  // namespace corvane::runtime::task_dir
