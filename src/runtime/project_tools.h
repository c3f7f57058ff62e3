#pragma once
// One project's tool set: the built-in tools every project shares plus the project's own MCP hub.
#include <memory>

namespace corvane::tools::mcp {
class McpHub;
}

namespace corvane::runtime {

// The built-in tool set of the session services. Opaque to the registry: it only shares it out.
struct BuiltinToolSet {
  virtual ~BuiltinToolSet() = default;
};

struct ProjectToolRegistry {
  std::shared_ptr<const BuiltinToolSet> builtin;
  std::shared_ptr<tools::mcp::McpHub> mcp;
};

}  // namespace corvane::runtime
