#pragma once
// The static records of the four provider plans, as far as token storage and sign-in errors need them.
#include <cstdint>
#include <span>
#include <string_view>

namespace corvane::settings {

// The one-byte key of a provider plan.
enum class PlanProviderId : std::uint8_t { ChatGpt = 0, Xai = 1, Kimi = 2, MiniMax = 3 };

struct PlanProvider {
  PlanProviderId key;
  std::string_view display_name;      // "ChatGPT"
  std::string_view id;                // "chatgpt"
  std::string_view keychain_account;  // "openai-plan.v1", under the service "brisklode-providers"
  // Error codes that mean the refresh token is gone for good and the user must sign in again.
  std::span<const std::string_view> refresh_dead_codes;
};

const PlanProvider& plan_provider(PlanProviderId id);

}  // namespace corvane::settings
