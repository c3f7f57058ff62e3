#include <chrono>
#include <string>

#include "base/log/log.h"
#include "base/try.h"
#include "net/http_body.h"
#include "net/http_client.h"
#include "net/secret_address.h"
#include "settings/plans/plan_catalog.h"
#include "settings/plans/plan_headers.h"
#include "settings/plans/plan_tokens.h"
#include "settings/secret_string.h"

namespace corvane::settings {

using namespace std::chrono_literals;

SharedPlanCatalog PlanCatalogSlot::fresh() const {
  const Clock::steady_time now = clock_->now_steady();
  std::lock_guard lock(cache_mu_);
  if (!catalog_ || now - stored_ >= 900s) return nullptr;
  return catalog_;
}

std::uint64_t PlanCatalogSlot::generation() const {
  std::lock_guard lock(cache_mu_);
  return generation_;
}

bool PlanCatalogSlot::store(const PlanCatalogResult& result, std::uint64_t generation) {
  const Clock::steady_time now = clock_->now_steady();
  {
    std::lock_guard lock(cache_mu_);
    if (generation != generation_) return false;
    if (result) {
      catalog_ = *result;
      stored_ = now;
    }
  }
  std::lock_guard lock(failure_mu_);
  if (result) {
    failed_at_.reset();
  } else {
    failed_at_ = now;
  }
  return true;
}

bool PlanCatalogSlot::recently_failed() const {
  const Clock::steady_time now = clock_->now_steady();
  std::lock_guard lock(failure_mu_);
  return failed_at_ && now - *failed_at_ < 60s;
}

void PlanCatalogSlot::invalidate() {
  {
    std::lock_guard lock(cache_mu_);
    ++generation_;
    catalog_.reset();
    stored_ = {};
  }
  std::lock_guard lock(failure_mu_);
  failed_at_.reset();
}

PlanCatalogs::PlanCatalogs(std::shared_ptr<const Clock> clock, std::shared_ptr<ModelsCatalog> openrouter)
    : openrouter_(std::move(openrouter)) {
  for (auto& s : slots_) s = std::make_unique<PlanCatalogSlot>(clock);
}

const std::shared_ptr<PlanCatalogs>& PlanCatalogs::process() {
  static const std::shared_ptr<PlanCatalogs> instance =
      std::make_shared<PlanCatalogs>(Clock::system(), ModelsCatalog::process());
  return instance;
}

struct PlanCatalogSlotAccess {
  static async::SingleFlight<PlanCatalogResult>& flight(PlanCatalogSlot& s) { return s.flight_; }
};

namespace plan_catalog {

namespace {

bool is_success(int status) { return status >= 200 && status <= 299; }

PlanAuthError network(std::string text) { return PlanAuthError::with_text(PlanAuthError::Kind::Network, std::move(text)); }

// The fetch's own copy of what it was asked with; the token is wiped when the fetch is done with it.
struct FetchState {
  PlanProviderId plan;
  std::string api_base;
  SecretString token;
  std::optional<std::string> account_id;
  std::uint64_t generation;
  std::shared_ptr<PlanCatalogs> catalogs;
};

plan::PlanRequest provider_request(const FetchState& state, std::string_view path) {
  plan::PlanRequest request = plan::PlanRequest::get(state.api_base + std::string(path));
  request.header("User-Agent", kUserAgent);
  SecretString bearer = http_auth::bearer_header(state.token.expose());
  request.header("Authorization", bearer.expose());
  return request;
}

plan::PlanRequest chatgpt_request(const FetchState& state) {
  const plan::ChatGptCredentials credentials{state.api_base, state.account_id, state.token.clone()};
  return plan::chatgpt_models_request(credentials, kClientVersion);
}

// Sends one prepared request and gives the capped body text of a 2xx reply, else the plan error.
asio::awaitable<std::expected<std::string, PlanAuthError>> get_text(net::Client client, plan::PlanRequest request) {
  auto sending = std::move(request).send(client);
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const int status = reply->status();
  const std::size_t cap = is_success(status) ? kBodyCap : kErrorBodyCap;
  auto body = co_await net::http_body::read_capped(std::move(*reply), cap);
  if (!body) co_return std::unexpected(network(body.error().message()));
  if (!is_success(status)) co_return std::unexpected(plan_http::status_error(static_cast<std::uint16_t>(status), *body));
  co_return std::move(*body);
}

asio::awaitable<std::expected<PlanCatalog, PlanAuthError>> fetch_catalog(net::Client client,
                                                                         std::shared_ptr<FetchState> state) {
  switch (state->plan) {
    case PlanProviderId::ChatGpt: {
      CO_TRY_ASSIGN(auto text, co_await get_text(client, chatgpt_request(*state)));
      co_return chatgpt_catalog::build(text);
    }
    case PlanProviderId::Xai: {
      CO_TRY_ASSIGN(auto models, co_await get_text(client, provider_request(*state, "/language-models")));
      auto windows = co_await get_text(client, provider_request(*state, "/models"));
      if (!windows) {
        const std::string error = windows.error().message();
        log::warn(kLogTarget, "xAI's /models windows route failed; context windows fall back to the smallest in the lineup",
                  {{"error", error}});
        co_return parse_xai(models, std::nullopt);
      }
      co_return parse_xai(models, std::string_view(*windows));
    }
    case PlanProviderId::Kimi: {
      CO_TRY_ASSIGN(auto text, co_await get_text(client, provider_request(*state, "/models")));
      co_return parse_kimi(text);
    }
    case PlanProviderId::MiniMax: {
      CO_TRY_ASSIGN(auto text, co_await get_text(client, provider_request(*state, "/models")));
      CO_TRY_ASSIGN(auto rows, parse_minimax(text));
      // Keyless, through the OpenRouter catalog's own cache and in-flight fetch.
      auto openrouter = co_await models_catalog::list(std::string(), state->catalogs->openrouter());
      if (!openrouter) {
        const std::string error = openrouter.error().message();
        log::warn(kLogTarget, "OpenRouter's catalog was unreachable; MiniMax windows fall back to the documented floors",
                  {{"error", error}});
        co_return minimax_entries(std::move(rows), ModelList{});
      }
      co_return minimax_entries(std::move(rows), *openrouter);
    }
  }
  co_return std::unexpected(network("unknown plan"));
}

asio::awaitable<PlanCatalogResult> run_fetch(net::Client client, std::shared_ptr<FetchState> state) {
  auto built = co_await fetch_catalog(client, state);
  state->token.wipe();
  PlanCatalogResult result = built ? PlanCatalogResult(std::make_shared<const PlanCatalog>(std::move(*built)))
                                   : PlanCatalogResult(std::unexpected(std::move(built.error())));
  // The single flight forgets the fetch once it ends; a stale generation only keeps it out of the slot.
  state->catalogs->slot(state->plan).store(result, state->generation);
  co_return result;
}

// Built outside a coroutine (see catalog_cache.cpp).
async::SingleFlight<PlanCatalogResult>::Fetch make_flight(net::Client client, std::shared_ptr<FetchState> state) {
  return [client = std::move(client), state = std::move(state)]() { return run_fetch(client, state); };
}

std::shared_ptr<FetchState> make_state(PlanProviderId plan, PlanRequestContext& context, std::uint64_t generation,
                                       std::shared_ptr<PlanCatalogs> catalogs) {
  auto state = std::make_shared<FetchState>(FetchState{plan, std::move(context.api_base),
                                                       std::move(context.access_token),
                                                       std::move(context.account_id), generation, std::move(catalogs)});
  return state;
}

}  // namespace

asio::awaitable<std::expected<PlanCatalog, PlanAuthError>> get(PlanProviderId plan, PlanRequestContext context,
                                                               std::shared_ptr<PlanCatalogs> catalogs) {
  auto client = net::http_client::shared();
  if (!client) {
    context.access_token.wipe();
    co_return std::unexpected(network(client.error().message()));
  }
  PlanCatalogSlot& slot = catalogs->slot(plan);
  if (auto hit = slot.fresh()) {
    context.access_token.wipe();
    co_return PlanCatalog(*hit);
  }
  if (!net::may_carry_secret(std::string_view(context.api_base))) {
    context.access_token.wipe();
    co_return std::unexpected(network("refusing to send the plan token to a address that may not carry it: " + context.api_base));
  }
  const std::uint64_t generation = slot.generation();
  const std::string key = "plan#" + std::to_string(generation);
  auto flight = make_flight(*client, make_state(plan, context, generation, catalogs));
  auto result = co_await PlanCatalogSlotAccess::flight(slot).run(key, std::move(flight));
  if (!result) co_return std::unexpected(network("the request was cancelled"));
  CO_TRY_ASSIGN(auto shared, std::move(*result));
  co_return PlanCatalog(*shared);
}

void invalidate(PlanProviderId plan, PlanCatalogs& catalogs) { catalogs.slot(plan).invalidate(); }

std::optional<std::uint32_t> context_window(PlanProviderId plan, std::string_view model_id, PlanCatalogs& catalogs) {
  auto catalog = catalogs.slot(plan).fresh();
  if (!catalog) return std::nullopt;
  for (const auto& m : catalog->models) {
    if (m.id != model_id) continue;
    if (!m.context_length) return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(*m.context_length, 0xFFFF'FFFFu));
  }
  return std::nullopt;
}

}  // namespace plan_catalog
}  // namespace corvane::settings
