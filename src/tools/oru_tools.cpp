#include "tools/oru_tools.h"

#include <nlohmann/json.hpp>

namespace corvane::tools::oru_tools {

std::vector<std::shared_ptr<const Tool>> project_tools(std::shared_ptr<ProjectOperations> ops) {
  // Every project tool is still in registry::pending: the list is empty until they are built.
  (void)ops;
  return {};
}

core::GateSubject delete_project_gate_subject(const nlohmann::json& args) {
  std::string project = "<unspecified>";
  if (args.is_object()) {
    if (auto it = args.find("project_id"); it != args.end() && it->is_string()) project = it->get<std::string>();
  }
  return {core::GateSubject::Described{
      "IRREVERSIBLY DELETE project " + project + ": purge its event logs and memory \u2014 this cannot be undone",
      std::nullopt}};
}

}  // namespace corvane::tools::oru_tools
