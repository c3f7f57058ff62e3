#include "settings/endpoint_kind.h"

#include "base/json/enums.h"

namespace corvane::settings {

namespace {

constexpr std::string_view kEndpointNames[] = {"openrouter", "openai_plan", "xai_plan", "kimi_plan", "minimax_plan"};
constexpr std::string_view kEndpointDebug[] = {"OpenRouter", "OpenAiPlan", "XaiPlan", "KimiPlan", "MinimaxPlan"};
constexpr json::EnumDesc kEndpointKind{"EndpointKind", kEndpointNames};

constexpr std::string_view kProviderNames[] = {"openai", "xai", "kimi", "minimax"};
constexpr std::string_view kProviderDebug[] = {"OpenAi", "Xai", "Kimi", "Minimax"};
constexpr json::EnumDesc kPlanProviderKind{"PlanProviderKind", kProviderNames};

struct PlanRow {
  PlanProviderId plan;
  EndpointKind endpoint;
  PlanProviderKind provider;
};
// Indexed by PlanProviderId; the texts and upstreams come from plan_provider().
constexpr PlanRow kPlans[] = {
    {PlanProviderId::ChatGpt, EndpointKind::OpenAiPlan, PlanProviderKind::OpenAi},
    {PlanProviderId::Xai, EndpointKind::XaiPlan, PlanProviderKind::Xai},
    {PlanProviderId::Kimi, EndpointKind::KimiPlan, PlanProviderKind::Kimi},
    {PlanProviderId::MiniMax, EndpointKind::MinimaxPlan, PlanProviderKind::Minimax},
};

constexpr std::size_t at(auto e) { return static_cast<std::size_t>(e); }

}  // namespace

const json::EnumDesc& json_enum(EndpointKind) { return kEndpointKind; }
const json::EnumDesc& json_enum(PlanProviderKind) { return kPlanProviderKind; }

std::string_view json_name(EndpointKind kind) { return kEndpointNames[at(kind)]; }
std::string_view json_name(PlanProviderKind kind) { return kProviderNames[at(kind)]; }
std::string_view debug_name(EndpointKind kind) { return kEndpointDebug[at(kind)]; }
std::string_view debug_name(PlanProviderKind kind) { return kProviderDebug[at(kind)]; }

std::optional<PlanProviderId> plan_of(EndpointKind kind) {
  for (const PlanRow& row : kPlans) {
    if (row.endpoint == kind) return row.plan;
  }
  return std::nullopt;
}

PlanProviderId plan_of(PlanProviderKind kind) {
  for (const PlanRow& row : kPlans) {
    if (row.provider == kind) return row.plan;
  }
  return PlanProviderId::ChatGpt;  // unreachable: every provider kind has its row
}

EndpointKind endpoint_kind_of(PlanProviderId plan) { return kPlans[at(plan)].endpoint; }
PlanProviderKind provider_kind_of(PlanProviderId plan) { return kPlans[at(plan)].provider; }
std::string_view plan_text(PlanProviderId plan) { return plan_provider(plan).display_name; }
std::string_view plan_upstream(PlanProviderId plan) { return plan_provider(plan).id; }

}  // namespace corvane::settings
