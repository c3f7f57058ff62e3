// The tool registry behind a session's ToolSet: registration by name, exposure, definitions, gate
// subjects, calls of registered tools and of MCP tools through a hub with fake server connections (on
// the manual clock), the default set and its adders, and the hook chain's adapter.
#include "tools/registry.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <functional>

#include "base/async/async_testkit.h"
#include "base/async/sleep.h"
#include "base/json/writer.h"
#include "tools/mcp/mcp_hub.h"
#include "tools/oru_tools.h"
#include "tools/tool_hooks.h"

namespace corvane::tools::registry_test {

using namespace std::chrono_literals;
using corvane_async_testkit::settle;
using corvane_async_testkit::start;
using nlohmann::json;

// A tool whose call answers "<name> <args>" and whose subject reads its own name as a path.
class FakeTool final : public Tool {
 public:
  explicit FakeTool(std::string name, std::string description = "d",
                    std::optional<std::chrono::milliseconds> timeout = std::nullopt)
      : name_(std::move(name)), description_(std::move(description)), timeout_(timeout) {}

  std::string_view name() const override { return name_; }
  std::string_view description() const override { return description_; }
  const json& input_schema() const override { return schema_; }
  core::GateSubject gate_subject(const json&) const override { return {core::GateSubject::ReadPaths{{name_}}}; }
  asio::awaitable<core::ToolResult> call(json args, const core::ToolContext&, async::CancellationToken) const override {
    co_return core::ToolOutput::inline_text(name_ + " " + args.dump());
  }
  std::optional<std::chrono::milliseconds> own_timeout(const json&) const override { return timeout_; }

 private:
  std::string name_;
  std::string description_;
  std::optional<std::chrono::milliseconds> timeout_;
  json schema_ = schema::empty_object();
};

// One fake MCP server session: answers tools/call from a script, after `delay` on the clock.
class FakeConnection final : public mcp::McpConnection {
 public:
  FakeConnection(std::shared_ptr<ManualClock> clock, std::vector<std::string>* log)
      : clock_(std::move(clock)), log_(log) {}

  std::expected<json, std::string> answer = json{{"content", json::array({{{"type", "text"}, {"text", "found"}}})}};
  std::chrono::seconds delay{0};
  std::optional<async::CancellationToken> cancel_on_call;  // set as the request arrives

  asio::awaitable<std::expected<json, std::string>> call_tool(std::string tool, json arguments) override {
    log_->push_back("call " + tool + " " + arguments.dump());
    if (cancel_on_call) cancel_on_call->cancel();
    if (delay.count() > 0) {
      auto slept = co_await async::sleep_for(clock_, delay);
      if (!slept) {
        log_->push_back("dropped");
        co_return std::unexpected(std::string("cancelled"));
      }
    }
    co_return answer;
  }
  asio::awaitable<std::expected<ResourcePage, std::string>> list_resources(std::optional<std::string>) override {
    co_return ResourcePage{};
  }
  asio::awaitable<std::expected<json, std::string>> read_resource(std::string) override { co_return json::object(); }

 private:
  std::shared_ptr<ManualClock> clock_;
  std::vector<std::string>* log_;
};

struct World {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::vector<std::string> requests;
  std::shared_ptr<FakeConnection> docs = std::make_shared<FakeConnection>(clock, &requests);
  core::ToolContext ctx;

  // A hub serving "mcp__docs__search" and "mcp__archive__fetch" (the archive server offers its tools to
  // no role up front).
  std::shared_ptr<mcp::McpHub> hub() {
    mcp::McpHubSnapshot snap;
    snap.connections["docs"] = docs;
    snap.servers.push_back("docs");
    snap.undeferred_roles["docs"] = {};
    auto search = std::make_shared<const json>(
        json{{"description", "Search the docs"}, {"inputSchema", {{"type", "object"}, {"required", {"q"}}}}});
    snap.tools["mcp__docs__search"] = mcp::McpToolEntry{"docs", "search", search};
    snap.servers.push_back("archive");
    snap.tools["mcp__archive__fetch"] = mcp::McpToolEntry{"archive", "fetch", nullptr};
    auto h = std::make_shared<mcp::McpHub>(clock);
    h->publish(std::move(snap));
    return h;
  }
  std::shared_ptr<mcp::McpHub> hub_offering_search_to(std::string role) {
    auto h = hub();
    auto snap = *h->snapshot();
    snap.undeferred_roles["docs"] = {std::move(role)};
    h->publish(std::move(snap));
    return h;
  }

  // "ok: <text>", "failed: <text>" or "error: <ToolError text>", driving the clock past 120 s.
  std::string call(const core::ToolSet& set, std::string name, json args,
                   async::CancellationToken cancel = async::CancellationToken(),
                   std::function<void()> midway = nullptr) {
    asio::io_context io;
    std::optional<std::string> out;
    start(io, [&]() -> asio::awaitable<void> {
      core::ToolResult r = co_await set.call(name, std::move(args), ctx, cancel);
      if (!r) {
        out = "error: " + r.error().message();
      } else {
        const auto& text = std::get<core::ToolBody::Inline>(r->body.value).text;
        out = (r->is_failure() ? "failed: " : "ok: ") + text;
        if (r->is_failure()) {
          EXPECT_EQ(*r->failure_reason, text);
        }
      }
    });
    settle(io);
    if (midway) {
      midway();
      settle(io);
    }
    for (int i = 0; i < 3 && !out; ++i) {
      clock->advance(60s);
      settle(io);
    }
    EXPECT_TRUE(out) << "the call did not finish";
    return out.value_or("unfinished");
  }
};

std::string show(const std::vector<core::ToolDefinition>& defs) {
  std::string out;
  for (const auto& d : defs) {
    if (!out.empty()) out += ", ";
    out += d.name + ":" + d.description + ":" + d.parameters.dump();
  }
  return out;
}

std::string show(const core::GateSubject& s) {
  if (auto* r = std::get_if<core::GateSubject::ReadPaths>(&s.value)) return "read " + (r->paths.empty() ? "" : r->paths[0]);
  if (auto* d = std::get_if<core::GateSubject::Described>(&s.value))
    return "described " + d->summary + (d->shell ? " shell=" + d->shell->command : "");
  return "other";
}

std::shared_ptr<const Tool> tool(std::string name, std::string description = "d") {
  return std::make_shared<const FakeTool>(std::move(name), std::move(description));
}

TEST(ToolRegistry, RegistrationExposureDefinitionsAndGateSubjects) {
  struct Case {
    std::string name;
    std::function<std::string(World&)> run;
    std::string expected;
  };
  const std::string ls = "ls -la";
  const Case cases[] = {
      {"a second TaskStop replaces the first",
       [](World&) {
         ToolRegistry r;
         r.register_tool(tool("TaskStop", "first"));
         r.register_tool(tool("TaskStop", "second"));
         r.set_exposed({"TaskStop"});
         const std::vector<std::string> names{"TaskStop"};
         return show(r.definitions(names));
       },
       "TaskStop:second:{\"properties\":{},\"type\":\"object\"}"},
      {"definitions follow the asked order; a name twice gives two",
       [](World&) {
         ToolRegistry r;
         r.register_tool(tool("Read"));
         r.register_tool(tool("Write"));
         r.set_exposed({"Read", "Write"});
         const std::vector<std::string> names{"Write", "Read", "Write"};
         std::string out;
         for (const auto& d : r.definitions(names)) out += d.name + " ";
         return out;
       },
       "Write Read Write "},
      {"exposed but unregistered: skipped, and its call is an unknown tool",
       [](World& w) {
         ToolRegistry r;
         r.set_exposed({"Ghost"});
         const std::vector<std::string> names{"Ghost"};
         return "[" + show(r.definitions(names)) + "] " + w.call(r, "Ghost", json::object());
       },
       "[] error: unknown tool: Ghost"},
      {"registered but not exposed: no definition, no call, yet its own gate subject",
       [](World& w) {
         ToolRegistry r;
         r.register_tool(tool("Bash"));
         const std::vector<std::string> names{"Bash"};
         return "[" + show(r.definitions(names)) + "] " + w.call(r, "Bash", json::object()) + " / " +
                show(r.gate_subject("Bash", json::object()));
       },
       "[] error: unknown tool: Bash / read Bash"},
      {"an exposed registered tool runs its own call",
       [](World& w) {
         ToolRegistry r;
         r.register_tool(tool("Read"));
         r.set_exposed({"Read"});
         return w.call(r, "Read", json{{"file_path", "a.txt"}});
       },
       "ok: Read {\"file_path\":\"a.txt\"}"},
      {"mcp_ is no MCP name, mcp__ is",
       [](World&) {
         ToolRegistry r;
         return show(r.gate_subject("mcp_", json::object())) + " / " + show(r.gate_subject("mcp__", json::object())) +
                " / " + std::to_string(registry::is_mcp_name("mcp_")) + std::to_string(registry::is_mcp_name("mcp__"));
       },
       "described unknown tool: mcp_ / described call MCP tool `mcp__` / 01"},
      {"no hub: an MCP name is unexposed, unknown to calls, described for the gate",
       [](World& w) {
         ToolRegistry r;
         r.set_exposed({"McpSearchTools", "mcp__docs__search"});
         return std::to_string(r.exposes("mcp__docs__search")) + " " + w.call(r, "mcp__docs__search", json::object()) +
                " / " + show(r.gate_subject("mcp__docs__search", json::object()));
       },
       "0 error: unknown tool: mcp__docs__search / described call MCP tool `mcp__docs__search`"},
      {"a hub without a role: MCP tools only through McpSearchTools, and no definitions",
       [](World& w) {
         auto without = ToolRegistry().with_mcp(w.hub_offering_search_to("leader"));
         auto with = ToolRegistry().with_mcp(w.hub_offering_search_to("leader"));
         with.set_exposed({"McpSearchTools"});
         const std::vector<std::string> names{"McpSearchTools"};
         std::string defined;
         for (const auto& d : with.definitions(names)) defined += d.name + ";";
         return std::to_string(without.exposes("mcp__docs__search")) + std::to_string(with.exposes("mcp__docs__search")) +
                std::to_string(with.exposes("mcp__archive__fetch")) + std::to_string(with.exposes("mcp__docs__nothing")) +
                " [" + defined + "]";
       },
       "0110 [McpSearchTools;]"},
      {"a hub with a role: tools offered up front are exposed and defined after the asked ones",
       [](World& w) {
         auto r = ToolRegistry().with_mcp(w.hub_offering_search_to("leader")).with_role("leader");
         r.register_tool(tool("Read"));
         r.set_exposed({"Read"});
         const std::vector<std::string> names{"Read"};
         return std::to_string(r.exposes("mcp__docs__search")) + std::to_string(r.exposes("mcp__archive__fetch")) + " " +
                show(r.definitions(names));
       },
       "10 Read:d:{\"properties\":{},\"type\":\"object\"}, mcp__docs__search:Search the docs:"
       "{\"required\":[\"q\"],\"type\":\"object\"}"},
      {"mcp_tool answers only for exposed MCP names",
       [](World& w) {
         auto r = ToolRegistry().with_mcp(w.hub_offering_search_to("leader")).with_role("leader");
         auto d = r.mcp_tool("mcp__docs__search");
         return (d ? d->name + "|" + d->server + "|" + d->tool + "|" + d->description.value_or("-") : "none") + " " +
                (r.mcp_tool("mcp__archive__fetch") ? "some" : "none") + " " + (r.mcp_tool("Read") ? "some" : "none");
       },
       "mcp__docs__search|docs|search|Search the docs none none"},
      {"an unknown tool's string command is a Bash shell part, a number none",
       [ls](World&) {
         ToolRegistry r;
         auto s = r.gate_subject("Nope", json{{"command", ls}});
         auto* d = std::get_if<core::GateSubject::Described>(&s.value);
         const bool bash = d && d->shell && d->shell->kind == core::ShellKind::Bash;
         return show(s) + (bash ? " (bash)" : "") + " / " + show(r.gate_subject("Nope", json{{"command", 5}}));
       },
       "described unknown tool: Nope shell=ls -la (bash) / described unknown tool: Nope"},
      {"own time-outs: the tool's, 120 s for MCP names with a hub, none otherwise",
       [](World& w) {
         auto r = ToolRegistry().with_mcp(w.hub());
         r.register_tool(std::make_shared<const FakeTool>("Bash", "d", 45s));
         r.register_tool(tool("Read"));
         auto ms = [](std::optional<std::chrono::milliseconds> t) { return t ? std::to_string(t->count()) : "-"; };
         return ms(r.own_timeout("Bash", json::object())) + " " + ms(r.own_timeout("Read", json::object())) + " " +
                ms(r.own_timeout("mcp__docs__search", json::object())) + " " + ms(ToolRegistry().own_timeout("mcp__x__y", json::object()));
       },
       "45000 - 120000 -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    EXPECT_EQ(c.run(w), c.expected);
  }
}

TEST(ToolRegistry, McpCallsThroughTheHub) {
  struct Case {
    std::string name;
    json args;
    std::function<void(World&)> setup;
    std::string expected;
    std::vector<std::string> requests;
  };
  const std::string invalid =
      "error: invalid arguments for `mcp__docs__search`: MCP tool arguments must be a JSON object";
  const Case cases[] = {
      {"an object is sent", json{{"q", "x"}}, nullptr, "ok: found", {"call search {\"q\":\"x\"}"}},
      {"null sends no arguments", json(nullptr), nullptr, "ok: found", {"call search null"}},
      {"an array is refused before any request", json::array({1}), nullptr, invalid, {}},
      {"a string is refused", json("q"), nullptr, invalid, {}},
      {"a number is refused", json(5), nullptr, invalid, {}},
      {"a result the server flags as an error is a failed output", json::object(),
       [](World& w) {
         w.docs->answer = json{{"isError", true}, {"content", json::array({{{"type", "text"}, {"text", "no index"}}})}};
       },
       "failed: no index", {"call search {}"}},
      {"a silent server times out into a failed output", json::object(), [](World& w) { w.docs->delay = 600s; },
       "failed: MCP request `mcp__docs__search` did not respond within 120s", {"call search {}", "dropped"}},
      {"a failed request is a failed output", json::object(),
       [](World& w) { w.docs->answer = std::unexpected(std::string("broken pipe")); },
       "failed: MCP request failed: broken pipe", {"call search {}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    if (c.setup) c.setup(w);
    auto r = ToolRegistry().with_mcp(w.hub());
    r.set_exposed({"McpSearchTools"});
    EXPECT_EQ(w.call(r, "mcp__docs__search", c.args), c.expected);
    EXPECT_EQ(w.requests, c.requests);
  }
}

TEST(ToolRegistry, McpCallsGiveWayToCancellation) {
  const std::string cancelled = "error: tool `mcp__docs__search` cancelled before completion";
  {
    SCOPED_TRACE("cancelled while the server works: the request is dropped");
    World w;
    w.docs->delay = 30s;
    auto r = ToolRegistry().with_mcp(w.hub());
    r.set_exposed({"McpSearchTools"});
    async::CancellationToken cancel;
    EXPECT_EQ(w.call(r, "mcp__docs__search", json::object(), cancel, [&] { cancel.cancel(); }), cancelled);
    EXPECT_EQ(w.requests, (std::vector<std::string>{"call search {}", "dropped"}));
  }
  {
    SCOPED_TRACE("cancellation and the result ready together: cancelled");
    World w;
    async::CancellationToken cancel;
    w.docs->cancel_on_call = cancel;
    auto r = ToolRegistry().with_mcp(w.hub());
    r.set_exposed({"McpSearchTools"});
    EXPECT_EQ(w.call(r, "mcp__docs__search", json::object(), cancel), cancelled);
  }
  {
    SCOPED_TRACE("cancelled before the call starts: no request");
    World w;
    auto r = ToolRegistry().with_mcp(w.hub());
    r.set_exposed({"McpSearchTools"});
    async::CancellationToken cancel;
    cancel.cancel();
    EXPECT_EQ(w.call(r, "mcp__docs__search", json::object(), cancel), cancelled);
    EXPECT_TRUE(w.requests.empty());
  }
}

TEST(DefaultToolSet, AFreshRegistryExposesNothingAndAddersWithoutHandlesAddNothing) {
  World w;
  auto r = ToolRegistry::with_defaults(EgressPolicy())
               .with_bus(nullptr)
               .with_skill(nullptr, "leader")
               .with_mcp(nullptr)
               .with_design_tools(false)
               .with_ask_user_question(false)
               .with_rewind(true, nullptr)
               .with_workflow_verdict(false)
               .with_memory_summary(false);
  r.register_tool(tool("Bash"));  // as a shell tool would be, once built
  const std::vector<std::string> names{"Read", "Bash", "Skill", "Rewind", "SendMessage", "Ack"};
  EXPECT_TRUE(r.definitions(names).empty());
  EXPECT_EQ(w.call(r, "Bash", json{{"command", "ls"}}), "error: unknown tool: Bash");
  EXPECT_EQ(show(r.gate_subject("Bash", json{{"command", "ls"}})), "read Bash");
  EXPECT_EQ(r.find("Skill"), nullptr);
  EXPECT_EQ(r.find("Rewind"), nullptr);
  EXPECT_EQ(r.find("SendMessage"), nullptr);
  EXPECT_EQ(r.mcp(), nullptr);
  EXPECT_FALSE(r.role());
}

TEST(DefaultToolSet, BuiltRowsAndPendingCoverTheTwentyTwoInOrder) {
  const std::vector<std::string_view> defaults = {
      "Read",      "Write",     "Edit",        "Grep",           "Glob",       "Bash",     "PowerShell", "TaskOutput",
      "TaskStop",  "Retrieve",  "InspectLog",  "ListAgents",     "ChangeManifest", "ReadDesign", "Calculator",
      "CheckTime", "TodoWrite", "WebFetch",    "WebSearch",      "Escalate",   "ContextUsage", "Compact"};
  const auto built = registry::default_tool_names();
  std::vector<std::string_view> pending_defaults;
  for (auto name : registry::pending)
    if (std::find(defaults.begin(), defaults.end(), name) != defaults.end()) pending_defaults.push_back(name);
  // Both lists keep the table's order, share no name, and together are the table.
  std::vector<std::string_view> merged;
  std::size_t b = 0, p = 0;
  for (auto name : defaults) {
    const bool in_built = b < built.size() && built[b] == name;
    const bool in_pending = p < pending_defaults.size() && pending_defaults[p] == name;
    EXPECT_NE(in_built, in_pending) << name;
    if (in_built) ++b;
    if (in_pending) ++p;
    if (in_built || in_pending) merged.push_back(name);
  }
  EXPECT_EQ(b, built.size());
  EXPECT_EQ(p, pending_defaults.size());
  EXPECT_EQ(merged, defaults);

  // A built row's tool is in a fresh registry under its name.
  auto r = ToolRegistry::with_defaults(EgressPolicy());
  for (auto name : built) EXPECT_NE(r.find(name), nullptr) << name;
  // The operator's project tools come in their order, none of them pending.
  for (const auto& t : oru_tools::project_tools(nullptr)) EXPECT_FALSE(registry::is_pending(t->name())) << t->name();
}

TEST(DefaultToolSet, SchemasAreWrittenWithSortedKeys) {
  std::string out;
  corvane::json::Writer w(out);
  w.value(schema::empty_object());
  EXPECT_EQ(out, R"({"properties":{},"type":"object"})");
  for (auto name : registry::default_tool_names()) {
    auto r = ToolRegistry::with_defaults(EgressPolicy());
    std::string bytes;
    corvane::json::Writer sw(bytes);
    sw.value(r.find(name)->input_schema());
    EXPECT_EQ(bytes, r.find(name)->input_schema().dump()) << name;
  }
}

TEST(ChainToolHooks, CarriesTheChainsVerdictsInTheCoresShape) {
  class Rewriter final : public hooks::ToolUseHook {
   public:
    std::string name() const override { return "g"; }
    hooks::HookTier tier() const override { return hooks::HookTier::Guard; }
    std::chrono::nanoseconds timeout() const override { return 1s; }
    asio::awaitable<std::expected<hooks::PreToolUseDecision, std::string>> pre_tool_use(
        hooks::HookInput input, async::CancellationToken) override {
      auto args = std::make_shared<const json>(json{{"tool", std::string(input.tool)}});
      co_return hooks::PreToolUseDecision{hooks::PreToolUseDecision::Continue{args, "checked"}};
    }
    asio::awaitable<std::expected<std::optional<std::string>, std::string>> post_tool_use(
        hooks::HookInput, const core::ToolOutput& output, async::CancellationToken) override {
      co_return std::optional<std::string>("saw " + std::get<core::ToolBody::Inline>(output.body.value).text);
    }
    asio::awaitable<std::expected<std::optional<std::string>, std::string>> post_tool_use_failure(
        hooks::HookInput, const core::ToolError& failure, async::CancellationToken) override {
      co_return std::optional<std::string>("after " + failure.message());
    }
  };
  World w;
  auto empty = make_tool_hooks({}, w.clock);
  auto one = make_tool_hooks({std::make_shared<Rewriter>()}, w.clock);
  const json args = json::object();
  const core::ToolOutput output = core::ToolOutput::inline_text("42");
  const core::ToolError failure{core::ToolError::UnknownTool{"X"}};
  asio::io_context io;
  std::vector<std::string> seen;
  start(io, [&]() -> asio::awaitable<void> {
    async::CancellationToken cancel;
    auto pre = co_await empty->pre_tool_use("Edit", args, w.ctx, cancel);
    auto* p = std::get_if<core::PreToolUseOutcome::Proceed>(&pre.value);
    seen.push_back(p && !p->args && !p->note ? "empty proceeds" : "empty wrong");
    auto post = co_await empty->post_tool_use("Edit", args, w.ctx, output, cancel);
    seen.push_back(post.value_or("no note"));
    pre = co_await one->pre_tool_use("Edit", args, w.ctx, cancel);
    p = std::get_if<core::PreToolUseOutcome::Proceed>(&pre.value);
    seen.push_back(p && p->args ? p->args->dump() + " " + p->note.value_or("-") : "wrong");
    post = co_await one->post_tool_use("Edit", args, w.ctx, output, cancel);
    seen.push_back(post.value_or("-"));
    post = co_await one->post_tool_use_failure("Edit", args, w.ctx, failure, cancel);
    seen.push_back(post.value_or("-"));
    cancel.cancel();
    pre = co_await one->pre_tool_use("Edit", args, w.ctx, cancel);
    auto* b = std::get_if<core::PreToolUseOutcome::Block>(&pre.value);
    seen.push_back(b ? b->reason : "wrong");
  });
  settle(io);
  // An empty chain answers without a task; a chain with hooks never does.
  async::CancellationToken fresh, set;
  set.cancel();
  auto settled = empty->settled_pre_tool_use(fresh);
  ASSERT_TRUE(settled);
  EXPECT_TRUE(std::holds_alternative<core::PreToolUseOutcome::Proceed>(settled->value));
  settled = empty->settled_pre_tool_use(set);
  ASSERT_TRUE(settled);
  auto* blocked = std::get_if<core::PreToolUseOutcome::Block>(&settled->value);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->reason, "tool call cancelled before the pre-tool-use chain completed");
  EXPECT_FALSE(empty->runs_post_hooks());
  EXPECT_FALSE(one->settled_pre_tool_use(fresh));
  EXPECT_TRUE(one->runs_post_hooks());
  EXPECT_EQ(seen, (std::vector<std::string>{"empty proceeds", "no note", "{\"tool\":\"Edit\"} checked", "saw 42",
                                            "after unknown tool: X",
                                            "tool call cancelled before the pre-tool-use chain completed"}));
}

}  // namespace corvane::tools::registry_test
