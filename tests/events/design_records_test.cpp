// Design records: nodes, risks, notes, and the questions and answers exchanged with the operator.
#include <string>

#include <gtest/gtest.h>

#include "events/design_records.h"
#include "events/wire_check.h"

namespace corvane::events::design_records_test {

using wire_check::golden;
using wire_check::run_golden;
using wire_check::run_reads;

DesignNode root_node() {
  DesignNode n;
  n.id = DesignNodeId{"design"};
  n.kind = DesignNodeKind::Design;
  n.title = "Checkout";
  n.body = "Pay for a cart";
  n.provenance = DesignProvenance::Stated;
  n.status = DesignNodeStatus::Draft;
  return n;
}

const std::string kRootText =
    R"({"id":"design","parent":null,"kind":"design","facet":null,"title":"Checkout","body":"Pay for a cart",)"
    R"("provenance":"stated","status":"draft","why":null,"risk":null,"notes":[],"order":0})";

DesignNode aspect_node() {
  DesignNode n;
  n.id = DesignNodeId{"checkout/pay/card/edge"};
  n.parent = DesignNodeId{"checkout/pay/card"};
  n.kind = DesignNodeKind::Aspect;
  n.facet = DesignFacet::EdgeCases;
  n.title = "Declined card";
  n.body = "1. Show \"declined\"\n2. Keep the cart";
  n.provenance = DesignProvenance::NeedsYourCall;
  n.status = DesignNodeStatus::Changed;
  n.why = "Users retry";
  n.risk = Risk{"Gateway limits unknown", false, true};
  n.notes = {DesignNote{5, "check with ops"}, DesignNote{-2, ""}};
  n.order = 4294967295u;
  return n;
}

TEST(DesignRecords, GoldenForms) {
  run_golden({
      golden(root_node(), kRootText),
      golden(aspect_node(),
             R"({"id":"checkout/pay/card/edge","parent":"checkout/pay/card","kind":"aspect","facet":"edge-cases",)"
             R"("title":"Declined card","body":"1. Show \"declined\"\n2. Keep the cart","provenance":"needs-your-call",)"
             R"("status":"changed","why":"Users retry","risk":{"description":"Gateway limits unknown","resolvable":false,)"
             R"("acknowledged":true},"notes":[{"seq":5,"text":"check with ops"},{"seq":-2,"text":""}],"order":4294967295})"),
      golden(Risk{"r", true, false}, R"({"description":"r","resolvable":true,"acknowledged":false})"),
      golden(DesignNote{9223372036854775807, "n"}, R"({"seq":9223372036854775807,"text":"n"})"),
      golden(DesignNodeId{"a/b"}, R"("a/b")"),
      golden(UserQuestion{"q1", "Auth method", "Which one?", {QuestionOption{"OAuth", "via provider"}}, true},
             R"({"questionId":"q1","header":"Auth method","prompt":"Which one?",)"
             R"("options":[{"label":"OAuth","description":"via provider"}],"multiSelect":true})"),
      golden(UserQuestion{"q2", "", "", {}, false},
             R"({"questionId":"q2","header":"","prompt":"","options":[],"multiSelect":false})"),
      golden(QuestionOption{"", "d"}, R"({"label":"","description":"d"})"),
      golden(UserAnswer{"q1", {"OAuth", "SSO"}, std::nullopt}, R"({"questionId":"q1","selected":["OAuth","SSO"],"freeText":null})"),
      golden(UserAnswer{"q1", {}, "my own words"}, R"({"questionId":"q1","selected":[],"freeText":"my own words"})"),
      golden(DesignNodeKind::Design, R"("design")"),
      golden(DesignNodeKind::Feature, R"("feature")"),
      golden(DesignNodeKind::Task, R"("task")"),
      golden(DesignNodeKind::Aspect, R"("aspect")"),
      golden(DesignNodeKind::Item, R"("item")"),
      golden(DesignNodeKind::Surface, R"("surface")"),
  });
}

TEST(DesignRecords, KindTexts) {
  const std::pair<DesignNodeKind, std::string_view> kinds[] = {
      {DesignNodeKind::Design, "design"}, {DesignNodeKind::Feature, "feature"}, {DesignNodeKind::Task, "task"},
      {DesignNodeKind::Aspect, "aspect"}, {DesignNodeKind::Item, "item"},       {DesignNodeKind::Surface, "surface"},
  };
  for (const auto& [kind, text] : kinds) EXPECT_EQ(as_str(kind), text);
}

TEST(DesignRecords, NodeReadForms) {
  // Optional keys left out read like null.
  wire_check::expect_reads_as(
      R"({"order":0,"notes":[],"status":"draft","provenance":"stated","body":"Pay for a cart","title":"Checkout",)"
      R"("kind":{"design":null},"id":"design","ID":"x","extra":{"deep":[[1]]}})",
      root_node());
  wire_check::expect_reads_as(
      R"(["design",null,"design",null,"Checkout","Pay for a cart","stated","draft",null,null,[],0])", root_node());
  DesignNode with_note = root_node();
  with_note.notes = {DesignNote{3, "t"}};
  with_note.risk = Risk{"d", false, false};
  wire_check::expect_reads_as(
      R"(["design",null,"design",null,"Checkout","Pay for a cart","stated","draft",null,["d",false],[[3,"t"]],0])",
      with_note);

  // The root text with one member replaced.
  auto with = [](std::string_view from, std::string_view to) {
    std::string text = kRootText;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  run_reads<DesignNode>({
      {with(R"(,"notes":[])", ""), "missing field `notes` at line 1 column 173"},
      {with(R"("notes":[])", R"("notes":null)"), "invalid type: null, expected a sequence at line 1 column 175"},
      // Both `kind` and `order` absent: the first in declaration order is named.
      {R"({"id":"design","parent":null,"facet":null,"title":"Checkout","body":"Pay for a cart","provenance":"stated",)"
       R"("status":"draft","why":null,"risk":null,"notes":[]})",
       "missing field `kind` at line 1 column 158"},
      {with(R"("order":0)", R"("order":4294967296)"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 192"},
      {with(R"("order":0)", R"("order":-1)"), "invalid value: integer `-1`, expected u32 at line 1 column 184"},
      {with(R"("order":0)", R"("order":1.0)"), "invalid type: floating point `1.0`, expected u32 at line 1 column 185"},
      {with(R"("order":0)", R"("order":1e3)"), "invalid type: floating point `1000.0`, expected u32 at line 1 column 185"},
      {with(R"("facet":null)", R"("facet":"sideways")"),
       "unknown variant `sideways`, expected one of `happy-path`, `edge-cases`, `rules` at line 1 column 63"},
      {with(R"("kind":"design")", R"("kind":"Surface")"),
       "unknown variant `Surface`, expected one of `design`, `feature`, `task`, `aspect`, `item`, `surface` at line 1 "
       "column 45"},
      {with(R"("kind":"design")", R"("kind":{"task":1})"), "invalid type: integer `1`, expected unit at line 1 column 45"},
      {with(R"("kind":"design")", R"("kind":{"task":null,"x":1})"), "expected value at line 1 column 48"},
      {with(R"("why":null)", R"("why":null,"parent":"p")"), "duplicate field `parent` at line 1 column 159"},
      {R"(["design",null,"design",null,"Checkout","Pay for a cart","stated","draft",null,null,[]])",
       "invalid length 11, expected struct DesignNode with 12 elements at line 1 column 87"},
      {R"("design")", "invalid type: string \"design\", expected struct DesignNode at line 1 column 8"},
  });
}

TEST(DesignRecords, RiskNoteAndQuestionReadForms) {
  const Risk unacknowledged{"d", false, false};
  wire_check::expect_reads_as(R"({"resolvable":false,"description":"d"})", unacknowledged);
  wire_check::expect_reads_as(R"(["d",false])", unacknowledged);
  EXPECT_TRUE(unacknowledged.is_blocking());
  EXPECT_FALSE((Risk{"d", false, true}).is_blocking());
  EXPECT_FALSE((Risk{"d", true, false}).is_blocking());
  run_reads<Risk>({
      {R"(["d"])", "invalid length 1, expected struct Risk with 3 elements at line 1 column 5"},
      {R"({"description":"d"})", "missing field `resolvable` at line 1 column 19"},
      {R"({"description":"d","resolvable":"no"})", "invalid type: string \"no\", expected a boolean at line 1 column 36"},
  });
  run_reads<DesignNote>({
      {R"({"seq":9223372036854775808,"text":"t"})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {R"({"text":"t"})", "missing field `seq` at line 1 column 12"},
  });
  run_reads<UserQuestion>({
      {R"({"question_id":"q","header":"h","prompt":"p","options":[],"multiSelect":true})",
       "missing field `questionId` at line 1 column 77"},
      {R"({"questionId":"q","header":"h","prompt":"p","options":[]})", "missing field `multiSelect` at line 1 column 57"},
      {R"({"questionId":"q","header":"h","prompt":"p","multiSelect":true})", "missing field `options` at line 1 column 63"},
      {R"({"multiSelect":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 21"},
      {R"({"options":[{"label":"l"}]})", "missing field `description` at line 1 column 25"},
      {R"({"options":[["l"]]})", "invalid length 1, expected struct QuestionOption with 2 elements at line 1 column 17"},
  });
  const UserAnswer no_text{"q", {"a"}, std::nullopt};
  wire_check::expect_reads_as(R"({"selected":["a"],"questionId":"q"})", no_text);
  wire_check::expect_reads_as(R"(["q",["a"],null])", no_text);
  run_reads<UserAnswer>({
      {R"(["q",["a"]])", "invalid length 2, expected struct UserAnswer with 3 elements at line 1 column 11"},
      {R"({"questionId":"q","freeText":null})", "missing field `selected` at line 1 column 34"},
      {R"({"questionId":"q","selected":[null]})", "invalid type: null, expected a string at line 1 column 34"},
  });
}

}  // namespace corvane::events::design_records_test
