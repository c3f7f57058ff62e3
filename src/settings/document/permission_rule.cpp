#include "settings/document/permission_rule.h"

#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/debug_text.h"
#include "base/json/enums.h"
#include "base/json/record.h"
#include "base/json/roads.h"
#include "base/try.h"
#include "base/uuid.h"
#include "settings/document/settings_notice.h"
#include "settings/unicode_text.h"

namespace corvane::settings {

namespace {
using json::Presence;

constexpr std::string_view kModeNames[] = {"deny", "ask"};
constexpr json::EnumDesc kMode{"RuleMode", kModeNames};
constexpr std::string_view kApproverNames[] = {"leader", "orchestrator", "operator"};
constexpr json::EnumDesc kApprover{"AskApprover", kApproverNames};

// Every member defaulted: an empty object or array is the default rule, and the array may stop anywhere.
constexpr json::FieldDesc kRuleFields[] = {
    json::field<&PermissionRule::id>("id", Presence::Defaulted),
    json::field<&PermissionRule::tool>("tool", Presence::Defaulted),
    json::field<&PermissionRule::specifier>("specifier", Presence::Defaulted),
    json::field<&PermissionRule::enabled>("enabled", Presence::Defaulted),
    json::field<&PermissionRule::mode>("mode", Presence::Defaulted),
    json::field<&PermissionRule::approver>("approver", Presence::Defaulted),
    json::field<&PermissionRule::reason>("reason", Presence::Defaulted),
};
constexpr json::RecordDesc kRule = json::record("struct PermissionRule", kRuleFields);

// The host the domain messages show as an example; one name in all three.
constexpr std::string_view kExampleHost = "api.github.com";

bool blank(std::string_view s) { return unicode_text::trim(s).empty(); }

bool is_path_tool(std::string_view tool) {
  return tool == "Read" || tool == "Edit" || tool == "Write" || tool == "Grep" || tool == "Glob";
}

PermissionRuleError rule_error(PermissionRuleError::Kind kind) { return PermissionRuleError{kind, {}, {}}; }

struct BuiltinRow {
  const char* tool;
  const char* specifier;  // null: the whole tool
  AskApprover approver;
  const char* reason;
};

constexpr BuiltinRow kBuiltins[] = {
    {"Bash", "git commit:*", AskApprover::Leader,
     "committing is the leader's call — a worker's scope is one task, not the repo's history"},
    {"Bash", "git restore:*", AskApprover::Orchestrator,
     "discards uncommitted work in a worktree the other leaders share"},
    {"Bash", "git checkout -- *", AskApprover::Orchestrator,
     "discards uncommitted work in a worktree the other leaders share"},
    {"Bash", "git checkout .", AskApprover::Orchestrator,
     "discards every uncommitted change in the shared worktree"},
    {"Bash", "git checkout * -- *", AskApprover::Orchestrator,
     "restores paths from another commit over uncommitted work in the shared worktree"},
    {"Bash", "git checkout *-f *", AskApprover::Orchestrator,
     "a forced checkout discards uncommitted work in the shared worktree"},
    {"Bash", "git checkout -f*", AskApprover::Orchestrator,
     "a forced checkout discards uncommitted work in the shared worktree"},
    {"Bash", "git checkout *--force*", AskApprover::Orchestrator,
     "a forced checkout discards uncommitted work in the shared worktree"},
    {"Bash", "git switch *-f *", AskApprover::Orchestrator,
     "a forced switch discards uncommitted work in the shared worktree"},
    {"Bash", "git switch -f*", AskApprover::Orchestrator,
     "a forced switch discards uncommitted work in the shared worktree"},
    {"Bash", "git switch *--force*", AskApprover::Orchestrator,
     "a forced switch discards uncommitted work in the shared worktree"},
    {"Bash", "git switch *--discard-changes*", AskApprover::Orchestrator,
     "discards uncommitted work in a worktree the other leaders share"},
    {"Bash", "git clean:*", AskApprover::Orchestrator,
     "deletes untracked files another agent may be relying on"},
    {"Bash", "git worktree remove:*", AskApprover::Orchestrator,
     "removes a checkout another workflow's agents are working in"},
    {"Bash", "git reset --hard*", AskApprover::Orchestrator,
     "throws away the worktree and index the other leaders share"},
    {"Bash", "git stash drop*", AskApprover::Orchestrator,
     "a dropped stash is not in the reflog — that work is gone"},
    {"Bash", "git branch -D*", AskApprover::Orchestrator,
     "force-deletes a branch that may hold another leader's unmerged work"},
    {"Bash", "git branch --delete*", AskApprover::Orchestrator,
     "deletes a branch that may hold another leader's work"},
    {"Bash", "git apply:*", AskApprover::Orchestrator,
     "rewrites files in a worktree the other leaders share"},
    {"Bash", "*rm -rf*", AskApprover::Orchestrator,
     "recursive delete — only what sits inside the project root can be recovered"},
    {"Bash", "psql:*", AskApprover::Orchestrator,
     "a connection string can point at production — the command has to be read to tell"},
    {"Bash", "mysql:*", AskApprover::Orchestrator,
     "a connection string can point at production — the command has to be read to tell"},
    {"Bash", "mongosh:*", AskApprover::Orchestrator,
     "a connection string can point at production — the command has to be read to tell"},
    {"Bash", "redis-cli:*", AskApprover::Orchestrator,
     "a connection string can point at production — the command has to be read to tell"},
    {"Bash", "git push *--force*", AskApprover::Operator,
     "rewrites shared history — the commits it overwrites are on no snapshot of ours"},
    {"Bash", "git push *-f *", AskApprover::Operator,
     "rewrites shared history — the commits it overwrites are on no snapshot of ours"},
    {"Bash", "git push:*", AskApprover::Operator,
     "pushing leaves this machine, and can trigger CI or a deploy-on-push"},
    {"Bash", "sudo:*", AskApprover::Operator,
     "runs with privilege, past anything this project can undo — and wraps whatever command follows it"},
    {"Bash", "*db push*", AskApprover::Operator,
     "force-syncs a schema onto a live database, without a migration"},
    {"Bash", "*db reset*", AskApprover::Operator,
     "drops and recreates a database"},
    {"Bash", "*migrate deploy*", AskApprover::Operator,
     "applies migrations to a deployed database"},
    {"Bash", "*migrate reset*", AskApprover::Operator,
     "drops a database and re-runs every migration"},
    {"Bash", "*db:drop*", AskApprover::Operator,
     "drops a database"},
    {"Bash", "* deploy*", AskApprover::Operator,
     "a deploy changes what real users are served"},
    {"Bash", "* destroy*", AskApprover::Operator,
     "tears down real infrastructure"},
    {"Bash", "terraform apply*", AskApprover::Operator,
     "applies infrastructure changes to a real environment"},
    {"Bash", "kubectl apply*", AskApprover::Operator,
     "applies changes to a live cluster"},
    {"Bash", "kubectl delete*", AskApprover::Operator,
     "deletes live cluster resources"},
    {"Bash", "* delete-*", AskApprover::Operator,
     "deletes a remote resource (the hyphenated verb every cloud CLI uses)"},
    {"Bash", "gh * delete*", AskApprover::Operator,
     "deletes something on GitHub"},
    {"Bash", "* publish*", AskApprover::Operator,
     "publishing a package is public and cannot be taken back"},
    {"Bash", "* push*", AskApprover::Operator,
     "pushes an artifact to a remote registry"},
    {"Bash", "*upload*", AskApprover::Operator,
     "uploads an artifact to a remote service"},
    {"Bash", "*secret set*", AskApprover::Operator,
     "writes a credential into a remote store"},
    {"Bash", "*secret put*", AskApprover::Operator,
     "writes a credential into a remote store"},
    {"Bash", "gh pr merge*", AskApprover::Operator,
     "merges into a shared branch, and often triggers a deploy"},
    {"Bash", "gh workflow run*", AskApprover::Operator,
     "starts a CI run that spends money and may deploy"},
    {"Bash", "stripe:*", AskApprover::Operator,
     "moves real money"},
    {"PowerShell", "*Remove-Item *-Recurse*", AskApprover::Orchestrator,
     "recursive delete — only what sits inside the project root can be recovered"},
    {"mcp__*__*delete*", nullptr, AskApprover::Operator,
     "an MCP tool named for deletion, against a live external service"},
    {"mcp__*__*deploy*", nullptr, AskApprover::Operator,
     "an MCP tool named for deploying, against a live external service"},
    {"mcp__*__execute*", nullptr, AskApprover::Operator,
     "a generic executor — raw SQL, or an arbitrary call against a live service"},
};
static_assert(std::size(kBuiltins) == 52);

}  // namespace

const json::EnumDesc& json_enum(RuleMode) { return kMode; }
const json::EnumDesc& json_enum(AskApprover) { return kApprover; }

const json::RecordDesc& PermissionRule::json_record() { return kRule; }

std::string PermissionRuleError::message() const {
  using K = Kind;
  switch (kind) {
    case K::EmptyReason:
      return "a permission rule needs a non-empty reason";
    case K::EmptyTool:
      return "a permission rule needs a tool \u2014 a name like Bash or Write, or an mcp glob; a rule never targets "
             "every tool (it must never stop reads)";
    case K::EmptySpecifier:
      return "a permission rule specifier cannot be empty; leave it unset for a whole-tool rule";
    case K::EmptyDomain:
      return "a domain rule needs a host, e.g. WebFetch(domain:" + std::string(kExampleHost) + ")";
    case K::DomainSpecifierRequiresWebFetch:
      return "a domain: scope is only valid on WebFetch, e.g. WebFetch(domain:" + std::string(kExampleHost) + ")";
    case K::WebFetchScopeMustBeDomain:
      return "a WebFetch scope must be a host, e.g. WebFetch(domain:" + std::string(kExampleHost) +
             ") \u2014 leave it blank to block all WebFetch";
    case K::CommandPrefixFootgun:
      return "write the command directly, e.g. Bash(rm *) \u2014 not Bash(command:rm)";
    case K::InvalidPathGlob:
      return "not a valid path glob for " + tool + ": " + message_text;
    case K::ApproverOnlyForAsk:
      return "an approver applies only to an ask rule \u2014 a deny rule blocks outright, with no approval step";
  }
  return {};
}

std::string PermissionRuleError::debug() const {
  using K = Kind;
  switch (kind) {
    case K::EmptyReason: return "EmptyReason";
    case K::EmptyTool: return "EmptyTool";
    case K::EmptySpecifier: return "EmptySpecifier";
    case K::EmptyDomain: return "EmptyDomain";
    case K::DomainSpecifierRequiresWebFetch: return "DomainSpecifierRequiresWebFetch";
    case K::WebFetchScopeMustBeDomain: return "WebFetchScopeMustBeDomain";
    case K::CommandPrefixFootgun: return "CommandPrefixFootgun";
    case K::InvalidPathGlob:
      return "InvalidPathGlob { tool: " + debug_text::quoted(tool) + ", message: " + debug_text::quoted(message_text) +
             " }";
    case K::ApproverOnlyForAsk: return "ApproverOnlyForAsk";
  }
  return {};
}

std::expected<void, PermissionRuleError> PermissionRule::validate() const {
  using K = PermissionRuleError::Kind;
  if (blank(reason)) return std::unexpected(rule_error(K::EmptyReason));
  // "*" is compared as stored: a rule must never stop every tool, reads included.
  if (!tool || blank(*tool) || *tool == "*") return std::unexpected(rule_error(K::EmptyTool));
  if (mode == RuleMode::Deny && approver != AskApprover::Operator) return std::unexpected(rule_error(K::ApproverOnlyForAsk));
  if (!specifier) return {};
  const std::string_view spec = *specifier;
  if (blank(spec)) return std::unexpected(rule_error(K::EmptySpecifier));
  if (*tool == "WebFetch") {
    if (spec.starts_with("domain:")) {
      if (blank(spec.substr(7))) return std::unexpected(rule_error(K::EmptyDomain));
      return {};
    }
    if (spec.starts_with("command:")) return std::unexpected(rule_error(K::CommandPrefixFootgun));
    return std::unexpected(rule_error(K::WebFetchScopeMustBeDomain));
  }
  if (spec.starts_with("domain:")) return std::unexpected(rule_error(K::DomainSpecifierRequiresWebFetch));
  if (spec.starts_with("command:")) return std::unexpected(rule_error(K::CommandPrefixFootgun));
  if (is_path_tool(*tool)) {
    if (auto fault = permission_rules::glob_fault(spec)) {
      return std::unexpected(PermissionRuleError{K::InvalidPathGlob, *tool, std::move(*fault)});
    }
  }
  return {};
}

std::string PermissionRule::label() const {
  std::string out = tool ? *tool : std::string("(no tool)");
  if (specifier) {
    out += '(';
    out += *specifier;
    out += ')';
  }
  return out;
}

namespace permission_rules {

std::expected<void, PermissionRuleError> validate_all(const std::vector<PermissionRule>& rules) {
  for (const PermissionRule& rule : rules) {
    TRY(rule.validate());
  }
  return {};
}

std::optional<PermissionRule> read_rule_entry(const nlohmann::json& element, std::vector<DroppedEntry>& dropped) {
  auto rule = json::from_value<PermissionRule>(element);
  if (!rule) {
    std::string text;
    json::Writer w(text);
    w.value(element);
    dropped.push_back({std::move(text), rule.error().message()});
    return std::nullopt;
  }
  return std::move(*rule);
}

std::vector<PermissionRule> read_rules(const nlohmann::json* value, std::vector<DroppedEntry>& dropped) {
  std::vector<PermissionRule> out;
  if (value == nullptr || value->is_null()) return out;
  if (!value->is_array()) {
    std::string text;
    json::Writer w(text);
    w.value(*value);
    dropped.push_back({std::move(text), "permission_rules must be a list of rules"});
    return out;
  }
  for (const nlohmann::json& element : *value) {
    if (auto rule = read_rule_entry(element, dropped)) out.push_back(std::move(*rule));
  }
  return out;
}

std::vector<PermissionRule> builtin_rules() {
  std::vector<PermissionRule> out;
  out.reserve(std::size(kBuiltins));
  for (const BuiltinRow& row : kBuiltins) {
    PermissionRule& r = out.emplace_back();
    r.id = ids::new_uuid_v7().to_string();
    r.tool = row.tool;
    if (row.specifier != nullptr) r.specifier = row.specifier;
    r.enabled = true;
    r.mode = RuleMode::Ask;
    r.approver = row.approver;
    r.reason = row.reason;
  }
  return out;
}

void seed_builtins(std::vector<PermissionRule>& rules) {
  std::set<std::pair<std::optional<std::string>, std::optional<std::string>>> held;
  for (const PermissionRule& r : rules) held.emplace(r.tool, r.specifier);
  for (PermissionRule& b : builtin_rules()) {
    if (!held.contains({b.tool, b.specifier})) rules.push_back(std::move(b));
  }
}

void fill_blank_ids(std::vector<PermissionRule>& rules) {
  for (PermissionRule& r : rules) {
    if (blank(r.id)) r.id = ids::new_uuid_v7().to_string();
  }
}

void drop_invalid(std::vector<PermissionRule>& rules, std::vector<DroppedEntry>& dropped) {
  std::vector<PermissionRule> kept;
  kept.reserve(rules.size());
  for (PermissionRule& r : rules) {
    if (auto ok = r.validate(); !ok) {
      dropped.push_back({r.label(), ok.error().message()});
    } else {
      kept.push_back(std::move(r));
    }
  }
  rules = std::move(kept);
}

std::optional<std::string> glob_fault(std::string_view p) {
  int braces = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 == p.size()) return "dangling '\\' at the end of the pattern";
      ++i;
    } else if (c == '[') {
      // A ']' right after "[" or "[!" / "[^" belongs to the class.
      std::size_t j = i + 1;
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') ++j;
      if (j >= p.size()) return "unclosed character class; missing ']'";
      i = j;
    } else if (c == '{') {
      ++braces;
    } else if (c == '}') {
      if (braces == 0) return "unopened alternate group; missing '{'";
      --braces;
    }
  }
  if (braces > 0) return "unclosed alternate group; missing '}'";
  return std::nullopt;
}

}  // namespace permission_rules

}  // namespace corvane::settings
