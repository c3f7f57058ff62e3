#pragma once
// An MCP session over a pair of pipes: JSON-RPC 2.0, one message per line in both directions (the MCP
// stdio framing), read and written by one thread of the session's own so that no I/O thread ever
// blocks on a server.
//
//   auto session = JsonRpcSession::start("docs", std::move(to_server), std::move(from_server),
//                                        std::move(server_errors), [child] { ... });
//   auto ready = co_await session->initialize();          // expected<void, std::string>
//   auto page = co_await session->list_tools(std::nullopt);
//
// Incoming lines are cut while reading, so no more than kMaxLineBytes plus one read chunk is ever held.
// At the first line that cannot be decoded (too long, not JSON, not a JSON-RPC 2.0 message) the session
// logs an error and closes, as if the server had closed its output: every waiting and later request
// fails with "connection closed". A reply with an id no request waits for is dropped; a request of the
// server is answered (`ping` with an empty result, anything else with the error -32601); notifications
// are read and ignored. A request whose awaiting coroutine is cancelled is forgotten and the server is
// told with notifications/cancelled.
//
// Dropping the last handle stops the thread and then runs `on_drop` (where the owner ends the server).
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/fd.h"
#include "tools/mcp/mcp_session.h"

namespace corvane::tools::mcp {

// The longest incoming line, its newline not counted (64 MiB).
inline constexpr std::size_t kMaxLineBytes = 67'108'864;

class JsonRpcSession final : public McpSession {
 public:
  // Takes the pipes over and starts the session's thread. `server_errors` (optional) is copied to the
  // application's standard error as it arrives, never parsed nor logged: what a server writes there
  // reaches the user exactly as an inherited stream would. `server` names the session in log records.
  static std::shared_ptr<JsonRpcSession> start(std::string server, Fd to_server, Fd from_server, Fd server_errors,
                                               std::move_only_function<void()> on_drop);

  ~JsonRpcSession() override;
  JsonRpcSession(const JsonRpcSession&) = delete;
  JsonRpcSession& operator=(const JsonRpcSession&) = delete;

  // One request and its answer: the result, or the server's error ("server error <code>: <message>"),
  // "connection closed" once the session has closed, "cancelled" when the awaiting coroutine was.
  // `params` null: none sent.
  asio::awaitable<std::expected<nlohmann::json, std::string>> request(std::string method,
                                                                      nlohmann::json params) override;
  // Sends a notification; nothing when the session has closed.
  asio::awaitable<void> notify(std::string method, nlohmann::json params) override;

  struct Core;

 private:
  JsonRpcSession() = default;
  std::shared_ptr<Core> core_;
};

}  // namespace corvane::tools::mcp
