#pragma once
// The failed result of a call that ran into trouble while acting: the message is both what the model
// reads and the failure, every other part of the output empty.
#include <string>
#include <string_view>

#include "core/tool_output.h"

namespace corvane::tools::tool_output {

inline core::ToolOutput error_from_message(std::string message) { return core::ToolOutput::failed(std::move(message)); }
inline core::ToolOutput error_from_str(std::string_view message) { return core::ToolOutput::failed(std::string(message)); }

}  // namespace corvane::tools::tool_output
