#include "settings/plans/plan_commands.h"

#include <utility>

#include "base/async/oneshot.h"
#include "base/async/runtime.h"
#include "base/json/writer.h"
#include "settings/document/model_binding.h"
#include "settings/plans/plan_refresh.h"

namespace corvane::settings::plan_commands {

namespace {

constexpr PlanProviderId kProviderOrder[] = {PlanProviderId::ChatGpt, PlanProviderId::Xai, PlanProviderId::Kimi,
                                             PlanProviderId::MiniMax};

}  // namespace

std::string PlanModelListing::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("models");
  w.begin_array();
  for (std::size_t i = 0; i < models.size(); ++i) {
    if (i) w.comma();
    models[i].write_json(out);
  }
  w.end_array();
  w.comma();
  w.key("failures");
  w.begin_array();
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i) w.comma();
    w.begin_object();
    w.key("provider");
    w.string(json_name(failures[i].provider));
    w.comma();
    w.key("message");
    w.string(failures[i].message);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

asio::awaitable<EngineModels> engine_models(std::shared_ptr<PlanEngine> engine, std::shared_ptr<PlanCatalogs> catalogs) {
  EngineModels out;
  if (!engine->status().usable) {
    out.skipped = true;
    co_return out;
  }
  auto asking = plan::refresh_plan_tokens(engine, false);
  auto access = co_await std::move(asking);
  if (!access) {
    out.error = std::move(access).error();
    co_return out;
  }
  PlanRequestContext context{std::move(access->base_url), std::move(access->access_token),
                             std::move(access->account_id)};
  auto fetching = plan_catalog::get(engine->provider().key, std::move(context), std::move(catalogs));
  auto catalog = co_await std::move(fetching);
  if (!catalog) {
    out.error = std::move(catalog).error();
    co_return out;
  }
  out.models = std::move(catalog->models);
  co_return out;
}

asio::awaitable<PlanModelListing> list_plan_models(const PlanRegistry& registry, std::shared_ptr<PlanCatalogs> catalogs) {
  const auto ex = co_await asio::this_coro::executor;
  std::vector<async::OneshotReceiver<EngineModels>> outcomes;
  for (const PlanProviderId id : kProviderOrder) {
    auto [tx, rx] = async::oneshot<EngineModels>();
    outcomes.push_back(std::move(rx));
    auto task = [engine = registry.lookup(id), catalogs, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
      auto listing = engine_models(std::move(engine), std::move(catalogs));
      auto got = co_await std::move(listing);
      (void)tx.send(std::move(got));
    };
    async::spawn(ex, "plan_models", std::move(task));
  }
  PlanModelListing listing;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    auto receiving = outcomes[i].receive();
    auto got = co_await std::move(receiving);
    if (!got || got->skipped) continue;
    if (got->error) {
      listing.failures.push_back({provider_kind_of(kProviderOrder[i]), got->error->message()});
      continue;
    }
    for (auto& model : got->models) listing.models.push_back(std::move(model));
  }
  co_return listing;
}

asio::awaitable<std::expected<PlanAccessMap, SettingsIpcError>> access_for_bindings(const PlanRegistry& registry,
                                                                                   ModelBinding binding) {
  PlanAccessMap out;
  // One binding names at most one plan; a set keeps the walk in provider order should that grow.
  std::vector<PlanProviderId> plans;
  if (const auto plan = plan_of(binding.kind)) plans.push_back(*plan);
  for (const PlanProviderId id : plans) {
    auto engine = registry.lookup(id);
    auto asking = engine->access();
    auto access = co_await std::move(asking);
    if (access) {
      out.emplace(id, std::move(*access));
      continue;
    }
    if (access.error().is_transient()) {
      co_return std::unexpected(SettingsIpcError::from_plan_error(access.error(), provider_kind_of(id)));
    }
  }
  co_return out;
}

}  // namespace corvane::settings::plan_commands
