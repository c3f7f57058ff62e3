#include "runtime/role_handle.h"

#include <string>

namespace corvane::runtime::factory {

AgentHandle role_handle(events::AgentType type, const Uuid& task_id) {
  std::string text(type.as_str());
  text += '-';
  text += task_id.to_string();
  return AgentHandle(text);
}

}  // namespace corvane::runtime::factory
