#pragma once
// OpenRouter's models catalog: the models it offers with context windows, prices and reasoning support,
// fetched with one GET of "<api root>/models" and kept in memory for 300 s. One fetch at a time serves
// every caller that asks while it runs; failures are never kept.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/async/single_flight.h"
#include "base/clock.h"
#include "settings/endpoint_kind.h"
#include "settings/openrouter/endpoints_error.h"
#include "settings/document/model_role.h"

namespace corvane::json {
struct RecordDesc;
}

namespace corvane::settings {

namespace openrouter_forms {
struct RawModel;
}

// One model of a catalog. JSON (compact and in-memory writers): "id", "name", "context_length",
// "pricing_prompt", "pricing_completion", "supports_tools", "supports_reasoning", "reasoning_efforts",
// "default_effort", "reasoning_mandatory", "recommended_for", "kind" in that order, absent values as
// null, "kind" left out for OpenRouter.
struct CatalogModel {
  std::string id;
  std::string name;
  std::optional<std::uint64_t> context_length;
  std::optional<double> pricing_prompt;      // US dollars per token
  std::optional<double> pricing_completion;  // US dollars per token
  bool supports_tools = false;
  bool supports_reasoning = false;
  std::vector<std::string> reasoning_efforts;  // as the reply lists them
  std::optional<std::string> default_effort;
  bool reasoning_mandatory = false;
  std::vector<ModelRole> recommended_for;  // roles whose default binding names this model, in preset row order
  EndpointKind kind = EndpointKind::OpenRouter;

  // Appends the compact form to `out`.
  void write_json(std::string& out) const;
  void to_json_value(nlohmann::json& out) const;
};

using ModelList = std::vector<CatalogModel>;
using SharedModelList = std::shared_ptr<const ModelList>;

namespace catalog {
// A reply row as the system keeps it: flags from the exact texts "tools" and "reasoning" among the
// supported parameters, kind OpenRouter.
CatalogModel model_entry(openrouter_forms::RawModel raw);
}  // namespace catalog

namespace models_catalog {

inline constexpr std::size_t kMaxModels = 4096;
inline constexpr std::size_t kBodyCap = 16 * 1024 * 1024;
inline constexpr std::size_t kErrorBodyCap = 64 * 1024;

// Decodes a 2xx body: Parse with the reader's message when it does not decode, or with "catalog
// returned N models, exceeding the 4096 cap" past the cap; else the entries in reply order.
std::expected<ModelList, EndpointsError> parse_models_response(std::string_view body);

}  // namespace models_catalog

// The catalog's process-wide state: the cached list and the one fetch in flight. Tests make their own
// with a manual clock; everything else uses process().
class ModelsCatalog {
 public:
  explicit ModelsCatalog(std::shared_ptr<const Clock> clock);
  static const std::shared_ptr<ModelsCatalog>& process();

  // The cached list while fewer than 300 s have passed since it was stored, else none.
  SharedModelList cached() const;
  // Replaces the cached list, stamped now.
  void store(SharedModelList list);
  // Forgets the cached list and lets go of the fetch in flight: the next list() starts a new one.
  void clear();

  const Clock& clock() const { return *clock_; }

  using FetchResult = std::expected<SharedModelList, EndpointsError>;

 private:
  friend struct ModelsCatalogAccess;
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex cache_mu_;
  SharedModelList list_;
  Clock::steady_time stored_{};
  mutable std::mutex flight_mu_;
  std::uint64_t generation_ = 0;  // names the in-flight slot; clear() moves to a new one
  async::SingleFlight<FetchResult> flight_;
};

namespace models_catalog {

// The catalog from the cache or from the one shared fetch, as a list of the caller's own. `key` is the
// OpenRouter key; an empty key sends the request without authorization.
asio::awaitable<std::expected<ModelList, EndpointsError>> list(
    std::string key, std::shared_ptr<ModelsCatalog> catalog = ModelsCatalog::process());

// The process catalog's operations.
void clear();
SharedModelList cached();
void store(SharedModelList list);

}  // namespace models_catalog

}  // namespace corvane::settings
