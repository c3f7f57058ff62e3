#include "tools/read_design.h"

#include <nlohmann/json.hpp>

#include <string_view>

#include "base/json/enums.h"
#include "base/utf8.h"
#include "events/design_document.h"

namespace corvane::tools::read_design {

namespace {

template <class E>
std::string_view word(E value) {
  return json_enum(value).names[static_cast<std::size_t>(value)];
}

std::string_view risk_label(const events::Risk& risk) {
  if (risk.resolvable) return "risk";
  return risk.acknowledged ? "risk (unresolvable \u2014 the user accepted it)"
                           : "risk (unresolvable \u2014 needs your call)";
}

void append_line(std::string& out, std::string_view indent, std::string_view a, std::string_view b = {}) {
  out += indent;
  out += a;
  out += b;
  out += '\n';
}

}  // namespace

nlohmann::json input_schema() {
  using nlohmann::json;
  return json{
      {"type", "object"},
      {"additionalProperties", false},
      {"properties",
       {{"workflow",
         {{"type", "string"},
          {"description", "Read this workflow's selected design kind. Omit to read your own workflow's."}}},
        {"kind",
         {{"type", "string"},
          {"enum", {"design", "ui-design"}},
          {"description",
           "The workflow design artifact to read. `design` is the default. `ui-design` returns the signed UI spine "
           "plus the mockup paths bound into its signed identity."}}},
        {"designer",
         {{"type", "string"},
          {"description",
           "Read this designer session's current draft directly, including unsigned changes. Mutually exclusive "
           "with `workflow`."}}},
        {"seq",
         {{"type", "integer"},
          {"description",
           "Only with `designer`: bound the fold to the document containing this seq (a pin's recorded design "
           "seq), to read a historical document."}}}}}};
}

void render_node(const events::DesignDocument& document, const events::DesignNode& node, std::size_t depth,
                 std::set<std::string, std::less<>>& visited, std::string& out) {
  const std::string_view id = node.id.value.view();
  if (!visited.emplace(id).second) return;

  const std::string indent(depth * 2, ' ');
  const std::string sub = indent + "    ";

  out += indent;
  out += "- [";
  out += events::as_str(node.kind);
  if (node.facet) {
    out += ':';
    out += word(*node.facet);
  }
  out += "] ";
  out += node.title;
  out += " (";
  out += id;
  out += ") \u2014 ";
  out += word(node.provenance);
  out += ", ";
  out += word(node.status);
  out += '\n';

  if (node.why) append_line(out, sub, "why: ", *node.why);
  if (node.risk) {
    out += sub;
    out += risk_label(*node.risk);
    out += ": ";
    out += node.risk->description;
    out += '\n';
  }
  for (const auto& note : node.notes) append_line(out, sub, "note: ", note.text);

  if (!utf8::trim_white_space(node.body).empty()) {
    std::string_view rest = node.body;
    while (!rest.empty()) {
      const std::size_t lf = rest.find('\n');
      std::string_view line = rest.substr(0, lf);
      if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      append_line(out, sub, line);
      rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    }
  }

  for (const events::DesignNode* child : document.children_sorted(id)) {
    render_node(document, *child, depth + 1, visited, out);
  }
}

}  // namespace corvane::tools::read_design
