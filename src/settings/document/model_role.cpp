#include "settings/document/model_role.h"

#include "base/json/enums.h"
#include "base/try.h"

namespace corvane::settings {

namespace {

constexpr std::string_view kNames[] = {
    "oru",         "orchestrator", "leader",        "planner",         "designer",          "implementer",
    "researcher",  "design_reviewer", "plan_reviewer", "auditor",      "inspector",         "party_pooper",
    "detective",   "documenter",   "ui_designer",   "bug_hunter",      "all_rounder",       "verifier",
    "plan_verifier", "design_verifier", "explorer", "cheap_coder",     "audit_runner",      "adjudicator",
    "workflow_reviewer", "custom_agent", "observer", "consolidator",   "auto_mode_safety",
};
constexpr std::string_view kDebugNames[] = {
    "Oru",         "Orchestrator", "Leader",        "Planner",         "Designer",          "Implementer",
    "Researcher",  "DesignReviewer", "PlanReviewer", "Auditor",        "Inspector",         "PartyPooper",
    "Detective",   "Documenter",   "UiDesigner",    "BugHunter",       "AllRounder",        "Verifier",
    "PlanVerifier", "DesignVerifier", "Explorer",   "CheapCoder",      "AuditRunner",       "Adjudicator",
    "WorkflowReviewer", "CustomAgent", "Observer",  "Consolidator",    "AutoModeSafety",
};
static_assert(std::size(kNames) == kModelRoleCount && std::size(kDebugNames) == kModelRoleCount);
constexpr json::EnumDesc kModelRole{"ModelRole", kNames};

constexpr std::array<ModelRole, kModelRoleCount> make_roles() {
  std::array<ModelRole, kModelRoleCount> out{};
  for (std::size_t i = 0; i < kModelRoleCount; ++i) out[i] = static_cast<ModelRole>(i);
  return out;
}
constexpr std::array<ModelRole, kModelRoleCount> kRoles = make_roles();

}  // namespace

const std::array<ModelRole, kModelRoleCount>& all_roles() { return kRoles; }
const json::EnumDesc& json_enum(ModelRole) { return kModelRole; }
std::string_view role_name(ModelRole role) { return kNames[static_cast<std::size_t>(role)]; }
std::string_view debug_name(ModelRole role) { return kDebugNames[static_cast<std::size_t>(role)]; }

std::optional<ModelRole> role_from_name(std::string_view name) {
  const std::size_t i = json::find_name(kModelRole, name);
  if (i == static_cast<std::size_t>(-1)) return std::nullopt;
  return static_cast<ModelRole>(i);
}

}  // namespace corvane::settings

namespace corvane::json {

Status read_role_map(Reader& r, void* map, void* (*slot)(void* map, settings::ModelRole role),
                     const ValueCodec& value) {
  const int c = r.peek();
  if (c == -1) return std::unexpected(r.peek_error(msg::kEofValue));
  if (c != '{') return std::unexpected(r.invalid_type("a map"));
  TRY(r.enter());
  r.bump();
  Status body;
  bool first = true;
  for (;;) {
    std::string_view key;
    auto more = r.next_key(first, key);
    if (!more) {
      body = std::unexpected(std::move(more.error()));
      break;
    }
    if (!*more) break;
    auto role = settings::role_from_name(key);
    if (!role) {
      const auto& names = settings::json_enum(settings::ModelRole{}).names;
      body = std::unexpected(r.error(DecodeError::Kind::UnknownVariant, unknown_variant_message(key, names)));
      break;
    }
    if (body = r.colon(); !body) break;
    if (body = value.read(r, slot(map, *role)); !body) break;
  }
  r.leave();
  Status end = body ? r.end_object() : Status{};
  if (body && end) return {};
  DecodeError err = !body ? std::move(body.error()) : std::move(end.error());
  r.place(err);
  return std::unexpected(std::move(err));
}

void write_role_key(Writer& w, settings::ModelRole role) { w.key(settings::role_name(role)); }

}  // namespace corvane::json
