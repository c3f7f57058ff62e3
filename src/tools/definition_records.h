#pragma once
// What a definition file holds, in the two forms its readers want: the interface's records (everything,
// for editing and writing back) and the runtime's (what a session uses: custom agents and resolved skills).
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane::tools {

struct AgentDefinition {
  std::string name;
  std::string description;
  std::vector<std::string> roles;
  std::vector<std::string> tools;
  std::string system_prompt;          // the trimmed body
  std::string unmodeled_frontmatter;  // the other keys' lines, written back on save
  friend bool operator==(const AgentDefinition&, const AgentDefinition&) = default;
};

struct SkillDefinition {
  std::string name;
  std::string description;
  std::vector<std::string> roles;
  std::string body;
  std::string unmodeled_frontmatter;
  friend bool operator==(const SkillDefinition&, const SkillDefinition&) = default;
};

// A custom agent as a session starts it. Absent roles: visible to every role; absent tools: no list.
struct CustomAgentSpec {
  std::string description;
  std::string instructions;
  std::optional<std::vector<std::string>> tools;
  std::string kind;  // the custom kind: the agent's own name
  std::optional<std::vector<std::string>> roles;
  friend bool operator==(const CustomAgentSpec&, const CustomAgentSpec&) = default;
};

struct SkillOrigin {
  struct BuiltIn {
    std::string folder;  // the skill's folder in the compiled-in tree
    friend bool operator==(const BuiltIn&, const BuiltIn&) = default;
  };
  struct OnDisk {
    std::filesystem::path folder;  // the skill's subfolder
    friend bool operator==(const OnDisk&, const OnDisk&) = default;
  };
  std::variant<std::monostate, BuiltIn, OnDisk> value;
  friend bool operator==(const SkillOrigin&, const SkillOrigin&) = default;
};

struct ResolvedSkill {
  std::string description;
  std::string body;
  std::optional<std::vector<std::string>> roles;  // absent: visible to every role
  SkillOrigin origin;
  friend bool operator==(const ResolvedSkill&, const ResolvedSkill&) = default;
};

}  // namespace corvane::tools
