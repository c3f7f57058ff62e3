#pragma once
// The Router: the one object every model call of the process passes through. Built once at start-up and
// shared with every session, command and background task. It holds the HTTP clients, the two concurrency
// pools, the OpenRouter key and the settings snapshot (both swappable at run time), the hooks the
// application installs, the per-session model records, the per-model warm locks of the catalog warm-up
// and the embedding cache. Nothing in it is persisted.
//
//   auto router = Router::make(settings, writer, std::move(key), {.executor = rt.executor()});
//   (*router)->with_credit_observer(alert).with_plan_credentials(PlanProviderId::Kimi, engine);
//   std::shared_ptr<Router> shared = std::move(*router);
//   ...
//   auto permit = co_await shared->acquire_permit(Pool::Chat);   // QueueExhausted after 120 s
//   auto key = shared->api_key();                                // this call's key, whatever comes later
//
// Every operation may run on any thread. The settings snapshot and the key are swapped whole: a reader
// keeps the value it took. The session records, the warm-lock map and the embedding cache each have
// their own mutex, held only for map work, never across a wait and never two at once. The only waits are
// acquire_permit and resolve_context_window.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/semaphore.h"
#include "base/clock.h"
#include "base/uuid.h"
#include "net/client.h"
#include "router/embed_cache.h"
#include "router/router_error.h"
#include "router/router_hooks.h"
#include "settings/document/model_binding.h"
#include "settings/document/model_role.h"
#include "settings/document/wake_directive.h"
#include "settings/endpoint_kind.h"
#include "settings/plans/plan_provider.h"
#include "settings/secret_string.h"

namespace corvane::events {
class WriterHandle;
}

namespace corvane::settings {
struct Settings;
class CatalogCache;
class PlanCatalogs;
template <class V>
class FreshCache;
using AliasCache = FreshCache<std::string>;
}  // namespace corvane::settings

namespace corvane::router {

class OpenRouterClient;
class ChatStream;
struct ChatRequest;
namespace cookie_jar {
class CookieJar;
}
namespace embed {
struct EmbedRequest;
struct EmbedOutcome;
}  // namespace embed
namespace rerank {
struct RerankRequest;
struct RerankOutcome;
}  // namespace rerank
namespace web_search {
struct WebSearchResult;
}

// The two concurrency pools: chat calls, and embedding, rerank and web search calls.
enum class Pool : std::uint8_t { Chat, Aux };
// "chat", "aux".
std::string_view pool_name(Pool pool);

// A session's compaction state as the router stores it; the loop and the commands set the codes.
namespace compaction {
inline constexpr std::uint8_t kNormal = 0;
inline constexpr std::uint8_t kQueued = 1;
inline constexpr std::uint8_t kCompacting = 2;
inline constexpr std::uint8_t kError = 3;
}  // namespace compaction

enum class CompactionRequestOutcome : std::uint8_t { Queued, AlreadyPending, NoSession };

// What the interface shows of one session's model.
struct SessionModelView {
  settings::ModelRole role;
  settings::ModelBinding default_binding;  // the role's binding in the settings
  std::optional<settings::ModelBinding> override_binding;
  settings::ModelBinding effective_binding;  // the override when set, else the default
  std::uint32_t context_tokens = 0;
  std::uint32_t context_window = 0;  // 0: unknown
  std::uint8_t compaction_state = compaction::kNormal;
  friend bool operator==(const SessionModelView&, const SessionModelView&) = default;
};

// What the router runs on and reads from. The defaults are the process's own; tests hand in a manual
// clock, their io_context and caches of their own.
struct RouterOptions {
  // Times the permit waits.
  std::shared_ptr<Clock> clock = Clock::system();
  // Where catalog warm-ups run. Without one, context_window never starts a warm-up (it answers 0 on a
  // miss, as it does whenever no runtime is there to run one).
  std::optional<asio::any_io_executor> executor;
  std::shared_ptr<settings::CatalogCache> endpoint_cache;  // null: the process's
  std::shared_ptr<settings::AliasCache> aliases;           // null: the process's
  std::shared_ptr<settings::PlanCatalogs> plan_catalogs;   // null: the process's
};

class Router {
 public:
  // The OpenRouter API root; request paths go under "/api/v1/".
  static constexpr std::string_view kApiBase = "https://openrouter.ai";
  static constexpr std::chrono::seconds kPermitWait{120};
  static constexpr std::size_t kChatPermits = 256;
  static constexpr std::size_t kAuxPermits = 128;
  // The three clients' limits. Request/reply calls live within the whole-request limit; a streamed
  // chat call lifts it per request and bounds the peer's silence instead.
  static constexpr std::chrono::seconds kConnectTimeout{10};
  static constexpr std::chrono::seconds kGeneralTimeout{120};
  static constexpr std::chrono::seconds kPlanTimeout{300};
  static constexpr std::string_view kPlainPlanUserAgent = "brisklode/1.2.3";
  // The silence a streamed chat call allows in place of the whole-request limit (net::Request's
  // request_timeout 0 and idle_timeout), so that a long answer is never cut while it keeps coming.
  static constexpr std::chrono::seconds kOpenRouterStreamIdle{120};
  static constexpr std::chrono::seconds kPlanStreamIdle{300};

  // Builds the three clients, the pools and the empty maps. An empty key is accepted (calls to
  // OpenRouter cannot succeed until one is set). Fails only when a client cannot be built:
  // ConfigError "failed to build the general HTTP client: <cause>" (or "plan HTTP client", "plain plan
  // HTTP client").
  static std::expected<std::unique_ptr<Router>, RouterError> make(std::shared_ptr<const settings::Settings> settings,
                                                                  events::WriterHandle writer,
                                                                  settings::SecretString api_key,
                                                                  RouterOptions options = {});
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Start-up wiring, before the router is shared. Each replaces what was there.
  Router& with_credit_observer(std::shared_ptr<CreditObserver> observer);
  Router& with_safety_observer(std::shared_ptr<SafetyCallObserver> observer);
  Router& with_plan_credentials(settings::PlanProviderId plan, std::shared_ptr<PlanTokenSource> source);
  Router& with_plan_usage_sink(settings::PlanProviderId plan, std::shared_ptr<PlanUsageObserver> sink);
  // Set once: a sink offered when one is set already is dropped (false).
  bool set_wake_binding_sink(std::shared_ptr<WakeBindingSink> sink);
  std::shared_ptr<WakeBindingSink> wake_binding_sink() const;

  // ---- key and settings -------------------------------------------------------------------------
  // The key for one call (or a series of them): a later set_api_key does not change it. The bytes are
  // zeroed when the last holder of a key lets go of it.
  std::shared_ptr<const settings::SecretString> api_key() const;
  void set_api_key(settings::SecretString key);
  std::shared_ptr<const settings::Settings> settings() const;
  // Swaps the snapshot in; the session records are not touched. For changes of wake-binding directives.
  void store_settings(std::shared_ptr<const settings::Settings> settings);
  // Swaps the snapshot in under the session lock and forgets the stored window of every session that
  // follows its role (the role's binding may have changed); sessions with their own binding keep theirs.
  void apply_settings(std::shared_ptr<const settings::Settings> settings);

  // ---- per-call parts ---------------------------------------------------------------------------
  const std::string& api_base() const;
  const net::Client& general_client() const;     // OpenRouter: 10 s connect, 120 s whole request
  const net::Client& plan_client() const;        // plan calls: 10 s connect, 300 s whole request
  const net::Client& plain_plan_client() const;  // the same with the product's user agent
  // The process's Cloudflare cookie jar, which ChatGPT-plan calls on the plan client apply around each
  // request (the engine keeps no cookies of its own).
  const std::shared_ptr<cookie_jar::CookieJar>& plan_cookie_jar() const;
  const events::WriterHandle& writer() const;
  std::chrono::nanoseconds permit_wait() const { return kPermitWait; }
  // The clock the router was built with (dates Retry-After values, times permit waits).
  const std::shared_ptr<Clock>& clock() const;
  // A client for one OpenRouter call (include "router/openrouter_client.h"): the base URL, the general
  // client, the key of this moment and a copy of the writer handle, checked by OpenRouterClient::make
  // (ConfigError when the base URL is not OpenRouter's over https); it carries the router's cost-resolver
  // clock and slots.
  std::expected<OpenRouterClient, RouterError> openrouter_client() const;

  // One permit of `pool`, waiting in arrival order for at most 120 s. Out of time: a warn record
  // ("router concurrency pool saturated; permit acquire timed out", pool, waited_secs) and
  // QueueExhausted{120 s}. A closed pool, or a wait cancelled by the caller: QueueExhausted{0}, no
  // record. The permit goes back when it is destroyed.
  asio::awaitable<std::expected<async::SemaphorePermit, RouterError>> acquire_permit(Pool pool) const;
  // Permits of `pool` free now (for tests and diagnostics).
  std::size_t available_permits(Pool pool) const;

  // The plan's token source for a plan kind; none for openrouter or when the plan has none.
  std::shared_ptr<PlanTokenSource> plan_credentials_for(settings::EndpointKind kind) const;
  // ConfigError "this router has no <plan>-plan credential source, so a plan-bound call cannot be made".
  std::expected<std::shared_ptr<PlanTokenSource>, RouterError> require_plan_credentials(
      settings::PlanProviderId plan) const;
  std::shared_ptr<PlanUsageObserver> plan_usage_sink(settings::PlanProviderId plan) const;
  struct XaiPlanHandles {
    std::shared_ptr<PlanTokenSource> tokens;
    std::shared_ptr<PlanUsageObserver> usage;
  };
  // For xai_plan when both hooks of the xAI plan are there; otherwise none.
  std::optional<XaiPlanHandles> xai_plan_handles(settings::EndpointKind kind) const;
  // The credit observer for an openrouter binding; none for plan bindings.
  std::shared_ptr<CreditObserver> credit_observer_for(const settings::ModelBinding& binding) const;
  std::shared_ptr<SafetyCallObserver> safety_observer() const;
  // The settings' allow_provider_fallback; always true for the observer role.
  bool provider_fallback_allowed(settings::ModelRole role) const;

  // ---- sessions ---------------------------------------------------------------------------------
  // Registers `key` with `role` and the role binding's window as known now. The first registration of
  // a key wins; a later one changes nothing.
  void bind_session(std::string_view key, settings::ModelRole role);
  void unbind_session(std::string_view key);
  std::optional<settings::ModelBinding> binding_for_role(settings::ModelRole role) const;
  std::optional<settings::ModelBinding> session_override(std::string_view key) const;
  // The session's own binding, else its role's; none for an unknown key or when neither exists.
  std::optional<settings::ModelBinding> effective_binding(std::string_view key) const;
  // Sets or clears the session's own binding and stores the window of the binding now in force (0 when
  // not known yet). Ignored for an unknown key, also one removed meanwhile.
  void set_session_binding(std::string_view key, std::optional<settings::ModelBinding> binding);
  // The pending wake-binding directive of `key` in the settings, if any.
  std::optional<settings::WakeBindingDirective> session_binding_override(std::string_view key) const;
  // True when the role's binding names both a model and an upstream.
  bool role_binding_pins_upstream(settings::ModelRole role) const;
  bool is_transaction_committed(settings::ModelRole role, std::string_view transaction) const;
  void set_context_usage(std::string_view key, std::uint32_t tokens, std::uint32_t window);
  void set_session_compaction_state(std::string_view key, std::uint8_t state);
  // Queued from normal or error; AlreadyPending while queued or compacting; NoSession for an unknown key.
  CompactionRequestOutcome request_compaction(std::string_view key);
  // None for an unknown key, and when the session's role has no binding (even with an override). The
  // window is the effective binding's when known, else the last stored one.
  std::optional<SessionModelView> session_model_view(std::string_view key) const;
  std::vector<std::string> sessions_with_role(settings::ModelRole role) const;

  // ---- context windows --------------------------------------------------------------------------
  // The window the catalogs know now, without fetching: none when the answering catalog is not cached
  // or does not list the model. Plan kinds ask the plan's catalog by exact model id; openrouter asks
  // the model's cached endpoints: the first whose tag equals the upstream ignoring ASCII case, else the
  // smallest window; with no upstream the largest; 0 for an empty list.
  std::optional<std::uint32_t> cached_context_window(const settings::ModelBinding& binding) const;
  // Never waits: the cached window, else 0, starting one background warm-up of the model's catalog
  // unless one runs already. A failed warm-up logs "catalog warm failed" (endpoint, model, error).
  std::uint32_t context_window(const settings::ModelBinding& binding) const;
  // Waits for the model's warm lock and fetches the catalog when it is still missing; 0 when the
  // catalog does not know the model or the fetch failed (then a warn record "catalog warm failed;
  // context window unresolved this turn"). The warm lock is released also when the caller gives up.
  asio::awaitable<std::uint32_t> resolve_context_window(settings::ModelBinding binding) const;
  // The model's one-permit warm lock, created on first use and kept for the router's life.
  std::shared_ptr<async::Semaphore> endpoint_warm_lock(std::string_view model) const;

  // ---- streamed chat ----------------------------------------------------------------------------
  // A session's model turn (include "router/chat_stream.h" and "router/chat_request.h"): the role's
  // snake-case name is recorded, and provider fallbacks are allowed as provider_fallback_allowed says.
  // See chat::open_stream for the steps and errors.
  asio::awaitable<std::expected<ChatStream, RouterError>> stream_chat(settings::ModelRole role,
                                                                      settings::ModelBinding binding,
                                                                      ChatRequest request,
                                                                      std::optional<Uuid> project_id) const;
  // For an openai_plan binding whose reply headers carry the plan's usage ("x-codex-"): hands the
  // reading to the ChatGPT usage sink (when set) and answers its balance in millionths, if any. None for
  // every other binding and for headers without a reading.
  std::optional<std::uint64_t> report_plan_usage(const settings::ModelBinding& binding,
                                                 const net::Headers& headers) const;
  // The plan catalogs the plan calls read their model traits from.
  const std::shared_ptr<settings::PlanCatalogs>& plan_catalogs() const;

  // ---- embedding cache --------------------------------------------------------------------------
  // Hold the mutex for cache_get and cache_put only; never across the call that fills the cache.
  std::mutex& embed_cache_mutex() const;
  embed::EmbedCache& embed_cache() const;

  // ---- auxiliary calls (embed.h, rerank.h, web_search.h) ----------------------------------------
  // Each holds one "aux" permit from before its first record until it returns, runs in the call frame of
  // non_streaming::call, and writes nothing when refused before it has its permit and its client. A
  // caller that cancels one stops it where it waits: the permit goes back, no further record is written,
  // nothing is cached.
  asio::awaitable<std::expected<async::SemaphorePermit, RouterError>> acquire_aux_permit() const {
    return acquire_permit(Pool::Aux);
  }
  // The credit observer every OpenRouter call tells (none until start-up sets one).
  std::shared_ptr<CreditObserver> credit_observer() const;
  // The vectors of `request`'s texts, by position. A request embedded before (the same texts in the same
  // order) is answered from the cache: no permit, no request, no record. Refusals before the call:
  // embed::validate_request's and canonical_hash's ConfigError, QueueExhausted, the client's error. A
  // successful call's vectors are cached (a concurrent identical call's earlier entry stays).
  asio::awaitable<std::expected<embed::EmbedOutcome, RouterError>> embed(embed::EmbedRequest request,
                                                                         std::string actor_id,
                                                                         std::optional<Uuid> project_id) const;
  // Relevance scores of `request`'s documents for its query. Refusals before the call: ConfigError
  // "rerank query must not be empty", "rerank request requires at least one document", the canonical
  // hash's, "query length overflow", "document count overflow"; QueueExhausted; the client's error.
  asio::awaitable<std::expected<rerank::RerankOutcome, RouterError>> rerank(rerank::RerankRequest request,
                                                                            std::string actor_id,
                                                                            std::optional<Uuid> project_id) const;
  // One web search through the executor model; its records go under `session_id`. See web_search.h.
  asio::awaitable<std::expected<std::vector<web_search::WebSearchResult>, RouterError>> web_search(
      std::string query, std::string session_id, std::optional<Uuid> project_id) const;

  struct Impl;

 private:
  explicit Router(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::router
