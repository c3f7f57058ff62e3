#pragma once
// The model catalogs of the four provider plans: the readers of each provider's model-list reply, the
// per-plan cache slot (fresh for 900 s, one fetch in flight, a generation that invalidation bumps) and the
// fetch that fills it. Entries are the same CatalogModel rows the OpenRouter catalog hands out.
#include <asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/single_flight.h"
#include "base/clock.h"
#include "settings/openrouter/openrouter_models.h"
#include "settings/plans/plan_auth_error.h"
#include "settings/plans/plan_http.h"
#include "settings/plans/plan_provider.h"
#include "settings/secret_string.h"

namespace corvane::settings {

// Two flags of a ChatGPT model that the router's request builder reads.
struct RequestTraits {
  bool supports_reasoning_summary = false;
  bool supports_parallel_tool_calls = false;
  bool operator==(const RequestTraits&) const = default;
};

struct PlanCatalog {
  ModelList models;                                     // in the order the reply lists them (ChatGPT: sorted)
  std::map<std::string, RequestTraits> request_traits;  // ChatGPT only
};
using SharedPlanCatalog = std::shared_ptr<const PlanCatalog>;
using PlanCatalogResult = std::expected<SharedPlanCatalog, PlanAuthError>;

// What a fetch needs from the caller: the provider's API base (an address that may carry a secret,
// net::may_carry_secret; the plan token is never sent anywhere else), the access token and, for
// ChatGPT, the account id.
struct PlanRequestContext {
  std::string api_base;
  SecretString access_token;
  std::optional<std::string> account_id;
};

namespace plan_catalog {

inline constexpr std::size_t kMaxRows = 512;
inline constexpr std::size_t kBodyCap = 4 * 1024 * 1024;
inline constexpr std::size_t kErrorBodyCap = 64 * 1024;
inline constexpr std::string_view kClientVersion = "1.2.3";
inline constexpr std::string_view kUserAgent = "brisklode/1.2.3";
inline constexpr std::string_view kLogTarget = "corvane_settings::plan";

// A MiniMax model-list row, read before the OpenRouter windows are joined to it.
struct MinimaxRow {
  std::string id;
  std::optional<std::string> display_name;
};

// The readers. Failures are Rejected with status 200: "Brisklode could not read <provider>'s model
// list: " and the reader's message (or "no model array in the response"), or "<provider>'s model list
// returned <n> models, past the 512 Brisklode accepts", counted before any row is dropped.
std::expected<PlanCatalog, PlanAuthError> parse_kimi(std::string_view body);
// An unreadable windows body only logs a warning; the lineup's floor of 256,000 is used then.
std::expected<PlanCatalog, PlanAuthError> parse_xai(std::string_view models_body,
                                                    std::optional<std::string_view> windows_body);
std::expected<std::vector<MinimaxRow>, PlanAuthError> parse_minimax(std::string_view body);
// Windows from OpenRouter's "minimax/<id>" entries (id compared in ASCII lower case), else the floors:
// 1,000,000 for ids starting "minimax-m3", 204,800 for the rest.
PlanCatalog minimax_entries(std::vector<MinimaxRow> rows, const ModelList& openrouter);

}  // namespace plan_catalog

namespace minimax {
// The MiniMax API base used when the sign-in reported no resource address.
std::string default_api_base();
}  // namespace minimax

// One plan's cache: the catalog stored with its instant and generation, the last failure's instant,
// each behind its own lock (never two held at once).
class PlanCatalogSlot {
 public:
  explicit PlanCatalogSlot(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

  // The stored catalog while fewer than 900 s have passed since it was stored.
  SharedPlanCatalog fresh() const;
  std::uint64_t generation() const;
  // Stores the outcome of a fetch started at `generation`: a success replaces the catalog and clears the
  // failure, a failure records its instant and keeps the catalog. False, with nothing changed, when the
  // slot was invalidated since.
  bool store(const PlanCatalogResult& result, std::uint64_t generation);
  // True while fewer than 60 s have passed since a failed fetch was recorded.
  bool recently_failed() const;
  // Bumps the generation, forgets the catalog and the failure; a fetch running now still answers its
  // waiters but stores nothing, and the next get starts a new one.
  void invalidate();

 private:
  friend struct PlanCatalogSlotAccess;
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex cache_mu_;
  std::uint64_t generation_ = 0;
  SharedPlanCatalog catalog_;
  Clock::steady_time stored_{};
  mutable std::mutex failure_mu_;
  std::optional<Clock::steady_time> failed_at_;
  async::SingleFlight<PlanCatalogResult> flight_;
};

// The four slots (in plan order) and the OpenRouter catalog MiniMax windows come from. Tests make their
// own with a manual clock; everything else uses process().
class PlanCatalogs {
 public:
  PlanCatalogs(std::shared_ptr<const Clock> clock, std::shared_ptr<ModelsCatalog> openrouter);
  static const std::shared_ptr<PlanCatalogs>& process();

  PlanCatalogSlot& slot(PlanProviderId plan) { return *slots_[static_cast<std::size_t>(plan)]; }
  const std::shared_ptr<ModelsCatalog>& openrouter() const { return openrouter_; }

 private:
  std::array<std::unique_ptr<PlanCatalogSlot>, 4> slots_;
  std::shared_ptr<ModelsCatalog> openrouter_;
};

namespace plan_catalog {

// The plan's fresh catalog, or the outcome of the one fetch for that plan shared by every caller asking
// meanwhile; the caller gets a copy of its own. A base that may not carry the token (net::may_carry_secret)
// is refused (Network) before anything is sent.
asio::awaitable<std::expected<PlanCatalog, PlanAuthError>> get(
    PlanProviderId plan, PlanRequestContext context,
    std::shared_ptr<PlanCatalogs> catalogs = PlanCatalogs::process());

void invalidate(PlanProviderId plan, PlanCatalogs& catalogs = *PlanCatalogs::process());

// The request traits of `model_id` for a call's body; never fails. From the fresh catalog without a
// fetch; both false, without a fetch or a log line, while the slot's last fetch failed less than 60 s
// ago; otherwise from get() (the credentials serve only that fetch), and when that fails both false
// with the warning "plan catalog unavailable; building the request with conservative model traits"
// (model, error). A model the catalog does not list has both false.
asio::awaitable<RequestTraits> model_traits(PlanProviderId plan, std::string model_id, PlanRequestContext context,
                                            std::shared_ptr<PlanCatalogs> catalogs = PlanCatalogs::process());

// The fresh catalog's window for `model_id` (exact): none without a fresh catalog or entry, 0 for an
// entry without a window, saturated at the largest 32-bit value.
std::optional<std::uint32_t> context_window(PlanProviderId plan, std::string_view model_id,
                                            PlanCatalogs& catalogs = *PlanCatalogs::process());

}  // namespace plan_catalog

namespace chatgpt_catalog {
// Reads the ChatGPT models reply into the catalog: rows of visibility absent or "list" (ASCII case
// ignored), ordered by priority (rows without one last) then slug, "ultra" left out of the efforts, the
// window from context_window else max_context_window, request traits per kept slug. Failures as the
// plan readers', naming "OpenAI".
std::expected<PlanCatalog, PlanAuthError> build(std::string_view body);
}  // namespace chatgpt_catalog

}  // namespace corvane::settings
