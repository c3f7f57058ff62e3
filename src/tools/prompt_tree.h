#pragma once
// A read-only folder tree of Markdown compiled into the program: the agents' prompt texts and the
// built-in skills. Entries carry their full path relative to the tree's root ("agents/leader.md").
//
//   const auto* core = prompt_tree::find(prompt_tree::agent_prompts(), "core.md");
#include <string_view>
#include <vector>

namespace corvane::tools {

struct EmbeddedEntry {
  enum class Kind { Folder, File };
  Kind kind = Kind::File;
  std::string_view path;                // from the root, "/" between components
  std::string_view bytes;               // files: the content, valid UTF-8
  std::vector<EmbeddedEntry> children;  // folders: in path order

  bool is_folder() const { return kind == Kind::Folder; }
};

struct PromptTree {
  std::vector<EmbeddedEntry> root;  // the root folder's entries, in path order
};

namespace prompt_tree {

// The entry whose path has the same components as `path`, folder or file; the first in depth-first
// order wins. Null for no match.
const EmbeddedEntry* find(const PromptTree& tree, std::string_view path);

// The compiled-in trees, built on first use and shared for the life of the process.
const PromptTree& agent_prompts();
const PromptTree& builtin_skills();

}  // namespace prompt_tree

}  // namespace corvane::tools
