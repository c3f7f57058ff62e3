#include "tools/agent_prompts.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/utf8.h"
#include "tools/prompt_tree.h"
#include "tools/role_rules.h"

namespace corvane::tools {

namespace {

// The build embeds and checks every file named here, so a miss is a broken build, never bad input.
[[noreturn]] void broken_build(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

std::string_view prompt_file(std::string_view path) {
  const auto* entry = prompt_tree::find(prompt_tree::agent_prompts(), path);
  if (entry == nullptr || entry->is_folder()) {
    broken_build("built-in agent prompt `" + std::string(path) + "` is not embedded");
  }
  if (!utf8::is_valid(entry->bytes)) broken_build("built-in agent prompt `" + std::string(path) + "` is not valid UTF-8");
  return entry->bytes;
}

std::string_view trim_end(std::string_view text) {
  const auto trimmed = utf8::trim_white_space(text);
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() + trimmed.size() - text.data()));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (auto hit = text.find(from); hit != std::string::npos; hit = text.find(from, at)) {
    out.append(text, at, hit - at);
    out += to;
    at = hit + from.size();
  }
  out.append(text, at, std::string::npos);
  text = std::move(out);
}

}  // namespace

namespace agent_prompts {

std::string compose_prompt(bool whole_machine, std::optional<std::string_view> lifecycle, std::string_view role) {
  std::string core(prompt_file("core.md"));
  replace_all(core, "{workspace-context}", whole_machine ? kWholeMachineLine : kProjectWorkspaceLine);
  const auto core_part = trim_end(core);
  const auto lifecycle_part = lifecycle ? utf8::trim_white_space(*lifecycle) : std::string_view();
  const auto role_part = utf8::trim_white_space(role);

  std::string out;
  out.reserve(core_part.size() + 2 + (lifecycle ? lifecycle_part.size() + 2 : 0) + role_part.size());
  out += core_part;
  out += "\n\n";
  if (lifecycle) {
    out += lifecycle_part;
    out += "\n\n";
  }
  out += role_part;
  return out;
}

std::string builtin_role_prompt(events::AgentType type, bool one_shot) {
  std::optional<std::string_view> lifecycle;
  if (one_shot) {
    lifecycle = prompt_file("lifecycle/one-shot.md");
  } else if (type != events::AgentType::Observer) {
    lifecycle = prompt_file("lifecycle/persistent.md");
  }
  const auto role = prompt_file("agents/" + std::string(type.as_str()) + ".md");
  return compose_prompt(false, lifecycle, role);
}

std::string one_shot_prompt(std::string_view role) {
  return compose_prompt(false, prompt_file("lifecycle/one-shot.md"), role);
}

std::string oru_prompt() { return compose_prompt(true, std::nullopt, prompt_file("oru.md")); }

std::string fill_placeholders(std::string_view prompt, std::string_view workspace, std::string_view os,
                              std::string_view scratch, const std::optional<std::filesystem::path>& home) {
  std::string out(prompt);
  replace_all(out, "{workspace}", workspace);
  replace_all(out, "{os}", os);
  replace_all(out, "{scratch}", scratch);
  replace_all(out, "{home-context}", home ? "- Home directory: " + home->string() : std::string());
  return out;
}

std::shared_ptr<const PhaseBlockMap> phase_blocks() {
  static const std::shared_ptr<const PhaseBlockMap> blocks = [] {
    const auto* folder = prompt_tree::find(prompt_tree::agent_prompts(), "phases");
    if (folder == nullptr || !folder->is_folder()) broken_build("the `phases/` prompt directory is not embedded");
    auto map = std::make_shared<PhaseBlockMap>();
    for (const auto& entry : folder->children) {
      if (entry.is_folder()) continue;
      const auto name = entry.path.substr(entry.path.rfind('/') + 1);
      const auto dot = name.rfind('.');
      const auto stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
      if (stem.empty()) broken_build("phase block `" + std::string(entry.path) + "` has no readable name");
      if (!utf8::is_valid(entry.bytes)) {
        broken_build("phase block `" + std::string(entry.path) + "` is not valid UTF-8");
      }
      map->emplace(CompactString(stem), std::string(entry.bytes));
    }
    return std::shared_ptr<const PhaseBlockMap>(std::move(map));
  }();
  return blocks;
}

}  // namespace agent_prompts

namespace drive_peer {

std::vector<std::string_view> peer_type_names(std::span<const events::AgentType> types, bool all_rounder_only) {
  using T = events::AgentType;
  std::vector<std::string_view> out;
  for (const auto type : types) {
    const bool peer = all_rounder_only ? type == T::AllRounder
                                       : (type == T::Designer || type == T::Planner || type == T::Implementer ||
                                          type == T::Auditor || type == T::Documenter || type == T::UiDesigner);
    if (peer) out.push_back(type.as_str());
  }
  return out;
}

}  // namespace drive_peer

namespace subagent {

std::vector<std::string_view> spawnable_type_names(std::span<const events::AgentType> types, std::string_view role) {
  std::vector<std::string_view> out;
  for (const auto type : types) {
    const auto value = type.index();
    const bool candidate = (value >= 9 && value <= 16) || (value >= 19 && value <= 27);
    if (candidate && role_rules::may_target(type, role)) out.push_back(type.as_str());
  }
  return out;
}

}  // namespace subagent

}  // namespace corvane::tools
