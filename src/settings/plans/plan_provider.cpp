#include "settings/plans/plan_provider.h"

namespace corvane::settings {
namespace {

constexpr std::string_view CHATGPT_DEAD[] = {"refresh_token_expired", "refresh_token_reused",
                                             "refresh_token_invalidated"};
constexpr std::string_view INVALID_GRANT[] = {"invalid_grant"};

constexpr PlanProvider PROVIDERS[] = {
    {PlanProviderId::ChatGpt, "ChatGPT", "chatgpt", "openai-plan.v1", CHATGPT_DEAD},
    {PlanProviderId::Xai, "xAI", "xai", "xai-plan.v1", INVALID_GRANT},
    {PlanProviderId::Kimi, "Kimi", "kimi", "kimi-plan.v1", INVALID_GRANT},
    {PlanProviderId::MiniMax, "MiniMax", "minimax", "minimax-plan.v1", {}},
};

}  // namespace

const PlanProvider& plan_provider(PlanProviderId id) { return PROVIDERS[static_cast<std::size_t>(id)]; }

}  // namespace corvane::settings
