#pragma once
// A session's interface to the shared model router, shared by the session's tasks through a
// std::shared_ptr. The one production implementation is RouterModelPort (router_model_port.h); tests use
// ports of their own. Every operation may run on any thread; none holds a lock across a wait.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "router/chat_request.h"
#include "router/chat_stream.h"
#include "router/router_error.h"
#include "settings/document/model_binding.h"
#include "settings/document/wake_directive.h"

namespace corvane::core {

class ModelPort {
 public:
  virtual ~ModelPort() = default;

  // The streamed model call of a turn under the turn binding (pinned first when nothing is pinned).
  // Nothing is read before the first resumption. Without any binding: ConfigError "no model is bound for
  // <role> — pick one in Settings"; the router's own errors come back unchanged. The default refuses
  // (a port that only serves the frame measurement opens no calls).
  virtual asio::awaitable<std::expected<router::ChatStream, router::RouterError>> stream_turn(
      router::ChatRequest request);
  // The same call under `binding`; the turn binding is neither read nor changed.
  virtual asio::awaitable<std::expected<router::ChatStream, router::RouterError>> stream_turn_with(
      router::ChatRequest request, settings::ModelBinding binding);
  // The window of `binding` (none: the role's binding), waiting for the catalog when it is not cached;
  // 0 when unresolved or without any binding. The default answers context_window().
  virtual asio::awaitable<std::uint32_t> context_window_for(std::optional<settings::ModelBinding> binding);
  // context_window(), but waiting for the catalog when it is not cached; 0 when unresolved. The default
  // answers context_window().
  virtual asio::awaitable<std::uint32_t> resolve_context_window();

  // Drops the binding pinned for the running turn.
  virtual void clear_turn_binding() = 0;
  // Replaces the session's own binding in the router's session entry (none: follow the role's binding).
  // Nothing happens when the session has no entry.
  virtual void set_session_binding(std::optional<settings::ModelBinding> binding) = 0;
  // The session's own binding in the router's session entry; none when unset or when the session has no
  // entry. No fallback to the role's binding.
  virtual std::optional<settings::ModelBinding> session_binding() const = 0;
  // True when the settings list `transaction_id` as committed for the session's role (exact comparison).
  virtual bool is_role_binding_committed(std::string_view transaction_id) const = 0;
  // The binding of the session's role in the current settings.
  virtual std::optional<settings::ModelBinding> role_binding() const = 0;
  // Stores the used tokens and the window in the session's entry; nothing when it has none.
  virtual void report_context_usage(std::uint32_t used_tokens, std::uint32_t context_window) = 0;
  // The context window of the binding in force, from the catalog caches; 0 while it is not known. Never
  // waits.
  virtual std::uint32_t context_window() const = 0;

  // The turn-binding and directive operations the session loop uses. They default to a port without a
  // router entry (nothing pinned, no directive, nothing published), so ports that serve only the frame
  // measurement need not implement them.
  // Fixes the session's effective binding (its own, else its role's) for the turn that begins.
  virtual void pin_turn_binding() {}
  // The binding pinned for the running turn; none when nothing is pinned.
  virtual std::optional<settings::ModelBinding> turn_binding() const { return std::nullopt; }
  // The session's wake-binding directive not yet carried out, if any.
  virtual std::optional<settings::WakeBindingDirective> pending_wake_binding() const { return std::nullopt; }
  // Reports `directive` carried out, so it is not offered again.
  virtual void settle_wake_binding(const settings::WakeBindingDirective& directive) { (void)directive; }
  // Publishes the compaction status: 0 idle, 2 due or running, 3 ended without a committed boundary.
  virtual void set_compaction_state(std::uint8_t code) { (void)code; }
};

}  // namespace corvane::core
