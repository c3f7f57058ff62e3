// A session factory's per-session work on its roles, beside the registry it starts from, in the same run:
//  - the anchor: Tools I's default registry (ToolRegistry::with_defaults) built 32 times;
//  - the 32 role specs (30 built-in types, a custom agent, the operator persona) and their tool sets from
//    a fully wired factory (its skill catalog reads an empty user folder and the compiled-in skills);
//  - the same 32 tool sets alone, the specs built once beforehand.
// Target: the specs and tool sets within 3 times the anchor.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "runtime/role_spec.h"
#include "runtime/role_tool_set.h"
#include "runtime/session_factory.h"
#include "tools/definition_records.h"
#include "tools/mcp/mcp_hub.h"

namespace {

namespace runtime = corvane::runtime;
namespace tools = corvane::tools;
using corvane::Uuid;
using T = corvane::events::AgentType;

constexpr int kSessions = 32;

std::shared_ptr<runtime::SessionFactory> wired_factory() {
  static const std::filesystem::path data = [] {
    auto dir = std::filesystem::temp_directory_path() / "corvane-bench-role-tool-sets";
    std::filesystem::create_directories(dir / "skills");
    return dir;
  }();
  runtime::SessionFactoryConfig config;
  config.data_dir = data;
  config.project_root = data / "app";
  config.workspace_root = data / "app";
  config.base_tool_names.assign(runtime::role_tools::kBaseNames.begin(), runtime::role_tools::kBaseNames.end());
  config.memory_scope = "project:" + corvane::ids::new_uuid_v7().to_string();
  config.mcp_hub = std::make_shared<tools::mcp::McpHub>(std::make_shared<corvane::ManualClock>());
  return runtime::SessionFactory::build(std::move(config));
}

std::vector<runtime::RoleSpec> all_specs(const Uuid& id) {
  std::vector<runtime::RoleSpec> specs;
  specs.reserve(kSessions);
  for (std::size_t i = 0; i < T::kCount; ++i) specs.push_back(runtime::factory::builtin_role_spec(T::from_index(i), id, false));
  tools::CustomAgentSpec definition;
  definition.kind = "release-notes";
  definition.instructions = "Write the release notes.";
  definition.tools = std::vector<std::string>{"Read", "Grep"};
  specs.push_back(runtime::factory::custom_role_spec(definition, id));
  specs.push_back(runtime::factory::oru_role_spec(id));
  return specs;
}

void BM_default_registry_x32(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < kSessions; ++i) {
      auto registry = tools::ToolRegistry::with_defaults(tools::EgressPolicy{});
      benchmark::DoNotOptimize(registry);
    }
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
}

void BM_role_specs_and_tool_sets_x32(benchmark::State& state) {
  auto factory = wired_factory();
  const Uuid id = corvane::ids::new_uuid_v7();
  for (auto _ : state) {
    for (auto& spec : all_specs(id)) {
      auto set = runtime::factory::build_tool_set(*factory, spec, {});
      benchmark::DoNotOptimize(set);
    }
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
}

void BM_tool_sets_only_x32(benchmark::State& state) {
  auto factory = wired_factory();
  const auto specs = all_specs(corvane::ids::new_uuid_v7());
  for (auto _ : state) {
    for (const auto& spec : specs) {
      auto set = runtime::factory::build_tool_set(*factory, spec, {});
      benchmark::DoNotOptimize(set);
    }
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
}

BENCHMARK(BM_default_registry_x32);
BENCHMARK(BM_role_specs_and_tool_sets_x32);
BENCHMARK(BM_tool_sets_only_x32);

}  // namespace

BENCHMARK_MAIN();
