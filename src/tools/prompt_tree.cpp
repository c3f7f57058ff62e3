#include "tools/prompt_tree.h"

#include <span>

#include "tools/embedded_files.h"

namespace corvane::tools::prompt_tree {

namespace {

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    if (!part.empty()) out.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Files arrive sorted by path; each lands in the folder chain its components name.
PromptTree build(std::span<const embedded::EmbeddedFile> files) {
  PromptTree tree;
  for (const auto& file : files) {
    std::vector<EmbeddedEntry>* level = &tree.root;
    std::size_t at = 0;
    while (true) {
      const auto slash = file.path.find('/', at);
      if (slash == std::string_view::npos) break;
      const auto folder_path = file.path.substr(0, slash);
      if (level->empty() || level->back().path != folder_path) {
        level->push_back({EmbeddedEntry::Kind::Folder, folder_path, {}, {}});
      }
      level = &level->back().children;
      at = slash + 1;
    }
    level->push_back({EmbeddedEntry::Kind::File, file.path, file.bytes, {}});
  }
  return tree;
}

const EmbeddedEntry* find_in(const std::vector<EmbeddedEntry>& entries, const std::vector<std::string_view>& wanted) {
  for (const auto& entry : entries) {
    if (components(entry.path) == wanted) return &entry;
    if (entry.is_folder()) {
      if (const auto* found = find_in(entry.children, wanted)) return found;
    }
  }
  return nullptr;
}

}  // namespace

const EmbeddedEntry* find(const PromptTree& tree, std::string_view path) {
  return find_in(tree.root, components(path));
}

const PromptTree& agent_prompts() {
  static const PromptTree tree = build(embedded::agent_prompt_files());
  return tree;
}

const PromptTree& builtin_skills() {
  static const PromptTree tree = build(embedded::builtin_skill_files());
  return tree;
}

}  // namespace corvane::tools::prompt_tree
