#pragma once
// The operator persona's project tools, built around one shared project-operations handle.
#include <memory>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/gate_subject.h"
#include "tools/tool.h"

namespace corvane::tools {

// The operator's project services (listing, routing to, opening, creating, controlling, archiving and
// deleting projects), as the project tools use them.
class ProjectOperations;

namespace oru_tools {

// ListProjects, RouteToProject, FanOutToProjects, OpenProject, CreateProject, ControlProject,
// ArchiveProject, DeleteProject, in that order, each holding `ops`; tools not built yet
// (registry::pending) are left out.
std::vector<std::shared_ptr<const Tool>> project_tools(std::shared_ptr<ProjectOperations> ops);

// DeleteProject's gate subject: the described action "IRREVERSIBLY DELETE project <project_id>: purge its
// event logs and memory — this cannot be undone", "<unspecified>" standing for a missing or non-string
// `project_id`. The other project tools are the catalogue's shared gate classes.
core::GateSubject delete_project_gate_subject(const nlohmann::json& args);

}  // namespace oru_tools
}  // namespace corvane::tools
