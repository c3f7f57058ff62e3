#pragma once
// Custom agents and skills as sessions see them: built from the compiled-in skills and the user's and the
// project's folders, read afresh on every call so that edits on disk count at once. Roles decide
// visibility: a skill or agent scoped to other roles is neither listed nor loadable.
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io_error.h"
#include "tools/definition_records.h"
#include "tools/prompt_tree.h"

namespace corvane::tools {

using NameAndDescription = std::pair<std::string, std::string>;

class AgentDefinitionStore {
 public:
  static std::shared_ptr<const AgentDefinitionStore> create(std::filesystem::path global_folder,
                                                           std::optional<std::filesystem::path> project_folder);

  // The agent of exactly that name, when `role` may see it.
  std::optional<CustomAgentSpec> lookup(std::string_view name, std::string_view role) const;
  // The visible agents in name order.
  std::vector<NameAndDescription> list(std::string_view role) const;

 private:
  AgentDefinitionStore(std::filesystem::path global, std::optional<std::filesystem::path> project)
      : global_(std::move(global)), project_(std::move(project)) {}
  std::map<std::string, CustomAgentSpec> scan() const;

  std::filesystem::path global_;
  std::optional<std::filesystem::path> project_;
};

class SkillResolver {
 public:
  // `builtin_output`: where the companion files of compiled-in skills are written for agents to read.
  static std::shared_ptr<const SkillResolver> create(std::filesystem::path global_folder,
                                                    std::optional<std::filesystem::path> project_folder,
                                                    std::filesystem::path builtin_output,
                                                    const PromptTree& builtin = prompt_tree::builtin_skills());

  // The skill's instructions, with a footer naming its companion folder when it has companions; nothing
  // when there is no such skill for `role`. Blocking file work: run it on the blocking pool.
  std::optional<std::string> load(std::string_view name, std::string_view role) const;
  // The visible skills in name order.
  std::vector<NameAndDescription> catalog(std::string_view role) const;

 private:
  SkillResolver(std::filesystem::path global, std::optional<std::filesystem::path> project,
                std::filesystem::path output, const PromptTree& builtin)
      : global_(std::move(global)), project_(std::move(project)), output_(std::move(output)), builtin_(builtin) {}

  std::filesystem::path global_;
  std::optional<std::filesystem::path> project_;
  std::filesystem::path output_;
  const PromptTree& builtin_;
};

namespace skill_resolver {

std::optional<std::pair<std::string, ResolvedSkill>> parse_skill(std::string_view fallback_name, std::string_view text);
// The compiled-in tree's skills, parsed once per process (another tree is parsed into `storage`).
const std::map<std::string, ResolvedSkill>& builtin_index(const PromptTree& builtin,
                                                          std::map<std::string, ResolvedSkill>& storage);
// Built-in < global < project, by name.
std::map<std::string, ResolvedSkill> build_index(const PromptTree& builtin, const std::filesystem::path& global,
                                                 const std::optional<std::filesystem::path>& project);
// Writes a compiled-in folder's files (then its subfolders, depth first) under `base`, at their paths
// relative to the tree's root; stops at the first failure.
std::expected<void, IoError> write_embedded_dir(const EmbeddedEntry& folder, const std::filesystem::path& base);

}  // namespace skill_resolver

}  // namespace corvane::tools
