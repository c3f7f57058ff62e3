#include "events/design_document.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/json/codec.h"
#include "base/json/writer.h"
#include "events/event_payload.h"

namespace corvane::events {

namespace {

using NodeIter = DesignDocument::NodeMap::const_iterator;

// Parent links resolved for one question and dropped afterwards: the document keeps no index besides its
// map, so an index can never disagree with the map it was built from. Nodes are numbered by their place in
// id order; the children of each are listed in id order. Building it is one pass over the map plus one
// hash probe per parent link, since a removal in the middle of a long log builds one for every removal.
class ChildrenIndex {
 public:
  explicit ChildrenIndex(const DesignDocument::NodeMap& map) {
    const std::size_t n = map.size();
    nodes_.reserve(n);
    for (auto it = map.begin(); it != map.end(); ++it) nodes_.push_back(it);

    // Open addressing over positions + 1 (0 is empty); ids are unique, being the map's keys.
    std::size_t capacity = 16;
    while (capacity < 2 * n) capacity *= 2;
    slots_.assign(capacity, 0);
    for (std::uint32_t pos = 0; pos < n; ++pos) {
      std::size_t s = slot_of(nodes_[pos]->first.value.view());
      while (slots_[s] != 0) s = (s + 1) & (slots_.size() - 1);
      slots_[s] = pos + 1;
    }

    // Counting sort of the links by parent position; children of one parent stay in id order.
    constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> parent_of(n, kNone);
    first_.assign(n + 1, 0);
    for (std::uint32_t pos = 0; pos < n; ++pos) {
      const DesignNode& node = nodes_[pos]->second;
      if (!node.parent) continue;
      if (auto p = position(node.parent->value.view())) {
        parent_of[pos] = *p;
        ++first_[*p + 1];
      }
    }
    for (std::size_t i = 0; i < n; ++i) first_[i + 1] += first_[i];
    children_.resize(first_[n]);
    std::vector<std::uint32_t> fill(first_.begin(), first_.end() - 1);
    for (std::uint32_t pos = 0; pos < n; ++pos) {
      if (parent_of[pos] != kNone) children_[fill[parent_of[pos]]++] = pos;
    }
  }

  std::uint32_t size() const { return static_cast<std::uint32_t>(nodes_.size()); }
  NodeIter at(std::uint32_t pos) const { return nodes_[pos]; }

  std::span<const std::uint32_t> children(std::uint32_t pos) const {
    return std::span(children_).subspan(first_[pos], first_[pos + 1] - first_[pos]);
  }
  // The children of an id that is not in the map, in id order.
  std::vector<std::uint32_t> children_of_missing(std::string_view parent) const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t pos = 0; pos < nodes_.size(); ++pos) {
      const DesignNode& node = nodes_[pos]->second;
      if (node.parent && node.parent->value.view() == parent) out.push_back(pos);
    }
    return out;
  }
  std::optional<std::uint32_t> position(std::string_view id) const {
    for (std::size_t s = slot_of(id); slots_[s] != 0; s = (s + 1) & (slots_.size() - 1)) {
      const std::uint32_t pos = slots_[s] - 1;
      if (nodes_[pos]->first.value.view() == id) return pos;
    }
    return std::nullopt;
  }

 private:
  std::size_t slot_of(std::string_view id) const { return std::hash<std::string_view>{}(id) & (slots_.size() - 1); }

  std::vector<NodeIter> nodes_;
  std::vector<std::uint32_t> slots_;
  std::vector<std::uint32_t> first_;     // children of pos: children_[first_[pos] .. first_[pos + 1])
  std::vector<std::uint32_t> children_;
};

bool needs_operator(const DesignNode& n) {
  return n.provenance == DesignProvenance::NeedsYourCall || (n.risk && n.risk->is_blocking());
}

template <class T, class... Ts>
inline constexpr bool kIsOneOf = (std::is_same_v<T, Ts> || ...);

}  // namespace

const DesignNode* DesignDocument::node(std::string_view id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

std::vector<const DesignNode*> DesignDocument::design_nodes() const {
  std::vector<const DesignNode*> out;
  for (const auto& [id, n] : nodes_) {
    if (n.kind == DesignNodeKind::Design) out.push_back(&n);
  }
  return out;
}

const DesignNode* DesignDocument::root() const {
  for (const auto& [id, n] : nodes_) {
    if (n.kind == DesignNodeKind::Design) return &n;
  }
  return nullptr;
}

std::vector<const DesignNode*> DesignDocument::children_of(std::string_view id) const {
  std::vector<const DesignNode*> out;
  for (const auto& [key, n] : nodes_) {
    if (n.parent && n.parent->value.view() == id) out.push_back(&n);
  }
  return out;
}

std::vector<const DesignNode*> DesignDocument::children_sorted(std::string_view id) const {
  std::vector<const DesignNode*> out = children_of(id);
  // children_of gives id order, so a stable sort by `order` leaves equal orders in id order.
  std::stable_sort(out.begin(), out.end(),
                   [](const DesignNode* a, const DesignNode* b) { return a->order < b->order; });
  return out;
}

void DesignDocument::apply_event(std::int64_t seq, const EventPayload& payload) {
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, payload::DesignDocumentOpened>) {
          nodes_.clear();
        } else if constexpr (std::is_same_v<P, payload::DesignNodeUpserted>) {
          auto it = nodes_.find(p.node.id.value.view());
          if (it == nodes_.end()) {
            nodes_.emplace(p.node.id, p.node);
          } else {
            // The notes belong to the node's history, not to the designer's latest draft of it.
            std::vector<DesignNote> kept = std::move(it->second.notes);
            it->second = p.node;
            it->second.notes = std::move(kept);
          }
        } else if constexpr (std::is_same_v<P, payload::DesignNodeRemoved>) {
          remove_subtree(p.id.value.view());
        } else if constexpr (kIsOneOf<P, payload::DesignNodeRatified, payload::DesignRiskAcknowledged,
                                      payload::DesignNodeEdited, payload::DesignNoteAttached,
                                      payload::DesignNoteEdited, payload::DesignNoteRemoved>) {
          auto it = nodes_.find(p.id.value.view());
          if (it == nodes_.end()) return;
          DesignNode& n = it->second;
          if constexpr (std::is_same_v<P, payload::DesignNodeRatified>) {
            if (n.provenance == DesignProvenance::SensibleDefault || n.provenance == DesignProvenance::Assumed) {
              n.provenance = DesignProvenance::Stated;
              n.status = DesignNodeStatus::Confirmed;
            }
          } else if constexpr (std::is_same_v<P, payload::DesignRiskAcknowledged>) {
            if (n.risk && !n.risk->resolvable) n.risk->acknowledged = true;
          } else if constexpr (std::is_same_v<P, payload::DesignNodeEdited>) {
            bool replaced = false;
            if (p.title && *p.title != n.title) {
              n.title = *p.title;
              replaced = true;
            }
            if (p.body && *p.body != n.body) {
              n.body = *p.body;
              replaced = true;
            }
            if (replaced) {
              n.provenance = DesignProvenance::Stated;
              n.status = DesignNodeStatus::Changed;
            }
          } else if constexpr (std::is_same_v<P, payload::DesignNoteAttached>) {
            n.notes.push_back(DesignNote{seq, p.note});
          } else if constexpr (std::is_same_v<P, payload::DesignNoteEdited>) {
            auto note = std::find_if(n.notes.begin(), n.notes.end(),
                                     [&](const DesignNote& d) { return d.seq == p.seq; });
            if (note != n.notes.end()) note->text = p.text;
          } else {
            std::erase_if(n.notes, [&](const DesignNote& d) { return d.seq == p.seq; });
          }
        }
      },
      payload.v);
}

void DesignDocument::remove_subtree(std::string_view root_id) {
  const ChildrenIndex index(nodes_);
  std::vector<char> taken(index.size(), 0);
  std::vector<std::uint32_t> doomed;
  auto take_children = [&](std::span<const std::uint32_t> children) {
    for (std::uint32_t c : children) {
      if (!taken[c]) {
        taken[c] = 1;
        doomed.push_back(c);
      }
    }
  };
  // The named node need not exist: whatever hangs below its id still goes.
  if (auto pos = index.position(root_id)) {
    taken[*pos] = 1;
    doomed.push_back(*pos);
  } else {
    take_children(index.children_of_missing(root_id));
  }
  // `doomed` grows while it is read; `taken` ends a cycle of parent links.
  for (std::size_t i = 0; i < doomed.size(); ++i) take_children(index.children(doomed[i]));
  for (std::uint32_t pos : doomed) nodes_.erase(index.at(pos));
}

std::map<DesignNodeId, DesignRollup, DesignNodeIdLess> DesignDocument::rollups() const {
  std::map<DesignNodeId, DesignRollup, DesignNodeIdLess> out;
  const ChildrenIndex index(nodes_);
  const std::uint32_t n = index.size();
  // visited[p] == walk number of the subtree walk that took p, so one array serves every walk.
  std::vector<std::uint32_t> visited(n, std::numeric_limits<std::uint32_t>::max());
  std::vector<std::uint32_t> stack;
  for (std::uint32_t top = 0; top < n; ++top) {
    DesignRollup r;
    stack.assign(1, top);
    while (!stack.empty()) {
      const std::uint32_t p = stack.back();
      stack.pop_back();
      if (visited[p] == top) continue;
      visited[p] = top;
      const DesignNode& node = index.at(p)->second;
      if (needs_operator(node)) ++r.needs_you;
      if (node.status == DesignNodeStatus::Changed) ++r.changed;
      if (node.provenance == DesignProvenance::Assumed) ++r.assumed;
      for (std::uint32_t c : index.children(p)) stack.push_back(c);
    }
    out.emplace_hint(out.end(), index.at(top)->first, r);
  }
  return out;
}

bool DesignDocument::is_signable() const {
  return std::none_of(nodes_.begin(), nodes_.end(), [](const auto& entry) { return needs_operator(entry.second); });
}

void DesignDocument::write_json(std::string& out) const {
  json::Writer w(out);
  w.begin_object();
  bool first = true;
  for (const auto& [id, n] : nodes_) {
    if (!first) w.comma();
    first = false;
    w.key(id.value.view());
    json::Codec<DesignNode>::write(w, n);
  }
  w.end_object();
}

hash::Digest32 DesignDocument::content_hash() const {
  std::string bytes;
  bytes.reserve(128);
  write_json(bytes);
  return hash::blake3(bytes);
}

namespace design {

namespace {

constexpr std::uint8_t bit(DesignNodeKind k) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(k)); }

// Per kind (in DesignNodeKind order): whether it belongs, and the kinds it may sit under. Every allowed
// parent stands higher in the chain than its child, so a passing tree is connected and acyclic.
struct Hierarchy {
  bool belongs[6];
  std::uint8_t parents[6];
};

constexpr Hierarchy kFeatureHierarchy{
    {true, true, true, true, true, false},
    {0, bit(DesignNodeKind::Design), bit(DesignNodeKind::Feature),
     static_cast<std::uint8_t>(bit(DesignNodeKind::Task) | bit(DesignNodeKind::Feature)), bit(DesignNodeKind::Aspect),
     0},
};

constexpr Hierarchy kUiHierarchy{
    {true, false, false, false, true, true},
    {0, 0, 0, 0, bit(DesignNodeKind::Surface), bit(DesignNodeKind::Design)},
};

std::expected<void, HierarchyFault> validate(const DesignDocument& doc, const Hierarchy& h) {
  const std::vector<const DesignNode*> roots = doc.design_nodes();
  if (roots.empty()) return std::unexpected(HierarchyFault{.kind = HierarchyFault::Kind::NoRoot});
  if (roots.size() > 1) {
    return std::unexpected(HierarchyFault{.kind = HierarchyFault::Kind::SeveralRoots, .root_count = roots.size()});
  }
  const DesignNode* root = roots.front();

  for (const auto& [id, n] : doc.nodes()) {
    const auto k = static_cast<std::size_t>(n.kind);
    auto fault = [&](HierarchyFault::Kind kind) {
      return std::unexpected(HierarchyFault{.kind = kind, .node = n.id, .node_kind = n.kind});
    };
    if (!h.belongs[k]) return fault(HierarchyFault::Kind::NotInHierarchy);
    if ((n.kind == DesignNodeKind::Aspect) != n.facet.has_value()) return fault(HierarchyFault::Kind::FacetMisplaced);
    if (!n.parent) {
      if (&n != root) return fault(HierarchyFault::Kind::NoParent);
      continue;
    }
    const DesignNode* parent = doc.node(n.parent->value.view());
    if (!parent) {
      auto f = fault(HierarchyFault::Kind::ParentMissing);
      f.error().parent = *n.parent;
      return f;
    }
    if ((h.parents[k] & bit(parent->kind)) == 0) {
      auto f = fault(HierarchyFault::Kind::ParentNotAllowed);
      f.error().parent = *n.parent;
      f.error().parent_kind = parent->kind;
      return f;
    }
  }
  return {};
}

}  // namespace

std::string HierarchyFault::message() const {
  const std::string_view id = node.value.view();
  const std::string_view k = as_str(node_kind);
  switch (kind) {
    case Kind::NoRoot:
      return "the design has no `design` root node";
    case Kind::SeveralRoots:
      return fmt::format("the design has {} `design` root nodes \u2014 exactly one is required", root_count);
    case Kind::NotInHierarchy:
      return fmt::format("node `{}` is a `{}`, which does not belong in this design", id, k);
    case Kind::FacetMisplaced:
      return fmt::format("node `{}` (`{}`) has a facet only an `aspect` may carry, or an aspect missing its facet", id,
                         k);
    case Kind::NoParent:
      return fmt::format("node `{}` (`{}`) has no parent \u2014 only the `design` root may", id, k);
    case Kind::ParentMissing:
      return fmt::format("node `{}`'s parent `{}` is not in the design", id, parent.value.view());
    case Kind::ParentNotAllowed:
      return fmt::format("node `{}` (`{}`) sits under a `{}`, which the hierarchy does not allow", id, k,
                         as_str(parent_kind));
  }
  return {};
}

std::expected<void, HierarchyFault> validate_feature_hierarchy(const DesignDocument& doc) {
  return validate(doc, kFeatureHierarchy);
}

std::expected<void, HierarchyFault> validate_ui_hierarchy(const DesignDocument& doc) {
  return validate(doc, kUiHierarchy);
}

std::optional<std::string> narrate_operator_edit(const EventPayload& payload) {
  return std::visit(
      [](const auto& p) -> std::optional<std::string> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, payload::DesignNodeRemoved>) {
          return fmt::format("The operator removed the design node '{}' and everything beneath it \u2014 reason: {}",
                             p.id.value.view(), p.reason.view());
        } else if constexpr (std::is_same_v<P, payload::DesignNodeRatified>) {
          return fmt::format("The operator ratified the design node '{}' \u2014 accepted as stated.",
                             p.id.value.view());
        } else if constexpr (std::is_same_v<P, payload::DesignRiskAcknowledged>) {
          return fmt::format(
              "The operator acknowledged the risk on design node '{}' \u2014 accepted; proceed despite it.",
              p.id.value.view());
        } else if constexpr (std::is_same_v<P, payload::DesignNodeEdited>) {
          if (!p.title && !p.body) {
            return fmt::format("The operator edited the design node '{}' (no fields changed).", p.id.value.view());
          }
          std::string changes;
          if (p.title) changes = "new title: " + *p.title;
          if (p.body) {
            if (p.title) changes += "; ";
            changes += "new body: " + *p.body;
          }
          return fmt::format("The operator edited the design node '{}' \u2014 {}.", p.id.value.view(), changes);
        } else if constexpr (std::is_same_v<P, payload::DesignNoteAttached>) {
          return fmt::format("The operator attached a note to the design node '{}': {}", p.id.value.view(), p.note);
        } else if constexpr (std::is_same_v<P, payload::DesignNoteEdited>) {
          return fmt::format("The operator edited the note on design node '{}': {}", p.id.value.view(), p.text);
        } else if constexpr (std::is_same_v<P, payload::DesignNoteRemoved>) {
          return fmt::format("The operator removed a note from the design node '{}'", p.id.value.view());
        } else {
          return std::nullopt;
        }
      },
      payload.v);
}

}  // namespace design

}  // namespace corvane::events
