#include "tools/schemas.h"

#include <nlohmann/json.hpp>

#include "tools/registry.h"

namespace corvane::tools::schema {

using nlohmann::json;

namespace {

json text_property(const char* description) { return json{{"type", "string"}, {"description", description}}; }

}  // namespace

json web_search() {
  return json{{"type", "object"},
              {"properties", {{"query", text_property("What to search the web for.")}}},
              {"required", {"query"}}};
}

json read_artifact() {
  return json{{"type", "object"},
              {"properties",
               {{"kind", text_property("The artifact kind to read \u2014 a kind listed as a consumed input in the turn "
                                       "that handed you the current phase.")}}},
              {"required", {"kind"}},
              {"additionalProperties", false}};
}

json record_memory_summary() {
  json summary = text_property(
      "The digest to retain (\u2264300 tokens): mission outcome first \u2014 what you completed, found, or verified "
      "\u2014 then essential evidence and any unresolved blockers or follow-ups.");
  summary["minLength"] = 1;
  return json{{"type", "object"}, {"properties", {{"summary", std::move(summary)}}}, {"required", {"summary"}}};
}

json mcp_read_resource() {
  return json{{"type", "object"},
              {"properties",
               {{"server", text_property("The connected server's name, as returned by `McpListResources`.")},
                {"uri", text_property("The resource's URI, as returned by `McpListResources`.")}}},
              {"required", {"server", "uri"}}};
}

json mcp_list_resources() {
  return json{{"type", "object"},
              {"properties",
               {{"query", text_property("Keywords matched against each resource's server, URI, name, and description "
                                        "(case-insensitive; every term must match). Omit to list all available MCP "
                                        "resources.")}}}};
}

json mcp_search_tools() {
  return json{{"type", "object"},
              {"properties",
               {{"query", text_property("Keywords matched against MCP tool names and descriptions (case-insensitive; "
                                        "every term must match). Omit to list all available MCP tools.")}}}};
}

json compact() {
  return json{
      {"type", "object"},
      {"properties",
       {{"focus", text_property("Optional emphasis for the upcoming handoff (e.g. what must not be lost). Echoed in the "
                                "result so it stays visible; honor it when you write the handoff.")},
        {"handoff", text_property("The self-handoff your future self continues from, as free prose. Present means "
                                  "deliver \u2014 the boundary commits before your next inference; absent means "
                                  "trigger.")}}},
      {"additionalProperties", false}};
}

json check_time() { return empty_object(); }

json context_usage() { return empty_object(); }

json open_design_document() {
  json out = empty_object();
  out["additionalProperties"] = false;
  return out;
}

}  // namespace corvane::tools::schema
