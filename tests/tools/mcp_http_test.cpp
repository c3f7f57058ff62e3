// MCP servers over streamable HTTP, for real: the npm reference server on http://127.0.0.1 (event-stream
// replies, its session id required on every request after initialize), and a scripted server of ours
// over HTTPS answering with plain JSON. Waits are blocking reads of the server's output and futures:
// no timer of the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <mutex>

#include "base/log/log.h"
#include "net/engine.h"
#include "testkit/fake_https.h"
#include "tools/mcp_world.h"

extern char** environ;

namespace corvane::tools::mcp::http_test {

using namespace std::chrono_literals;
using nlohmann::json;
using testkit::FakeReply;
using testkit::FakeRequest;
using World = mcp_world::World;

const std::string kEverything =
    std::string(CORVANE_SOURCE_DIR) + "/third_party/npm/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

// A port nothing listens on right now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The reference server's streamable-HTTP transport, started and ready (it has said so on standard
// error); killed at the end.
struct EverythingServer {
  int port = free_port();
  pid_t pid = -1;

  EverythingServer() {
    int err[2];
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back("PORT=" + std::to_string(port));
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string node = "node", script = kEverything, mode = "streamableHttp";
    char* argv[] = {node.data(), script.data(), mode.data(), nullptr};
    EXPECT_EQ(::posix_spawnp(&pid, "node", &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    FILE* in = ::fdopen(err[0], "r");
    char line[512];
    bool ready = false;
    while (!ready && std::fgets(line, sizeof line, in)) ready = std::strstr(line, "listening on port") != nullptr;
    EXPECT_TRUE(ready) << "the reference server did not start";
    std::fclose(in);  // later output goes to a closed pipe: the server does not care
  }
  ~EverythingServer() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }
};

McpServerSpec http_spec(std::string name, std::string url, std::map<std::string, std::string> headers = {}) {
  McpServerSpec::Http http{std::move(url), McpServerSpec::Http::NoAuth{}};
  if (!headers.empty()) http.auth = McpServerSpec::Http::Headers{std::move(headers)};
  return McpServerSpec{std::move(name), {}, std::move(http)};
}

std::vector<std::string> failures_of(const McpHubSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& f : s.failures) out.push_back(f.server + ": " + f.reason);
  return out;
}

TEST(McpHttp, TheReferenceServerAnswersInEventStreamsUnderItsSessionId) {
  EverythingServer server;
  World w;
  w.reload({http_spec("every", server.url())}).get();
  auto snap = w.hub->snapshot();
  ASSERT_TRUE(snap->failures.empty()) << failures_of(*snap)[0];
  EXPECT_TRUE(snap->tools.contains("mcp__every__echo"));
  // The server refuses every request after initialize that lacks its session id.
  EXPECT_EQ(w.call("mcp__every__echo", {{"message", "over http"}}), "ok: Echo: over http");
  EXPECT_EQ(w.call("mcp__every__get-sum", {{"a", 2}, {"b", 3}}).substr(0, 4), "ok: ");
}

// A scripted MCP server answering in plain JSON under the session id "sess-1"; the DELETE that ends a
// session fulfils `ended`.
struct JsonServer {
  // Before the server: its handlers may still run while it stops.
  std::string session_id = "sess-1";
  std::promise<std::string> deleted;
  testkit::FakeHttps fake{{.hosts = {"127.0.0.1", "10.0.0.5", "10.0.0.6"}}};
  net::ScopedTransportOverride route{{"127.0.0.1", fake.port(), fake.ca_pem()}};

  JsonServer() {
    fake.on("POST", "/mcp", [this](const FakeRequest& r) { return answer(r); });
    fake.on("DELETE", "/mcp", [this](const FakeRequest& r) {
      deleted.set_value(r.header("Mcp-Session-Id").value_or("none"));
      return FakeReply::text(200, "");
    }, 1);
  }

  FakeReply answer(const FakeRequest& r) {
    const json m = json::parse(r.body);
    if (!m.contains("id")) return FakeReply::text(202, "");
    const std::string method = m["method"];
    json result = json::object();
    if (method == "initialize") {
      result = {{"protocolVersion", "2025-03-26"}, {"capabilities", json::object()}};
    } else if (method == "tools/list") {
      result = {{"tools", json::array({{{"name", "echo"}}})}};
    } else if (method == "tools/call") {
      result = {{"content", json::array({{{"type", "text"}, {"text", "json " + m["params"]["arguments"]["message"].get<std::string>()}}})}};
    }
    // A batch carrying a notification before the answer.
    json body = json::array({{{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", json::object()}},
                             {{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", result}}});
    FakeReply reply = FakeReply::json(200, method == "tools/call" ? body.dump() : body[1].dump());
    if (method == "initialize") reply.headers.push_back({"Mcp-Session-Id", session_id});
    return reply;
  }
};

TEST(McpHttp, JsonRepliesSessionIdAndVersionRoundTripAndTheSessionEndsWithADelete) {
  JsonServer server;
  auto ended = server.deleted.get_future();
  {
    World w;
    w.reload({http_spec("plain", "https://127.0.0.1/mcp", {{"X-Api-Key", "k-123"}})}).get();
    ASSERT_TRUE(w.hub->snapshot()->failures.empty()) << failures_of(*w.hub->snapshot())[0];
    EXPECT_EQ(w.call("mcp__plain__echo", {{"message", "hi"}}), "ok: json hi");
    w.hub->publish(McpHubSnapshot{});  // the session's last holder lets it go
  }
  EXPECT_EQ(ended.get(), "sess-1");

  auto requests = server.fake.requests();
  ASSERT_GE(requests.size(), 5u);
  // initialize carries no session id and no version yet; everything after it carries both.
  EXPECT_EQ(requests[0].header("Mcp-Session-Id"), std::nullopt);
  EXPECT_EQ(requests[0].header("MCP-Protocol-Version"), std::nullopt);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    SCOPED_TRACE(r.method + " " + r.body);
    EXPECT_EQ(r.header("X-Api-Key"), "k-123");
    if (r.method == "POST") {
      EXPECT_EQ(r.header("Accept"), "application/json, text/event-stream");
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
    if (i == 0) continue;
    EXPECT_EQ(r.header("Mcp-Session-Id"), "sess-1");
    EXPECT_EQ(r.header("MCP-Protocol-Version"), "2025-03-26");
  }
  EXPECT_EQ(requests.back().method, "DELETE");
}

TEST(McpHttp, ALiteralPrivateAddressPassesItsOwnWidenedGuard) {
  JsonServer server;  // every connection goes to the loopback peer; host, guard and URL stay 10.0.0.x
  World w;
  w.reload({http_spec("private", "https://10.0.0.5/mcp"), http_spec("other", "https://10.0.0.6/mcp")}).get();
  auto snap = w.hub->snapshot();
  ASSERT_TRUE(snap->failures.empty()) << failures_of(*snap)[0];
  EXPECT_EQ(w.call("mcp__private__echo", {{"message", "via 10.0.0.5"}}), "ok: json via 10.0.0.5");
  EXPECT_EQ(w.call("mcp__other__echo", {{"message", "via 10.0.0.6"}}), "ok: json via 10.0.0.6");
}

TEST(McpHttp, RefusedRepliesAndBadSessionIdsFailTheConnection) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::string failure;
  };
  FakeReply bad_id = FakeReply::json(200, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})");
  bad_id.headers.push_back({"Mcp-Session-Id", "two words"});
  const Case cases[] = {
      {"a refusal quoting the credentials back",
       FakeReply::text(401, "no entry for Authorization: Bearer sk-secret-value-123"),
       "plain: MCP client failed to initialize: HTTP status 401: no entry for Authorization: Bearer [REDACTED]"},
      {"a session id with a space", bad_id, "plain: MCP client failed to initialize: the server sent an invalid MCP session id"},
      {"an answer of another type", FakeReply::text(200, "hello"),
       "plain: MCP client failed to initialize: unexpected content type `text/plain` in the answer to initialize"},
      {"an event stream that ends without the answer", FakeReply::sse({R"({"jsonrpc":"2.0","method":"notifications/x"})"}),
       "plain: MCP client failed to initialize: the event stream ended before the answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeHttps fake({.hosts = {"127.0.0.1"}});
    net::ScopedTransportOverride route({"127.0.0.1", fake.port(), fake.ca_pem()});
    fake.on("POST", "/mcp", c.reply);
    World w;
    w.reload({http_spec("plain", "https://127.0.0.1/mcp")}).get();
    EXPECT_EQ(failures_of(*w.hub->snapshot()), std::vector<std::string>{c.failure});
  }
}

}  // namespace corvane::tools::mcp::http_test
