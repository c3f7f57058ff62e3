// The design document folded from design events: the fold, the removal walk, display order, roll-ups,
// sign-off readiness, hierarchy validation, the content hash and the narration of operator edits.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "events/design_document.h"
#include "events/event_payload.h"

namespace corvane::events::design_document_test {

using K = DesignNodeKind;
using Prov = DesignProvenance;
using Status = DesignNodeStatus;

DesignNode make_node(std::string_view id, std::optional<std::string_view> parent, K kind = K::Feature,
                     std::uint32_t order = 0) {
  DesignNode n;
  n.id = DesignNodeId{id};
  if (parent) n.parent = DesignNodeId{*parent};
  n.kind = kind;
  if (kind == K::Aspect) n.facet = DesignFacet::HappyPath;
  n.title = "title of " + std::string(id);
  n.body = "body of " + std::string(id);
  n.provenance = Prov::Stated;
  n.status = Status::Draft;
  n.order = order;
  return n;
}

EventPayload upsert(DesignNode n) { return EventPayload{payload::DesignNodeUpserted{std::move(n)}}; }
EventPayload opened() { return EventPayload{payload::DesignDocumentOpened{}}; }
EventPayload removed(std::string_view id, std::string_view reason = "obsolete") {
  return EventPayload{payload::DesignNodeRemoved{DesignNodeId{id}, reason}};
}
EventPayload ratified(std::string_view id) { return EventPayload{payload::DesignNodeRatified{DesignNodeId{id}}}; }
EventPayload acknowledged(std::string_view id) {
  return EventPayload{payload::DesignRiskAcknowledged{DesignNodeId{id}}};
}
EventPayload revealed(std::string_view id) { return EventPayload{payload::DesignNodeRevealed{DesignNodeId{id}}}; }
EventPayload edited(std::string_view id, std::optional<std::string> title, std::optional<std::string> body) {
  return EventPayload{payload::DesignNodeEdited{DesignNodeId{id}, std::move(title), std::move(body)}};
}
EventPayload note_attached(std::string_view id, std::string note) {
  return EventPayload{payload::DesignNoteAttached{DesignNodeId{id}, std::move(note)}};
}
EventPayload note_edited(std::string_view id, std::int64_t seq, std::string text) {
  return EventPayload{payload::DesignNoteEdited{DesignNodeId{id}, seq, std::move(text)}};
}
EventPayload note_removed(std::string_view id, std::int64_t seq) {
  return EventPayload{payload::DesignNoteRemoved{DesignNodeId{id}, seq}};
}

struct Ev {
  std::int64_t seq;
  EventPayload payload;
};

DesignDocument fold(const std::vector<Ev>& events) {
  DesignDocument doc;
  for (const Ev& e : events) doc.apply_event(e.seq, e.payload);
  return doc;
}

// Upserts at sequence numbers 1, 2, ...
DesignDocument doc_of(const std::vector<DesignNode>& nodes) {
  DesignDocument doc;
  std::int64_t seq = 0;
  for (const DesignNode& n : nodes) doc.apply_event(++seq, upsert(n));
  return doc;
}

std::vector<std::string> ids_of(const DesignDocument& doc) {
  std::vector<std::string> out;
  for (const auto& [id, n] : doc.nodes()) out.emplace_back(id.value.view());
  return out;
}

std::vector<std::string> ids_of(const std::vector<const DesignNode*>& nodes) {
  std::vector<std::string> out;
  for (const DesignNode* n : nodes) out.emplace_back(n->id.value.view());
  return out;
}

// --- the fold ---------------------------------------------------------------------------------------

// Every case starts from one assumed draft task `t` upserted at seq 1; `expect` turns that node into the
// expected result (nothing for "unchanged"). No case may add or drop a node.
TEST(DesignDocumentFold, EachEditAsTheTableSays) {
  const DesignNode base = [] {
    DesignNode n = make_node("t", "f", K::Task);
    n.provenance = Prov::Assumed;
    return n;
  }();
  auto with = [&](std::function<void(DesignNode&)> change) {
    DesignNode n = base;
    change(n);
    return n;
  };
  auto risky = [&](bool resolvable) {
    return with([&](DesignNode& n) { n.risk = Risk{"vendor limits", resolvable, false}; });
  };
  struct Case {
    const char* name;
    std::vector<Ev> events;  // after the upsert of `start` at seq 1
    std::function<void(DesignNode&)> expect;
    std::optional<DesignNode> start = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"upsert of a new id takes the event's notes", {},
       [](DesignNode& n) { n.notes = {DesignNote{3, "carried"}}; },
       [&] { return with([](DesignNode& n) { n.notes = {DesignNote{3, "carried"}}; }); }()},
      {"upsert of a known id keeps the old notes and drops the event's",
       {{2, note_attached("t", "first")},
        {3, note_attached("t", "second")},
        {4, upsert(with([](DesignNode& n) {
           n.title = "renamed";
           n.notes = {DesignNote{99, "ignored"}};
         }))}},
       [](DesignNode& n) {
         n.title = "renamed";
         n.notes = {DesignNote{2, "first"}, DesignNote{3, "second"}};
       }},
      {"upsert of a known id carrying no notes keeps both",
       {{2, note_attached("t", "first")}, {3, note_attached("t", "second")}, {4, upsert(base)}},
       [](DesignNode& n) { n.notes = {DesignNote{2, "first"}, DesignNote{3, "second"}}; }},
      {"ratify an assumed draft", {{2, ratified("t")}},
       [](DesignNode& n) {
         n.provenance = Prov::Stated;
         n.status = Status::Confirmed;
       }},
      {"ratify a sensible default", {{2, ratified("t")}},
       [](DesignNode& n) {
         n.provenance = Prov::Stated;
         n.status = Status::Confirmed;
       },
       with([](DesignNode& n) { n.provenance = Prov::SensibleDefault; })},
      {"ratify needs-your-call changes nothing", {{2, ratified("t")}},
       [](DesignNode& n) { n.provenance = Prov::NeedsYourCall; },
       with([](DesignNode& n) { n.provenance = Prov::NeedsYourCall; })},
      {"ratify stated keeps status changed", {{2, ratified("t")}},
       [](DesignNode& n) {
         n.provenance = Prov::Stated;
         n.status = Status::Changed;
       },
       with([](DesignNode& n) {
         n.provenance = Prov::Stated;
         n.status = Status::Changed;
       })},
      {"ratify a missing node", {{2, ratified("ghost")}}, nullptr},
      {"acknowledge a risk that cannot be resolved", {{2, acknowledged("t")}},
       [](DesignNode& n) { n.risk = Risk{"vendor limits", false, true}; }, risky(false)},
      {"acknowledge a resolvable risk changes nothing", {{2, acknowledged("t")}},
       [](DesignNode& n) { n.risk = Risk{"vendor limits", true, false}; }, risky(true)},
      {"acknowledge without a risk changes nothing", {{2, acknowledged("t")}}, nullptr},
      {"edit with the same title and no body changes nothing", {{2, edited("t", base.title, std::nullopt)}},
       nullptr},
      {"edit with neither field changes nothing", {{2, edited("t", std::nullopt, std::nullopt)}}, nullptr},
      {"edit with the same title and a new body", {{2, edited("t", base.title, "new body")}},
       [](DesignNode& n) {
         n.body = "new body";
         n.provenance = Prov::Stated;
         n.status = Status::Changed;
       }},
      {"edit with a new title only", {{2, edited("t", "new title", std::nullopt)}},
       [](DesignNode& n) {
         n.title = "new title";
         n.provenance = Prov::Stated;
         n.status = Status::Changed;
       }},
      {"edit of a missing node", {{2, edited("ghost", "x", "y")}}, nullptr},
      {"notes 7 and 9, then 7 removed", {{7, note_attached("t", "a")}, {9, note_attached("t", "b")},
                                         {10, note_removed("t", 7)}},
       [](DesignNode& n) { n.notes = {DesignNote{9, "b"}}; }},
      {"editing note 8 of notes 7 and 9 changes nothing",
       {{7, note_attached("t", "a")}, {9, note_attached("t", "b")}, {10, note_edited("t", 8, "z")}},
       [](DesignNode& n) { n.notes = {DesignNote{7, "a"}, DesignNote{9, "b"}}; }},
      {"editing note 9 keeps its place",
       {{7, note_attached("t", "a")}, {9, note_attached("t", "b")}, {10, note_edited("t", 9, "z")}},
       [](DesignNode& n) { n.notes = {DesignNote{7, "a"}, DesignNote{9, "z"}}; }},
      {"a repeated note seq: edit takes the first, removal takes all",
       {{2, note_edited("t", 5, "edited")}},
       [](DesignNode& n) { n.notes = {DesignNote{5, "edited"}, DesignNote{6, "keep"}, DesignNote{5, "second"}}; },
       with([](DesignNode& n) {
         n.notes = {DesignNote{5, "first"}, DesignNote{6, "keep"}, DesignNote{5, "second"}};
       })},
      {"removing a repeated note seq removes every copy, order kept", {{2, note_removed("t", 5)}},
       [](DesignNode& n) { n.notes = {DesignNote{4, "a"}, DesignNote{6, "b"}}; },
       with([](DesignNode& n) {
         n.notes = {DesignNote{5, "x"}, DesignNote{4, "a"}, DesignNote{5, "y"}, DesignNote{6, "b"}};
       })},
      {"notes for a missing node", {{2, note_attached("ghost", "n")}, {3, note_removed("ghost", 2)}}, nullptr},
      {"revealed and non-design payloads change nothing",
       {{2, revealed("t")}, {3, EventPayload{payload::FileFreed{"t"}}}, {4, EventPayload{payload::UserQuestionPosed{}}}},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DesignNode start = c.start.value_or(base);
    std::vector<Ev> events{{1, upsert(start)}};
    events.insert(events.end(), c.events.begin(), c.events.end());
    const DesignDocument doc = fold(events);
    DesignNode expected = base;
    if (c.expect) c.expect(expected);
    ASSERT_EQ(ids_of(doc), std::vector<std::string>{"t"});
    EXPECT_EQ(json::to_json(*doc.node("t")), json::to_json(expected));
  }
}

TEST(DesignDocumentFold, OpenedEmptiesTheDocumentAndANewTreeStarts) {
  const DesignDocument doc = fold({{1, upsert(make_node("d", std::nullopt, K::Design))},
                                   {2, upsert(make_node("f", "d"))},
                                   {3, note_attached("f", "kept?")},
                                   {4, opened()},
                                   {5, upsert(make_node("f", "d2"))},
                                   {6, upsert(make_node("d2", std::nullopt, K::Design))}});
  EXPECT_EQ(ids_of(doc), (std::vector<std::string>{"d2", "f"}));
  // The new `f` is a new node: the notes of the one before the reset are gone with it.
  EXPECT_TRUE(doc.node("f")->notes.empty());
  EXPECT_EQ(doc.node("f")->parent, DesignNodeId{"d2"});
  EXPECT_EQ(fold({{1, upsert(make_node("d", std::nullopt))}, {2, opened()}}), DesignDocument{});
}

// Tree d > f1 > {t1, t2}, d > f2; a chain hanging off the missing id `ghost` (x1 > x2); the cycle
// c1 <-> c2 with c3 below c2.
TEST(DesignDocumentFold, RemovalWalksEverythingBelowTheNamedId) {
  const DesignDocument tree = doc_of({make_node("d", std::nullopt, K::Design), make_node("f1", "d"),
                                      make_node("t1", "f1", K::Task), make_node("t2", "f1", K::Task),
                                      make_node("f2", "d"), make_node("x1", "ghost"), make_node("x2", "x1"),
                                      make_node("c1", "c2"), make_node("c2", "c1"), make_node("c3", "c2")});
  struct Case {
    const char* removed;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"d", {"c1", "c2", "c3", "x1", "x2"}},
      {"f1", {"c1", "c2", "c3", "d", "f2", "x1", "x2"}},
      {"t1", {"c1", "c2", "c3", "d", "f1", "f2", "t2", "x1", "x2"}},
      {"ghost", {"c1", "c2", "c3", "d", "f1", "f2", "t1", "t2"}},
      {"c1", {"d", "f1", "f2", "t1", "t2", "x1", "x2"}},
      {"c2", {"d", "f1", "f2", "t1", "t2", "x1", "x2"}},
      {"c3", {"c1", "c2", "d", "f1", "f2", "t1", "t2", "x1", "x2"}},
      {"nobody", {"c1", "c2", "c3", "d", "f1", "f2", "t1", "t2", "x1", "x2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removed);
    DesignDocument doc = tree;
    doc.apply_event(100, removed(c.removed));
    EXPECT_EQ(ids_of(doc), c.left);
  }
}

// --- queries ------------------------------------------------------------------------------------------

TEST(DesignDocumentQueries, ChildrenInDisplayOrderAndIdOrder) {
  const DesignDocument doc = doc_of({
      make_node("z", "p", K::Task, 4294967295u),
      make_node("ab", "p", K::Task, 10),
      make_node("a", "p", K::Task, 10),
      make_node("a9", "p", K::Task, 0),
      make_node("\xc3\xa9", "p", K::Task, 0),  // a non-ASCII id sorts after every ASCII one
      make_node("a10", "p", K::Task, 0),
      make_node("m", "p", K::Task, 2147483648u),
      make_node("elsewhere", "p2", K::Task, 0),
      make_node("p", std::nullopt, K::Design),
      make_node("empty-parent", "", K::Task),
  });
  EXPECT_EQ(ids_of(doc.children_sorted("p")),
            (std::vector<std::string>{"a10", "a9", "\xc3\xa9", "a", "ab", "m", "z"}));
  EXPECT_EQ(ids_of(doc.children_of("p")), (std::vector<std::string>{"a", "a10", "a9", "ab", "m", "z", "\xc3\xa9"}));
  // A parent that is present but empty names the id ""; a node without a parent is nobody's child.
  EXPECT_EQ(ids_of(doc.children_sorted("")), std::vector<std::string>{"empty-parent"});
  EXPECT_TRUE(doc.children_sorted("missing").empty());
}

TEST(DesignDocumentQueries, RootIsTheFirstDesignNodeInIdOrder) {
  EXPECT_EQ(DesignDocument{}.root(), nullptr);
  EXPECT_TRUE(DesignDocument{}.design_nodes().empty());
  const DesignDocument doc = doc_of({make_node("r2", std::nullopt, K::Design), make_node("a", std::nullopt),
                                     make_node("r1", "r2", K::Design)});
  EXPECT_EQ(ids_of(doc.design_nodes()), (std::vector<std::string>{"r1", "r2"}));
  ASSERT_NE(doc.root(), nullptr);
  EXPECT_EQ(doc.root()->id, DesignNodeId{"r1"});
  EXPECT_EQ(doc.node("a")->kind, K::Feature);
  EXPECT_EQ(doc.node("nope"), nullptr);
}

TEST(DesignDocumentQueries, RollupsCountEachNodeOfTheSubtreeOnce) {
  auto node = [](std::string_view id, std::optional<std::string_view> parent, Prov prov, Status status,
                 std::optional<Risk> risk = std::nullopt) {
    DesignNode n = make_node(id, parent);
    n.provenance = prov;
    n.status = status;
    n.risk = std::move(risk);
    return n;
  };
  const DesignDocument doc = doc_of({
      node("d", std::nullopt, Prov::Stated, Status::Draft),
      // needs-your-call and a blocking risk: one, not two
      node("f", "d", Prov::NeedsYourCall, Status::Draft, Risk{"r", false, false}),
      node("t", "f", Prov::Assumed, Status::Changed),
      node("a", "t", Prov::Stated, Status::Draft, Risk{"resolvable", true, false}),
      node("i", "a", Prov::Stated, Status::Draft, Risk{"acknowledged", false, true}),
      node("x", "d", Prov::SensibleDefault, Status::Draft, Risk{"blocking", false, false}),
      node("c1", "c2", Prov::NeedsYourCall, Status::Draft),
      node("c2", "c1", Prov::NeedsYourCall, Status::Changed),
      node("s", "s", Prov::Assumed, Status::Draft),
      node("o", "ghost", Prov::Stated, Status::Changed),
  });
  const std::map<std::string, DesignRollup> expected = {
      {"d", {2, 1, 1}}, {"f", {1, 1, 1}}, {"t", {0, 1, 1}},  {"a", {0, 0, 0}}, {"i", {0, 0, 0}},
      {"x", {1, 0, 0}}, {"c1", {2, 1, 0}}, {"c2", {2, 1, 0}}, {"s", {0, 0, 1}}, {"o", {0, 1, 0}},
  };
  std::map<std::string, DesignRollup> got;
  for (const auto& [id, r] : doc.rollups()) got.emplace(std::string(id.value.view()), r);
  EXPECT_EQ(got.size(), expected.size());
  for (const auto& [id, r] : expected) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(got.contains(id));
    EXPECT_EQ(got[id].needs_you, r.needs_you);
    EXPECT_EQ(got[id].changed, r.changed);
    EXPECT_EQ(got[id].assumed, r.assumed);
  }
  EXPECT_TRUE(DesignDocument{}.rollups().empty());
}

TEST(DesignDocumentQueries, SignableOnlyWithoutOpenCallsOrBlockingRisks) {
  EXPECT_TRUE(DesignDocument{}.is_signable());
  DesignNode resolvable = make_node("a", std::nullopt);
  resolvable.risk = Risk{"r", true, false};
  DesignNode blocking = make_node("b", std::nullopt);
  blocking.risk = Risk{"r", false, false};
  DesignNode call = make_node("c", std::nullopt);
  call.provenance = Prov::NeedsYourCall;

  DesignDocument doc = doc_of({resolvable});
  EXPECT_TRUE(doc.is_signable());
  doc.apply_event(5, acknowledged("a"));  // a resolvable risk is never acknowledged, and never blocks
  EXPECT_EQ(doc.node("a")->risk, (Risk{"r", true, false}));
  EXPECT_TRUE(doc.is_signable());

  doc.apply_event(6, upsert(blocking));
  EXPECT_FALSE(doc.is_signable());
  doc.apply_event(7, acknowledged("b"));
  EXPECT_TRUE(doc.is_signable());

  doc.apply_event(8, upsert(call));
  EXPECT_FALSE(doc.is_signable());
  doc.apply_event(9, ratified("c"));  // ratifying does not answer the operator's call
  EXPECT_FALSE(doc.is_signable());
  doc.apply_event(10, edited("c", "decided", std::nullopt));  // the operator's own words do
  EXPECT_TRUE(doc.is_signable());
}

// --- hierarchy validation -----------------------------------------------------------------------------

TEST(DesignDocumentValidation, FirstFaultInStepOrderWithItsMessage) {
  auto with_facet = [](DesignNode n) {
    n.facet = DesignFacet::Rules;
    return n;
  };
  auto without_facet = [](DesignNode n) {
    n.facet.reset();
    return n;
  };
  const DesignNode root = make_node("d", std::nullopt, K::Design);
  struct Case {
    const char* name;
    std::vector<DesignNode> nodes;
    std::string feature;  // "" when well formed
    std::string ui;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "the design has no `design` root node", "the design has no `design` root node"},
      {"two roots",
       {root, make_node("d2", std::nullopt, K::Design)},
       "the design has 2 `design` root nodes \u2014 exactly one is required",
       "the design has 2 `design` root nodes \u2014 exactly one is required"},
      {"a root alone", {root}, "", ""},
      {"feature tree",
       {root, make_node("f", "d"), make_node("t", "f", K::Task), make_node("t-a", "t", K::Aspect),
        make_node("f-a", "f", K::Aspect), make_node("t-a-i", "t-a", K::Item)},
       "", "node `f` is a `feature`, which does not belong in this design"},
      {"ui tree, the item first in id order",
       {root, make_node("s", "d", K::Surface), make_node("i", "s", K::Item)},
       "node `i` (`item`) sits under a `surface`, which the hierarchy does not allow", ""},
      {"ui tree, the surface first in id order",
       {root, make_node("a-s", "d", K::Surface), make_node("b-i", "a-s", K::Item)},
       "node `a-s` is a `surface`, which does not belong in this design", ""},
      {"aspect without a facet",
       {root, make_node("f", "d"), without_facet(make_node("g", "f", K::Aspect))},
       "node `g` (`aspect`) has a facet only an `aspect` may carry, or an aspect missing its facet",
       "node `f` is a `feature`, which does not belong in this design"},
      {"task with a facet",
       {root, make_node("f", "d"), with_facet(make_node("t", "f", K::Task))},
       "node `t` (`task`) has a facet only an `aspect` may carry, or an aspect missing its facet",
       "node `f` is a `feature`, which does not belong in this design"},
      {"item with a facet in the ui tree",
       {root, make_node("s", "d", K::Surface), with_facet(make_node("t", "s", K::Item))},
       "node `s` is a `surface`, which does not belong in this design",
       "node `t` (`item`) has a facet only an `aspect` may carry, or an aspect missing its facet"},
      {"task directly under the root",
       {root, make_node("t", "d", K::Task)},
       "node `t` (`task`) sits under a `design`, which the hierarchy does not allow",
       "node `t` is a `task`, which does not belong in this design"},
      {"item under a task", {root, make_node("f", "d"), make_node("g", "f", K::Task), make_node("h", "g", K::Item)},
       "node `h` (`item`) sits under a `task`, which the hierarchy does not allow",
       "node `f` is a `feature`, which does not belong in this design"},
      {"feature without a parent",
       {root, make_node("f", std::nullopt)},
       "node `f` (`feature`) has no parent \u2014 only the `design` root may",
       "node `f` is a `feature`, which does not belong in this design"},
      {"surface without a parent",
       {root, make_node("s", std::nullopt, K::Surface)},
       "node `s` is a `surface`, which does not belong in this design",
       "node `s` (`surface`) has no parent \u2014 only the `design` root may"},
      {"parent missing",
       {root, make_node("f", "ghost")},
       "node `f`'s parent `ghost` is not in the design",
       "node `f` is a `feature`, which does not belong in this design"},
      {"root under a node of its own tree",
       {make_node("d", "f", K::Design), make_node("f", "d")},
       "node `d` (`design`) sits under a `feature`, which the hierarchy does not allow",
       "node `d` (`design`) sits under a `feature`, which the hierarchy does not allow"},
      {"root with a missing parent", {make_node("d", "ghost", K::Design)},
       "node `d`'s parent `ghost` is not in the design", "node `d`'s parent `ghost` is not in the design"},
      {"two features forming a cycle beside the root",
       {root, make_node("f1", "f2"), make_node("f2", "f1")},
       "node `f1` (`feature`) sits under a `feature`, which the hierarchy does not allow",
       "node `f1` is a `feature`, which does not belong in this design"},
  };
  auto text = [](const std::expected<void, design::HierarchyFault>& r) {
    return r ? std::string() : r.error().message();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DesignDocument doc = doc_of(c.nodes);
    EXPECT_EQ(text(design::validate_feature_hierarchy(doc)), c.feature);
    EXPECT_EQ(text(design::validate_ui_hierarchy(doc)), c.ui);
  }
}

// --- content hash ---------------------------------------------------------------------------------------

TEST(DesignDocumentHash, EmptyDocumentHashesTheTwoBytesOfAnEmptyObject) {
  std::string bytes;
  DesignDocument{}.write_json(bytes);
  EXPECT_EQ(bytes, "{}");
  EXPECT_EQ(hash::to_hex(DesignDocument{}.content_hash()),
            "6e46dd10defc9b56c29a6ec56b508c21f54c08192194e4df25bf36f0c9c3c279");
}

TEST(DesignDocumentHash, BytesAreTheIdKeyedMapOfNodeRecords) {
  DesignNode leaf = make_node("b\"1", "a", K::Aspect, 7);
  leaf.risk = Risk{"r", false, false};
  leaf.why = "because";
  DesignDocument doc = doc_of({leaf, make_node("a", std::nullopt, K::Design)});
  doc.apply_event(9, note_attached("b\"1", "n\u00e9\n"));
  std::string bytes;
  doc.write_json(bytes);
  EXPECT_EQ(bytes,
            R"({"a":{"id":"a","parent":null,"kind":"design","facet":null,"title":"title of a","body":"body of a",)"
            R"("provenance":"stated","status":"draft","why":null,"risk":null,"notes":[],"order":0},)"
            R"("b\"1":{"id":"b\"1","parent":"a","kind":"aspect","facet":"happy-path","title":"title of b\"1",)"
            R"("body":"body of b\"1","provenance":"stated","status":"draft","why":"because",)"
            R"("risk":{"description":"r","resolvable":false,"acknowledged":false},)"
            "\"notes\":[{\"seq\":9,\"text\":\"n\u00e9\\n\"}],\"order\":7}}");
  EXPECT_EQ(doc.content_hash(), hash::blake3(bytes));
}

TEST(DesignDocumentHash, AnyFieldOrNoteOrderChangesTheHash) {
  DesignNode base = make_node("n", "p", K::Task, 3);
  base.why = "why";
  base.risk = Risk{"risk", false, false};
  base.notes = {DesignNote{1, "one"}, DesignNote{2, "two"}};
  using Change = std::function<void(DesignNode&)>;
  const std::vector<std::pair<const char*, Change>> changes = {
      {"unchanged", [](DesignNode&) {}},
      {"id", [](DesignNode& n) { n.id = DesignNodeId{"n2"}; }},
      {"parent", [](DesignNode& n) { n.parent = DesignNodeId{"q"}; }},
      {"no parent", [](DesignNode& n) { n.parent.reset(); }},
      {"kind", [](DesignNode& n) { n.kind = K::Feature; }},
      {"facet", [](DesignNode& n) { n.facet = DesignFacet::Rules; }},
      {"title", [](DesignNode& n) { n.title += "."; }},
      {"body", [](DesignNode& n) { n.body = ""; }},
      {"provenance", [](DesignNode& n) { n.provenance = Prov::Assumed; }},
      {"status", [](DesignNode& n) { n.status = Status::Changed; }},
      {"why", [](DesignNode& n) { n.why.reset(); }},
      {"no risk", [](DesignNode& n) { n.risk.reset(); }},
      {"risk description", [](DesignNode& n) { n.risk->description = "Risk"; }},
      {"risk resolvable", [](DesignNode& n) { n.risk->resolvable = true; }},
      {"risk acknowledged", [](DesignNode& n) { n.risk->acknowledged = true; }},
      {"note text", [](DesignNode& n) { n.notes[1].text = "Two"; }},
      {"note seq", [](DesignNode& n) { n.notes[1].seq = 3; }},
      {"note order", [](DesignNode& n) { std::swap(n.notes[0], n.notes[1]); }},
      {"a note less", [](DesignNode& n) { n.notes.pop_back(); }},
      {"order", [](DesignNode& n) { n.order = 4; }},
  };
  std::map<std::string, std::string> seen;  // hash -> change
  for (const auto& [name, change] : changes) {
    DesignNode n = base;
    change(n);
    const DesignDocument doc = doc_of({make_node("p", std::nullopt, K::Design), n});
    const std::string hex = hash::to_hex(doc.content_hash());
    auto [it, fresh] = seen.emplace(hex, name);
    EXPECT_TRUE(fresh) << name << " hashes like " << it->second;
    EXPECT_EQ(doc_of({make_node("p", std::nullopt, K::Design), n}).content_hash(), doc.content_hash()) << name;
  }
}

// --- narration ------------------------------------------------------------------------------------------

TEST(DesignDocumentNarration, OneSentencePerOperatorEdit) {
  struct Case {
    EventPayload payload;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {removed("f/1", "out of scope"),
       "The operator removed the design node 'f/1' and everything beneath it \u2014 reason: out of scope"},
      {ratified("f/1"), "The operator ratified the design node 'f/1' \u2014 accepted as stated."},
      {acknowledged("f/1"),
       "The operator acknowledged the risk on design node 'f/1' \u2014 accepted; proceed despite it."},
      {edited("f/1", "Pay", "By card"),
       "The operator edited the design node 'f/1' \u2014 new title: Pay; new body: By card."},
      {edited("f/1", "Pay", std::nullopt), "The operator edited the design node 'f/1' \u2014 new title: Pay."},
      {edited("f/1", std::nullopt, "By card"), "The operator edited the design node 'f/1' \u2014 new body: By card."},
      {edited("f/1", "", std::nullopt), "The operator edited the design node 'f/1' \u2014 new title: ."},
      {edited("f/1", std::nullopt, std::nullopt), "The operator edited the design node 'f/1' (no fields changed)."},
      {note_attached("f/1", "ask legal"), "The operator attached a note to the design node 'f/1': ask legal"},
      {note_edited("f/1", 4, "ask ops"), "The operator edited the note on design node 'f/1': ask ops"},
      {note_removed("f/1", 4), "The operator removed a note from the design node 'f/1'"},
      {upsert(make_node("f/1", std::nullopt)), std::nullopt},
      {revealed("f/1"), std::nullopt},
      {opened(), std::nullopt},
      {EventPayload{payload::FileFreed{"x"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(design::narrate_operator_edit(c.payload), c.text) << c.payload.variant_name();
  }
}

// --- property: random logs ------------------------------------------------------------------------------

// The roll-up walk written plainly, with string sets, to check the indexed one against.
std::map<std::string, DesignRollup> reference_rollups(const DesignDocument& doc) {
  std::map<std::string, std::vector<std::string>> children;
  for (const auto& [id, n] : doc.nodes()) {
    if (n.parent) children[n.parent->value.str()].push_back(id.value.str());
  }
  std::map<std::string, DesignRollup> out;
  for (const auto& [top, unused] : doc.nodes()) {
    DesignRollup r;
    std::set<std::string> taken;
    std::vector<std::string> stack{top.value.str()};
    while (!stack.empty()) {
      std::string id = stack.back();
      stack.pop_back();
      const DesignNode* n = doc.node(id);
      if (!n || !taken.insert(id).second) continue;
      if (n->provenance == Prov::NeedsYourCall || (n->risk && n->risk->is_blocking())) ++r.needs_you;
      if (n->status == Status::Changed) ++r.changed;
      if (n->provenance == Prov::Assumed) ++r.assumed;
      for (const std::string& c : children[id]) stack.push_back(c);
    }
    out.emplace(top.value.str(), r);
  }
  return out;
}

// Whether following parent links from `id` reaches `target` (bounded, so cycles end).
bool leads_to(const DesignDocument& doc, const DesignNode& from, std::string_view target) {
  const DesignNode* n = &from;
  for (std::size_t steps = 0; steps <= doc.size() && n->parent; ++steps) {
    if (n->parent->value.view() == target) return true;
    n = doc.node(n->parent->value.view());
    if (!n) return false;
  }
  return false;
}

class RandomLog {
 public:
  explicit RandomLog(std::uint64_t seed) : rng_(seed) {}

  std::vector<Ev> events(int count) {
    std::vector<Ev> out;
    for (int i = 0; i < count; ++i) {
      const std::int64_t seq = 10 + 2 * i;  // gaps, as in a log shared with other kinds of event
      out.push_back(Ev{seq, next(seq)});
      seqs_.push_back(seq);
    }
    return out;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool coin(int percent) { return pick(100) < percent; }
  std::string id() {
    static const char* const kIds[] = {"d", "a", "a1", "a10", "b", "b/x", "c", "\xc3\xa9", "", "z"};
    return kIds[pick(10)];
  }
  std::int64_t old_seq() { return seqs_.empty() || coin(10) ? 3 : seqs_[static_cast<std::size_t>(pick(static_cast<int>(seqs_.size())))]; }
  std::optional<std::string> maybe_text() {
    if (coin(30)) return std::nullopt;
    return std::string(coin(50) ? "same" : "text ") + std::to_string(pick(3));
  }

  EventPayload next(std::int64_t seq) {
    switch (pick(13)) {
      case 0:
        return coin(15) ? opened() : revealed(id());
      case 1:
      case 2:
      case 3: {
        DesignNode n = make_node(id(), std::nullopt, static_cast<K>(pick(6)), static_cast<std::uint32_t>(pick(3)));
        if (coin(80)) n.parent = DesignNodeId{id()};
        if (coin(30)) n.facet = static_cast<DesignFacet>(pick(3));
        n.provenance = static_cast<Prov>(pick(4));
        n.status = static_cast<Status>(pick(3));
        n.title = "same" + std::to_string(pick(3));
        if (coin(40)) n.risk = Risk{"r", coin(50), coin(30)};
        if (coin(30)) n.why = "w";
        for (int k = pick(3); k > 0; --k) n.notes.push_back(DesignNote{seq - k, "carried"});
        return upsert(std::move(n));
      }
      case 4:
        return removed(id());
      case 5:
        return ratified(id());
      case 6:
        return acknowledged(id());
      case 7:
      case 8:
        return edited(id(), maybe_text(), maybe_text());
      case 9:
      case 10:
        return note_attached(id(), "note " + std::to_string(seq));
      case 11:
        return note_edited(id(), old_seq(), "edited " + std::to_string(seq));
      default:
        return note_removed(id(), old_seq());
    }
  }

  std::mt19937_64 rng_;
  std::vector<std::int64_t> seqs_;
};

TEST(DesignDocumentProperty, RandomLogsFoldDeterministicallyAndPrefixesGiveTheDesignOfTheirTime) {
  for (std::uint64_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE(seed);
    RandomLog log(seed);
    const std::vector<Ev> events = log.events(150);

    DesignDocument doc;
    std::vector<DesignDocument> states;  // after each event
    std::vector<hash::Digest32> hashes;
    for (const Ev& e : events) {
      doc.apply_event(e.seq, e.payload);
      if (const auto* r = std::get_if<payload::DesignNodeRemoved>(&e.payload.v)) {
        for (const auto& [id, n] : doc.nodes()) {
          ASSERT_NE(id, r->id);
          ASSERT_FALSE(leads_to(doc, n, r->id.value.view())) << id.value.view() << " still hangs below the removed id";
        }
      }
      states.push_back(doc);
      hashes.push_back(doc.content_hash());
    }

    // The same log folded again, and its stored JSON form read back and folded, give the same hashes.
    DesignDocument again;
    DesignDocument from_text;
    for (std::size_t i = 0; i < events.size(); ++i) {
      again.apply_event(events[i].seq, events[i].payload);
      auto text = events[i].payload.to_json();
      ASSERT_TRUE(text.has_value());
      auto read = EventPayload::from_json(*text);
      ASSERT_TRUE(read.has_value()) << *text;
      from_text.apply_event(events[i].seq, *read);
      ASSERT_EQ(again.content_hash(), hashes[i]) << i;
      ASSERT_EQ(from_text.content_hash(), hashes[i]) << i;
    }
    EXPECT_EQ(again, doc);

    // A prefix folded from scratch is the design as it stood at that sequence number.
    for (std::size_t cut : {std::size_t{0}, events.size() / 3, events.size() / 2, events.size() - 1}) {
      DesignDocument prefix;
      for (std::size_t i = 0; i <= cut; ++i) prefix.apply_event(events[i].seq, events[i].payload);
      EXPECT_EQ(prefix, states[cut]) << "cut " << cut;
      EXPECT_EQ(prefix.content_hash(), hashes[cut]) << "cut " << cut;
    }

    for (std::size_t i = 0; i < states.size(); i += 10) {
      const DesignDocument& s = states[i];
      std::string bytes;
      s.write_json(bytes);
      EXPECT_EQ(s.content_hash(), hash::blake3(bytes));
      const auto expected = reference_rollups(s);
      const auto got = s.rollups();
      ASSERT_EQ(got.size(), expected.size());
      bool all_clear = true;
      for (const auto& [id, r] : got) {
        const DesignRollup& want = expected.at(id.value.str());
        EXPECT_TRUE(r == want) << "event " << i << " node " << id.value.view() << ": " << r.needs_you << "/"
                               << r.changed << "/" << r.assumed << " against " << want.needs_you << "/"
                               << want.changed << "/" << want.assumed;
        all_clear = all_clear && r.needs_you == 0;
      }
      EXPECT_EQ(s.is_signable(), all_clear);
    }
  }
}

}  // namespace corvane::events::design_document_test
