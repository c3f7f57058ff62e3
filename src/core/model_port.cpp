#include "core/model_port.h"

namespace corvane::core {

namespace {
constexpr std::string_view kNoCalls = "this session's model port makes no model calls";
}

asio::awaitable<std::expected<router::ChatStream, router::RouterError>> ModelPort::stream_turn(
    router::ChatRequest request) {
  (void)request;
  co_return std::unexpected(router::RouterError(router::RouterError::ConfigError{std::string(kNoCalls)}));
}

asio::awaitable<std::expected<router::ChatStream, router::RouterError>> ModelPort::stream_turn_with(
    router::ChatRequest request, settings::ModelBinding binding) {
  (void)request;
  (void)binding;
  co_return std::unexpected(router::RouterError(router::RouterError::ConfigError{std::string(kNoCalls)}));
}

asio::awaitable<std::uint32_t> ModelPort::context_window_for(std::optional<settings::ModelBinding> binding) {
  (void)binding;
  co_return context_window();
}

asio::awaitable<std::uint32_t> ModelPort::resolve_context_window() { co_return context_window(); }

}  // namespace corvane::core
