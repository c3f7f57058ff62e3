#pragma once
// What the model is told of one tool: its name, description and input schema. The definitions a tool
// set answers go straight into the model request, so they are the request's own type (its `parameters`
// member is the tool's input schema), never converted on the way.
#include "router/chat_request.h"

namespace corvane::core {

using ToolDefinition = router::ToolDefinition;

}  // namespace corvane::core
