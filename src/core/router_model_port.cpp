#include "core/router_model_port.h"

#include <utility>

#include "router/router.h"
#include "router/router_hooks.h"
#include "router/web_search.h"

namespace corvane::core {

RouterModelPort::RouterModelPort(std::shared_ptr<router::Router> router, std::string session_id,
                                 settings::ModelRole role, std::optional<Uuid> project_id)
    : router_(std::move(router)), session_id_(std::move(session_id)), role_(role), project_id_(project_id) {}

RouterModelPort::~RouterModelPort() { router_->unbind_session(session_id_); }

std::optional<settings::ModelBinding> RouterModelPort::entry_or_role_binding() const {
  if (auto b = router_->effective_binding(session_id_)) return b;
  return router_->binding_for_role(role_);
}

std::optional<settings::ModelBinding> RouterModelPort::binding_in_force(bool pin) const {
  std::lock_guard lk(turn_mu_);
  if (turn_binding_) return turn_binding_;
  auto found = entry_or_role_binding();
  if (pin) turn_binding_ = found;
  return found;
}

router::RouterError RouterModelPort::unbound_error() const {
  return router::RouterError::ConfigError{"no model is bound for " + std::string(settings::role_name(role_)) +
                                          " \xE2\x80\x94 pick one in Settings"};
}

asio::awaitable<std::expected<router::ChatStream, router::RouterError>> RouterModelPort::stream_turn(
    router::ChatRequest request) {
  auto binding = binding_in_force(/*pin=*/true);
  if (!binding) co_return std::unexpected(unbound_error());
  request.session_key = session_id_;
  auto call = router_->stream_chat(role_, std::move(*binding), std::move(request), project_id_);
  co_return co_await std::move(call);
}

asio::awaitable<std::expected<router::ChatStream, router::RouterError>> RouterModelPort::stream_turn_with(
    router::ChatRequest request, settings::ModelBinding binding) {
  request.session_key = session_id_;
  auto call = router_->stream_chat(role_, std::move(binding), std::move(request), project_id_);
  co_return co_await std::move(call);
}

void RouterModelPort::pin_turn_binding() {
  // The router is read first: the turn lock is held only for the swap.
  auto found = entry_or_role_binding();
  std::lock_guard lk(turn_mu_);
  turn_binding_ = std::move(found);
}

void RouterModelPort::clear_turn_binding() {
  std::lock_guard lk(turn_mu_);
  turn_binding_.reset();
}

void RouterModelPort::set_session_binding(std::optional<settings::ModelBinding> binding) {
  router_->set_session_binding(session_id_, std::move(binding));
}

std::optional<settings::ModelBinding> RouterModelPort::session_binding() const {
  return router_->session_override(session_id_);
}

bool RouterModelPort::is_role_binding_committed(std::string_view transaction_id) const {
  return router_->is_transaction_committed(role_, transaction_id);
}

std::optional<settings::ModelBinding> RouterModelPort::turn_binding() const { return binding_in_force(true); }

std::optional<settings::ModelBinding> RouterModelPort::role_binding() const { return router_->binding_for_role(role_); }

std::optional<settings::WakeBindingDirective> RouterModelPort::pending_wake_binding() const {
  return router_->session_binding_override(session_id_);
}

void RouterModelPort::settle_wake_binding(const settings::WakeBindingDirective& directive) {
  if (auto sink = router_->wake_binding_sink()) sink->settled(session_id_, directive);
}

asio::awaitable<std::uint32_t> RouterModelPort::context_window_for(std::optional<settings::ModelBinding> binding) {
  if (!binding) binding = router_->binding_for_role(role_);
  if (!binding) co_return 0;
  auto resolve = router_->resolve_context_window(std::move(*binding));
  co_return co_await std::move(resolve);
}

void RouterModelPort::report_context_usage(std::uint32_t used_tokens, std::uint32_t context_window) {
  router_->set_context_usage(session_id_, used_tokens, context_window);
}

void RouterModelPort::set_compaction_state(std::uint8_t code) { router_->set_session_compaction_state(session_id_, code); }

std::uint32_t RouterModelPort::context_window() const {
  auto binding = binding_in_force(/*pin=*/false);
  return binding ? router_->context_window(*binding) : 0;
}

asio::awaitable<std::uint32_t> RouterModelPort::resolve_context_window() {
  auto binding = binding_in_force(/*pin=*/false);
  if (!binding) co_return 0;
  auto resolve = router_->resolve_context_window(std::move(*binding));
  co_return co_await std::move(resolve);
}

namespace router_session {

std::shared_ptr<RouterModelPort> attach(std::shared_ptr<router::Router> router, std::string session_id,
                                        settings::ModelRole role, std::optional<Uuid> project_id) {
  router->bind_session(session_id, role);
  return std::make_shared<RouterModelPort>(std::move(router), std::move(session_id), role, project_id);
}

}  // namespace router_session

asio::awaitable<std::expected<std::vector<WebSearchHit>, WebSearchError>> RouterWebSearch::search(
    std::string query) const {
  auto call = router_->web_search(std::move(query), session_id_, project_id_);
  auto found = co_await std::move(call);
  if (!found) co_return std::unexpected(WebSearchError{found.error().message()});
  std::vector<WebSearchHit> hits;
  hits.reserve(found->size());
  for (auto& result : *found)
    hits.push_back(WebSearchHit{std::move(result.url), std::move(result.title), std::move(result.content)});
  co_return hits;
}

}  // namespace corvane::core
