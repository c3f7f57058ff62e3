#include "tools/inspect_log.h"

#include <string_view>

#include "events/carried_records.h"

namespace corvane::tools::inspect_log {

namespace {

// The stored enumeration names ("InProgress") are the log's; the model reads and writes these.
std::string_view status_name(events::TodoStatus status) {
  switch (status) {
    case events::TodoStatus::Pending:
      return "pending";
    case events::TodoStatus::InProgress:
      return "in_progress";
    case events::TodoStatus::Completed:
      return "completed";
  }
  return "pending";
}

}  // namespace

std::vector<std::string> todo_lines(std::span<const events::TodoItem> items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    std::string line = "[";
    line += status_name(item.status);
    line += "] ";
    line += item.content;
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace corvane::tools::inspect_log
