#pragma once
// Skill: loads a named skill's instructions into the calling session, which follows them itself; it never
// starts another agent. The description lists the skills the session's role could see when the tool was
// made; any skill added later can still be loaded by name.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/skill_resolver.h"
#include "tools/tool.h"

namespace corvane::tools {

namespace skill {
// The fixed text, then "Available skills:" with one "- `name`: description" line each, when there are any.
std::string description_with_catalogue(const std::vector<NameAndDescription>& skills);
}  // namespace skill

class SkillTool final : public Tool {
 public:
  SkillTool(std::shared_ptr<const SkillResolver> resolver, std::string role);

  std::string_view name() const override { return "Skill"; }
  std::string_view description() const override { return description_; }
  const nlohmann::json& input_schema() const override { return schema_; }
  core::GateSubject gate_subject(const nlohmann::json& args) const override;
  asio::awaitable<core::ToolResult> call(nlohmann::json args, const core::ToolContext& ctx,
                                         async::CancellationToken cancel) const override;

 private:
  std::shared_ptr<const SkillResolver> resolver_;
  std::string role_;
  std::string description_;
  nlohmann::json schema_;
};

}  // namespace corvane::tools
