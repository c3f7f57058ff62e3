// The MCP hub's operations over fake server connections on the manual clock: tool calls with their
// fallbacks and failures, resource reads, the resource listing with a silent server, the renderers,
// and the MCP HTTP client's header checks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "base/async/async_testkit.h"
#include "base/async/sleep.h"
#include "base/log/log.h"
#include "tools/mcp/mcp_hub.h"
#include "tools/mcp/mcp_transport.h"
#include "tools/mcp/render.h"

namespace corvane::tools::mcp::hub_test {

using namespace std::chrono_literals;
using corvane_async_testkit::settle;
using corvane_async_testkit::start;
using nlohmann::json;

// One fake server session. Every request is written to the shared log as "<label>: <request>".
class FakeConnection final : public McpConnection {
 public:
  FakeConnection(std::string label, std::shared_ptr<ManualClock> clock, std::vector<std::string>* log)
      : label_(std::move(label)), clock_(std::move(clock)), log_(log) {}

  std::map<std::string, std::expected<json, std::string>> tools;
  std::map<std::string, std::expected<json, std::string>> resources;
  std::vector<ResourcePage> pages;                 // page i answers the cursor "i" ("0": the first)
  std::optional<std::string> list_error;
  std::chrono::seconds delay{0};                   // every answer waits this long on the clock
  bool silent = false;                             // listings never answer

  asio::awaitable<std::expected<json, std::string>> call_tool(std::string tool, json arguments) override {
    log_->push_back(label_ + ": call " + tool + " " + arguments.dump());
    if (!co_await wait(delay)) co_return std::unexpected(std::string("cancelled"));
    auto it = tools.find(tool);
    if (it == tools.end()) co_return std::unexpected(std::string("no tool ") + tool);
    co_return it->second;
  }

  asio::awaitable<std::expected<ResourcePage, std::string>> list_resources(std::optional<std::string> cursor) override {
    log_->push_back(label_ + ": list " + cursor.value_or("-"));
    if (!co_await wait(silent ? std::chrono::seconds(3600) : delay)) co_return std::unexpected(std::string("cancelled"));
    if (list_error) co_return std::unexpected(*list_error);
    const std::size_t index = cursor ? std::stoul(*cursor) : 0;
    if (index >= pages.size()) co_return ResourcePage{};
    co_return pages[index];
  }

  asio::awaitable<std::expected<json, std::string>> read_resource(std::string uri) override {
    log_->push_back(label_ + ": read " + uri);
    if (!co_await wait(delay)) co_return std::unexpected(std::string("cancelled"));
    auto it = resources.find(uri);
    if (it == resources.end()) co_return std::unexpected(std::string("no resource ") + uri);
    co_return it->second;
  }

 private:
  asio::awaitable<bool> wait(std::chrono::seconds d) {
    if (d.count() == 0) co_return true;
    auto slept = co_await async::sleep_for(clock_, d);
    co_return slept.has_value();
  }

  std::string label_;
  std::shared_ptr<ManualClock> clock_;
  std::vector<std::string>* log_;
};

json text_result(std::string text) { return json{{"content", json::array({{{"type", "text"}, {"text", text}}})}}; }

// A global hub and a project hub over it, each with its snapshot under construction.
struct World {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::vector<std::string> log;
  McpHubSnapshot global;
  McpHubSnapshot project;

  std::shared_ptr<FakeConnection> connect(McpHubSnapshot& snap, const std::string& label, const std::string& server) {
    auto c = std::make_shared<FakeConnection>(label, clock, &log);
    snap.connections[server] = c;
    snap.servers.push_back(server);
    return c;
  }
  void offer(McpHubSnapshot& snap, const std::string& server, const std::string& tool) {
    snap.tools["mcp__" + server + "__" + tool] = McpToolEntry{server, tool, nullptr};
  }
};

// Drives `op` to its end on one io_context, moving the clock to the 120 s mark, then past it.
std::string drive(World& w, std::function<asio::awaitable<std::string>(const McpHub&)> op) {
  asio::io_context io;
  auto global = std::make_shared<McpHub>(w.clock);
  global->publish(w.global);
  auto project = std::make_shared<McpHub>(w.clock, global);
  project->publish(w.project);
  std::optional<std::string> out;
  start(io, [&]() -> asio::awaitable<void> { out = co_await op(*project); });
  settle(io);
  w.clock->advance(120s);
  settle(io);
  w.clock->advance(1s);
  settle(io);
  EXPECT_TRUE(out) << "the operation did not finish";
  return out.value_or("unfinished");
}

std::string call(World& w, std::string name, json arguments) {
  return drive(w, [name, arguments](const McpHub& hub) -> asio::awaitable<std::string> {
    auto r = co_await hub.call_tool(name, arguments, 120s);
    if (!r) co_return "error: " + r.error().message();
    co_return (r->is_error ? "failed: " : "ok: ") + r->text;
  });
}

std::string read(World& w, std::string server, std::string uri) {
  return drive(w, [server, uri](const McpHub& hub) -> asio::awaitable<std::string> {
    auto r = co_await hub.read_resource(server, uri, 120s);
    if (!r) co_return "error: " + r.error().message();
    co_return "ok: " + *r;
  });
}

struct HubCase {
  std::string name;
  std::function<void(World&)> setup;
  std::function<std::string(World&)> op;
  std::string expected;
  std::vector<std::string> requests;
};

auto call_op(std::string name, json arguments) {
  return [name, arguments](World& w) { return call(w, name, arguments); };
}
auto read_op(std::string server, std::string uri) {
  return [server, uri](World& w) { return read(w, server, uri); };
}

// The project's "docs" server, connected and offering "search".
void project_docs(World& w) {
  auto docs = w.connect(w.project, "project-docs", "docs");
  w.offer(w.project, "docs", "search");
  docs->tools["search"] = text_result("from the project");
}
void global_docs(World& w) {
  auto docs = w.connect(w.global, "global-docs", "docs");
  w.offer(w.global, "docs", "search");
  docs->tools["search"] = text_result("from the global hub");
  docs->resources["file:///g"] = json{{"contents", json::array({{{"uri", "file:///g"}, {"text", "global text"}}})}};
}

TEST(McpHub, OperationsTable) {
  const HubCase cases[] = {
      {"null arguments send none", project_docs, call_op("mcp__docs__search", nullptr), "ok: from the project",
       {"project-docs: call search null"}},
      {"an object is sent as it is", project_docs, call_op("mcp__docs__search", {{"q", "x"}}), "ok: from the project",
       {R"(project-docs: call search {"q":"x"})"}},
      {"an array fails before any request", project_docs, call_op("mcp__docs__search", json::array({1})),
       "error: arguments for MCP tool `mcp__docs__search` were not a JSON object", {}},
      {"a string fails too", project_docs, call_op("mcp__docs__search", "q"),
       "error: arguments for MCP tool `mcp__docs__search` were not a JSON object", {}},
      {"project falls back to the global hub", global_docs, call_op("mcp__docs__search", nullptr),
       "ok: from the global hub", {"global-docs: call search null"}},
      {"the project's server shadows the global one", [](World& w) { project_docs(w), global_docs(w); },
       call_op("mcp__docs__search", nullptr), "ok: from the project", {"project-docs: call search null"}},
      {"still connecting does not fall back",
       [](World& w) {
         global_docs(w);
         w.project.servers.push_back("docs");
       },
       call_op("mcp__docs__search", nullptr), "error: MCP server `docs` is not connected: still connecting", {}},
      {"a failed project server still shadows",
       [](World& w) {
         global_docs(w);
         w.project.servers.push_back("docs");
         w.project.failures.push_back({"docs", "failed to spawn: no such file", false});
       },
       call_op("mcp__docs__search", nullptr), "error: MCP server `docs` is not connected: failed to spawn: no such file", {}},
      {"a sign-in wait requires authorization",
       [](World& w) {
         w.project.servers.push_back("docs");
         w.project.failures.push_back({"docs", "sign-in required", true});
       },
       call_op("mcp__docs__search", nullptr), "error: MCP server `docs` requires authorization", {}},
      {"an answer after 121 s times out at 120 s",
       [](World& w) {
         project_docs(w);
         std::static_pointer_cast<FakeConnection>(w.project.connections["docs"])->delay = 121s;
       },
       call_op("mcp__docs__search", nullptr), "error: MCP request `mcp__docs__search` did not respond within 120s",
       {"project-docs: call search null"}},
      {"an answer at 119 s is in time",
       [](World& w) {
         project_docs(w);
         std::static_pointer_cast<FakeConnection>(w.project.connections["docs"])->delay = 119s;
       },
       call_op("mcp__docs__search", nullptr), "ok: from the project", {"project-docs: call search null"}},
      {"mcp__ alone is an unknown tool", global_docs, call_op("mcp__", nullptr), "error: unknown MCP tool `mcp__`", {}},
      {"an unknown tool of a connected server", project_docs, call_op("mcp__docs__nosuch", nullptr),
       "error: unknown MCP tool `mcp__docs__nosuch`", {}},
      {"without a second separator the remainder is the server",
       [](World& w) { w.project.servers.push_back("docs"); }, call_op("mcp__docs", nullptr),
       "error: MCP server `docs` is not connected: still connecting", {}},
      {"an indexed tool whose server is gone",
       [](World& w) { w.offer(w.project, "docs", "search"); }, call_op("mcp__docs__search", nullptr),
       "error: unknown MCP tool `mcp__docs__search`", {}},
      {"a name no hub knows", project_docs, call_op("mcp__other__x", nullptr), "error: unknown MCP tool `mcp__other__x`",
       {}},
      {"a protocol failure",
       [](World& w) {
         project_docs(w);
         std::static_pointer_cast<FakeConnection>(w.project.connections["docs"])->tools["search"] =
             std::unexpected(std::string("connection reset"));
       },
       call_op("mcp__docs__search", nullptr), "error: MCP request failed: connection reset",
       {"project-docs: call search null"}},
      {"text plus image render as two lines, with the server's error flag",
       [](World& w) {
         project_docs(w);
         std::static_pointer_cast<FakeConnection>(w.project.connections["docs"])->tools["search"] = json{
             {"isError", true},
             {"content", json::array({{{"type", "text"}, {"text", "chart:"}},
                                      {{"type", "image"}, {"mimeType", "image/png"}, {"data", "iVBORw0K"}}})}};
       },
       call_op("mcp__docs__search", nullptr), "failed: chart:\n[image content: image/png (8 base64 bytes)]",
       {"project-docs: call search null"}},
      {"read from a connected server", global_docs, read_op("docs", "file:///g"),
       "ok: [resource file:///g]\nglobal text", {"global-docs: read file:///g"}},
      {"read of a configured server that is still connecting",
       [](World& w) {
         global_docs(w);
         w.project.servers.push_back("docs");
       },
       read_op("docs", "file:///g"), "error: MCP server `docs` is not connected: still connecting", {}},
      {"read of a server waiting for sign-in",
       [](World& w) {
         w.project.servers.push_back("docs");
         w.project.failures.push_back({"docs", "x", true});
       },
       read_op("docs", "file:///g"), "error: MCP server `docs` requires authorization", {}},
      {"read times out with the resource as the request",
       [](World& w) {
         global_docs(w);
         std::static_pointer_cast<FakeConnection>(w.global.connections["docs"])->delay = 121s;
       },
       read_op("docs", "file:///g"), "error: MCP request `resource file:///g` did not respond within 120s",
       {"global-docs: read file:///g"}},
      {"read of a protocol failure", global_docs, read_op("docs", "file:///missing"),
       "error: MCP request failed: no resource file:///missing", {"global-docs: read file:///missing"}},
      {"read of an unknown server", global_docs, read_op("nope", "file:///g"), "error: unknown MCP server `nope`", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.setup(w);
    EXPECT_EQ(c.op(w), c.expected);
    EXPECT_EQ(w.log, c.requests);
  }
}

TEST(McpHub, ListingSkipsASilentServerAndDropsShadowedParentEntries) {
  World w;
  auto a = w.connect(w.project, "a", "a");
  a->pages = {{{json{{"uri", "file:///a1"}, {"name", "one"}, {"description", "first"}}}, "1"},
              {{json{{"uri", "file:///a2"}, {"name", "two"}, {"mimeType", "text/plain"}, {"size", 3}}}, std::nullopt}};
  w.connect(w.project, "b", "b")->silent = true;
  auto c = w.connect(w.project, "c", "c");
  c->pages = {{{json{{"uri", "file:///c1"}, {"name", "three"}}}, std::nullopt}};
  c->delay = 100s;  // in time only because the listings run side by side with the silent one
  w.connect(w.project, "d", "d")->list_error = "Method not found";
  w.project.servers.push_back("shadowed");  // configured here, not connected
  auto g = w.connect(w.global, "g", "g");
  g->pages = {{{json{{"uri", "file:///g1"}, {"name", "global"}}}, std::nullopt}};
  auto s = w.connect(w.global, "shadowed", "shadowed");
  s->pages = {{{json{{"uri", "file:///hidden"}, {"name", "hidden"}}}, std::nullopt}};

  log::Capture capture;
  std::vector<McpResourceEntry> listed;
  drive(w, [&listed](const McpHub& hub) -> asio::awaitable<std::string> {
    listed = co_await hub.list_resources();
    co_return "";
  });
  const std::vector<McpResourceEntry> expected = {
      {"a", "file:///a1", "one", "first", std::nullopt},
      {"a", "file:///a2", "two", std::nullopt, "text/plain"},
      {"c", "file:///c1", "three", std::nullopt, std::nullopt},
      {"g", "file:///g1", "global", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(listed, expected);

  std::vector<log::Record> warnings;
  std::vector<log::Record> debugs;
  for (auto& r : capture.records()) {
    if (r.target != "corvane_tools::mcp") continue;
    (r.level == log::Level::warn ? warnings : debugs).push_back(r);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message,
            "MCP server did not answer resources/list within the timeout; skipping so it cannot deny the other "
            "servers' resources");
  ASSERT_TRUE(warnings[0].field("server") && warnings[0].field("secs"));
  EXPECT_EQ(*warnings[0].field("server"), "b");
  EXPECT_EQ(*warnings[0].field("secs"), "120");
  bool failed_listing_logged = false;
  for (const auto& r : debugs)
    failed_listing_logged = failed_listing_logged ||
                            (r.message == "MCP server exposed no resources (or the listing failed); skipping" &&
                             r.field("server") && *r.field("server") == "d" && r.field("error") &&
                             *r.field("error") == "Method not found");
  EXPECT_TRUE(failed_listing_logged || !log::enabled(log::Level::debug, "corvane_tools::mcp"));
  // The project's listings ran side by side; the parent's only after them.
  EXPECT_EQ(std::count(w.log.begin(), w.log.end(), "g: list -"), 1);
}

TEST(McpHub, LookupsTheRegistryReadsWalkToTheParentUnlessShadowed) {
  auto clock = std::make_shared<ManualClock>();
  auto global = std::make_shared<McpHub>(clock);
  auto project = std::make_shared<McpHub>(clock, global);
  auto def = [](std::string d) { return std::make_shared<const json>(json{{"description", d}}); };

  McpHubSnapshot g;
  g.servers = {"web", "docs"};
  g.tools["mcp__web__fetch"] = {"web", "fetch", def("global fetch")};
  g.tools["mcp__docs__search"] = {"docs", "search", def("global search")};
  g.undeferred_roles["web"] = {"coder"};
  g.undeferred_roles["docs"] = {"coder"};
  global->publish(g);
  McpHubSnapshot p;
  p.servers = {"docs", "local"};  // "docs" still connecting here: it hides the global "docs"
  p.tools["mcp__local__run"] = {"local", "run", def("local run")};
  p.undeferred_roles["local"] = {"coder", "reviewer"};
  project->publish(p);

  EXPECT_TRUE(project->recognises("mcp__local__run"));
  EXPECT_TRUE(project->recognises("mcp__web__fetch"));
  EXPECT_FALSE(project->recognises("mcp__docs__search"));
  EXPECT_FALSE(project->recognises("mcp__nowhere__x"));
  EXPECT_TRUE(global->recognises("mcp__docs__search"));

  EXPECT_TRUE(project->offers_up_front("coder", "mcp__local__run"));
  EXPECT_TRUE(project->offers_up_front("reviewer", "mcp__local__run"));
  EXPECT_FALSE(project->offers_up_front("reviewer", "mcp__web__fetch"));
  EXPECT_TRUE(project->offers_up_front("coder", "mcp__web__fetch"));
  EXPECT_FALSE(project->offers_up_front("coder", "mcp__docs__search"));

  auto names = [](const std::vector<McpCatalogueEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name + "=" + (e.definition ? e.definition->value("description", "") : ""));
    return out;
  };
  EXPECT_EQ(names(project->up_front_definitions("coder")),
            (std::vector<std::string>{"mcp__local__run=local run", "mcp__docs__search=global search",
                                      "mcp__web__fetch=global fetch"}));
  EXPECT_EQ(names(project->up_front_definitions("reviewer")), (std::vector<std::string>{"mcp__local__run=local run"}));
  EXPECT_EQ(names(project->catalogue_entries()).size(), 3u);
}

TEST(McpNames, ExposedNamesAndServerUrls) {
  log::Capture capture;
  EXPECT_EQ(tool_full_name("docs", "search"), "mcp__docs__search");
  EXPECT_EQ(tool_full_name("docs", "a__b"), std::nullopt);
  EXPECT_EQ(tool_full_name("docs", "with space"), std::nullopt);
  EXPECT_EQ(tool_full_name("docs", std::string(129, 'x')), std::nullopt);
  EXPECT_EQ(tool_full_name("docs", ""), std::nullopt);
  EXPECT_EQ(capture.count("corvane_tools::mcp", "skipping MCP tool with an unsafe name"), 4u);

  auto ok = mcp_transport::parse_server_url("https://Mcp.Example/mcp", EgressPolicy());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->host(), "mcp.example");
  auto bad = mcp_transport::parse_server_url("https://mcp.example:99999/", EgressPolicy());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "MCP client failed to initialize: invalid MCP server URL `https://mcp.example:99999/`: invalid port number");
  auto blocked = mcp_transport::parse_server_url("http://10.0.0.5:8080/mcp", EgressPolicy());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(),
            ("MCP client failed to initialize: " + EgressBlocked{"10.0.0.5", *net::IpAddress::parse("10.0.0.5")}.message()));
  auto widened = egress::policy_allowing_url(EgressPolicy(), "http://10.0.0.5:8080/mcp");
  EXPECT_TRUE(mcp_transport::parse_server_url("http://10.0.0.5:8080/mcp", widened));
}

TEST(McpRender, ToolResultsAndResourceContents) {
  const json result = {{"content", json::array({
                                       {{"type", "text"}, {"text", "plain"}},
                                       {{"type", "image"}, {"mimeType", "image/png"}, {"data", "AAAA"}},
                                       {{"type", "audio"}, {"mimeType", "audio/wav"}, {"data", "AAAAAA"}},
                                       {{"type", "resource"}, {"resource", {{"uri", "file:///t"}, {"text", "body"}}}},
                                       {{"type", "resource"}, {"resource", {{"uri", "file:///b"}, {"blob", "AAAAAAAA"}}}},
                                       {{"type", "resource_link"}, {"uri", "file:///l"}, {"name", "link"}},
                                       {{"type", "hologram"}, {"x", 1}},
                                   })}};
  EXPECT_EQ(render_tool_result(result),
            "plain\n[image content: image/png (4 base64 bytes)]\n[audio content: audio/wav (6 base64 bytes)]\n"
            "[resource file:///t]\nbody\n[resource file:///b: 8 base64 bytes]\n[resource link file:///l: link]\n"
            "[hologram content: 25 bytes]");
  EXPECT_EQ(render_tool_result(json{{"content", json::array()}}), "");
  EXPECT_EQ(render_resource_contents(json{{"contents", json::array({{{"uri", "a"}, {"text", "x"}},
                                                                    {{"uri", "b"}, {"blob", "AAAA"}}})}}),
            "[resource a]\nx\n[resource b: 4 base64 bytes]");
  EXPECT_EQ(render_resource_contents(json{{"contents", json::array()}}), "");
}

TEST(McpTransport, ConfiguredHeadersAreCheckedAndTheirValuesNeverShown) {
  struct Case {
    std::map<std::string, std::string> headers;
    std::string expected;  // the error text, or the headers built as "Name=value;"
  };
  const Case cases[] = {
      {{{"Bad Name", "v"}}, "MCP client failed to initialize: invalid MCP header name `Bad Name`: invalid HTTP header name"},
      {{{"X-Token", "secret\nInjected: 1"}}, "MCP client failed to initialize: invalid MCP header value for `X-Token`"},
      {{{"X-Token", std::string("se\0cret", 7)}}, "MCP client failed to initialize: invalid MCP header value for `X-Token`"},
      {{{"X-Token", "del\x7f"}}, "MCP client failed to initialize: invalid MCP header value for `X-Token`"},
      {{{"X-Tab", "a\tb"}, {"X-Utf8", "caf\xc3\xa9"}}, "X-Tab=a\tb;X-Utf8=caf\xc3\xa9;"},
      {{{"X-KEY", "first"}, {"x-key", "second"}}, "X-KEY=second;"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    auto built = mcp_transport::build_http_client(EgressPolicy(), c.headers);
    std::string got;
    if (!built) {
      got = built.error().message();
    } else {
      for (const auto& h : built->headers) got += h.name + "=" + h.value + ";";
    }
    EXPECT_EQ(got, c.expected);
    if (!built) {
      EXPECT_EQ(got.find("secret"), std::string::npos);
    }
    for (const auto& r : capture.records()) EXPECT_EQ(log::format_line(r.target, r.message, {}).find("secret"), std::string::npos);
  }

  auto built = mcp_transport::build_http_client(EgressPolicy(), std::map<std::string, std::string>{{"Authorization", "Bearer k"}});
  ASSERT_TRUE(built);
  EXPECT_TRUE(built->client.config().address_guard);
  EXPECT_TRUE(built->client.config().no_proxy);
  EXPECT_TRUE(built->client.config().redirect_policy);
  EXPECT_EQ(built->client.config().connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(built->client.config().request_timeout.count(), 0);
  net::Request request;
  request.headers = {{"authorization", "other"}, {"Accept", "application/json"}};
  auto sent = built->with_headers(std::move(request));
  ASSERT_EQ(sent.headers.size(), 2u);
  EXPECT_EQ(sent.headers[0].value, "Bearer k");
  EXPECT_EQ(sent.headers[1].name, "Accept");
}

}  // namespace corvane::tools::mcp::hub_test
