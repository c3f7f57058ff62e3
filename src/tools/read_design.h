#pragma once
// Shared helpers of the ReadDesign tool: its input schema and the outline rendering of one design node
// with its subtree.
#include <cstddef>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace corvane::events {
class DesignDocument;
struct DesignNode;
}  // namespace corvane::events

namespace corvane::tools::read_design {

// {"additionalProperties":false,"properties":{designer,kind,seq,workflow},"type":"object"}: every
// property optional.
nlohmann::json input_schema();

// Appends `node` and its whole subtree to `out`, each line ending with a line feed:
//   {indent}- [kind[:facet]] title (id) — provenance, status
//   {sub}why: ... / {sub}risk...: ... / {sub}note: ... / {sub}<each body line>
// then the children in display order at depth + 1. {indent} is two spaces per level of `depth`, {sub}
// that and four more. A node already in `visited` appends nothing, so a node shows once per answer
// however many links lead to it (a cycle included); callers share one `visited` and one `out` across the
// roots and the unattached nodes of an answer.
void render_node(const events::DesignDocument& document, const events::DesignNode& node, std::size_t depth,
                 std::set<std::string, std::less<>>& visited, std::string& out);

}  // namespace corvane::tools::read_design
