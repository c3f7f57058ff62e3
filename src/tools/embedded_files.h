#pragma once
// The Markdown trees compiled into the program: each file's path relative to its tree's root ("/"
// between components, sorted) and its bytes, which are valid UTF-8. Generated at build time from
// src/tools/prompts and src/tools/builtin-skills.
#include <span>
#include <string_view>

namespace corvane::tools::embedded {

struct EmbeddedFile {
  std::string_view path;
  std::string_view bytes;
};

std::span<const EmbeddedFile> agent_prompt_files();
std::span<const EmbeddedFile> builtin_skill_files();

}  // namespace corvane::tools::embedded
