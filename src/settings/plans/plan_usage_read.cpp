#include "settings/plans/plan_usage_read.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "base/async/runtime.h"
#include "base/log/log.h"
#include "net/http_client.h"
#include "settings/plans/endpoints.h"
#include "settings/plans/plan_refresh.h"
#include "settings/plans/plan_usage.h"
#include "settings/plans/plan_usage_readers.h"
#include "settings/secret_string.h"

namespace corvane::settings {

namespace {

constexpr std::string_view kLog = "corvane_app::plan";

PlanAuthError network(std::string text) { return PlanAuthError::with_text(PlanAuthError::Kind::Network, std::move(text)); }

// Kimi's and MiniMax's replies carry no balance that prices calls: only ChatGPT's and xAI's feed the mark.
bool keeps_credit_mark(PlanProviderId id) { return id == PlanProviderId::ChatGpt || id == PlanProviderId::Xai; }

}  // namespace

namespace plan_usage {

std::optional<std::uint64_t> credit_micros(std::optional<double> balance) {
  if (!balance || !std::isfinite(*balance) || *balance < 0) return std::nullopt;
  const double micros = std::round(*balance * 1'000'000.0);  // halves away from zero
  constexpr double two_to_64 = 18446744073709551616.0;
  if (micros > two_to_64) return std::nullopt;
  if (micros >= two_to_64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(micros);
}

net::Request chatgpt_request(const std::string& backend_base, const PlanCallAuth& access) {
  net::Request request;
  request.url = backend_base + "/usage";
  {
    SecretString bearer = http_auth::bearer_header(access.access_token.expose());
    request.headers.push_back({"Authorization", std::string(bearer.expose())});
  }
  request.headers.push_back({"originator", "brisklode"});
  if (access.account_id) request.headers.push_back({"ChatGPT-Account-Id", *access.account_id});
  return request;
}

asio::awaitable<std::expected<PlanUsage, PlanAuthError>> fetch(std::shared_ptr<const PlanEngine> engine,
                                                               net::Client client, PlanCallAuth access) {
  const Endpoints& endpoints = engine->endpoints();
  switch (engine->provider().key) {
    case PlanProviderId::ChatGpt: {
      auto sending = send_capped(client, chatgpt_request(endpoints.openai_backend_base, access));
      auto body = co_await std::move(sending);
      if (!body) co_return std::unexpected(std::move(body).error());
      co_return parse_chatgpt(*body);
    }
    case PlanProviderId::Kimi: {
      auto sending = get(client, access.base_url + "/usages", std::string(access.access_token.expose()));
      auto body = co_await std::move(sending);
      if (!body) co_return std::unexpected(std::move(body).error());
      co_return parse_kimi(*body);
    }
    case PlanProviderId::MiniMax: {
      auto sending = get(client, endpoints.minimax_api_origin + "/v1/token_plan/remains",
                         std::string(access.access_token.expose()));
      auto body = co_await std::move(sending);
      if (!body) co_return std::unexpected(std::move(body).error());
      co_return parse_minimax(*body);
    }
    case PlanProviderId::Xai:
      break;
  }
  auto reading = read_xai_usage(client, endpoints.xai_chat_base, std::move(access.access_token));
  co_return co_await std::move(reading);
}

}  // namespace plan_usage

namespace plan {

asio::awaitable<void> read_usage(std::shared_ptr<PlanEngine> engine) {
  auto asking = engine->access();
  auto access = co_await std::move(asking);
  if (!access) co_return;  // the refresh flow has already said what went wrong

  std::expected<PlanUsage, PlanAuthError> usage = std::unexpected(PlanAuthError{});
  if (auto client = net::http_client::shared(); !client) {
    usage = std::unexpected(network(client.error().message()));
  } else {
    auto fetching = plan_usage::fetch(engine, *client, std::move(*access));
    usage = co_await std::move(fetching);
  }
  if (!usage) {
    log::warn(kLog, "could not read the plan usage meter",
              {{"provider", engine->provider().id}, {"error", usage.error().message()}});
    co_return;
  }
  if (keeps_credit_mark(engine->provider().key)) {
    if (const auto micros = plan_usage::credit_micros(usage->credits.balance)) engine->raise_credit_mark(*micros);
  }
  engine->set_usage(std::move(*usage));
}

void usage_read_task(const asio::any_io_executor& ex, std::shared_ptr<PlanEngine> engine) {
  async::spawn(ex, "plan_usage_read", [engine = std::move(engine)]() mutable -> asio::awaitable<void> {
    auto reading = read_usage(std::move(engine));
    co_await std::move(reading);
  });
}

UsageReader usage_reader(asio::any_io_executor ex) {
  return [ex = std::move(ex)](std::shared_ptr<PlanEngine> engine) { usage_read_task(ex, std::move(engine)); };
}

}  // namespace plan

}  // namespace corvane::settings
