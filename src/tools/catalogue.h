#pragma once
// The built-in tool catalogue: every model-facing tool name with its description and the class of its
// gate subject, in one table that tool objects read instead of keeping copies. The texts are part of
// the contract with the model: Markdown backticks, typographic dashes, ellipses and line breaks are kept
// byte for byte.
//
//   std::string_view name() const override { return "Calculator"; }
//   std::string_view description() const override { return catalogue::description("Calculator"); }
//
// 66 names are carried by 65 tool types: SendMessage and Ack are one message tool whose acknowledgement
// flag picks its pair. Three descriptions are composed when their tool object is made (Skill, Agent,
// DrivePeer); the table holds their fixed head and the composers below add the rest.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::tools::catalogue {

// What a tool's gate subject looks at: nothing to gate, an opaque side effect (both regardless of the
// arguments), or the tool's own classification from its arguments.
enum class GateClass : std::uint8_t { Nothing, OpaqueSideEffect, Own };

struct Entry {
  std::string_view name;
  std::string_view type;  // the tool type that answers to the name
  GateClass gate;
  std::string_view description;  // the whole text, or the fixed head of a composed one
};

inline constexpr std::size_t kNameCount = 66;
inline constexpr std::size_t kTypeCount = 65;

// Every entry, grouped by the subsystem that owns the tool's body.
std::span<const Entry> entries();
// The entry named `name` (exact, case-sensitive); nullptr for a name the catalogue does not hold.
const Entry* find(std::string_view name);
// The description of `name`; the empty text for a name the catalogue does not hold.
std::string_view description(std::string_view name);

// The message tool's name and description by its acknowledgement flag: SendMessage when clear, Ack when set.
std::string_view message_tool_name(bool acknowledgement);
std::string_view message_tool_description(bool acknowledgement);

// A name and its one-line text, as listed under a composed description.
using Listed = std::pair<std::string, std::string>;

// The fixed head, then a blank line, "Available skills:" and one "- `name`: description" line per skill
// in the given order; with no skill, the head alone (ending "task at hand.").
std::string skill_description(std::span<const Listed> skills);

// The fixed head, a blank line and "Built-in subagents:" (always, even with nothing under it), one
// "- `type`: summary" line per built-in type; then, only when `custom` is not empty, a blank line,
// "Custom agents available:" and one "- `name`: description" line per custom agent.
std::string agent_description(std::span<const Listed> builtin, std::span<const Listed> custom);

// Whom a DrivePeer tool drives: the workflow's specialist peers, or the caller's all-rounders.
enum class Drives : std::uint8_t { Peers, AllRounders };
// The fixed head, the sentence for `drives` (it starts with a space), a blank line, "Peer
// specializations:" and one "- `type`: summary" line per listed type.
std::string drive_peer_description(Drives drives, std::span<const Listed> specializations);

// Schema texts that name the regular-expression engine behind Grep and Retrieve.
inline constexpr std::string_view kGrepPatternDescription = "Regular expression to search for (RE2 syntax).";
inline constexpr std::string_view kGrepTypeDescription = "Filter by a built-in file type, e.g. `rust`, `js`, `py`.";
inline constexpr std::string_view kRetrievePatternDescription =
    "Optional RE2 regular expression. Searches the entire offload and returns bounded matching lines instead of an "
    "offset window.";

}  // namespace corvane::tools::catalogue
