#pragma once
// Permission rules: a tool (or a glob over tool names), optionally narrowed by a specifier, whose calls
// are refused outright (deny) or held until an approver of a given standing agrees (ask).
//
// JSON: {"id", "tool", "specifier", "enabled", "mode", "approver", "reason"}, always all seven, "tool"
// and "specifier" null when none. Every member may be left out on reading (id and reason empty, enabled
// true, mode deny, approver operator); the positional form [id, tool, specifier, enabled, mode,
// approver, reason] may stop anywhere. "struct PermissionRule" names it in refusals. The form takes
// anything that reads; whether a rule may be stored is PermissionRule::validate's business.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane::json {
struct EnumDesc;
struct RecordDesc;
}  // namespace corvane::json

namespace corvane::settings {

struct DroppedEntry;

enum class RuleMode : std::uint8_t { Deny, Ask };
// Ordered by standing: a higher value outranks a lower one.
enum class AskApprover : std::uint8_t { Leader, Orchestrator, Operator };

// "deny", "ask" / "leader", "orchestrator", "operator".
const json::EnumDesc& json_enum(RuleMode);
const json::EnumDesc& json_enum(AskApprover);

struct PermissionRuleError {
  enum class Kind : std::uint8_t {
    EmptyReason,
    EmptyTool,
    EmptySpecifier,
    EmptyDomain,
    DomainSpecifierRequiresWebFetch,
    WebFetchScopeMustBeDomain,
    CommandPrefixFootgun,
    InvalidPathGlob,  // tool, message
    ApproverOnlyForAsk,
  };
  Kind kind = Kind::EmptyReason;
  std::string tool;
  std::string message_text;  // the glob parser's description of the fault

  std::string message() const;
  // "EmptyTool", "InvalidPathGlob { tool: \"Read\", message: \"...\" }".
  std::string debug() const;
};

struct PermissionRule {
  std::string id;
  std::optional<std::string> tool;
  std::optional<std::string> specifier;
  bool enabled = true;
  RuleMode mode = RuleMode::Deny;
  AskApprover approver = AskApprover::Operator;
  std::string reason;

  bool operator==(const PermissionRule&) const = default;
  static const json::RecordDesc& json_record();

  // The checks every stored rule must pass, in a fixed order; the first failure decides. Pure.
  std::expected<void, PermissionRuleError> validate() const;
  // How reports name the rule: the tool or "(no tool)", then "(specifier)" when there is one.
  std::string label() const;
};

namespace permission_rules {

// The first rule, in list order, that fails PermissionRule::validate.
std::expected<void, PermissionRuleError> validate_all(const std::vector<PermissionRule>& rules);

// One element of the document's "permission_rules" array. A refusal appends (the element's compact JSON
// text, the reader's error text) to `dropped` and gives none.
std::optional<PermissionRule> read_rule_entry(const nlohmann::json& element, std::vector<DroppedEntry>& dropped);

// The whole "permission_rules" value (null when absent): absent or null is empty; a non-array is empty
// with one note "permission_rules must be a list of rules".
std::vector<PermissionRule> read_rules(const nlohmann::json* value, std::vector<DroppedEntry>& dropped);

// The 52 built-in ask rules, each with a fresh id.
std::vector<PermissionRule> builtin_rules();

// Appends, in table order, every built-in rule whose (tool, specifier) pair no rule of `rules` holds
// yet. Existing rules are never changed, so a user's own rule on a built-in's pair takes its place.
void seed_builtins(std::vector<PermissionRule>& rules);

// Gives every rule whose id is blank a fresh UUID v7 (each its own); other ids, duplicates included,
// are kept.
void fill_blank_ids(std::vector<PermissionRule>& rules);

// Removes every rule that fails the check, noting (its label, the error's text); survivors keep order.
void drop_invalid(std::vector<PermissionRule>& rules, std::vector<DroppedEntry>& dropped);

// Whether `pattern` is a well-formed path glob ("*", "?", "**", [classes], {alternatives}); the fault's
// description otherwise.
std::optional<std::string> glob_fault(std::string_view pattern);

}  // namespace permission_rules

}  // namespace corvane::settings
