#include "runtime/project_scope.h"

namespace corvane::runtime {

ProjectScope::ProjectScope(const Uuid& project) : project_(project), key_("project:" + project.to_string()) {}

}  // namespace corvane::runtime
