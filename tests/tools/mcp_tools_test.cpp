// McpSearchTools, McpListResources and McpReadResource over a project hub and its global parent, with
// fake server sessions on the manual clock.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "base/async/async_testkit.h"
#include "base/async/sleep.h"
#include "base/log/log.h"
#include "tools/mcp/mcp_tools.h"
#include "tools/mcp/query_terms.h"
#include "tools/registry.h"

namespace corvane::tools::mcp::tools_test {

using namespace std::chrono_literals;
using corvane_async_testkit::settle;
using corvane_async_testkit::start;
using nlohmann::json;

class FakeSession final : public McpConnection {
 public:
  explicit FakeSession(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}

  std::vector<ResourcePage> pages;  // page i answers the cursor "i"
  bool silent = false;              // listings never answer
  std::chrono::seconds read_delay{0};
  std::vector<std::string> cursors;

  asio::awaitable<std::expected<json, std::string>> call_tool(std::string, json) override {
    co_return std::unexpected(std::string("not here"));
  }
  asio::awaitable<std::expected<ResourcePage, std::string>> list_resources(std::optional<std::string> cursor) override {
    cursors.push_back(cursor.value_or("-"));
    if (silent) {
      auto slept = co_await async::sleep_for(clock_, 3600s);
      (void)slept;
      co_return std::unexpected(std::string("cancelled"));
    }
    const std::size_t i = cursor ? std::stoul(*cursor) : 0;
    co_return i < pages.size() ? pages[i] : ResourcePage{};
  }
  asio::awaitable<std::expected<json, std::string>> read_resource(std::string uri) override {
    if (read_delay.count() > 0) {
      auto slept = co_await async::sleep_for(clock_, read_delay);
      if (!slept) co_return std::unexpected(std::string("cancelled"));
    }
    co_return json{{"contents", json::array({{{"uri", uri}, {"text", "hello"}}, {{"uri", uri}, {"blob", "AAAA"}}})}};
  }

 private:
  std::shared_ptr<ManualClock> clock_;
};

json resource(std::string uri, std::string name, std::optional<std::string> description = std::nullopt,
              std::optional<std::string> mime = std::nullopt) {
  json r = {{"uri", uri}, {"name", name}};
  if (description) r["description"] = *description;
  if (mime) r["mimeType"] = *mime;
  return r;
}

// A global hub and a project hub over it; snapshots are filled, then published by hubs().
struct World {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  McpHubSnapshot global;
  McpHubSnapshot project;
  bool project_published = true;

  std::shared_ptr<FakeSession> connect(McpHubSnapshot& snap, const std::string& server) {
    auto s = std::make_shared<FakeSession>(clock);
    snap.connections[server] = s;
    snap.servers.push_back(server);
    return s;
  }
  void fail(McpHubSnapshot& snap, const std::string& server, const std::string& reason) {
    snap.record_failure(server, reason, false);
    snap.servers.push_back(server);
  }
  void offer(McpHubSnapshot& snap, const std::string& server, const std::string& tool, json definition) {
    snap.tools["mcp__" + server + "__" + tool] =
        McpToolEntry{server, tool, std::make_shared<const json>(std::move(definition))};
  }
  std::shared_ptr<McpHub> hub() {
    auto g = std::make_shared<McpHub>(clock);
    g->publish(global);
    auto p = std::make_shared<McpHub>(clock, g);
    if (project_published) p->publish(project);
    return p;
  }
};

// Runs one call to its end: handlers settle, `cancel` fires when asked, then the clock passes 120 s.
std::string run(const Tool& tool, json args, bool cancel_midway = false) {
  asio::io_context io;
  core::ToolContext ctx;
  async::CancellationToken cancel;
  std::optional<std::string> out;
  start(io, [&]() -> asio::awaitable<void> {
    core::ToolResult r = co_await tool.call(std::move(args), ctx, cancel);
    if (!r) {
      out = "error: " + r.error().message();
      co_return;
    }
    const auto& text = std::get<core::ToolBody::Inline>(r->body.value).text;
    out = (r->is_failure() ? "failed: " : "ok: ") + text;
  });
  settle(io);
  if (cancel_midway) {
    cancel.cancel();
    settle(io);
  }
  return out.value_or("unfinished");
}

std::string run_past_timeouts(World& w, const Tool& tool, json args) {
  asio::io_context io;
  core::ToolContext ctx;
  std::optional<std::string> out;
  start(io, [&]() -> asio::awaitable<void> {
    core::ToolResult r = co_await tool.call(std::move(args), ctx, async::CancellationToken());
    out = r ? std::get<core::ToolBody::Inline>(r->body.value).text : "error: " + r.error().message();
  });
  settle(io);
  w.clock->advance(120s);
  settle(io);
  w.clock->advance(1s);
  settle(io);
  return out.value_or("unfinished");
}

TEST(McpQueryTerms, FullUnicodeLowerCasingAndWhiteSpace) {
  EXPECT_EQ(query_terms::lower("İSTANBUL"), "i\u0307stanbul");
  EXPECT_EQ(query_terms::lower("Straße ΣΑΣ"), "straße σας");
  EXPECT_EQ(query_terms::split("\u3000 Fetch\u00a0PAGE \t"), (std::vector<std::string>{"fetch", "page"}));
  EXPECT_TRUE(query_terms::split(" \u2003\n").empty());
}

TEST(McpSearchTools, MatchesShadowingAndLayout) {
  const std::string kHeader1 = "1 MCP tool(s) available \u2014 call one directly by its exact name:\n";
  struct Case {
    std::string name;
    std::function<void(World&)> setup;
    json args;
    std::string expected;
  };
  const json schema = json::parse(R"({"type":"object","properties":{"url":{"type":"string"}},"required":["url"]})");
  auto web = [schema](World& w) {
    w.connect(w.global, "web");
    w.offer(w.global, "web", "fetch", {{"description", "Fetch a web page"}, {"inputSchema", schema}});
    w.offer(w.global, "web", "get", {{"description", "Fetch data"}, {"inputSchema", {{"properties", {{"page", 1}}}}}});
    w.offer(w.global, "web", "bare", json::object());
  };
  const std::string fetch_entry =
      "\nmcp__web__fetch \u2014 Fetch a web page\n"
      "  parameters: {\"properties\":{\"url\":{\"type\":\"string\"}},\"required\":[\"url\"],\"type\":\"object\"}\n";
  const std::vector<Case> cases = {
      {"nothing configured", [](World&) {}, json::object(), "No MCP tools are currently available."},
      {"a two-word query in another case; a word only in a schema does not match", web, {{"query", "PAGE fetch"}},
       kHeader1 + fetch_entry},
      {"a tool without description is found by its name", web, {{"query", "BARE"}},
       kHeader1 + "\nmcp__web__bare \u2014 (no description)\n  parameters: {}\n"},
      {"a blank query and a non-string one list every tool in exposed-name order", web, {{"query", " \u3000 "}},
       "3 MCP tool(s) available \u2014 call one directly by its exact name:\n"
       "\nmcp__web__bare \u2014 (no description)\n  parameters: {}\n" +
           fetch_entry + "\nmcp__web__get \u2014 Fetch data\n  parameters: {\"properties\":{\"page\":1}}\n"},
      {"no match echoes the query untrimmed", web, {{"query", "  zzz "}}, "No MCP tools matched `  zzz `."},
      {"İ is lower-cased fully: the dotted form matches, a plain i does not",
       [](World& w) {
         w.connect(w.global, "city");
         w.offer(w.global, "city", "guide", {{"description", "İstanbul guide"}});
       },
       {{"query", "i\u0307stanbul"}}, kHeader1 + "\nmcp__city__guide \u2014 İstanbul guide\n  parameters: {}\n"},
      {"plain i", [](World& w) {
         w.connect(w.global, "city");
         w.offer(w.global, "city", "guide", {{"description", "İstanbul guide"}});
       },
       {{"query", "istanbul"}}, "No MCP tools matched `istanbul`."},
      {"a project server hides the global one and its failure, also while it failed; the block follows the "
       "sentence on the next line",
       [](World& w) {
         w.connect(w.global, "docs");
         w.offer(w.global, "docs", "search", {{"description", "global docs"}});
         w.fail(w.global, "wiki", "global wiki down");
         w.fail(w.project, "docs", "boom");
         w.connect(w.project, "wiki");
       },
       {{"query", "docs"}},
       "No MCP tools matched `docs`.\n1 configured MCP server(s) did not connect \u2014 their tools are "
       "unavailable:\n  docs \u2014 boom\n"},
      {"after a list the failure block follows an empty line; the parent's failures come after",
       [](World& w) {
         w.connect(w.project, "local");
         w.offer(w.project, "local", "run", {{"description", "Run"}});
         w.fail(w.project, "a", "first");
         w.fail(w.global, "b", "second");
       },
       json::object(),
       kHeader1 + "\nmcp__local__run \u2014 Run\n  parameters: {}\n" +
           "\n2 configured MCP server(s) did not connect \u2014 their tools are unavailable:\n"
           "  a \u2014 first\n  b \u2014 second\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.setup(w);
    McpSearchTools tool(w.hub());
    EXPECT_EQ(run(tool, c.args), "ok: " + c.expected);
  }
  World w;
  web(w);
  EXPECT_EQ(run(McpSearchTools(w.hub()), {{"query", 7}}), run(McpSearchTools(w.hub()), json::object()));
}

TEST(McpListResources, PagedFilteredShadowedAndSilentServersSkipped) {
  const std::string kHeader = " MCP resource(s) available \u2014 read one with McpReadResource using its server and uri:\n";
  struct Case {
    std::string name;
    std::function<void(World&)> setup;
    json args;
    std::string expected;
    std::size_t warnings = 0;
  };
  auto paged = [](World& w) {
    auto s = w.connect(w.global, "Archive");
    s->pages = {{{resource("file:///a", "Quarterly report", "Numbers", "text/csv")}, "1"},
                {{resource("file:///b", "Quarterly plan")}, std::nullopt}};
  };
  const std::vector<Case> cases = {
      {"nothing connected", [](World&) {}, json::object(), "No MCP resources are currently available."},
      {"a blank query", [](World&) {}, {{"query", " \t"}}, "No MCP resources are currently available."},
      {"both pages, the type line only with a MIME type, (no description) without one", paged, {{"query", 5}},
       "2" + kHeader + "\nfile:///a \u2014 Quarterly report [Archive]\n  Numbers\n  type: text/csv\n" +
           "\nfile:///b \u2014 Quarterly plan [Archive]\n  (no description)\n"},
      {"two words in another case: one from the name, one from the server", paged, {{"query", "REPORT archive"}},
       "1" + kHeader + "\nfile:///a \u2014 Quarterly report [Archive]\n  Numbers\n  type: text/csv\n"},
      {"no match", paged, {{"query", " nothing "}}, "No MCP resources matched ` nothing `."},
      {"a project name shadows the global server even while it failed",
       [paged](World& w) {
         paged(w);
         w.fail(w.project, "Archive", "down");
       },
       json::object(), "No MCP resources are currently available."},
      {"before the project's first reload nothing is shadowed",
       [paged](World& w) {
         paged(w);
         w.fail(w.project, "Archive", "down");
         w.project_published = false;
       },
       {{"query", "plan"}}, "1" + kHeader + "\nfile:///b \u2014 Quarterly plan [Archive]\n  (no description)\n"},
      {"a silent server is skipped after 120 s with one warning",
       [](World& w) {
         w.connect(w.project, "quiet")->silent = true;
         auto s = w.connect(w.project, "loud");
         s->pages = {{{resource("x://1", "one")}, std::nullopt}};
       },
       json::object(), "1" + kHeader + "\nx://1 \u2014 one [loud]\n  (no description)\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.setup(w);
    log::Capture capture;
    McpListResources tool(w.hub());
    EXPECT_EQ(run_past_timeouts(w, tool, c.args), c.expected);
    EXPECT_EQ(capture.count("corvane_tools::mcp",
                            "MCP server did not answer resources/list within the timeout; skipping so it cannot deny "
                            "the other servers' resources"),
              c.warnings);
  }
}

TEST(McpReadResource, ArgumentsFailuresRenderingAndCancellation) {
  struct Case {
    std::string name;
    json args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no arguments: the server message first", json::object(),
       "error: invalid arguments for `McpReadResource`: `server` is required and must be a string"},
      {"uri not a string", {{"server", "docs"}, {"uri", 3}},
       "error: invalid arguments for `McpReadResource`: `uri` is required and must be a string"},
      {"unknown server", {{"server", "nope"}, {"uri", "x"}}, "failed: unknown MCP server `nope`"},
      {"a failed project server", {{"server", "broken"}, {"uri", "x"}},
       "failed: MCP server `broken` is not connected: boom"},
      {"text and binary contents, one line feed apart", {{"server", "docs"}, {"uri", "file:///n"}},
       "ok: [resource file:///n]\nhello\n[resource file:///n: 4 base64 bytes]"},
  };
  World w;
  w.connect(w.global, "docs");
  w.fail(w.project, "broken", "boom");
  McpReadResource tool(w.hub());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(tool, c.args), c.expected);
  }
  EXPECT_EQ(tool.gate_subject({{"server", "docs"}, {"uri", 4}}),
            (core::GateSubject{core::GateSubject::Described{"read MCP resource `<unspecified>` from server `docs`",
                                                            std::nullopt}}));

  World silent;
  silent.connect(silent.project, "quiet")->silent = true;
  EXPECT_EQ(run(McpListResources(silent.hub()), json::object(), true),
            "error: tool `McpListResources` cancelled before completion");

  World slow;
  slow.connect(slow.project, "docs")->read_delay = 60s;
  McpReadResource slow_tool(slow.hub());
  EXPECT_EQ(run(slow_tool, {{"server", "docs"}, {"uri", "u"}}, true),
            "error: tool `McpReadResource` cancelled before completion");
}

TEST(McpTools, TheRegistryBuildsTheThreeWithAHub) {
  World w;
  auto r = ToolRegistry().with_mcp(w.hub());
  for (auto name : {"McpSearchTools", "McpListResources", "McpReadResource"}) {
    ASSERT_NE(r.find(name), nullptr) << name;
    EXPECT_FALSE(registry::is_pending(name)) << name;
  }
  EXPECT_EQ(ToolRegistry().with_mcp(nullptr).find("McpSearchTools"), nullptr);
  EXPECT_EQ(r.gate_subject("McpListResources", json::object()),
            (core::GateSubject{core::GateSubject::Described{"list resources from connected MCP servers", std::nullopt}}));
}

}  // namespace corvane::tools::mcp::tools_test
