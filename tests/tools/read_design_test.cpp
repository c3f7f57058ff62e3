// ReadDesign's outline of a node and its subtree, and its input schema.
#include "tools/read_design.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/json/writer.h"
#include "events/design_document.h"
#include "events/event_payload.h"

namespace corvane::tools::read_design_test {
namespace {

using events::DesignNode;
using K = events::DesignNodeKind;

DesignNode node(std::string_view id, std::optional<std::string_view> parent, K kind, std::uint32_t order = 0) {
  DesignNode n;
  n.id = events::DesignNodeId{id};
  if (parent) n.parent = events::DesignNodeId{*parent};
  n.kind = kind;
  n.title = "T " + std::string(id);
  n.provenance = events::DesignProvenance::Stated;
  n.status = events::DesignNodeStatus::Draft;
  n.order = order;
  return n;
}

events::DesignDocument doc_of(const std::vector<DesignNode>& nodes) {
  events::DesignDocument doc;
  std::int64_t seq = 0;
  for (const auto& n : nodes) doc.apply_event(++seq, events::EventPayload{events::payload::DesignNodeUpserted{n}});
  return doc;
}

// Renders the listed nodes in turn with one visited set and one output, as the tool's body does.
std::string render(const events::DesignDocument& doc, std::initializer_list<std::string_view> starts) {
  std::set<std::string, std::less<>> visited;
  std::string out;
  for (auto id : starts) read_design::render_node(doc, *doc.node(id), 0, visited, out);
  return out;
}

TEST(ReadDesign, HeadLineAndDetailsAtEachDepth) {
  DesignNode errs = node("errs-1", std::nullopt, K::Aspect);
  errs.facet = events::DesignFacet::EdgeCases;
  errs.title = "Login errors";
  errs.provenance = events::DesignProvenance::Assumed;
  errs.why = "users retry";
  errs.notes = {{4, "first note"}, {9, "second note"}};
  errs.body = "line one\r\n\n  indented\n";
  DesignNode item = node("errs-1/item", "errs-1", K::Item);
  item.provenance = events::DesignProvenance::NeedsYourCall;
  item.status = events::DesignNodeStatus::Changed;
  item.body = "child body";
  const auto doc = doc_of({errs, item});

  EXPECT_EQ(render(doc, {"errs-1"}),
            "- [aspect:edge-cases] Login errors (errs-1) \u2014 assumed, draft\n"
            "    why: users retry\n"
            "    note: first note\n"
            "    note: second note\n"
            "    line one\n"
            "    \n"
            "      indented\n"
            "  - [item] T errs-1/item (errs-1/item) \u2014 needs-your-call, changed\n"
            "      child body\n");
}

TEST(ReadDesign, RiskLabels) {
  struct Case {
    bool resolvable;
    bool acknowledged;
    std::string label;
  };
  const Case cases[] = {
      {false, false, "risk (unresolvable \u2014 needs your call)"},
      {false, true, "risk (unresolvable \u2014 the user accepted it)"},
      {true, false, "risk"},
      {true, true, "risk"},
  };
  for (const auto& c : cases) {
    DesignNode n = node("r", std::nullopt, K::Feature);
    n.risk = events::Risk{"data loss", c.resolvable, c.acknowledged};
    EXPECT_EQ(render(doc_of({n}), {"r"}),
              "- [feature] T r (r) \u2014 stated, draft\n    " + c.label + ": data loss\n")
        << c.resolvable << c.acknowledged;
  }
}

TEST(ReadDesign, BlankBodiesShowNoLines) {
  for (const char* body : {"", "   ", "\n\n", " \t\r\n\u3000"}) {
    DesignNode n = node("b", std::nullopt, K::Task);
    n.body = body;
    EXPECT_EQ(render(doc_of({n}), {"b"}), "- [task] T b (b) \u2014 stated, draft\n") << body;
  }
  DesignNode n = node("b", std::nullopt, K::Task);
  n.body = "one\n\nthree";
  EXPECT_EQ(render(doc_of({n}), {"b"}), "- [task] T b (b) \u2014 stated, draft\n    one\n    \n    three\n");
}

TEST(ReadDesign, SiblingsByOrderThenIdAndEveryNodeOnce) {
  // "orphan" names a parent that is not in the document; its child hangs below it. Rendering the roots
  // and then every unattached node shows each node once.
  const auto doc = doc_of({
      node("root", std::nullopt, K::Design),
      node("b", "root", K::Feature, 1),
      node("a", "root", K::Feature, 1),
      node("c", "root", K::Feature, 0),
      node("orphan", "gone", K::Feature),
      node("orphan/kid", "orphan", K::Task),
  });
  EXPECT_EQ(render(doc, {"root", "orphan", "orphan/kid"}),
            "- [design] T root (root) \u2014 stated, draft\n"
            "  - [feature] T c (c) \u2014 stated, draft\n"
            "  - [feature] T a (a) \u2014 stated, draft\n"
            "  - [feature] T b (b) \u2014 stated, draft\n"
            "- [feature] T orphan (orphan) \u2014 stated, draft\n"
            "  - [task] T orphan/kid (orphan/kid) \u2014 stated, draft\n");
}

TEST(ReadDesign, ACycleEnds) {
  const auto doc = doc_of({node("x", "y", K::Feature), node("y", "x", K::Task)});
  EXPECT_EQ(render(doc, {"x", "y"}),
            "- [feature] T x (x) \u2014 stated, draft\n"
            "  - [task] T y (y) \u2014 stated, draft\n");
}

TEST(ReadDesign, InputSchema) {
  std::string text;
  corvane::json::Writer(text).value(read_design::input_schema());
  EXPECT_EQ(text,
            R"({"additionalProperties":false,"properties":{"designer":{"description":"Read this designer session's )"
            R"(current draft directly, including unsigned changes. Mutually exclusive with `workflow`.","type":)"
            R"("string"},"kind":{"description":"The workflow design artifact to read. `design` is the default. )"
            R"(`ui-design` returns the signed UI spine plus the mockup paths bound into its signed identity.",)"
            R"("enum":["design","ui-design"],"type":"string"},"seq":{"description":"Only with `designer`: bound )"
            R"(the fold to the document containing this seq (a pin's recorded design seq), to read a historical )"
            R"(document.","type":"integer"},"workflow":{"description":"Read this workflow's selected design kind. )"
            R"(Omit to read your own workflow's.","type":"string"}},"type":"object"})");
}

}  // namespace
}  // namespace corvane::tools::read_design_test
