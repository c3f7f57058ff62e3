#include "tools/skill_tool.h"

#include <exception>
#include <optional>

#include "base/async/runtime.h"
#include "base/utf8.h"
#include "tools/catalogue.h"

namespace corvane::tools {

namespace skill {

std::string description_with_catalogue(const std::vector<NameAndDescription>& skills) {
  return catalogue::skill_description(skills);
}

}  // namespace skill

SkillTool::SkillTool(std::shared_ptr<const SkillResolver> resolver, std::string role)
    : resolver_(std::move(resolver)),
      role_(std::move(role)),
      description_(skill::description_with_catalogue(resolver_->catalog(role_))),
      schema_({{"type", "object"},
               {"properties", {{"name", {{"type", "string"}, {"description", "The name of the skill to load."}}}}},
               {"required", {"name"}}}) {}

core::GateSubject SkillTool::gate_subject(const nlohmann::json&) const { return {core::GateSubject::Nothing{}}; }

asio::awaitable<core::ToolResult> SkillTool::call(nlohmann::json args, const core::ToolContext&,
                                                  async::CancellationToken cancel) const {
  if (cancel.is_cancelled()) co_return std::unexpected(core::ToolError(core::ToolError::Cancelled{"Skill", {}}));
  const auto it = args.is_object() ? args.find("name") : args.end();
  std::string name;
  if (it != args.end() && it->is_string()) name = std::string(utf8::trim_white_space(it->get_ref<const std::string&>()));
  if (name.empty()) {
    co_return std::unexpected(
        core::ToolError(core::ToolError::InvalidArguments{"Skill", "missing or empty string `name`"}));
  }
  std::optional<std::string> instructions;
  std::string failure;
  try {
    // The resolver reads the skill folders: disk work belongs on the blocking pool. The job is made
    // outside the await (g++ 12 would destroy a lambda built in the awaited call's arguments twice).
    auto job = [resolver = resolver_, name, role = role_] { return resolver->load(name, role); };
    auto load = async::run_blocking(std::move(job));
    instructions = co_await std::move(load);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    co_return std::unexpected(
        core::ToolError(core::ToolError::DispatchFailed{"Skill", "skill resolution task failed: " + failure}));
  }
  if (!instructions) co_return core::ToolOutput::failed("no skill named `" + name + "`");
  auto out = core::ToolOutput::inline_text("Loaded skill `" + name + "`. Follow its instructions.");
  out.instructions = std::move(*instructions);
  co_return out;
}

}  // namespace corvane::tools
