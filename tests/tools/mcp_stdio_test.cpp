// MCP servers over stdio, for real: the scripted server (tests/tools/mcp/fake_server.js) and the npm
// reference servers, connected by reloads on a runtime while the test thread drives the manual clock.
// Waits for a server are reads of a FIFO the server writes and pidfd polls: no timer of the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <asio/this_coro.hpp>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "base/async/runtime.h"
#include "base/log/log.h"
#include "testkit/temp_dir.h"
#include "tools/mcp/jsonrpc_session.h"
#include "tools/mcp/mcp_servers.h"
#include "tools/mcp_world.h"

namespace corvane::tools::mcp::stdio_test {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kScript = std::string(CORVANE_SOURCE_DIR) + "/tests/tools/mcp/fake_server.js";
const std::string kNpm = std::string(CORVANE_SOURCE_DIR) + "/third_party/npm/node_modules/@modelcontextprotocol/";

McpServerSpec fake(std::string name, json config = json::object(), std::vector<std::string> roles = {}) {
  if (!config.contains("tool_pages")) config["tool_pages"] = json::array({json::array({{{"name", "echo"}}})});
  return McpServerSpec{std::move(name), std::move(roles),
                       McpServerSpec::Stdio{"node", {kScript}, {{"FAKE_MCP", config.dump()}}}};
}

McpServerSpec npm_server(std::string name, std::string package, std::vector<std::string> args = {}) {
  args.insert(args.begin(), kNpm + package + "/dist/index.js");
  return McpServerSpec{std::move(name), {}, McpServerSpec::Stdio{"node", std::move(args), {}}};
}

McpServerSpec missing(std::string name) {
  return McpServerSpec{std::move(name), {}, McpServerSpec::Stdio{"/nonexistent/mcp-server", {}, {}}};
}

using World = mcp_world::World;

// A FIFO a scripted server writes "<pid> <grandchild pid>" to on its first request.
struct Fifo {
  testkit::TempDir dir;
  std::string path = (dir.path() / "ready").string();
  Fifo() { EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0); }
  // Blocks until the server has written its line.
  std::pair<int, int> pids() {
    std::ifstream in(path);
    int pid = 0, grandchild = 0;
    in >> pid >> grandchild;
    return {pid, grandchild};
  }
};

// Blocks until `pid` has ended; then it is gone or a zombie, never running.
void await_end(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, -1), 1);
}

bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

int pidfd_of(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::vector<std::string> failures_of(const McpHubSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& f : s.failures) out.push_back(f.server + ": " + f.reason);
  return out;
}

std::vector<std::string> keys_of(const auto& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map) out.push_back(k);
  return out;
}

TEST(McpReload, ConnectsEachSpecOrRecordsWhyNot) {
  const std::string long128(128, 'n');
  const std::string long129(129, 'n');
  struct Case {
    std::string name;
    std::vector<McpServerSpec> specs;
    std::vector<McpServerFailure> prerecorded;
    std::vector<std::string> failures;
    std::vector<std::string> connected;
    std::vector<std::string> tools;
  };
  const std::vector<Case> cases = {
      {"no specs: an empty snapshot", {}, {}, {}, {}, {}},
      {"names: empty, 129 bytes, a space and a double underscore refused; 128 bytes and a-b.c_d9 accepted",
       {fake(""), fake(long129), fake(long128), fake("a b"), fake("a__b"), fake("a-b.c_d9")},
       {},
       {": unsafe server name", long129 + ": unsafe server name", "a b: unsafe server name", "a__b: unsafe server name"},
       {"a-b.c_d9", long128},
       {"mcp__a-b.c_d9__echo", "mcp__" + long128 + "__echo"}},
      {"a duplicate after a success is skipped; after a failure it is tried again",
       {fake("dup"), fake("dup"), missing("again"), fake("again")},
       {},
       {"dup: duplicate server name", "again: failed to spawn MCP server `again`: No such file or directory"},
       {"again", "dup"},
       {"mcp__again__echo", "mcp__dup__echo"}},
      {"a banner line closes the transport before initialize is answered",
       {fake("banner", {{"banner", true}})},
       {},
       {"banner: MCP client failed to initialize: connection closed"},
       {},
       {}},
      {"an unknown protocol version fails initialize naming it",
       {fake("old", {{"version", "2023-01-01"}})},
       {},
       {"old: MCP client failed to initialize: unsupported MCP protocol version `2023-01-01`"},
       {},
       {}},
      {"tools/list is followed page after page; a double underscore tool is skipped",
       {fake("paged", {{"tool_pages", json::array({json::array({{{"name", "a"}}, {{"name", "x__y"}}}),
                                                   json::array({{{"name", "b"}}}), json::array({{{"name", "c"}}})})}})},
       {},
       {},
       {"paged"},
       {"mcp__paged__a", "mcp__paged__b", "mcp__paged__c"}},
      {"an http server signing in with OAuth needs a token store",
       {McpServerSpec{"sso", {}, McpServerSpec::Http{"https://mcp.example.com/", McpServerSpec::Http::OAuth{}}}},
       {},
       {"sso: MCP client failed to initialize: MCP server `sso` uses OAuth but no token store is configured"},
       {},
       {}},
      {"pre-recorded failures come after the pass's own",
       {missing("gone"), fake("up")},
       {{"off", "disabled", false}, {"locked", "MCP server `locked` requires authorization", true}},
       {"gone: failed to spawn MCP server `gone`: No such file or directory", "off: disabled",
        "locked: MCP server `locked` requires authorization"},
       {"up"},
       {"mcp__up__echo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    log::Capture capture;
    w.reload(c.specs, c.prerecorded).get();
    auto snap = w.hub->snapshot();
    EXPECT_EQ(failures_of(*snap), c.failures);
    EXPECT_EQ(keys_of(snap->connections), c.connected);
    EXPECT_EQ(keys_of(snap->tools), c.tools);
    for (const auto& spec : c.specs) EXPECT_TRUE(snap->configures(spec.name)) << spec.name;
    for (const auto& f : c.prerecorded) EXPECT_TRUE(snap->configures(f.server)) << f.server;
    const bool skips_tool = c.name.starts_with("tools/list");
    EXPECT_EQ(capture.count("corvane_tools::mcp", "skipping MCP tool with an unsafe name"), skips_tool ? 1u : 0u);
  }
}

TEST(McpReload, UndeferredRolesStayForAFailedServerAndEnvironmentIsTheSpecsWithoutSecrets) {
  ::setenv("BRISKLODE_SUPABASE_KEY", "the-secret", 1);
  ::setenv("MCP_TEST_INHERITED", "from the application", 1);
  ::setenv("MCP_TEST_KEPT", "kept", 1);
  World w;
  auto failing = missing("broken");
  failing.undeferred_roles = {"leader"};
  auto env_server = fake("envy", {{"tool_pages", json::array({json::array({{{"name", "env"}}})})}}, {"coder"});
  std::get<McpServerSpec::Stdio>(env_server.transport).env["MCP_TEST_INHERITED"] = "from the settings";
  w.reload({failing, env_server}).get();
  auto snap = w.hub->snapshot();
  EXPECT_EQ(snap->undeferred_roles.at("broken"), std::vector<std::string>{"leader"});
  EXPECT_EQ(snap->undeferred_roles.at("envy"), std::vector<std::string>{"coder"});
  EXPECT_EQ(w.call("mcp__envy__env", {{"names", {"BRISKLODE_SUPABASE_KEY", "MCP_TEST_INHERITED", "MCP_TEST_KEPT"}}}),
            R"(ok: {"BRISKLODE_SUPABASE_KEY":null,"MCP_TEST_INHERITED":"from the settings","MCP_TEST_KEPT":"kept"})");
  ::unsetenv("BRISKLODE_SUPABASE_KEY");
}

TEST(McpReload, AServerThatNeverAnswersFailsAfter30SecondsAndIsGone) {
  World w;
  Fifo fifo;
  auto done = w.reload({fake("quiet", {{"silent", true}, {"fifo", fifo.path}, {"grandchild", true}})});
  auto [pid, grandchild] = fifo.pids();
  const int fds[2] = {pidfd_of(pid), pidfd_of(grandchild)};
  w.clock->advance(30s);
  done.get();
  EXPECT_EQ(failures_of(*w.hub->snapshot()),
            std::vector<std::string>{"quiet: MCP request `connect to MCP server `quiet`` did not respond within 30s"});
  EXPECT_TRUE(w.hub->snapshot()->connections.empty());
  for (int fd : fds) {
    ASSERT_GE(fd, 0);
    await_end(fd);
    ::close(fd);
  }
  EXPECT_FALSE(running(pid));
  EXPECT_FALSE(running(grandchild));
}

TEST(McpStdio, LinesUpTo64MiBAreReadAndOneByteMoreClosesTheTransport) {
  struct Case {
    json config;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {{{"line_before_init", 67'108'864}}, ""},
      {{{"line_before_init", 67'108'865}}, "MCP client failed to initialize: connection closed"},
      // More than a pipe's buffer on standard error: never read by the protocol, never in our logs.
      {{{"stderr_noise", 200'000}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.dump());
    World w;
    log::Capture capture;
    w.reload({fake("big", c.config)}).get();
    auto snap = w.hub->snapshot();
    if (c.failure.empty()) {
      EXPECT_TRUE(snap->failures.empty());
      EXPECT_EQ(w.call("mcp__big__echo", {{"message", "still here"}}), "ok: Echo: still here");
      EXPECT_EQ(capture.count("corvane_tools::mcp::transport", "MCP server sent an undecodable message; closing transport"),
                0u);
    } else {
      EXPECT_EQ(failures_of(*snap), std::vector<std::string>{"big: " + c.failure});
      EXPECT_EQ(capture.count("corvane_tools::mcp::transport", "MCP server sent an undecodable message; closing transport"),
                1u);
    }
    for (const auto& r : capture.records()) EXPECT_EQ(r.message.find("noise"), std::string::npos);
  }
}

TEST(McpStdio, CallsReachTheServersThroughTheHub) {
  World w;
  Fifo fifo;
  w.reload({npm_server("everything", "server-everything", {"stdio"}),
            fake("fake", {{"tool_pages", json::array({json::array({{{"name", "fail"}},
                                                                   {{"name", "binary"}},
                                                                   {{"name", "server_request"}}})})},
                          {"resource_pages", json::array({json::array({{{"uri", "x://1"}, {"name", "one"}}}),
                                                          json::array({{{"uri", "x://2"}, {"name", "two"}}})})}}),
            fake("slow", {{"slow_fifo", fifo.path}, {"tool_pages", json::array({json::array({{{"name", "slow"}}})})}})})
      .get();
  ASSERT_TRUE(w.hub->snapshot()->failures.empty()) << failures_of(*w.hub->snapshot())[0];
  EXPECT_EQ(w.call("mcp__everything__echo", {{"message", "hi"}}), "ok: Echo: hi");
  EXPECT_EQ(w.call("mcp__fake__fail", nullptr), "failed: it broke");
  EXPECT_EQ(w.call("mcp__fake__binary", json::object()), "ok: [image content: image/png (8 base64 bytes)]");
  // The server's own requests: ping is answered, anything else refused as an unknown method.
  const std::string replies = w.call("mcp__fake__server_request", json::object());
  EXPECT_NE(replies.find(R"({"error":{"code":-32601,"message":"Method not found"},"id":"s1")"), std::string::npos) << replies;
  EXPECT_NE(replies.find(R"({"id":"s2","jsonrpc":"2.0","result":{}})"), std::string::npos) << replies;

  auto h = w.hub;
  // Resources: both pages of the scripted server; a read renders text and binary contents.
  auto listed = w.start<std::string>([h]() -> asio::awaitable<std::string> {
                   auto entries = co_await h->list_resources();
                   std::string out;
                   for (const auto& e : entries)
                     if (e.server == "fake") out += e.uri + " " + e.name + ";";
                   auto read = co_await h->read_resource("fake", "x://2", 120s);
                   co_return out + (read ? *read : read.error().message());
                 }).get();
  EXPECT_EQ(listed, "x://1 one;x://2 two;[resource x://2]\nhello from x://2\n[resource x://2: 4 base64 bytes]");
  auto slow = w.start<std::string>([h]() -> asio::awaitable<std::string> {
    auto r = co_await h->call_tool("mcp__slow__slow", json::object(), 120s);
    co_return r ? "answered" : r.error().message();
  });
  { std::ifstream(fifo.path) >> std::ws; }  // the request reached the server: its deadline runs
  w.clock->advance(120s);
  EXPECT_EQ(slow.get(), "MCP request `mcp__slow__slow` did not respond within 120s");
  EXPECT_EQ(w.call("mcp__slow__nothing", json::object()), "error: unknown MCP tool `mcp__slow__nothing`");
}

TEST(McpStdio, FilesystemServerListsItsToolsAndReadsAFile) {
  testkit::TempDir dir;
  { std::ofstream(dir.path() / "note.txt") << "the note"; }
  World w;
  w.reload({npm_server("fs", "server-filesystem", {dir.path().string()})}).get();
  auto snap = w.hub->snapshot();
  ASSERT_TRUE(snap->failures.empty()) << failures_of(*snap)[0];
  EXPECT_TRUE(snap->tools.contains("mcp__fs__read_text_file"));
  EXPECT_EQ(w.call("mcp__fs__read_text_file", {{"path", (dir.path() / "note.txt").string()}}), "ok: the note");
}

TEST(McpSnapshots, TheOldSnapshotServesUntilAReloadPublishesAndTheLaterReloadWins) {
  World w;
  w.reload({fake("first")}).get();
  Fifo fifo;
  auto slow_reload = w.reload({fake("stalled", {{"silent", true}, {"fifo", fifo.path}})});
  (void)fifo.pids();
  // While the stalled reload waits, the published snapshot serves and a second reload finishes first.
  EXPECT_EQ(w.call("mcp__first__echo", {{"message", "old"}}), "ok: Echo: old");
  w.reload({fake("second")}).get();
  EXPECT_EQ(keys_of(w.hub->snapshot()->connections), std::vector<std::string>{"second"});
  w.clock->advance(30s);
  slow_reload.get();
  auto snap = w.hub->snapshot();
  EXPECT_TRUE(snap->connections.empty());
  EXPECT_EQ(failures_of(*snap),
            std::vector<std::string>{"stalled: MCP request `connect to MCP server `stalled`` did not respond within 30s"});
  EXPECT_EQ(w.call("mcp__second__echo", {{"message", "x"}}), "error: unknown MCP tool `mcp__second__echo`");
}

TEST(McpSnapshots, ReleasingTheLastHolderEndsAServerThatIgnoresItsInputClosing) {
  World w;
  Fifo fifo;
  auto connected = w.reload({fake("stubborn", {{"ignore_stdin_close", true}, {"grandchild", true}, {"fifo", fifo.path}})});
  auto [pid, grandchild] = fifo.pids();
  connected.get();
  const int fds[2] = {pidfd_of(pid), pidfd_of(grandchild)};
  auto held = w.hub->snapshot();
  w.hub->publish(McpHubSnapshot{});
  EXPECT_TRUE(running(pid));  // a reader still holds the old snapshot
  held.reset();
  for (int fd : fds) {
    ASSERT_GE(fd, 0);
    await_end(fd);
    ::close(fd);
  }
  EXPECT_FALSE(running(pid));
  EXPECT_FALSE(running(grandchild));
}

}  // namespace corvane::tools::mcp::stdio_test
