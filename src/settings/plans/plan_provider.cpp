#include "settings/plans/plan_provider.h"

#include <cstdlib>

#include "settings/plans/endpoints.h"

namespace corvane::settings {
namespace {

constexpr std::string_view CHATGPT_DEAD[] = {"refresh_token_expired", "refresh_token_reused",
                                             "refresh_token_invalidated"};
constexpr std::string_view INVALID_GRANT[] = {"invalid_grant"};

}  // namespace

PlanProvider built_in_plan_provider(PlanProviderId id) {
  PlanProvider p;
  p.key = id;
  switch (id) {
    case PlanProviderId::ChatGpt:
      p.flow = {SignInFlow::Kind::Browser, "", ""};
      p.display_name = "ChatGPT";
      p.id = "chatgpt";
      p.keychain_account = "openai-plan.v1";
      p.chat_path = "/responses";
      p.models_path = "/models";
      p.refresh_dead_codes = CHATGPT_DEAD;
      p.scopes = "openid profile email offline_access";
      p.browser_flow = true;
      p.authorize_path = "/oauth/authorize";
      p.code_exchange_path = "/oauth/token";
      p.revoke_path = "/oauth/revoke";
      p.device_start_path = "/api/accounts/deviceauth/usercode";
      p.device_poll_path = "/api/accounts/deviceauth/token";
      break;
    case PlanProviderId::Xai:
      p.flow = {SignInFlow::Kind::DeviceCode, "/oauth2/device/code", "/oauth2/token"};
      p.display_name = "xAI";
      p.id = "xai";
      p.keychain_account = "xai-plan.v1";
      p.chat_path = "/responses";
      p.models_path = "/language-models";
      p.refresh_dead_codes = INVALID_GRANT;
      p.scopes = "openid profile email offline_access grok-cli:access api:access";
      p.browser_flow = true;
      p.authorize_path = "/oauth2/authorize";
      p.code_exchange_path = "/api/oauth/token";
      break;
    case PlanProviderId::Kimi:
      p.flow = {SignInFlow::Kind::DeviceCode, "/api/oauth/device_authorization", "/api/oauth/token"};
      p.display_name = "Kimi";
      p.id = "kimi";
      p.keychain_account = "kimi-plan.v1";
      p.chat_path = "/chat/completions";
      p.models_path = "/models";
      p.refresh_dead_codes = INVALID_GRANT;
      p.no_catalog_lookup = true;
      break;
    case PlanProviderId::MiniMax:
      p.flow = {SignInFlow::Kind::MiniMax, "", ""};
      p.display_name = "MiniMax";
      p.id = "minimax";
      p.keychain_account = "minimax-plan.v1";
      p.chat_path = "/messages";
      p.models_path = "/models";
      p.scopes = "openid profile coding_plan";
      p.no_catalog_lookup = true;
      p.device_start_path = "/oauth2/device/code";
      p.device_poll_path = "/oauth2/token";
      break;
  }
  return p;
}

const PlanProvider& PlanProvider::get(std::uint8_t index) {
  // Callers derive the index from an EndpointKind or a stored byte: out of range is a programming error.
  if (index > 3) std::abort();
  return Endpoints::process().provider(static_cast<PlanProviderId>(index));
}

std::optional<std::string> PlanProvider::api_base(std::optional<std::string_view> recorded) const {
  if (api_base_) return *api_base_;
  if (!recorded) return std::nullopt;
  std::string_view rest = *recorded;
  // Only ASCII '/' bytes are removed, so a multi-byte character before them stays whole.
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return std::string(rest);
}

bool PlanProvider::allows_browser_sign_in() const {
  return flow.kind == SignInFlow::Kind::Browser || (flow.kind == SignInFlow::Kind::DeviceCode && browser_flow);
}

const PlanProvider& plan_provider(PlanProviderId id) { return Endpoints::process().provider(id); }

namespace openai_plan {
std::string auth_base() { return Endpoints::process().provider(PlanProviderId::ChatGpt).auth_base(); }
std::string backend_base() { return Endpoints::process().openai_backend_base; }
}  // namespace openai_plan

namespace xai_plan {
std::string chat_base() { return Endpoints::process().xai_chat_base; }
}  // namespace xai_plan

namespace minimax_plan {
std::string api_base() { return Endpoints::process().minimax_api_origin; }
}  // namespace minimax_plan

}  // namespace corvane::settings
