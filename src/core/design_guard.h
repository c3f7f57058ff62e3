#pragma once
// The design read-before-edit guard. The operator edits the design canvas while a designer session works
// on it, but the model knows the canvas only as it stood when its context was built. The guard refuses a
// DesignAuthor call that touches a node the operator changed after that point, tells the model what
// changed and how the node stands now, and applies nothing of the call.
//
// A session keeps one DesignLedger: the design document folded from its log, plus the operator's latest
// change to each node. It is built from the log on the session's first DesignAuthor call and then kept
// current by folding each design event the session appends.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "events/design_document.h"
#include "events/event_log_error.h"

namespace corvane::events {
class EventReader;
struct EventPayload;
}  // namespace corvane::events

namespace corvane::core {

struct OperatorChange {
  std::string description;  // the narration of the operator's event
  std::int64_t seq = 0;
  friend bool operator==(const OperatorChange&, const OperatorChange&) = default;
};

struct DesignLedger {
  events::DesignDocument document;
  std::map<std::string, OperatorChange, std::less<>> operator_changes;  // by node id
};

// One operation of a DesignAuthor call.
struct DesignOperation {
  struct Upsert {
    events::DesignNode node;  // touches its own id
  };
  struct Remove {
    std::string id;  // touches the node and everything beneath it
  };
  std::variant<Upsert, Remove> v;
};

namespace design_guard {

// The actor id under which operator design edits are recorded in a session's log.
inline constexpr std::string_view kOperatorActor = "operator";
// The refusal's error code on the call's result.
inline constexpr std::string_view kStaleCode = "design_node_stale";

// Reads the whole log (seq 0 to the end) and folds every event, marking those whose actor is exactly
// "operator". The caller holds the reader lock; blocking.
std::expected<DesignLedger, events::EventLogError> canvas_view(events::EventReader& reader);

// Folds one event: `design.document.opened` (any actor) forgets every operator change; an operator's
// removal, ratification, risk acknowledgement, edit or note change records its narration for the nodes it
// concerns (a removal: the whole subtree as it stood before); then the document folds the event. Never
// fails.
void fold_design_event(DesignLedger& ledger, std::int64_t seq, bool by_operator, const events::EventPayload& payload);

// `id`, then every node beneath it in the document, breadth first in display order, each once. `id` is
// included even when the document has no such node.
std::vector<std::string> subtree_ids(const DesignLedger& ledger, std::string_view id);

// None when the call may proceed; else the refusal naming, once each and in operation order, every
// touched node the operator changed after `context_seq` (a change at `context_seq` itself was seen), with
// what changed and the node's current state.
std::optional<std::string> screen_design_calls(const DesignLedger& ledger, std::span<const DesignOperation> operations,
                                               std::int64_t context_seq);

}  // namespace design_guard

}  // namespace corvane::core
