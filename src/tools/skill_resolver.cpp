#include "tools/skill_resolver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"
#include "base/fs_util.h"
#include "base/log/log.h"
#include "base/utf8.h"
#include "tools/definition.h"
#include "tools/frontmatter.h"

namespace corvane::tools {

namespace {

constexpr std::string_view kLogTarget = "corvane_tools::skill_resolver";

bool visible_to(const std::optional<std::vector<std::string>>& roles, std::string_view role) {
  return !roles || std::find(roles->begin(), roles->end(), role) != roles->end();
}

std::string with_footer(std::string body, const std::filesystem::path& folder) {
  return body + "\n\n---\n\nSkill files: this skill ships companion files at `" + folder.string() +
         "`. When the instructions above reference one (e.g. REFERENCE.md), Read it from that directory.";
}

std::string_view last_component(std::string_view path) { return path.substr(path.rfind('/') + 1); }

std::expected<void, IoError> write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(IoError{ec, "create " + path.parent_path().string()});
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return std::unexpected(IoError::from_errno(errno, "create " + path.string()));
  if (auto written = fs_util::write_all(fd.get(), bytes, path); !written) return written;
  if (fd.close() != 0) return std::unexpected(IoError::from_errno(errno, "close " + path.string()));
  return {};
}

}  // namespace

namespace skill_resolver {

std::optional<std::pair<std::string, ResolvedSkill>> parse_skill(std::string_view fallback_name, std::string_view text) {
  auto parsed = definition::parse_skill_definition(fallback_name, text);
  if (!parsed) return std::nullopt;
  std::optional<std::vector<std::string>> roles;
  if (!parsed->roles.empty()) roles = std::move(parsed->roles);
  return std::pair{std::move(parsed->name),
                   ResolvedSkill{std::move(parsed->description), std::move(parsed->body), std::move(roles), {}}};
}

namespace {

std::map<std::string, ResolvedSkill> parse_builtin(const PromptTree& builtin) {
  std::map<std::string, ResolvedSkill> index;
  for (const auto& folder : builtin.root) {
    if (!folder.is_folder()) continue;
    const auto folder_name = std::string(last_component(folder.path));
    const auto skill_file = std::find_if(folder.children.begin(), folder.children.end(), [](const EmbeddedEntry& e) {
      return !e.is_folder() && last_component(e.path) == "SKILL.md";
    });
    if (skill_file == folder.children.end()) continue;
    if (!utf8::is_valid(skill_file->bytes)) {
      log::warn(kLogTarget, "built-in SKILL.md is not valid UTF-8; skipping", {{"skill", folder_name}});
      continue;
    }
    auto parsed = parse_skill(folder_name, skill_file->bytes);
    if (!parsed) {
      log::warn(kLogTarget, "SKILL.md has no instruction body; skipping",
                {{"skill", folder_name}, {"source", "built-in"}});
      continue;
    }
    parsed->second.origin.value = SkillOrigin::BuiltIn{folder_name};
    index.insert_or_assign(std::move(parsed->first), std::move(parsed->second));
  }
  return index;
}

}  // namespace

// The compiled-in tree never changes: it is parsed once per process, not on every session's catalog
// read. Another tree (the tests') is parsed into `storage`.
const std::map<std::string, ResolvedSkill>& builtin_index(const PromptTree& builtin,
                                                          std::map<std::string, ResolvedSkill>& storage) {
  if (&builtin == &prompt_tree::builtin_skills()) {
    static const std::map<std::string, ResolvedSkill> compiled_in = parse_builtin(builtin);
    return compiled_in;
  }
  storage = parse_builtin(builtin);
  return storage;
}

std::map<std::string, ResolvedSkill> build_index(const PromptTree& builtin, const std::filesystem::path& global,
                                                 const std::optional<std::filesystem::path>& project) {
  std::map<std::string, ResolvedSkill> storage;
  std::map<std::string, ResolvedSkill> index = builtin_index(builtin, storage);
  definition::read_skill_folder(global, "SKILL.md", "global", parse_skill, index);
  if (project) definition::read_skill_folder(*project, "SKILL.md", "project", parse_skill, index);
  return index;
}

std::expected<void, IoError> write_embedded_dir(const EmbeddedEntry& folder, const std::filesystem::path& base) {
  for (const auto& entry : folder.children) {
    if (entry.is_folder()) continue;
    if (auto written = write_file(base / std::string(entry.path), entry.bytes); !written) return written;
  }
  for (const auto& entry : folder.children) {
    if (!entry.is_folder()) continue;
    if (auto written = write_embedded_dir(entry, base); !written) return written;
  }
  return {};
}

}  // namespace skill_resolver

std::shared_ptr<const AgentDefinitionStore> AgentDefinitionStore::create(
    std::filesystem::path global_folder, std::optional<std::filesystem::path> project_folder) {
  return std::shared_ptr<const AgentDefinitionStore>(
      new AgentDefinitionStore(std::move(global_folder), std::move(project_folder)));
}

std::map<std::string, CustomAgentSpec> AgentDefinitionStore::scan() const {
  std::map<std::string, CustomAgentSpec> agents;
  definition::read_agent_folder(global_, "AGENT.md", "global", definition::parse_custom_agent, agents);
  if (project_) definition::read_agent_folder(*project_, "AGENT.md", "project", definition::parse_custom_agent, agents);
  return agents;
}

std::optional<CustomAgentSpec> AgentDefinitionStore::lookup(std::string_view name, std::string_view role) const {
  auto agents = scan();
  const auto it = agents.find(std::string(name));
  if (it == agents.end() || !visible_to(it->second.roles, role)) return std::nullopt;
  return std::move(it->second);
}

std::vector<NameAndDescription> AgentDefinitionStore::list(std::string_view role) const {
  std::vector<NameAndDescription> out;
  for (auto& [name, spec] : scan()) {
    if (visible_to(spec.roles, role)) out.emplace_back(name, spec.description);
  }
  return out;
}

std::shared_ptr<const SkillResolver> SkillResolver::create(std::filesystem::path global_folder,
                                                          std::optional<std::filesystem::path> project_folder,
                                                          std::filesystem::path builtin_output,
                                                          const PromptTree& builtin) {
  return std::shared_ptr<const SkillResolver>(
      new SkillResolver(std::move(global_folder), std::move(project_folder), std::move(builtin_output), builtin));
}

std::optional<std::string> SkillResolver::load(std::string_view name, std::string_view role) const {
  auto index = skill_resolver::build_index(builtin_, global_, project_);
  auto it = index.find(std::string(name));
  if (it == index.end() || !visible_to(it->second.roles, role)) return std::nullopt;
  auto& skill = it->second;
  if (const auto* built_in = std::get_if<SkillOrigin::BuiltIn>(&skill.origin.value)) {
    const auto* folder = prompt_tree::find(builtin_, built_in->folder);
    if (folder == nullptr || !folder->is_folder()) return std::move(skill.body);
    const bool companions = std::any_of(folder->children.begin(), folder->children.end(), [](const EmbeddedEntry& e) {
      return e.is_folder() || last_component(e.path) != "SKILL.md";
    });
    if (!companions) return std::move(skill.body);
    if (auto written = skill_resolver::write_embedded_dir(*folder, output_); !written) {
      log::warn(kLogTarget, "could not write built-in skill files; loading instructions without them",
                {{"skill", built_in->folder}, {"error", written.error().message()}});
      return std::move(skill.body);
    }
    return with_footer(std::move(skill.body), output_ / built_in->folder);
  }
  if (const auto* on_disk = std::get_if<SkillOrigin::OnDisk>(&skill.origin.value)) {
    std::error_code ec;
    std::filesystem::directory_iterator entries(on_disk->folder, ec);
    if (ec) return std::move(skill.body);
    bool companions = false;
    for (; entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
      if (ec) break;
      if (entries->path().filename() != "SKILL.md") {
        companions = true;
        break;
      }
    }
    return companions ? with_footer(std::move(skill.body), on_disk->folder) : std::move(skill.body);
  }
  return std::move(skill.body);
}

std::vector<NameAndDescription> SkillResolver::catalog(std::string_view role) const {
  // The index of build_index without copying the compiled-in skills: the folders' skills, then each
  // compiled-in one that no folder skill of the same name replaces, merged in name order.
  std::map<std::string, ResolvedSkill> storage;
  const auto& builtin = skill_resolver::builtin_index(builtin_, storage);
  std::map<std::string, ResolvedSkill> on_disk;
  definition::read_skill_folder(global_, "SKILL.md", "global", skill_resolver::parse_skill, on_disk);
  if (project_) definition::read_skill_folder(*project_, "SKILL.md", "project", skill_resolver::parse_skill, on_disk);

  std::vector<NameAndDescription> out;
  const auto take = [&](const std::string& name, const ResolvedSkill& skill) {
    if (visible_to(skill.roles, role)) out.emplace_back(name, skill.description);
  };
  auto b = builtin.begin();
  for (const auto& [name, skill] : on_disk) {
    for (; b != builtin.end() && b->first < name; ++b) take(b->first, b->second);
    if (b != builtin.end() && b->first == name) ++b;
    take(name, skill);
  }
  for (; b != builtin.end(); ++b) take(b->first, b->second);
  return out;
}

}  // namespace corvane::tools
