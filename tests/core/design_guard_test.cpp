// The design read-before-edit guard over real logs: operator edits recorded per node, the screening of a
// DesignAuthor call against the context's seq, and the exact refusal.
#include "core/design_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/codec.h"
#include "frame_rig.h"

namespace corvane_design_guard_test {

using namespace corvane;
using namespace corvane_frame_rig;
using core::DesignOperation;
namespace P = events::payload;
namespace guard = core::design_guard;

events::DesignNode node(std::string id, std::optional<std::string> parent, std::string title = "t") {
  events::DesignNode n;
  n.id = events::DesignNodeId{CompactString(id)};
  if (parent) n.parent = events::DesignNodeId{CompactString(*parent)};
  n.kind = parent ? events::DesignNodeKind::Feature : events::DesignNodeKind::Design;
  n.title = std::move(title);
  n.provenance = events::DesignProvenance::Assumed;
  return n;
}
events::DesignNodeId id(std::string s) { return events::DesignNodeId{CompactString(s)}; }
events::EventPayload upserted(events::DesignNode n) { return {P::DesignNodeUpserted{std::move(n)}}; }
events::EventPayload ratified(std::string n) { return {P::DesignNodeRatified{id(n)}}; }
events::EventPayload removed(std::string n) { return {P::DesignNodeRemoved{id(n), CompactString("obsolete")}}; }
events::EventPayload edited(std::string n, std::string title) { return {P::DesignNodeEdited{id(n), title, std::nullopt}}; }
events::EventPayload opened() { return {P::DesignDocumentOpened{}}; }

DesignOperation upsert(std::string n) { return {DesignOperation::Upsert{node(std::move(n), "a")}}; }
DesignOperation remove(std::string n) { return {DesignOperation::Remove{std::move(n)}}; }

constexpr std::string_view kHead =
    "Design read-before-edit: the operator changed the design canvas after your context was built, and this call "
    "touches what changed. Nothing from this call was applied.\n";
constexpr std::string_view kTail =
    "\nThe operator's action will also appear in your context from the next round on. Re-issue the operation from "
    "the current state above if you still intend the change.";

std::string node_json(const core::DesignLedger& ledger, std::string_view n) {
  return json::to_json(*ledger.document.node(n));
}

// A log whose design: root a, children b and c under a, d alone; seqs are padded so the operator's
// edit lands where a case needs it.
struct Canvas {
  LogRig rig;
  Canvas() {
    rig.append(upserted(node("a", std::nullopt)));  // 1
    rig.append(upserted(node("b", "a")));           // 2
    rig.append(upserted(node("c", "a")));           // 3
    rig.append(upserted(node("d", std::nullopt)));  // 4
  }
  void pad_to(std::int64_t seq) {
    while (rig.append(prompt("pad")) < seq - 1) {
    }
  }
  core::DesignLedger ledger() {
    auto l = guard::canvas_view(rig.reader());
    EXPECT_TRUE(l.has_value());
    return std::move(*l);
  }
};

TEST(DesignGuard, RatificationAfterTheContextRefusesWithTheNodesState) {
  Canvas c;
  c.pad_to(40);
  ASSERT_EQ(c.rig.append(ratified("a"), guard::kOperatorActor), 40);
  const auto ledger = c.ledger();
  const std::vector<DesignOperation> ops{{DesignOperation::Upsert{node("a", std::nullopt)}}};
  const std::string expected = std::string(kHead) +
                               "- 'a': The operator ratified the design node 'a' \u2014 accepted as stated. Current "
                               "state: " +
                               node_json(ledger, "a") + std::string(kTail);
  EXPECT_EQ(guard::screen_design_calls(ledger, ops, 39), expected);
  EXPECT_NE(node_json(ledger, "a").find("\"stated\""), std::string::npos);  // the ratified state, not the old one
  EXPECT_EQ(guard::screen_design_calls(ledger, ops, 40), std::nullopt);
  EXPECT_EQ(guard::screen_design_calls(ledger, ops, 41), std::nullopt);
}

TEST(DesignGuard, RemovalRecordsTheWholeSubtree) {
  Canvas c;
  c.pad_to(50);
  ASSERT_EQ(c.rig.append(removed("a"), guard::kOperatorActor), 50);
  const auto ledger = c.ledger();
  const std::vector<DesignOperation> ops{upsert("c")};
  const std::string expected =
      std::string(kHead) +
      "- 'c': The operator removed the design node 'a' and everything beneath it \u2014 reason: obsolete Current "
      "state: the node no longer exists (removed)" +
      std::string(kTail);
  EXPECT_EQ(guard::screen_design_calls(ledger, ops, 45), expected);
  EXPECT_EQ(guard::screen_design_calls(ledger, std::vector<DesignOperation>{upsert("d")}, 45), std::nullopt);
}

TEST(DesignGuard, EachTouchedNodeReportedOnceInOperationOrder) {
  Canvas c;
  c.rig.append(edited("c", "new c"), guard::kOperatorActor);  // 5
  c.rig.append(edited("b", "new b"), guard::kOperatorActor);  // 6
  c.rig.append(edited("d", "new d"), guard::kOperatorActor);  // 7
  const auto ledger = c.ledger();
  // remove(a) touches a, b, c (b before c in display order); upsert(c) and remove(b) touch them again.
  const std::vector<DesignOperation> ops{upsert("d"), remove("a"), upsert("c"), remove("b")};
  auto text = guard::screen_design_calls(ledger, ops, 4);
  ASSERT_TRUE(text.has_value());
  std::vector<std::string> ids;
  for (std::size_t at = text->find("\n- '"); at != std::string::npos; at = text->find("\n- '", at + 1))
    ids.push_back(text->substr(at + 4, 1));
  EXPECT_EQ(ids, (std::vector<std::string>{"d", "b", "c"}));
  EXPECT_EQ(guard::subtree_ids(ledger, "a"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(guard::subtree_ids(ledger, "zz"), (std::vector<std::string>{"zz"}));
}

TEST(DesignGuard, WhatTheLedgerRecords) {
  struct Case {
    const char* name;
    std::vector<std::pair<events::EventPayload, std::string_view>> events;  // after the canvas
    std::optional<std::string> change;  // node a's recorded description, none when nothing is recorded
  };
  const std::vector<Case> cases{
      {"a later edit replaces the earlier",
       {{edited("a", "one"), guard::kOperatorActor}, {edited("a", "two"), guard::kOperatorActor}},
       "The operator edited the design node 'a' \u2014 new title: two."},
      {"operator upsert records nothing", {{upserted(node("a", std::nullopt, "x")), guard::kOperatorActor}}, std::nullopt},
      {"agent ratification records nothing", {{ratified("a"), kSelf}}, std::nullopt},
      {"document opened clears", {{ratified("a"), guard::kOperatorActor}, {opened(), kSelf}}, std::nullopt},
      {"changes after the opening count",
       {{opened(), kSelf}, {ratified("a"), guard::kOperatorActor}},
       "The operator ratified the design node 'a' \u2014 accepted as stated."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Canvas canvas;
    for (const auto& [payload, actor] : c.events) canvas.rig.append(payload, actor);
    const auto ledger = canvas.ledger();
    const auto found = ledger.operator_changes.find("a");
    if (!c.change) {
      EXPECT_EQ(found, ledger.operator_changes.end());
      EXPECT_EQ(guard::screen_design_calls(ledger, std::vector<DesignOperation>{remove("a")}, 0), std::nullopt);
    } else {
      ASSERT_NE(found, ledger.operator_changes.end());
      EXPECT_EQ(found->second.description, *c.change);
    }
  }
}

TEST(DesignGuard, FoldingAppendedEventsMatchesTheLogsFold) {
  Canvas c;
  auto live = c.ledger();
  const std::vector<std::pair<events::EventPayload, bool>> more{
      {ratified("b"), true}, {upserted(node("e", "d")), false}, {removed("d"), true}, {edited("c", "z"), true}};
  for (const auto& [payload, by_operator] : more) {
    const auto seq = c.rig.append(payload, by_operator ? guard::kOperatorActor : kSelf);
    guard::fold_design_event(live, seq, by_operator, payload);
  }
  const auto rebuilt = c.ledger();
  EXPECT_EQ(live.document, rebuilt.document);
  EXPECT_EQ(live.operator_changes, rebuilt.operator_changes);
  EXPECT_EQ(live.operator_changes.count("e"), 1u);  // removed with d, its subtree as it stood
}

TEST(DesignGuard, AnEmptyCallIsNotScreened) {
  Canvas c;
  c.rig.append(ratified("a"), guard::kOperatorActor);
  const auto ledger = c.ledger();
  EXPECT_EQ(guard::screen_design_calls(ledger, std::span<const DesignOperation>{}, 0), std::nullopt);
}

}  // namespace corvane_design_guard_test
