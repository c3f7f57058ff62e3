#pragma once
// A session's system prompt, composed from the compiled-in prompt tree: the shared core, then how the
// session lives (one-shot or persistent), then its role. The session factory fills the placeholders
// afterwards, once per session.
//
//   auto prompt = agent_prompts::builtin_role_prompt(events::AgentType::Leader, /*one_shot=*/false);
//   prompt = agent_prompts::fill_placeholders(prompt, workspace, "linux", scratch, home);
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/compact_string.h"
#include "events/agent_role.h"

namespace corvane::tools {

// Phase name ("audit", ..., "verification") → the text of its phase block.
using PhaseBlockMap = std::map<CompactString, std::string>;

namespace agent_prompts {

// The workspace lines that stand for "{workspace-context}".
inline constexpr std::string_view kProjectWorkspaceLine =
    "- Workspace: Your working directory is the project at {workspace}. Write and Edit are confined to it; Read, "
    "Grep, and Glob may inspect other readable paths. Shell execution starts in the project but is policy-gated, "
    "not OS-sandboxed.";
inline constexpr std::string_view kWholeMachineLine =
    "- Workspace: You work across the operator's whole machine, and your shell starts in their home directory. "
    "There is no project path boundary; tool permissions and policy gates still govern side effects.";

// The core (its "{workspace-context}" replaced, trailing white space removed), "\n\n", the lifecycle text
// trimmed and "\n\n" when there is one, then the role text trimmed.
std::string compose_prompt(bool whole_machine, std::optional<std::string_view> lifecycle, std::string_view role);

// A built-in type's prompt: one-shot sessions get the one-shot lifecycle; persistent ones the persistent
// lifecycle, except the observer, which gets none.
std::string builtin_role_prompt(events::AgentType type, bool one_shot);

// A custom agent definition's body run as a one-shot subagent.
std::string one_shot_prompt(std::string_view role);

// The operator persona's prompt, with the whole-machine workspace line.
std::string oru_prompt();

// Replaces every "{workspace}", then "{os}", then "{scratch}", then "{home-context}" ("- Home directory: "
// and the home folder, or nothing without one), each step over the previous step's result.
std::string fill_placeholders(std::string_view prompt, std::string_view workspace, std::string_view os,
                              std::string_view scratch, const std::optional<std::filesystem::path>& home);

// The phase blocks, built once; every call shares the same map.
std::shared_ptr<const PhaseBlockMap> phase_blocks();

}  // namespace agent_prompts

namespace drive_peer {
// The kebab names of the types a supervisor may drive as peers, in the order given: designer, planner,
// implementer, auditor, documenter and ui-designer; with `all_rounder_only`, all-rounder alone.
std::vector<std::string_view> peer_type_names(std::span<const events::AgentType> types, bool all_rounder_only);
}  // namespace drive_peer

namespace subagent {
// The kebab names of the one-shot types a session of `role` may start, in the order given.
std::vector<std::string_view> spawnable_type_names(std::span<const events::AgentType> types, std::string_view role);
}  // namespace subagent

}  // namespace corvane::tools
