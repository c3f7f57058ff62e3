#include "tools/oru_tools.h"

namespace corvane::tools::oru_tools {

std::vector<std::shared_ptr<const Tool>> project_tools(std::shared_ptr<ProjectOperations> ops) {
  // Every project tool is still in registry::pending: the list is empty until they are built.
  (void)ops;
  return {};
}

}  // namespace corvane::tools::oru_tools
