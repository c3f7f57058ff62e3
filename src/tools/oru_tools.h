#pragma once
// The operator persona's project tools, built around one shared project-operations handle.
#include <memory>
#include <vector>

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

}  // namespace oru_tools
}  // namespace corvane::tools
