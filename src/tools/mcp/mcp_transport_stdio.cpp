#include <asio/any_io_executor.hpp>
#include <asio/this_coro.hpp>

#include "base/async/runtime.h"
#include "tools/contained_process.h"
#include "tools/mcp/jsonrpc_session.h"
#include "tools/mcp/mcp_transport.h"

namespace corvane::tools::mcp::mcp_transport {

namespace {

using Spawned = std::expected<std::unique_ptr<ChildHandle>, platform::ProcessError>;

std::string os_error(const platform::ProcessError& e) { return e.code ? e.code.message() : e.message(); }

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<McpSession>, McpClientError>> connect_stdio(
    std::string name, std::string command, std::vector<std::string> args, std::map<std::string, std::string> env) {
  platform::ChildSpec spec;
  spec.program = std::move(command);
  spec.args = std::move(args);
  for (auto& [key, value] : env) spec.env.emplace_back(key, std::move(value));
  spec.pipe_stdin = true;
  auto job = [spec = std::move(spec)]() -> Spawned { return contained_process::spawn_in_job(spec); };
  auto spawning = async::run_blocking(std::move(job));
  Spawned spawned = co_await std::move(spawning);
  if (!spawned) co_return std::unexpected(McpClientError::spawn_failed(name, os_error(spawned.error())));

  std::shared_ptr<ChildHandle> child = contained_process::contain(std::move(*spawned));
  Fd to_server = child->take_stdin();
  Fd from_server = child->take_stdout();
  Fd server_errors = child->take_stderr();
  if (!to_server.valid() || !from_server.valid()) co_return std::unexpected(McpClientError::stdio_unavailable());

  asio::any_io_executor ex = co_await asio::this_coro::executor;
  // The tree goes at once; waiting for it to be gone (reaping) is a blocking job nobody awaits.
  auto release = [child, ex]() mutable {
    (void)child->terminate_tree();
    auto reap = [child]() { (void)child->kill(); };
    async::post_blocking(ex, std::move(reap));
  };
  std::shared_ptr<JsonRpcSession> session =
      JsonRpcSession::start(name, std::move(to_server), std::move(from_server), std::move(server_errors), std::move(release));
  child.reset();
  auto handshake = session->initialize();
  std::expected<void, std::string> ready = co_await std::move(handshake);
  if (!ready) co_return std::unexpected(McpClientError::initialize_failed(std::move(ready).error()));
  co_return std::shared_ptr<McpSession>(std::move(session));
}

}  // namespace corvane::tools::mcp::mcp_transport
