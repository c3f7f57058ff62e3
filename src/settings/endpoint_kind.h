#pragma once
// Where a binding's calls go (EndpointKind) and which provider plan an account, sign-in or plan error
// concerns (PlanProviderKind). Two vocabularies with different JSON names: a plan's endpoint kind ends in
// "_plan" ("openai_plan"), its provider kind does not ("openai"); neither reader takes the other's
// names, and OpenRouter has an endpoint kind but no provider kind.
//
// One table ties each plan's spellings together, in the plan order ChatGPT, xAI, Kimi, MiniMax: the
// text shown to people ("ChatGPT"), the upstream of its bindings ("chatgpt"), the provider kind
// ("openai") and the endpoint kind ("openai_plan").
#include <cstdint>
#include <optional>
#include <string_view>

#include "settings/plans/plan_provider.h"

namespace corvane::json {
struct EnumDesc;
}

namespace corvane::settings {

enum class EndpointKind : std::uint8_t { OpenRouter, OpenAiPlan, XaiPlan, KimiPlan, MinimaxPlan };
enum class PlanProviderKind : std::uint8_t { OpenAi, Xai, Kimi, Minimax };

// JSON names in declaration order; written as bare strings, read from a string or {"<name>":null}.
const json::EnumDesc& json_enum(EndpointKind);
const json::EnumDesc& json_enum(PlanProviderKind);

std::string_view json_name(EndpointKind kind);
std::string_view json_name(PlanProviderKind kind);
// The variant names for logs and diagnostics ("OpenAiPlan", "Minimax"); never JSON.
std::string_view debug_name(EndpointKind kind);
std::string_view debug_name(PlanProviderKind kind);

// The plan table.
std::optional<PlanProviderId> plan_of(EndpointKind kind);  // none for OpenRouter
PlanProviderId plan_of(PlanProviderKind kind);
EndpointKind endpoint_kind_of(PlanProviderId plan);
PlanProviderKind provider_kind_of(PlanProviderId plan);
std::string_view plan_text(PlanProviderId plan);      // "ChatGPT"
std::string_view plan_upstream(PlanProviderId plan);  // "chatgpt"

}  // namespace corvane::settings
