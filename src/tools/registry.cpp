#include "tools/registry.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "base/async/select.h"
#include "tools/background.h"
#include "tools/bash.h"
#include "tools/calculator.h"
#include "tools/check_time.h"
#include "tools/catalogue.h"
#include "tools/edit.h"
#include "tools/glob_tool.h"
#include "tools/grep_tool.h"
#include "tools/mcp/mcp_hub.h"
#include "tools/mcp/mcp_tools.h"
#include "tools/open_design_document.h"
#include "tools/powershell.h"
#include "tools/read.h"
#include "tools/record_memory_summary.h"
#include "tools/retrieve.h"
#include "tools/rewind.h"
#include "tools/skill_tool.h"
#include "tools/tasks.h"
#include "tools/web_fetch.h"
#include "tools/web_search.h"
#include "tools/write.h"

namespace corvane::tools {

namespace {

constexpr std::string_view kMcpPrefix = "mcp__";

// What the default set's constructors are handed.
struct DefaultDeps {
  const EgressPolicy& policy;                      // WebFetch's
  const std::shared_ptr<BackgroundJobs>& jobs;     // Bash, PowerShell, TaskOutput, TaskStop
};

struct DefaultRow {
  std::string_view name;
  std::shared_ptr<const Tool> (*make)(const DefaultDeps&);
};

// The default set's rows whose tools are built, in construction order: Read, Write, Edit, Grep, Glob,
// Bash, PowerShell, TaskOutput, TaskStop, Retrieve, InspectLog, ListAgents, ChangeManifest, ReadDesign,
// Calculator, CheckTime, TodoWrite, WebFetch, WebSearch, Escalate, ContextUsage, Compact. A row joins
// here when its tool is built, and leaves registry::pending then.
template <class T>
std::shared_ptr<const Tool> make_plain(const DefaultDeps&) {
  return std::make_shared<T>();
}

template <class T>
std::shared_ptr<const Tool> make_shell(const DefaultDeps& deps) {
  return std::make_shared<T>(deps.jobs);
}

std::shared_ptr<const Tool> make_web_fetch(const DefaultDeps& deps) { return std::make_shared<WebFetch>(deps.policy); }

constexpr std::array<DefaultRow, 14> kDefaultRows{{
    {"Read", &make_plain<ReadTool>},
    {"Write", &make_plain<WriteTool>},
    {"Edit", &make_plain<EditTool>},
    {"Grep", &make_plain<GrepTool>},
    {"Glob", &make_plain<GlobTool>},
    {"Bash", &make_shell<Bash>},
    {"PowerShell", &make_shell<PowerShell>},
    {"TaskOutput", &make_shell<TaskOutput>},
    {"TaskStop", &make_shell<TaskStop>},
    {"Retrieve", &make_plain<Retrieve>},
    {"Calculator", &make_plain<Calculator>},
    {"CheckTime", &make_plain<CheckTime>},
    {"WebFetch", &make_web_fetch},
    {"WebSearch", &make_plain<WebSearch>},
}};

asio::awaitable<core::ToolResult> unknown_tool(std::string name) {
  co_return std::unexpected(core::ToolError{core::ToolError::UnknownTool{std::move(name)}});
}

core::ToolError cancelled(std::string name) {
  return core::ToolError{core::ToolError::Cancelled{std::move(name), std::nullopt}};
}

using HubAnswer = std::expected<mcp::McpToolResult, mcp::McpClientError>;

asio::awaitable<std::expected<HubAnswer, async::AsyncError>> as_kit_wait(asio::awaitable<HubAnswer> op) {
  HubAnswer answer = co_await std::move(op);
  co_return answer;
}

// "mcp__<server>__<tool>" split at the first "__" after the prefix.
std::pair<std::string, std::string> split_mcp_name(std::string_view name) {
  std::string_view rest = name.substr(kMcpPrefix.size());
  const auto cut = rest.find("__");
  if (cut == std::string_view::npos) return {std::string(rest), std::string()};
  return {std::string(rest.substr(0, cut)), std::string(rest.substr(cut + 2))};
}

std::optional<std::string> definition_text(const std::shared_ptr<const nlohmann::json>& definition, const char* key) {
  if (!definition || !definition->is_object()) return std::nullopt;
  auto it = definition->find(key);
  if (it == definition->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

core::ToolDefinition mcp_definition(const mcp::McpCatalogueEntry& entry) {
  core::ToolDefinition def;
  def.name = entry.name;
  def.description = definition_text(entry.definition, "description").value_or("");
  const nlohmann::json* schema = nullptr;
  if (entry.definition && entry.definition->is_object()) {
    auto it = entry.definition->find("inputSchema");
    if (it != entry.definition->end() && it->is_object()) schema = &*it;
  }
  // A server that lists no schema still gets a valid one: providers refuse a tool without it.
  def.parameters = schema ? *schema : schema::empty_object();
  return def;
}

}  // namespace

ToolRegistry ToolRegistry::with_defaults(EgressPolicy policy) {
  ToolRegistry r;
  // The shell tools and TaskOutput/TaskStop share one job table.
  r.jobs_ = std::make_shared<BackgroundJobs>();
  const DefaultDeps deps{policy, r.jobs_};
  for (const DefaultRow& row : kDefaultRows) r.register_tool(row.make(deps));
  return r;
}

ToolRegistry ToolRegistry::with_bus(std::shared_ptr<BusEndpoint> bus) && {
  // SendMessage and Ack are not built yet (registry::pending).
  bus.reset();
  return std::move(*this);
}

ToolRegistry ToolRegistry::with_skill(std::shared_ptr<const SkillResolver> resolver, std::string role) && {
  if (!resolver) return std::move(*this);
  // The tool reads the catalog once, for its description, which lists skills exactly when there are any:
  // asking the catalog again here would read every skill folder twice per session.
  auto tool = std::make_shared<SkillTool>(std::move(resolver), std::move(role));
  if (tool->description() != catalogue::description("Skill")) register_tool(std::move(tool));
  return std::move(*this);
}

ToolRegistry ToolRegistry::with_mcp(std::shared_ptr<const mcp::McpHub> hub) && {
  if (!hub) return std::move(*this);
  register_tool(std::make_shared<mcp::McpSearchTools>(hub));
  register_tool(std::make_shared<mcp::McpListResources>(hub));
  register_tool(std::make_shared<mcp::McpReadResource>(hub));
  mcp_ = std::move(hub);
  return std::move(*this);
}

ToolRegistry ToolRegistry::with_design_tools(bool enabled) && {
  // DesignAuthor and RevealDesignNode join when they are built (registry::pending).
  if (enabled) register_tool(std::make_shared<OpenDesignDocument>());
  return std::move(*this);
}

ToolRegistry ToolRegistry::with_ask_user_question(bool enabled) && {
  (void)enabled;  // AskUserQuestion: registry::pending
  return std::move(*this);
}

ToolRegistry ToolRegistry::with_rewind(bool enabled, std::shared_ptr<snapshot::Rewinder> rewinder) && {
  if (enabled && rewinder) register_tool(std::make_shared<Rewind>(std::move(rewinder)));
  return std::move(*this);
}

ToolRegistry ToolRegistry::with_workflow_verdict(bool enabled) && {
  (void)enabled;  // WorkflowVerdict: registry::pending
  return std::move(*this);
}

ToolRegistry ToolRegistry::with_memory_summary(bool enabled) && {
  if (enabled) register_tool(std::make_shared<RecordMemorySummary>());
  return std::move(*this);
}

ToolRegistry ToolRegistry::with_role(std::string role) && {
  role_ = std::move(role);
  return std::move(*this);
}

// The session factory's adders: their tools are not built yet (registry::pending).
ToolRegistry ToolRegistry::with_scheduler(std::shared_ptr<SchedulerServices> services, std::string session) && {
  services.reset();
  (void)session;
  return std::move(*this);
}

ToolRegistry ToolRegistry::with_agent(std::string role, std::shared_ptr<const AgentDefinitionStore> catalogue,
                                      std::shared_ptr<SubagentHost> host) && {
  (void)role;
  catalogue.reset();
  host.reset();
  return std::move(*this);
}

ToolRegistry ToolRegistry::with_operator_messages(std::filesystem::path data_dir, OperatorMessagesReach reach) && {
  (void)data_dir;
  (void)reach;
  return std::move(*this);
}

ToolRegistry ToolRegistry::with_search_memory(std::shared_ptr<memory::MemoryStore> store,
                                              std::vector<std::string> scopes) && {
  store.reset();
  (void)scopes;
  return std::move(*this);
}

void ToolRegistry::register_tool(std::shared_ptr<const Tool> tool) {
  if (!tool) return;
  std::string name(tool->name());
  tools_.insert_or_assign(std::move(name), std::move(tool));
}

void ToolRegistry::set_exposed(std::set<std::string, std::less<>> names) { exposed_ = std::move(names); }

const Tool* ToolRegistry::find(std::string_view name) const {
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second.get();
}

std::vector<core::ToolDefinition> ToolRegistry::definitions(std::span<const std::string> names) const {
  std::vector<core::ToolDefinition> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    if (!exposed_.contains(name)) continue;
    const Tool* tool = find(name);
    if (!tool) continue;
    out.push_back(core::ToolDefinition{std::string(tool->name()), std::string(tool->description()),
                                       tool->input_schema()});
  }
  if (mcp_ && role_)
    for (const auto& entry : mcp_->up_front_definitions(*role_)) out.push_back(mcp_definition(entry));
  return out;
}

bool ToolRegistry::exposes(std::string_view name) const {
  if (!registry::is_mcp_name(name)) return exposed_.contains(name);
  if (!mcp_) return false;
  if (role_ && mcp_->offers_up_front(*role_, name)) return true;
  // Deferred MCP tools are callable only by a session that can find them with McpSearchTools.
  if (exposed_.contains(std::string_view("McpSearchTools"))) return mcp_->recognises(name);
  return false;
}

std::optional<core::McpToolDescription> ToolRegistry::mcp_tool(std::string_view name) const {
  if (!registry::is_mcp_name(name) || !mcp_ || !exposes(name)) return std::nullopt;
  for (auto& entry : mcp_->catalogue_entries()) {
    if (entry.name != name) continue;
    auto [server, tool] = split_mcp_name(entry.name);
    return core::McpToolDescription{std::move(entry.name), std::move(server), std::move(tool),
                                    definition_text(entry.definition, "description"), std::move(entry.definition)};
  }
  return std::nullopt;
}

core::GateSubject ToolRegistry::gate_subject(std::string_view name, const nlohmann::json& args) const {
  if (const Tool* tool = find(name)) return tool->gate_subject(args);
  core::GateSubject::Described described;
  described.summary = registry::is_mcp_name(name) ? "call MCP tool `" + std::string(name) + "`"
                                                  : "unknown tool: " + std::string(name);
  if (args.is_object()) {
    auto it = args.find("command");
    if (it != args.end() && it->is_string())
      described.shell = core::ShellCommand{it->get<std::string>(), core::ShellKind::Bash};
  }
  return core::GateSubject{std::move(described)};
}

asio::awaitable<core::ToolResult> ToolRegistry::call(std::string_view name, nlohmann::json args,
                                                     const core::ToolContext& ctx,
                                                     async::CancellationToken cancel) const {
  // Not a coroutine: a registered tool's own call is handed back as it is, without a frame around it.
  if (!exposes(name)) return unknown_tool(std::string(name));
  if (auto it = tools_.find(name); it != tools_.end()) return it->second->call(std::move(args), ctx, std::move(cancel));
  if (registry::is_mcp_name(name) && mcp_)
    return registry::call_mcp_tool(mcp_, std::string(name), std::move(args), std::move(cancel));
  return unknown_tool(std::string(name));
}

std::optional<std::chrono::milliseconds> ToolRegistry::own_timeout(std::string_view name,
                                                                   const nlohmann::json& args) const {
  if (const Tool* tool = find(name)) return tool->own_timeout(args);
  if (registry::is_mcp_name(name) && mcp_) return registry::kMcpCallTimeout;
  return std::nullopt;
}

namespace registry {

bool is_mcp_name(std::string_view name) { return name.starts_with(kMcpPrefix); }

asio::awaitable<core::ToolResult> call_mcp_tool(std::shared_ptr<const mcp::McpHub> hub, std::string name,
                                                nlohmann::json args, async::CancellationToken cancel) {
  if (cancel.is_cancelled()) co_return std::unexpected(cancelled(std::move(name)));

  std::optional<std::expected<void, async::AsyncError>> stopped;
  std::optional<std::expected<HubAnswer, async::AsyncError>> answered;
  auto request = hub->call_tool(name, std::move(args), kMcpCallTimeout);
  std::vector<asio::awaitable<void>> ops;
  ops.push_back(async::store_result(cancel.cancelled(), &stopped));
  ops.push_back(async::store_result<HubAnswer>(as_kit_wait(std::move(request)), &answered));
  auto race = async::first_of(std::move(ops));
  co_await std::move(race);
  hub.reset();

  // The cancellation wins whenever it is there, even beside an answer.
  if (cancel.is_cancelled() || !answered || !*answered) co_return std::unexpected(cancelled(std::move(name)));
  HubAnswer& answer = **answered;
  if (answer) {
    if (answer->is_error) co_return core::ToolOutput::failed(std::move(answer->text));
    co_return core::ToolOutput::inline_text(std::move(answer->text));
  }
  if (answer.error().kind == mcp::McpClientError::Kind::arguments_not_object)
    co_return std::unexpected(core::ToolError{
        core::ToolError::InvalidArguments{std::move(name), "MCP tool arguments must be a JSON object"}});
  co_return core::ToolOutput::failed(answer.error().message());
}

std::vector<std::string_view> default_tool_names() {
  std::vector<std::string_view> out;
  for (const DefaultRow& row : kDefaultRows) out.push_back(row.name);
  return out;
}

bool is_pending(std::string_view name) { return std::find(pending.begin(), pending.end(), name) != pending.end(); }

}  // namespace registry

namespace schema {

nlohmann::json empty_object() { return nlohmann::json{{"type", "object"}, {"properties", nlohmann::json::object()}}; }

}  // namespace schema

}  // namespace corvane::tools
