#include "router/router.h"

#include <asio/this_coro.hpp>

#include <functional>
#include <limits>
#include <map>
#include <unordered_map>
#include <utility>

#include "base/ascii.h"
#include "base/async/runtime.h"
#include "base/log/log.h"
#include "base/try.h"
#include "events/writer_handle.h"
#include "router/catalog_warm.h"
#include "router/chat_call.h"
#include "router/chat_request.h"
#include "router/chat_stream.h"
#include "router/cookie_jar.h"
#include "router/cost_lookups.h"
#include "router/openrouter_client.h"
#include "router/rate_limits.h"
#include "settings/document/settings.h"
#include "settings/openrouter/alias.h"
#include "settings/openrouter/catalog_cache.h"
#include "settings/plans/plan_catalog.h"

namespace corvane::router {

namespace {

constexpr std::string_view kPoolLogTarget = "corvane_router";

// A shared value swapped whole. The lock covers only the pointer copy: libstdc++ 12's atomic
// shared_ptr is opaque to ThreadSanitizer, and the copy is all a reader pays.
template <class T>
class SharedSlot {
 public:
  explicit SharedSlot(std::shared_ptr<const T> value) : value_(std::move(value)) {}
  std::shared_ptr<const T> load() const {
    std::lock_guard lk(mu_);
    return value_;
  }
  // Returns the previous value, so that the caller lets go of it outside the lock.
  std::shared_ptr<const T> exchange(std::shared_ptr<const T> value) {
    std::lock_guard lk(mu_);
    return std::exchange(value_, std::move(value));
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

struct SessionModelEntry {
  std::optional<settings::ModelBinding> override_binding;
  std::uint32_t context_tokens = 0;
  std::uint32_t context_window = 0;
  std::uint8_t compaction_state = compaction::kNormal;
  settings::ModelRole role;
};

std::optional<settings::ModelBinding> role_binding(const settings::Settings& s, settings::ModelRole role) {
  auto it = s.bindings.find(role);
  if (it == s.bindings.end()) return std::nullopt;
  return it->second;
}

std::uint32_t cap_window(std::uint64_t tokens) {
  return tokens > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                            : static_cast<std::uint32_t>(tokens);
}

std::expected<net::Client, RouterError> build_client(std::string_view which, net::ClientConfig config) {
  auto client = net::Client::build(std::move(config));
  if (!client) {
    return std::unexpected(RouterError(
        RouterError::ConfigError{"failed to build the " + std::string(which) + ": " + client.error().message()}));
  }
  return std::move(*client);
}

net::ClientConfig client_config(std::chrono::seconds whole, std::optional<std::string> user_agent) {
  net::ClientConfig c;
  c.connect_timeout = Router::kConnectTimeout;
  c.request_timeout = whole;
  c.idle_per_host = 4;
  c.user_agent = std::move(user_agent);
  return c;
}

}  // namespace

struct Router::Impl {
  Impl(net::Client general, net::Client plan, net::Client plain_plan, events::WriterHandle writer_handle,
       std::shared_ptr<const settings::Settings> snapshot, settings::SecretString key, RouterOptions opts)
      : general_client(std::move(general)),
        plan_client(std::move(plan)),
        plain_plan_client(std::move(plain_plan)),
        writer(std::move(writer_handle)),
        clock(opts.clock ? std::move(opts.clock) : Clock::system()),
        executor(std::move(opts.executor)),
        caches{opts.endpoint_cache ? std::move(opts.endpoint_cache) : settings::CatalogCache::process(),
               opts.aliases ? std::move(opts.aliases) : settings::alias::process_cache(),
               opts.plan_catalogs ? std::move(opts.plan_catalogs) : settings::PlanCatalogs::process()},
        chat_pool(kChatPermits, clock),
        aux_pool(kAuxPermits, clock),
        settings(std::move(snapshot)),
        api_key(std::make_shared<const settings::SecretString>(std::move(key))) {}

  const std::string api_base{kApiBase};
  const net::Client general_client;
  const net::Client plan_client;
  const net::Client plain_plan_client;
  const std::shared_ptr<cookie_jar::CookieJar> plan_cookies = cookie_jar::CookieJar::process();
  const events::WriterHandle writer;
  const std::shared_ptr<Clock> clock;
  const std::optional<asio::any_io_executor> executor;
  const CatalogCaches caches;
  const std::shared_ptr<CostLookups> cost_lookups = std::make_shared<CostLookups>(clock);

  mutable async::Semaphore chat_pool;
  mutable async::Semaphore aux_pool;

  mutable std::mutex warm_mu;
  mutable TextMap<std::shared_ptr<async::Semaphore>> warm_locks;

  mutable std::mutex sessions_mu;
  TextMap<SessionModelEntry> sessions;

  mutable std::mutex embed_mu;
  mutable embed::EmbedCache embed;

  SharedSlot<settings::Settings> settings;
  SharedSlot<settings::SecretString> api_key;

  std::shared_ptr<CreditObserver> credit_observer;
  std::shared_ptr<SafetyCallObserver> safety_observer;
  std::map<settings::PlanProviderId, std::shared_ptr<PlanTokenSource>> plan_credentials;
  std::map<settings::PlanProviderId, std::shared_ptr<PlanUsageObserver>> plan_usage_sinks;

  mutable std::mutex wake_mu;
  std::shared_ptr<WakeBindingSink> wake_sink;

  async::Semaphore& pool(Pool p) const { return p == Pool::Chat ? chat_pool : aux_pool; }
};

std::string_view pool_name(Pool pool) { return pool == Pool::Chat ? "chat" : "aux"; }

std::expected<std::unique_ptr<Router>, RouterError> Router::make(std::shared_ptr<const settings::Settings> settings,
                                                                 events::WriterHandle writer,
                                                                 settings::SecretString api_key,
                                                                 RouterOptions options) {
  auto general = TRY(build_client("general HTTP client", client_config(kGeneralTimeout, std::nullopt)));
  auto plan = TRY(build_client("plan HTTP client", client_config(kPlanTimeout, std::nullopt)));
  auto plain_plan =
      TRY(build_client("plain plan HTTP client", client_config(kPlanTimeout, std::string(kPlainPlanUserAgent))));
  if (!settings) settings = std::make_shared<const settings::Settings>();
  auto impl = std::make_unique<Impl>(std::move(general), std::move(plan), std::move(plain_plan), std::move(writer),
                                     std::move(settings), std::move(api_key), std::move(options));
  return std::unique_ptr<Router>(new Router(std::move(impl)));
}

Router::Router(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Router::~Router() = default;

Router& Router::with_credit_observer(std::shared_ptr<CreditObserver> observer) {
  impl_->credit_observer = std::move(observer);
  return *this;
}

Router& Router::with_safety_observer(std::shared_ptr<SafetyCallObserver> observer) {
  impl_->safety_observer = std::move(observer);
  return *this;
}

Router& Router::with_plan_credentials(settings::PlanProviderId plan, std::shared_ptr<PlanTokenSource> source) {
  impl_->plan_credentials[plan] = std::move(source);
  return *this;
}

Router& Router::with_plan_usage_sink(settings::PlanProviderId plan, std::shared_ptr<PlanUsageObserver> sink) {
  impl_->plan_usage_sinks[plan] = std::move(sink);
  return *this;
}

bool Router::set_wake_binding_sink(std::shared_ptr<WakeBindingSink> sink) {
  std::lock_guard lk(impl_->wake_mu);
  if (impl_->wake_sink) return false;
  impl_->wake_sink = std::move(sink);
  return true;
}

std::shared_ptr<WakeBindingSink> Router::wake_binding_sink() const {
  std::lock_guard lk(impl_->wake_mu);
  return impl_->wake_sink;
}

// ---- key and settings ---------------------------------------------------------------------------

std::shared_ptr<const settings::SecretString> Router::api_key() const { return impl_->api_key.load(); }

void Router::set_api_key(settings::SecretString key) {
  auto old = impl_->api_key.exchange(std::make_shared<const settings::SecretString>(std::move(key)));
  // `old` goes here (outside the slot's lock), or with the last call still holding it.
}

std::shared_ptr<const settings::Settings> Router::settings() const { return impl_->settings.load(); }

void Router::store_settings(std::shared_ptr<const settings::Settings> settings) {
  if (!settings) return;
  auto old = impl_->settings.exchange(std::move(settings));
}

void Router::apply_settings(std::shared_ptr<const settings::Settings> settings) {
  if (!settings) return;
  std::shared_ptr<const settings::Settings> old;
  {
    std::lock_guard lk(impl_->sessions_mu);
    old = impl_->settings.exchange(std::move(settings));
    for (auto& [key, entry] : impl_->sessions)
      if (!entry.override_binding) entry.context_window = 0;
  }
}

// ---- per-call parts -----------------------------------------------------------------------------

const std::string& Router::api_base() const { return impl_->api_base; }
const net::Client& Router::general_client() const { return impl_->general_client; }
const net::Client& Router::plan_client() const { return impl_->plan_client; }
const net::Client& Router::plain_plan_client() const { return impl_->plain_plan_client; }
const events::WriterHandle& Router::writer() const { return impl_->writer; }
const std::shared_ptr<Clock>& Router::clock() const { return impl_->clock; }
const std::shared_ptr<cookie_jar::CookieJar>& Router::plan_cookie_jar() const { return impl_->plan_cookies; }

std::expected<OpenRouterClient, RouterError> Router::openrouter_client() const {
  auto client = OpenRouterClient::make(impl_->general_client, impl_->api_base, api_key(), impl_->writer);
  if (client) client->with_cost_lookups(impl_->cost_lookups);
  return client;
}

asio::awaitable<std::expected<async::SemaphorePermit, RouterError>> Router::acquire_permit(Pool pool) const {
  auto op = impl_->pool(pool).acquire_for(kPermitWait);
  auto got = co_await std::move(op);
  if (got) co_return std::move(*got);
  if (got.error().kind != async::AsyncError::Kind::timed_out)
    co_return std::unexpected(RouterError(RouterError::QueueExhausted{}));
  log::warn(kPoolLogTarget, "router concurrency pool saturated; permit acquire timed out",
            {{"pool", pool_name(pool)}, {"waited_secs", static_cast<std::uint64_t>(kPermitWait.count())}});
  co_return std::unexpected(RouterError(RouterError::QueueExhausted{kPermitWait}));
}

std::size_t Router::available_permits(Pool pool) const { return impl_->pool(pool).available(); }

std::shared_ptr<PlanTokenSource> Router::plan_credentials_for(settings::EndpointKind kind) const {
  auto plan = settings::plan_of(kind);
  if (!plan) return nullptr;
  auto it = impl_->plan_credentials.find(*plan);
  return it == impl_->plan_credentials.end() ? nullptr : it->second;
}

std::expected<std::shared_ptr<PlanTokenSource>, RouterError> Router::require_plan_credentials(
    settings::PlanProviderId plan) const {
  auto it = impl_->plan_credentials.find(plan);
  if (it == impl_->plan_credentials.end() || !it->second)
    return std::unexpected(RouterError(RouterError::ConfigError{missing_plan_source_text(plan)}));
  return it->second;
}

std::shared_ptr<PlanUsageObserver> Router::plan_usage_sink(settings::PlanProviderId plan) const {
  auto it = impl_->plan_usage_sinks.find(plan);
  return it == impl_->plan_usage_sinks.end() ? nullptr : it->second;
}

std::optional<Router::XaiPlanHandles> Router::xai_plan_handles(settings::EndpointKind kind) const {
  if (kind != settings::EndpointKind::XaiPlan) return std::nullopt;
  auto tokens = plan_credentials_for(kind);
  auto usage = plan_usage_sink(settings::PlanProviderId::Xai);
  if (!tokens || !usage) return std::nullopt;
  return XaiPlanHandles{std::move(tokens), std::move(usage)};
}

std::shared_ptr<CreditObserver> Router::credit_observer_for(const settings::ModelBinding& binding) const {
  if (binding.kind != settings::EndpointKind::OpenRouter) return nullptr;
  return impl_->credit_observer;
}

std::shared_ptr<SafetyCallObserver> Router::safety_observer() const { return impl_->safety_observer; }

bool Router::provider_fallback_allowed(settings::ModelRole role) const {
  return role == settings::ModelRole::Observer || settings()->allow_provider_fallback;
}

// ---- sessions -----------------------------------------------------------------------------------

void Router::bind_session(std::string_view key, settings::ModelRole role) {
  // The window is looked up before the lock: a lookup may start a warm-up.
  auto binding = binding_for_role(role);
  const std::uint32_t window = binding ? context_window(*binding) : 0;
  std::lock_guard lk(impl_->sessions_mu);
  if (impl_->sessions.contains(key)) return;
  SessionModelEntry entry;
  entry.context_window = window;
  entry.role = role;
  impl_->sessions.emplace(std::string(key), std::move(entry));
}

void Router::unbind_session(std::string_view key) {
  std::lock_guard lk(impl_->sessions_mu);
  auto it = impl_->sessions.find(key);
  if (it != impl_->sessions.end()) impl_->sessions.erase(it);
}

std::optional<settings::ModelBinding> Router::binding_for_role(settings::ModelRole role) const {
  return role_binding(*settings(), role);
}

std::optional<settings::ModelBinding> Router::session_override(std::string_view key) const {
  std::lock_guard lk(impl_->sessions_mu);
  auto it = impl_->sessions.find(key);
  if (it == impl_->sessions.end()) return std::nullopt;
  return it->second.override_binding;
}

std::optional<settings::ModelBinding> Router::effective_binding(std::string_view key) const {
  std::lock_guard lk(impl_->sessions_mu);
  auto it = impl_->sessions.find(key);
  if (it == impl_->sessions.end()) return std::nullopt;
  if (it->second.override_binding) return it->second.override_binding;
  // Read under the session lock, so that an apply_settings is seen entirely before or after.
  return role_binding(*settings(), it->second.role);
}

void Router::set_session_binding(std::string_view key, std::optional<settings::ModelBinding> binding) {
  std::optional<settings::ModelRole> role;
  {
    std::lock_guard lk(impl_->sessions_mu);
    auto it = impl_->sessions.find(key);
    if (it != impl_->sessions.end()) role = it->second.role;
  }
  std::uint32_t window = 0;
  if (binding) {
    window = context_window(*binding);
  } else if (role) {
    if (auto rb = binding_for_role(*role)) window = context_window(*rb);
  }
  std::lock_guard lk(impl_->sessions_mu);
  auto it = impl_->sessions.find(key);
  if (it == impl_->sessions.end()) return;
  it->second.override_binding = std::move(binding);
  it->second.context_window = window;
}

std::optional<settings::WakeBindingDirective> Router::session_binding_override(std::string_view key) const {
  auto snapshot = settings();
  auto it = snapshot->pending_wake_bindings.find(std::string(key));
  if (it == snapshot->pending_wake_bindings.end()) return std::nullopt;
  return it->second;
}

bool Router::role_binding_pins_upstream(settings::ModelRole role) const {
  auto binding = binding_for_role(role);
  return binding && !binding->model.empty() && !binding->upstream.empty();
}

bool Router::is_transaction_committed(settings::ModelRole role, std::string_view transaction) const {
  auto snapshot = settings();
  auto it = snapshot->committed_role_binding_transactions.find(role);
  if (it == snapshot->committed_role_binding_transactions.end()) return false;
  for (const auto& t : it->second)
    if (t == transaction) return true;
  return false;
}

void Router::set_context_usage(std::string_view key, std::uint32_t tokens, std::uint32_t window) {
  std::lock_guard lk(impl_->sessions_mu);
  auto it = impl_->sessions.find(key);
  if (it == impl_->sessions.end()) return;
  it->second.context_tokens = tokens;
  it->second.context_window = window;
}

void Router::set_session_compaction_state(std::string_view key, std::uint8_t state) {
  std::lock_guard lk(impl_->sessions_mu);
  auto it = impl_->sessions.find(key);
  if (it != impl_->sessions.end()) it->second.compaction_state = state;
}

CompactionRequestOutcome Router::request_compaction(std::string_view key) {
  std::lock_guard lk(impl_->sessions_mu);
  auto it = impl_->sessions.find(key);
  if (it == impl_->sessions.end()) return CompactionRequestOutcome::NoSession;
  auto& state = it->second.compaction_state;
  if (state == compaction::kQueued || state == compaction::kCompacting) return CompactionRequestOutcome::AlreadyPending;
  state = compaction::kQueued;
  return CompactionRequestOutcome::Queued;
}

std::optional<SessionModelView> Router::session_model_view(std::string_view key) const {
  SessionModelView view;
  {
    std::lock_guard lk(impl_->sessions_mu);
    auto it = impl_->sessions.find(key);
    if (it == impl_->sessions.end()) return std::nullopt;
    const SessionModelEntry& e = it->second;
    auto default_binding = role_binding(*settings(), e.role);
    if (!default_binding) return std::nullopt;
    view.role = e.role;
    view.default_binding = std::move(*default_binding);
    view.override_binding = e.override_binding;
    view.context_tokens = e.context_tokens;
    view.context_window = e.context_window;
    view.compaction_state = e.compaction_state;
  }
  view.effective_binding = view.override_binding ? *view.override_binding : view.default_binding;
  if (const std::uint32_t known = context_window(view.effective_binding); known != 0) view.context_window = known;
  return view;
}

std::vector<std::string> Router::sessions_with_role(settings::ModelRole role) const {
  std::vector<std::string> keys;
  std::lock_guard lk(impl_->sessions_mu);
  for (const auto& [key, entry] : impl_->sessions)
    if (entry.role == role) keys.push_back(key);
  return keys;
}

// ---- context windows ----------------------------------------------------------------------------

std::optional<std::uint32_t> Router::cached_context_window(const settings::ModelBinding& binding) const {
  if (auto plan = settings::plan_of(binding.kind))
    return settings::plan_catalog::context_window(*plan, binding.model, *impl_->caches.plans);
  auto list = impl_->caches.endpoints->get_fresh(binding.model);
  if (!list) return std::nullopt;
  if (list->empty()) return 0;
  std::uint64_t smallest = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t largest = 0;
  for (const auto& endpoint : *list) {
    if (!binding.upstream.empty() && ascii::iequals(endpoint.tag, binding.upstream))
      return cap_window(endpoint.context_length);
    smallest = std::min(smallest, endpoint.context_length);
    largest = std::max(largest, endpoint.context_length);
  }
  return cap_window(binding.upstream.empty() ? largest : smallest);
}

std::uint32_t Router::context_window(const settings::ModelBinding& binding) const {
  if (binding.model.empty()) return 0;
  if (auto known = cached_context_window(binding)) return *known;
  if (!impl_->executor) return 0;
  auto lock = endpoint_warm_lock(binding.model);
  auto guard = lock->try_acquire();
  if (!guard) return 0;  // a warm-up of this model runs already
  auto source = plan_credentials_for(binding.kind);
  async::spawn(*impl_->executor, "catalog_warm",
               [guard = std::move(*guard), kind = binding.kind, model = binding.model, key = api_key(),
                source = std::move(source), caches = impl_->caches]() mutable {
                 return catalog_warm_task(std::move(guard), kind, std::move(model), std::move(key),
                                          std::move(source), std::move(caches));
               });
  return 0;
}

asio::awaitable<std::uint32_t> Router::resolve_context_window(settings::ModelBinding binding) const {
  if (binding.model.empty()) co_return 0;
  if (auto known = cached_context_window(binding)) co_return *known;
  auto lock = endpoint_warm_lock(binding.model);
  auto wait = lock->acquire();
  auto guard = co_await std::move(wait);
  if (!guard) co_return 0;  // the caller gave up waiting
  // Someone else's fetch may have filled the cache while this caller queued.
  if (auto known = cached_context_window(binding)) co_return *known;

  std::expected<void, std::string> warmed;
  std::shared_ptr<PlanTokenSource> source;
  const auto plan = settings::plan_of(binding.kind);
  if (plan) {
    auto required = require_plan_credentials(*plan);
    if (required) source = std::move(*required);
    else warmed = std::unexpected(std::get<RouterError::ConfigError>(required.error().variant()).text);
  }
  if (warmed) {
    auto op = warm_catalog(binding.kind, binding.model, api_key(), std::move(source), impl_->caches);
    warmed = co_await std::move(op);
  }
  if (!warmed) {
    // A caller that gave up is gone, not failed: the shared fetch goes on for the others.
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) co_return 0;
    log::warn(kWarmLogTarget, "catalog warm failed; context window unresolved this turn",
              {{"endpoint", settings::json_name(binding.kind)}, {"model", binding.model}, {"error", warmed.error()}});
    co_return 0;
  }
  co_return cached_context_window(binding).value_or(0);
}

std::shared_ptr<async::Semaphore> Router::endpoint_warm_lock(std::string_view model) const {
  std::lock_guard lk(impl_->warm_mu);
  auto it = impl_->warm_locks.find(model);
  if (it != impl_->warm_locks.end()) return it->second;
  auto lock = std::make_shared<async::Semaphore>(1, impl_->clock);
  impl_->warm_locks.emplace(std::string(model), lock);
  return lock;
}

// ---- embedding cache ----------------------------------------------------------------------------

std::mutex& Router::embed_cache_mutex() const { return impl_->embed_mu; }

std::shared_ptr<CreditObserver> Router::credit_observer() const { return impl_->credit_observer; }
embed::EmbedCache& Router::embed_cache() const { return impl_->embed; }

// ---- streamed chat ----------------------------------------------------------------------------

asio::awaitable<std::expected<ChatStream, RouterError>> Router::stream_chat(settings::ModelRole role,
                                                                            settings::ModelBinding binding,
                                                                            ChatRequest request,
                                                                            std::optional<Uuid> project_id) const {
  return chat::open_stream(*this, std::string(settings::role_name(role)), std::move(binding), std::move(request),
                           project_id, provider_fallback_allowed(role));
}

std::optional<std::uint64_t> Router::report_plan_usage(const settings::ModelBinding& binding,
                                                       const net::Headers& headers) const {
  if (binding.kind != settings::EndpointKind::OpenAiPlan) return std::nullopt;
  auto reading = rate_limits::from_headers(headers);
  if (!reading) return std::nullopt;
  std::optional<std::uint64_t> balance = reading->credits ? reading->credits->balance_micros : std::nullopt;
  if (auto sink = plan_usage_sink(settings::PlanProviderId::ChatGpt)) sink->observe_rate_limits(std::move(*reading));
  return balance;
}

const std::shared_ptr<settings::PlanCatalogs>& Router::plan_catalogs() const { return impl_->caches.plans; }

}  // namespace corvane::router
