// An MCP tools/call over streamable HTTP signed by the OAuth client, beside its anchor in the same run:
//   ours    hub->call_tool("mcp__oauth__echo") on a server that signs in with OAuth: the bearer token
//           comes from the connection's OAuth client (its FIFO mutex, the credential copy, the expiry
//           check) before each request;
//   anchor  the same call on the same server configured with a fixed "Authorization" header.
// The server is the tests' fake HTTPS server on loopback answering in JSON. Both sequential, 2,000
// calls after 200 to warm up, interleaved in blocks of 100 so that drift in the machine's load hits
// both alike; p50 and p99. Target: ours at most 1.2x the anchor.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "base/async/runtime.h"
#include "net/engine.h"
#include "platform/secrets/memory_secret_store.h"
#include "settings/keyring_mcp.h"
#include "testkit/fake_https.h"
#include "tools/mcp/mcp_servers.h"
#include "tools/mcp/mcp_token_store.h"

namespace {

using namespace std::chrono_literals;
namespace mcp = corvane::tools::mcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kWarm = 200;
constexpr int kRounds = 2000;
constexpr int kBlock = 100;

struct Percentiles {
  double p50 = 0, p99 = 0;
};

Percentiles percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

corvane::testkit::FakeReply answer(const corvane::testkit::FakeRequest& r) {
  if (r.header("Authorization") != "Bearer at-bench") return corvane::testkit::FakeReply::json(401, "{}");
  const json m = json::parse(r.body);
  if (!m.contains("id")) return corvane::testkit::FakeReply::text(202, "");
  json result = json::object();
  const std::string method = m["method"];
  if (method == "initialize") {
    result = {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}};
  } else if (method == "tools/list") {
    result = {{"tools", json::array({{{"name", "echo"}}})}};
  } else {
    result = {{"content", json::array({{{"type", "text"}, {"text", "Echo: hi"}}})}};
  }
  return corvane::testkit::FakeReply::json(200, json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", result}}.dump());
}

}  // namespace

int main() {
  corvane::testkit::FakeHttps fake({.hosts = {"127.0.0.1"}, .threads = 8});
  corvane::net::ScopedTransportOverride route({"127.0.0.1", fake.port(), fake.ca_pem()});
  const std::string as = json{{"issuer", "https://127.0.0.1/"}, {"authorization_endpoint", "https://127.0.0.1/authorize"},
                              {"token_endpoint", "https://127.0.0.1/token"}}
                             .dump();
  fake.on("GET", "/.well-known/oauth-authorization-server", corvane::testkit::FakeReply::json(200, as));
  fake.on("POST", "/mcp", answer);

  auto secrets = std::make_shared<corvane::platform::MemorySecretStore>();
  corvane::settings::keyring::Keychain keychain([] {
    return std::unexpected(corvane::platform::SecretStoreError{corvane::platform::SecretStoreErrorKind::Unavailable, "unused"});
  });
  keychain.install_default(secrets);
  const std::string record =
      R"({"client_id":"bench","token_response":{"access_token":"at-bench","token_type":"Bearer","expires_in":86400},"token_received_at":)" +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()) +
      "}";
  (void)corvane::settings::keyring::store_mcp_oauth_tokens("oauth", record, keychain);
  auto tokens = std::make_shared<mcp::McpTokenStore>(std::nullopt, keychain);

  corvane::async::Runtime rt({.worker_threads = 2});
  auto hub = mcp::McpHub::new_shared();
  std::vector<mcp::McpServerSpec> specs{
      {"oauth", {}, mcp::McpServerSpec::Http{"https://127.0.0.1/mcp", mcp::McpServerSpec::Http::OAuth{}}},
      {"fixed", {}, mcp::McpServerSpec::Http{"https://127.0.0.1/mcp",
                                             mcp::McpServerSpec::Http::Headers{{{"Authorization", "Bearer at-bench"}}}}}};
  std::promise<std::pair<std::vector<double>, std::vector<double>>> done;
  auto body = [hub, specs, tokens, &done]() -> asio::awaitable<void> {
    co_await hub->reload(specs, {}, corvane::tools::EgressPolicy(), tokens);
    std::vector<double> oauth, fixed;
    if (!hub->snapshot()->failures.empty()) {
      std::fprintf(stderr, "connect failed: %s\n", hub->snapshot()->failures[0].reason.c_str());
      done.set_value({oauth, fixed});
      co_return;
    }
    for (int block = 0; block < (kWarm + kRounds) / kBlock; ++block) {
      for (int which = 0; which < 2; ++which) {
        const std::string name = which == 0 ? "mcp__oauth__echo" : "mcp__fixed__echo";
        for (int i = 0; i < kBlock; ++i) {
          const auto t0 = Clock::now();
          auto call = hub->call_tool(name, json{{"message", "hi"}}, 120s);
          auto r = co_await std::move(call);
          const auto t1 = Clock::now();
          if (!r || r->text != "Echo: hi") {
            std::fprintf(stderr, "call failed: %s\n", r ? r->text.c_str() : r.error().message().c_str());
            done.set_value({oauth, fixed});
            co_return;
          }
          if (block * kBlock >= kWarm) (which == 0 ? oauth : fixed).push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
      }
    }
    done.set_value({oauth, fixed});
  };
  corvane::async::spawn(rt.executor(), "bench_mcp_oauth", std::move(body));
  auto [oauth, fixed] = done.get_future().get();
  hub->publish({});
  rt.shutdown();
  if (oauth.empty() || fixed.empty()) return 1;
  const Percentiles o = percentiles(oauth), f = percentiles(fixed);
  std::printf("MCP tools/call over HTTPS, %d calls each\n", kRounds);
  std::printf("  ours    OAuth bearer           p50 %.1f us  p99 %.1f us\n", o.p50, o.p99);
  std::printf("  anchor  fixed header           p50 %.1f us  p99 %.1f us\n", f.p50, f.p99);
  std::printf("  ratio (p50)                    %.2fx  (target <= 1.2x)\n", o.p50 / f.p50);
  return 0;
}
