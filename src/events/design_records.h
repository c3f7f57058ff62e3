#pragma once
// The records of a design: nodes with their risks and notes, and the questions put to the operator with
// their answers. The design's content hash is computed over exactly these JSON forms, so none of them may
// change: keys in declaration order, snake case except the camel-case keys of the question records.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/compact_string.h"
#include "base/json/codec.h"
#include "events/enums.h"

namespace corvane::events {

// A node's id, written and read as the plain JSON string; the node's key in the design document.
struct DesignNodeId {
  CompactString value;

  friend bool operator==(const DesignNodeId&, const DesignNodeId&) = default;
  friend std::strong_ordering operator<=>(const DesignNodeId&, const DesignNodeId&) = default;
};

// The text of a node kind as JSON and messages show it: "design", "feature", ..., "surface".
std::string_view as_str(DesignNodeKind kind);

struct Risk {
  std::string description;
  bool resolvable = false;    // can be resolved in the course of the work
  bool acknowledged = false;  // the operator has acknowledged it; read as false when absent

  // Neither resolvable nor acknowledged: such a risk holds up sign-off.
  bool is_blocking() const { return !resolvable && !acknowledged; }

  static const json::RecordDesc& json_record();
  friend bool operator==(const Risk&, const Risk&) = default;
};

struct DesignNote {
  std::int64_t seq = 0;  // the event that attached the note; identifies it within its node
  std::string text;

  static const json::RecordDesc& json_record();
  friend bool operator==(const DesignNote&, const DesignNote&) = default;
};

struct DesignNode {
  DesignNodeId id;
  std::optional<DesignNodeId> parent;  // none for the root
  DesignNodeKind kind{};
  std::optional<DesignFacet> facet;  // on aspects only
  std::string title;
  std::string body;
  DesignProvenance provenance{};
  DesignNodeStatus status{};
  std::optional<std::string> why;
  std::optional<Risk> risk;
  std::vector<DesignNote> notes;  // in the order attached
  std::uint32_t order = 0;        // place among its siblings

  static const json::RecordDesc& json_record();
  friend bool operator==(const DesignNode&, const DesignNode&) = default;
};

struct QuestionOption {
  std::string label;
  std::string description;

  static const json::RecordDesc& json_record();
  friend bool operator==(const QuestionOption&, const QuestionOption&) = default;
};

// Keys questionId and multiSelect.
struct UserQuestion {
  CompactString question_id;  // repeated by the answer
  std::string header;
  std::string prompt;
  std::vector<QuestionOption> options;
  bool multi_select = false;

  static const json::RecordDesc& json_record();
  friend bool operator==(const UserQuestion&, const UserQuestion&) = default;
};

// Keys questionId and freeText.
struct UserAnswer {
  CompactString question_id;
  std::vector<std::string> selected;
  std::optional<std::string> free_text;

  static const json::RecordDesc& json_record();
  friend bool operator==(const UserAnswer&, const UserAnswer&) = default;
};

}  // namespace corvane::events

template <>
struct corvane::json::Codec<corvane::events::DesignNodeId> {
  static Status read(Reader& r, events::DesignNodeId& id) { return Codec<CompactString>::read(r, id.value); }
  static void write(Writer& w, const events::DesignNodeId& id) { w.string(id.value.view()); }
};
