#include "base/log/log.h"
#include "settings/plans/plan_catalog.h"

namespace corvane::settings::plan_catalog {

namespace {

RequestTraits listed_traits(const PlanCatalog& catalog, const std::string& model_id) {
  auto it = catalog.request_traits.find(model_id);
  return it == catalog.request_traits.end() ? RequestTraits{} : it->second;
}

}  // namespace

asio::awaitable<RequestTraits> model_traits(PlanProviderId plan, std::string model_id, PlanRequestContext context,
                                            std::shared_ptr<PlanCatalogs> catalogs) {
  PlanCatalogSlot& slot = catalogs->slot(plan);
  if (auto hit = slot.fresh()) {
    context.access_token.wipe();
    co_return listed_traits(*hit, model_id);
  }
  // A plan whose catalog just failed is not asked again on every turn.
  if (slot.recently_failed()) {
    context.access_token.wipe();
    co_return RequestTraits{};
  }
  auto fetch = get(plan, std::move(context), std::move(catalogs));
  auto catalog = co_await std::move(fetch);
  if (!catalog) {
    log::warn("corvane_settings::plan::catalog", "plan catalog unavailable; building the request with conservative model traits",
              {{"model", model_id}, {"error", catalog.error().message()}});
    co_return RequestTraits{};
  }
  co_return listed_traits(*catalog, model_id);
}

}  // namespace corvane::settings::plan_catalog
