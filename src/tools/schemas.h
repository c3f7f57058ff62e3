#pragma once
// Input schemas of tools whose schema is fixed apart from their bodies. Each returns a fresh value
// (objects keep their keys in byte order); a tool builds its own once and holds it.
#include <nlohmann/json_fwd.hpp>

namespace corvane::tools::schema {

// `query` required.
nlohmann::json web_search();
// `kind` required; no other property.
nlohmann::json read_artifact();
// `summary` required, at least one character.
nlohmann::json record_memory_summary();
// `server` and `uri` required.
nlohmann::json mcp_read_resource();
// `query` optional.
nlohmann::json mcp_list_resources();
// `query` optional.
nlohmann::json mcp_search_tools();
// `focus` and `handoff`, both optional; no other property.
nlohmann::json compact();
// No property.
nlohmann::json check_time();
nlohmann::json context_usage();
// No property, and none other allowed.
nlohmann::json open_design_document();

}  // namespace corvane::tools::schema
