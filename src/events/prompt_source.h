#pragma once
// Where a prompt came from: the operator on some channel, another agent, or the system waking a session.
//
// Besides its JSON form a source has three texts: the display label ("operator (desktop)", "impl-2
// (worker)", "corvane (mail, for lead-1)"), the "From: " header that puts the label before a delivered
// prompt, and the tag that the memory store keeps with each prompt row ("operator:desktop",
// "agent:impl-2:worker", "corvane:mail:for:lead-1"), which parse_tag turns back into a source.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/compact_string.h"
#include "base/json/codec.h"
#include "events/agent_role.h"

namespace corvane::events {

struct PromptSource {
  // The channel the desktop interface puts in operator sources; the only one labelled "desktop".
  static constexpr std::string_view kDesktopChannel = "desktop";

  struct Operator {
    CompactString channel;  // may be empty
    friend bool operator==(const Operator&, const Operator&) = default;
  };
  struct Agent {
    CompactString handle;  // the sender's handle; may be empty
    AgentRole role{};
    friend bool operator==(const Agent&, const Agent&) = default;
  };
  struct Corvane {
    WakeReason reason{};
    std::optional<CompactString> accountable_agent;  // the agent on whose behalf the session was woken
    friend bool operator==(const Corvane&, const Corvane&) = default;
  };
  std::variant<Operator, Agent, Corvane> v;

  // "operator (<channel>)", "<handle> (<role>)", "corvane (<reason>)" or "corvane (<reason>, for <agent>)",
  // in the text forms of roles and reasons.
  std::string label() const;
  // "From: " + label().
  std::string from_header() const;
  // "operator:<channel>", "agent:<handle>:<role>", "corvane:<reason>" or "corvane:<reason>:for:<agent>".
  // The channel is kept as stored, even the desktop one.
  CompactString tag() const;
  // The source a tag names, or none; never says why. An agent tag whose handle holds a colon does not
  // parse back.
  static std::optional<PromptSource> parse_tag(std::string_view text);
  // The label of the source `text` names, or `text` itself when it is no tag (old or foreign tags still show).
  static std::string label_from_tag(std::string_view text);

  static const json::DataEnumDesc& json_data_enum();
  friend bool operator==(const PromptSource&, const PromptSource&) = default;
};

}  // namespace corvane::events
