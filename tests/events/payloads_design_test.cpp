// Design payloads: exact texts, the fieldless opening event and the forms it reads from, and the
// refusals of note numbers and node records.
#include <string>

#include <gtest/gtest.h>

#include "events/payload_check.h"

namespace corvane::events::payloads_design_test {

using payload_check::Golden;

DesignNodeId node_id(std::string_view text) { return DesignNodeId{CompactString(text)}; }

DesignNode sample_node() {
  DesignNode n;
  n.id = node_id("auth/login");
  n.parent = node_id("auth");
  n.kind = DesignNodeKind::Aspect;
  n.facet = DesignFacet::HappyPath;
  n.title = "Login";
  n.body = "Email and password.";
  n.provenance = DesignProvenance::Stated;
  n.status = DesignNodeStatus::Draft;
  n.risk = Risk{"lockout", false, false};
  n.notes = {DesignNote{12, "check SSO"}};
  n.order = 2;
  return n;
}

TEST(DesignPayloads, GoldenTexts) {
  payload_check::run_golden({
      Golden{{payload::DesignDocumentOpened{}}, "design.document.opened", R"({"DesignDocumentOpened":{}})"},
      Golden{{payload::DesignNodeUpserted{sample_node()}}, "design.node.upserted",
             R"({"DesignNodeUpserted":{"node":{"id":"auth/login","parent":"auth","kind":"aspect","facet":"happy-path","title":"Login","body":"Email and password.","provenance":"stated","status":"draft","why":null,"risk":{"description":"lockout","resolvable":false,"acknowledged":false},"notes":[{"seq":12,"text":"check SSO"}],"order":2}}})"},
      Golden{{payload::DesignNodeRemoved{node_id("auth"), "out of scope"}}, "design.node.removed",
             R"({"DesignNodeRemoved":{"id":"auth","reason":"out of scope"}})"},
      Golden{{payload::DesignNodeRatified{node_id("a")}}, "design.node.ratified", R"({"DesignNodeRatified":{"id":"a"}})"},
      Golden{{payload::DesignRiskAcknowledged{node_id("a")}}, "design.risk.acknowledged",
             R"({"DesignRiskAcknowledged":{"id":"a"}})"},
      Golden{{payload::DesignNodeRevealed{node_id("a")}}, "design.node.revealed", R"({"DesignNodeRevealed":{"id":"a"}})"},
      Golden{{payload::DesignNodeEdited{node_id("a"), "New title", std::nullopt}}, "design.node.edited",
             R"({"DesignNodeEdited":{"id":"a","title":"New title","body":null}})"},
      Golden{{payload::DesignNodeEdited{node_id("a"), std::nullopt, "b\u00e9\x01"}}, "design.node.edited",
             "{\"DesignNodeEdited\":{\"id\":\"a\",\"title\":null,\"body\":\"b\u00e9\\u0001\"}}"},
      Golden{{payload::DesignNoteAttached{node_id("a"), "a note"}}, "design.node.note_attached",
             R"({"DesignNoteAttached":{"id":"a","note":"a note"}})"},
      Golden{{payload::DesignNoteEdited{node_id("a"), -1, "new"}}, "design.node.note_edited",
             R"({"DesignNoteEdited":{"id":"a","seq":-1,"text":"new"}})"},
      Golden{{payload::DesignNoteRemoved{node_id("a"), 9223372036854775807}}, "design.node.note_removed",
             R"({"DesignNoteRemoved":{"id":"a","seq":9223372036854775807}})"},
  });
}

TEST(DesignDocumentOpened, ReadsAnyObjectOrAnEmptyArray) {
  for (std::string_view text : {R"({"DesignDocumentOpened":{}})", R"({"DesignDocumentOpened":{"x":1}})",
                                R"({"DesignDocumentOpened":[]})", R"( { "DesignDocumentOpened" : { "x" : [ { } ] } } )"}) {
    auto p = EventPayload::from_json(text);
    ASSERT_TRUE(p.has_value()) << text << ": " << p.error().message();
    EXPECT_TRUE(std::holds_alternative<payload::DesignDocumentOpened>(p->v));
    EXPECT_EQ(*p->to_json(), R"({"DesignDocumentOpened":{}})");
  }
  payload_check::run_reads({
      {R"({"DesignDocumentOpened":[1]})", "trailing characters at line 1 column 26"},
      {R"({"DesignDocumentOpened":null})", "invalid type: null, expected struct variant EventPayload::DesignDocumentOpened at line 1 column 28"},
      {R"("DesignDocumentOpened")", "invalid type: unit variant, expected struct variant at line 1 column 22"},
  });
}

TEST(DesignPayloads, Refusals) {
  payload_check::run_reads({
      {R"({"DesignNoteEdited":["a",1]})", "invalid length 2, expected struct variant EventPayload::DesignNoteEdited with 3 elements at line 1 column 27"},
      {R"({"DesignNoteEdited":{"id":"a"}})", "missing field `seq` at line 1 column 30"},
      {R"({"DesignNoteEdited":{}})", "missing field `id` at line 1 column 22"},
      {R"({"DesignNoteRemoved":{"id":"a","seq":9223372036854775808}})", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 56"},
      {R"({"DesignNoteRemoved":{"id":"a","seq":2.0}})", "invalid type: floating point `2.0`, expected i64 at line 1 column 40"},
      {R"({"DesignNodeUpserted":{"node":null}})", "invalid type: null, expected struct DesignNode at line 1 column 34"},
      {R"({"DesignNodeRemoved":{"id":null,"reason":"r"}})", "invalid type: null, expected a string at line 1 column 31"},
      {R"({"DesignNodeRatified":"a"})", "invalid type: string \"a\", expected struct variant EventPayload::DesignNodeRatified at line 1 column 25"},
  });
  // Ratified, acknowledged and revealed share a body; the tag alone decides the payload.
  auto revealed = EventPayload::from_json(R"({"DesignNodeRevealed":{"id":"a","note":"skipped"}})");
  ASSERT_TRUE(revealed.has_value());
  EXPECT_TRUE(*revealed == EventPayload{payload::DesignNodeRevealed{node_id("a")}});
  EXPECT_FALSE(*revealed == EventPayload{payload::DesignRiskAcknowledged{node_id("a")}});
}

}  // namespace corvane::events::payloads_design_test
