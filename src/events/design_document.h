#pragma once
// The design of a workflow as it stands: an ordered map from node id to node, rebuilt by folding the design
// events of a designer's log in ascending sequence order, and the questions the rest of the system asks of
// it (display order of children, per-node roll-ups, sign-off readiness, hierarchy validation, a content
// hash, and the sentence that stands in for an operator's edit in front of agents).
//
// A map read from a log may hold parent links that name missing nodes or form cycles; every operation
// here stays finite and well defined when they do. Everything is synchronous, in memory and deterministic.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "events/design_records.h"

namespace corvane::events {

struct EventPayload;

// Orders ids by their bytes (unsigned), a shorter id that is a prefix of a longer one first; also compares
// against plain text so the map can be searched without building an id.
struct DesignNodeIdLess {
  using is_transparent = void;
  bool operator()(const DesignNodeId& a, const DesignNodeId& b) const { return a.value.view() < b.value.view(); }
  bool operator()(const DesignNodeId& a, std::string_view b) const { return a.value.view() < b; }
  bool operator()(std::string_view a, const DesignNodeId& b) const { return a < b.value.view(); }
};

// What still needs attention in a node and everything below it, the node itself included; each node of
// the subtree is counted once however many parent links lead to it.
struct DesignRollup {
  std::uint32_t needs_you = 0;  // provenance needs-your-call, or a blocking risk (once if both)
  std::uint32_t changed = 0;    // status changed
  std::uint32_t assumed = 0;    // provenance assumed

  friend bool operator==(const DesignRollup&, const DesignRollup&) = default;
};

class DesignDocument {
 public:
  using NodeMap = std::map<DesignNodeId, DesignNode, DesignNodeIdLess>;

  // A new document is empty.
  DesignDocument() = default;

  // Folds one event. `seq` is the event's sequence number; it becomes the number of a note the event
  // attaches. Payloads that are not design edits, and edits that name a node not in the map (other than
  // a removal), leave the document unchanged. Never fails.
  void apply_event(std::int64_t seq, const EventPayload& payload);

  const NodeMap& nodes() const { return nodes_; }
  bool empty() const { return nodes_.empty(); }
  std::size_t size() const { return nodes_.size(); }

  // The node with that id, or null. The pointer is valid until the next apply_event.
  const DesignNode* node(std::string_view id) const;

  // The nodes of kind design in ascending id order. Hierarchy validation requires exactly one.
  std::vector<const DesignNode*> design_nodes() const;
  // The first node in id order whose kind is design, or null.
  const DesignNode* root() const;

  // The nodes whose parent is present and equal to `id`, in ascending id order.
  std::vector<const DesignNode*> children_of(std::string_view id) const;
  // The same nodes in display order: `order` ascending, then id.
  std::vector<const DesignNode*> children_sorted(std::string_view id) const;

  // One entry per node of the map: the counts of its subtree.
  std::map<DesignNodeId, DesignRollup, DesignNodeIdLess> rollups() const;

  // True when no node has provenance needs-your-call and no node carries a blocking risk.
  bool is_signable() const;

  // Appends the map's compact JSON: {"<id>":<node>,...} in id order, each node by its record form with
  // all twelve keys. These bytes are what content_hash() hashes, and hashes are stored: the form must not
  // change.
  void write_json(std::string& out) const;
  // BLAKE3 of write_json()'s bytes; the empty document hashes the two bytes "{}".
  hash::Digest32 content_hash() const;

  friend bool operator==(const DesignDocument&, const DesignDocument&) = default;

 private:
  void remove_subtree(std::string_view root_id);

  NodeMap nodes_;
};

namespace design {

// The first way in which a document does not have the shape its hierarchy allows.
struct HierarchyFault {
  enum class Kind : std::uint8_t {
    NoRoot,            // no node of kind design
    SeveralRoots,      // `root_count` nodes of kind design
    NotInHierarchy,    // `node`'s kind has no place in this hierarchy
    FacetMisplaced,    // an aspect without a facet, or another kind with one
    NoParent,          // a node other than the root without a parent
    ParentMissing,     // `parent` is not in the document
    ParentNotAllowed,  // `node` sits under a `parent_kind` its hierarchy does not allow
  };

  Kind kind = Kind::NoRoot;
  std::size_t root_count = 0;
  DesignNodeId node{};
  DesignNodeKind node_kind{};
  DesignNodeId parent{};
  DesignNodeKind parent_kind{};

  // The text shown to the designer, naming the fault.
  std::string message() const;
  friend bool operator==(const HierarchyFault&, const HierarchyFault&) = default;
};

// design > feature > task > aspect (under a task or a feature) > item. Checks the root count, then every
// node in id order, and reports only the first fault. A document that passes is one connected tree.
std::expected<void, HierarchyFault> validate_feature_hierarchy(const DesignDocument& doc);
// design > surface > item, by the same steps.
std::expected<void, HierarchyFault> validate_ui_hierarchy(const DesignDocument& doc);

// The sentence that stands in front of agents for one of the seven operator edits (removal, ratification,
// risk acknowledgement, edit, note attached, edited or removed); nothing for any other payload. It
// describes what the event asked for, not what folding it changed.
std::optional<std::string> narrate_operator_edit(const EventPayload& payload);

}  // namespace design

}  // namespace corvane::events
