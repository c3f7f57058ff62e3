#pragma once
// The model port of a live session over the shared Router, and the web search a session hands to its
// WebSearch tool. The router never sees a session: the port speaks for it under its key, role and
// project.
//
//   auto port = router_session::attach(router, "agent-7f3a", ModelRole::Leader, project);
//   session.model_port = port;                     // the turn loop's only way to the router
//   RouterWebSearch search{"agent-7f3a", router, project};
//
// The binding in force, first match wins: the turn binding when one is pinned; the session's own binding
// in its router entry; the entry's role binding; without an entry, the port's role binding. Ports made
// with one key share one entry: dropping any of them removes it for all, after which their lookups fall
// back to the role binding and their writes to the entry do nothing.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "core/model_port.h"
#include "core/web_search.h"
#include "settings/document/model_role.h"

namespace corvane::router {
class Router;
}

namespace corvane::core {

class RouterModelPort final : public ModelPort {
 public:
  // Use router_session::attach, which registers the session with the router first.
  RouterModelPort(std::shared_ptr<router::Router> router, std::string session_id, settings::ModelRole role,
                  std::optional<Uuid> project_id);
  // Removes the session's entry from the router (for every port of the same key).
  ~RouterModelPort() override;
  RouterModelPort(const RouterModelPort&) = delete;
  RouterModelPort& operator=(const RouterModelPort&) = delete;

  asio::awaitable<std::expected<router::ChatStream, router::RouterError>> stream_turn(
      router::ChatRequest request) override;
  asio::awaitable<std::expected<router::ChatStream, router::RouterError>> stream_turn_with(
      router::ChatRequest request, settings::ModelBinding binding) override;
  void pin_turn_binding() override;
  void clear_turn_binding() override;
  void set_session_binding(std::optional<settings::ModelBinding> binding) override;
  std::optional<settings::ModelBinding> session_binding() const override;
  bool is_role_binding_committed(std::string_view transaction_id) const override;
  // Pins the binding in force when nothing is pinned; none only when nothing is bound anywhere (the
  // next call then looks again).
  std::optional<settings::ModelBinding> turn_binding() const override;
  std::optional<settings::ModelBinding> role_binding() const override;
  std::optional<settings::WakeBindingDirective> pending_wake_binding() const override;
  // Hands the directive to the application's wake-binding sink; nothing without one.
  void settle_wake_binding(const settings::WakeBindingDirective& directive) override;
  asio::awaitable<std::uint32_t> context_window_for(std::optional<settings::ModelBinding> binding) override;
  void report_context_usage(std::uint32_t used_tokens, std::uint32_t context_window) override;
  void set_compaction_state(std::uint8_t code) override;
  std::uint32_t context_window() const override;
  asio::awaitable<std::uint32_t> resolve_context_window() override;

  const std::string& session_id() const { return session_id_; }
  settings::ModelRole role() const { return role_; }

 private:
  // The binding in force without the turn binding: the router entry's, else the port's role binding.
  std::optional<settings::ModelBinding> entry_or_role_binding() const;
  // The binding in force; pins it when `pin` and nothing is pinned.
  std::optional<settings::ModelBinding> binding_in_force(bool pin) const;
  // "no model is bound for <role> — pick one in Settings".
  router::RouterError unbound_error() const;

  std::shared_ptr<router::Router> router_;
  std::string session_id_;
  settings::ModelRole role_;
  std::optional<Uuid> project_id_;
  mutable std::mutex turn_mu_;  // guards turn_binding_ only; taken before the router's session lock
  mutable std::optional<settings::ModelBinding> turn_binding_;
};

namespace router_session {

// Registers `session_id` with `role` in the router (an entry already there is left as it is) and builds
// the session's port with no turn binding.
std::shared_ptr<RouterModelPort> attach(std::shared_ptr<router::Router> router, std::string session_id,
                                        settings::ModelRole role, std::optional<Uuid> project_id);

}  // namespace router_session

class RouterWebSearch final : public WebSearchCapability {
 public:
  RouterWebSearch(std::string session_id, std::shared_ptr<router::Router> router, std::optional<Uuid> project_id)
      : session_id_(std::move(session_id)), router_(std::move(router)), project_id_(project_id) {}

  // Router::web_search under the session's id and project, each result's excerpt as the hit's snippet;
  // a RouterError becomes its message() text ("configuration error: ...", "network error: ...").
  asio::awaitable<std::expected<std::vector<WebSearchHit>, WebSearchError>> search(std::string query) const override;

 private:
  std::string session_id_;
  std::shared_ptr<router::Router> router_;
  std::optional<Uuid> project_id_;
};

}  // namespace corvane::core
