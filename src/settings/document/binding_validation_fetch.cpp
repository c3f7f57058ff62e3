#include <asio/this_coro.hpp>

#include <atomic>
#include <memory>

#include "base/async/oneshot.h"
#include "base/async/runtime.h"
#include "base/try.h"
#include "settings/document/binding_validation.h"
#include "settings/endpoint_kind.h"
#include "settings/openrouter/endpoints.h"
#include "settings/secret_string.h"

namespace corvane::settings::binding_validation {

namespace {

// Shared by the fan-out's workers, which may outlive a caller that stopped at a failure.
struct FanOut {
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::function<asio::awaitable<void>(std::size_t)> job;
  std::vector<async::OneshotSender<bool>> done;
};

asio::awaitable<void> fan_out_worker(std::shared_ptr<FanOut> state) {
  for (;;) {
    if (state->stop.load()) co_return;
    const std::size_t i = state->next.fetch_add(1);
    if (i >= state->count) co_return;
    co_await state->job(i);
    (void)state->done[i].send(true);
  }
}

// Runs job(i) for every i below `count`, started in index order with at most `limit` running at once,
// and hands each index to `take` in index order as soon as its job has finished. When `take` answers
// false no further job starts and the call returns; jobs already running finish unobserved.
asio::awaitable<void> ordered_fan_out(std::size_t count, std::size_t limit,
                                      std::function<asio::awaitable<void>(std::size_t)> job,
                                      std::function<bool(std::size_t)> take) {
  auto state = std::make_shared<FanOut>();
  state->count = count;
  state->job = std::move(job);
  std::vector<async::OneshotReceiver<bool>> receivers;
  for (std::size_t i = 0; i < count; ++i) {
    auto [tx, rx] = async::oneshot<bool>();
    state->done.push_back(std::move(tx));
    receivers.push_back(std::move(rx));
  }
  auto executor = co_await asio::this_coro::executor;
  for (std::size_t w = 0; w < std::min(limit, count); ++w) {
    async::spawn(executor, "binding-fetch", [state]() { return fan_out_worker(state); });
  }
  for (std::size_t i = 0; i < count; ++i) {
    auto received = co_await receivers[i].receive();
    if (!received || !take(i)) {
      state->stop.store(true);
      co_return;
    }
  }
}

struct SlugEntry {
  std::string slug;
  ModelRole role;
};

}  // namespace

asio::awaitable<std::expected<EndpointListMap, BindingFailure>> fetch_endpoint_lists(std::vector<RoleBinding> bindings,
                                                                                     Sources sources) {
  std::map<std::string, ModelRole> first_role;
  for (const auto& [role, binding] : bindings) {
    if (binding.kind == EndpointKind::OpenRouter) first_role.try_emplace(binding.model, role);
  }
  auto slugs = std::make_shared<std::vector<SlugEntry>>();
  for (const auto& [slug, role] : first_role) slugs->push_back({slug, role});
  auto results = std::make_shared<std::vector<std::optional<std::expected<EndpointList, EndpointsError>>>>(slugs->size());
  auto fetch = std::make_shared<decltype(sources.endpoints)>(std::move(sources.endpoints));

  EndpointListMap out;
  std::optional<BindingFailure> failure;
  // Converted into locals first: g++ 12 destroys the captures twice when the conversion sits in the
  // argument list of an awaited call.
  std::function<asio::awaitable<void>(std::size_t)> job = [slugs, results, fetch](std::size_t i) -> asio::awaitable<void> {
    auto r = co_await (*fetch)((*slugs)[i].slug);
    (*results)[i].emplace(std::move(r));
  };
  std::function<bool(std::size_t)> take = [&](std::size_t i) {
        auto& r = *(*results)[i];
        if (!r) {
          operator_error::log_catalog_error(r.error());
          failure = catalog_failure(role_name((*slugs)[i].role), r.error());
          return false;
        }
        out.emplace((*slugs)[i].slug, std::move(*r));
        return true;
      };
  co_await ordered_fan_out(slugs->size(), kMaxConcurrentFetches, std::move(job), std::move(take));
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return out;
}

asio::awaitable<std::expected<PlanCatalogMap, BindingFailure>> fetch_plan_catalogs(std::vector<RoleBinding> bindings,
                                                                                  Sources sources) {
  struct PlanEntry {
    PlanProviderId plan;
    ModelRole role;
    std::string model;
  };
  std::map<PlanProviderId, PlanEntry> named;
  for (const auto& [role, binding] : bindings) {
    if (auto plan = plan_of(binding.kind)) named.try_emplace(*plan, PlanEntry{*plan, role, binding.model});
  }
  for (const auto& [plan, entry] : named) {
    if (sources.plan_connected(plan)) continue;
    BindingError err;
    err.kind = BindingError::Kind::PlanNotConnected;
    err.model = entry.model;
    err.plan = plan;
    co_return std::unexpected(wrap_binding_error(role_name(entry.role), err));
  }
  auto plans = std::make_shared<std::vector<PlanEntry>>();
  for (const auto& [plan, entry] : named) plans->push_back(entry);
  auto results = std::make_shared<std::vector<std::optional<std::expected<PlanCatalog, PlanAuthError>>>>(plans->size());
  auto fetch = std::make_shared<decltype(sources.plan_catalog)>(std::move(sources.plan_catalog));

  PlanCatalogMap out;
  std::optional<BindingFailure> failure;
  std::function<asio::awaitable<void>(std::size_t)> job = [plans, results, fetch](std::size_t i) -> asio::awaitable<void> {
    auto r = co_await (*fetch)((*plans)[i].plan);
    (*results)[i].emplace(std::move(r));
  };
  std::function<bool(std::size_t)> take = [&](std::size_t i) {
        auto& r = *(*results)[i];
        const PlanEntry& entry = (*plans)[i];
        if (!r) {
          failure = plan_catalog_failure(role_name(entry.role), entry.plan, r.error());
          return false;
        }
        out.emplace(entry.plan, std::move(*r));
        return true;
      };
  co_await ordered_fan_out(plans->size(), kMaxConcurrentFetches, std::move(job), std::move(take));
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return out;
}

asio::awaitable<std::expected<std::vector<ValidatedBinding>, BindingFailure>> validate_all(
    std::vector<RoleBinding> bindings, Sources sources) {
  CO_TRY_ASSIGN(auto lists, co_await fetch_endpoint_lists(bindings, sources));

  std::optional<ModelList> models;
  const RoleBinding* first_effort = nullptr;
  for (const auto& pair : bindings) {
    if (pair.second.kind == EndpointKind::OpenRouter && pair.second.effort) {
      first_effort = &pair;
      break;
    }
  }
  if (first_effort) {
    auto fetched = co_await sources.models();
    if (!fetched) {
      operator_error::log_catalog_error(fetched.error());
      co_return std::unexpected(catalog_failure(role_name(first_effort->first), fetched.error()));
    }
    models = std::move(*fetched);
  }

  CO_TRY_ASSIGN(auto plans, co_await fetch_plan_catalogs(bindings, sources));
  co_return validate_bindings(bindings, lists, models, plans);
}

Sources default_sources(std::string api_base, std::string key,
                        std::function<std::optional<PlanRequestContext>(PlanProviderId)> plan_context) {
  auto held = std::make_shared<SecretString>(SecretString::adopt(std::move(key)));
  auto contexts = std::make_shared<decltype(plan_context)>(std::move(plan_context));
  Sources s;
  s.endpoints = [api_base, held](std::string slug) {
    return endpoints::list(api_base, std::move(slug), std::string(held->expose()));
  };
  s.models = [held]() { return models_catalog::list(std::string(held->expose())); };
  s.plan_connected = [contexts](PlanProviderId plan) { return (*contexts)(plan).has_value(); };
  s.plan_catalog = [contexts](PlanProviderId plan) -> asio::awaitable<std::expected<PlanCatalog, PlanAuthError>> {
    auto context = (*contexts)(plan);
    if (!context) co_return std::unexpected(PlanAuthError::of(PlanAuthError::Kind::Expired));
    auto got = co_await plan_catalog::get(plan, std::move(*context));
    co_return got;
  };
  return s;
}

}  // namespace corvane::settings::binding_validation
