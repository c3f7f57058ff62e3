#pragma once
// MCP answers as the text an agent reads. Anything that is not text is summarised by its size, never
// inlined.
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace corvane::tools::mcp {

// The content blocks of a tools/call result (its "content" array), one text per block, joined with
// "\n": text as it is; "[image content: <mime> (<n> base64 bytes)]" and the same for audio;
// "[resource <uri>]\n<text>" or "[resource <uri>: <n> base64 bytes]" for an embedded resource;
// "[resource link <uri>: <name>]". A block of another type: "[<type> content: <n> bytes]" (its JSON).
std::string render_tool_result(const nlohmann::json& result);

// The contents of a resources/read answer (its "contents" array): "[resource <uri>]\n<text>" or
// "[resource <uri>: <n> base64 bytes]" each, joined with "\n"; no contents give "".
std::string render_resource_contents(const nlohmann::json& answer);

}  // namespace corvane::tools::mcp
