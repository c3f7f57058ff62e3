#pragma once
// MCP hubs for real, in tests: a runtime whose threads run the reloads and the sessions while the test
// thread drives the manual clock and waits on futures (no timer of the test's own).
#include <nlohmann/json.hpp>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/async/runtime.h"
#include "base/clock.h"
#include "tools/mcp/mcp_hub.h"
#include "tools/mcp/mcp_servers.h"
#include "tools/mcp/mcp_token_store.h"

namespace corvane::tools::mcp::mcp_world {

using namespace std::chrono_literals;
using nlohmann::json;

// A runtime whose threads run the reloads and the sessions; the test thread waits on futures.
struct World {
  async::Runtime rt{{.worker_threads = 2}};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<McpHub> hub = std::make_shared<McpHub>(clock);

  ~World() {
    hub.reset();
    rt.shutdown();
  }

  template <class T>
  std::future<T> start(std::function<asio::awaitable<T>()> fn) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    async::spawn(rt.executor(), "mcp_test", [fn, promise]() -> asio::awaitable<void> {
      T value = co_await fn();
      promise->set_value(std::move(value));
    });
    return future;
  }

  std::future<bool> reload(std::vector<McpServerSpec> specs, std::vector<McpServerFailure> prerecorded = {},
                           std::shared_ptr<const McpTokenStore> token_store = nullptr) {
    auto h = hub;
    return start<bool>([h, specs, prerecorded, token_store]() -> asio::awaitable<bool> {
      co_await h->reload(specs, prerecorded, EgressPolicy(), token_store);
      co_return true;
    });
  }

  std::string call(std::string name, json arguments) {
    auto h = hub;
    return start<std::string>([h, name, arguments]() -> asio::awaitable<std::string> {
             auto r = co_await h->call_tool(name, arguments, 120s);
             if (!r) co_return "error: " + r.error().message();
             co_return (r->is_error ? "failed: " : "ok: ") + r->text;
           }).get();
  }
};

}  // namespace corvane::tools::mcp::mcp_world
