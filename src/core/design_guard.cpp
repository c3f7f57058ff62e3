#include "core/design_guard.h"

#include <array>
#include <limits>
#include <set>

#include "base/json/codec.h"
#include "events/event_payload.h"
#include "events/reader.h"

namespace corvane::core::design_guard {

namespace {

// The node an operator edit names; none for payloads the ledger does not record.
std::optional<std::string_view> edited_node(const events::EventPayload& payload) {
  return std::visit(
      [](const auto& p) -> std::optional<std::string_view> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, events::payload::DesignNodeRemoved> ||
                      std::is_same_v<P, events::payload::DesignNodeRatified> ||
                      std::is_same_v<P, events::payload::DesignRiskAcknowledged> ||
                      std::is_same_v<P, events::payload::DesignNodeEdited> ||
                      std::is_same_v<P, events::payload::DesignNoteAttached> ||
                      std::is_same_v<P, events::payload::DesignNoteEdited> ||
                      std::is_same_v<P, events::payload::DesignNoteRemoved>) {
          return p.id.value.view();
        } else {
          return std::nullopt;
        }
      },
      payload.v);
}

void record(DesignLedger& ledger, std::string_view id, const std::string& description, std::int64_t seq) {
  ledger.operator_changes.insert_or_assign(std::string(id), OperatorChange{description, seq});
}

std::string current_state(const DesignLedger& ledger, std::string_view id) {
  const events::DesignNode* node = ledger.document.node(id);
  if (!node) return "the node no longer exists (removed)";
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  json::Codec<events::DesignNode>::write(w, *node);
  return out;
}

}  // namespace

std::expected<DesignLedger, events::EventLogError> canvas_view(events::EventReader& reader) {
  // Only design events change the ledger: every other payload folds to nothing, so reading them by kind
  // gives the fold of the whole log without decoding the rest of it.
  static constexpr std::array<std::string_view, 10> kDesignKinds{
      "design.document.opened",   "design.node.upserted",      "design.node.removed",
      "design.node.ratified",     "design.risk.acknowledged",  "design.node.edited",
      "design.node.note_attached", "design.node.note_edited",  "design.node.note_removed",
      "design.node.revealed"};
  DesignLedger ledger;
  auto visited = reader.visit_kinds_between(kDesignKinds, 0, std::numeric_limits<std::int64_t>::max(),
                                            [&](events::EventRecord r) {
                                              fold_design_event(ledger, r.seq, r.actor_id.view() == kOperatorActor,
                                                                r.payload);
                                              return events::Visit::Continue;
                                            });
  if (!visited) return std::unexpected(std::move(visited.error()));
  return ledger;
}

void fold_design_event(DesignLedger& ledger, std::int64_t seq, bool by_operator, const events::EventPayload& payload) {
  if (std::holds_alternative<events::payload::DesignDocumentOpened>(payload.v)) ledger.operator_changes.clear();
  if (by_operator) {
    if (auto description = events::design::narrate_operator_edit(payload)) {
      if (auto id = edited_node(payload)) {
        if (std::holds_alternative<events::payload::DesignNodeRemoved>(payload.v)) {
          for (const auto& each : subtree_ids(ledger, *id)) record(ledger, each, *description, seq);
        } else {
          record(ledger, *id, *description, seq);
        }
      }
    }
  }
  ledger.document.apply_event(seq, payload);
}

std::vector<std::string> subtree_ids(const DesignLedger& ledger, std::string_view id) {
  std::vector<std::string> out{std::string(id)};
  std::set<std::string, std::less<>> seen{std::string(id)};
  // Parent links read from a log may form cycles; `seen` keeps the walk finite.
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const events::DesignNode* child : ledger.document.children_sorted(out[i])) {
      std::string child_id(child->id.value.view());
      if (seen.insert(child_id).second) out.push_back(std::move(child_id));
    }
  }
  return out;
}

std::optional<std::string> screen_design_calls(const DesignLedger& ledger, std::span<const DesignOperation> operations,
                                               std::int64_t context_seq) {
  if (ledger.operator_changes.empty()) return std::nullopt;
  std::vector<std::string> reported;
  std::set<std::string, std::less<>> seen;
  const auto touch = [&](std::string_view id) {
    const auto found = ledger.operator_changes.find(id);
    if (found == ledger.operator_changes.end() || found->second.seq <= context_seq) return;
    if (!seen.insert(std::string(id)).second) return;
    reported.push_back("- '" + std::string(id) + "': " + found->second.description +
                       " Current state: " + current_state(ledger, id));
  };
  for (const auto& op : operations) {
    if (const auto* upsert = std::get_if<DesignOperation::Upsert>(&op.v)) {
      touch(upsert->node.id.value.view());
    } else {
      for (const auto& id : subtree_ids(ledger, std::get<DesignOperation::Remove>(op.v).id)) touch(id);
    }
  }
  if (reported.empty()) return std::nullopt;
  std::string out =
      "Design read-before-edit: the operator changed the design canvas after your context was built, and this call "
      "touches what changed. Nothing from this call was applied.\n";
  for (std::size_t i = 0; i < reported.size(); ++i) {
    if (i > 0) out += '\n';
    out += reported[i];
  }
  out +=
      "\nThe operator's action will also appear in your context from the next round on. Re-issue the operation from "
      "the current state above if you still intend the change.";
  return out;
}

}  // namespace corvane::core::design_guard
