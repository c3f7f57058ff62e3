#pragma once
// Shared helpers of the InspectLog tool.
#include <span>
#include <string>
#include <vector>

namespace corvane::events {
struct TodoItem;
}

namespace corvane::tools::inspect_log {

// "[status] content" per item, in list order, the status as the model writes it ("pending",
// "in_progress", "completed"); the active form is not shown. The tool joins the lines with "\n" and
// shows an empty list as "(empty list)" without calling this.
std::vector<std::string> todo_lines(std::span<const events::TodoItem> items);

}  // namespace corvane::tools::inspect_log
