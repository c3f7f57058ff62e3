#pragma once
// Payloads of a session's design ledger: the document opened, nodes upserted, edited, removed, ratified
// and revealed, a node's risk acknowledged, and notes attached, edited and removed. The design document is
// the fold of these events in log order; a revealed node only brings the node into view and changes
// nothing. A note is named by its node and the sequence number of the event that attached it.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/codec.h"
#include "events/design_records.h"

namespace corvane::events::payload {

// Carries nothing: written {}, and read from any object (its keys ignored) or an empty array.
struct DesignDocumentOpened {
  static const json::RecordDesc& json_record();
  friend bool operator==(const DesignDocumentOpened&, const DesignDocumentOpened&) = default;
};

// The node in full; the fold keeps the notes of a node it replaces.
struct DesignNodeUpserted {
  DesignNode node;

  static const json::RecordDesc& json_record();
  friend bool operator==(const DesignNodeUpserted&, const DesignNodeUpserted&) = default;
};

// Removes the node with everything beneath it.
struct DesignNodeRemoved {
  DesignNodeId id;
  CompactString reason;

  static const json::RecordDesc& json_record();
  friend bool operator==(const DesignNodeRemoved&, const DesignNodeRemoved&) = default;
};

struct DesignNodeRatified {
  DesignNodeId id;

  static const json::RecordDesc& json_record();
  friend bool operator==(const DesignNodeRatified&, const DesignNodeRatified&) = default;
};

struct DesignRiskAcknowledged {
  DesignNodeId id;

  static const json::RecordDesc& json_record();
  friend bool operator==(const DesignRiskAcknowledged&, const DesignRiskAcknowledged&) = default;
};

struct DesignNodeRevealed {
  DesignNodeId id;

  static const json::RecordDesc& json_record();
  friend bool operator==(const DesignNodeRevealed&, const DesignNodeRevealed&) = default;
};

// How an absent title or body applies to the node is the fold's rule.
struct DesignNodeEdited {
  DesignNodeId id;
  std::optional<std::string> title;
  std::optional<std::string> body;

  static const json::RecordDesc& json_record();
  friend bool operator==(const DesignNodeEdited&, const DesignNodeEdited&) = default;
};

// The note's number is the sequence number of this event.
struct DesignNoteAttached {
  DesignNodeId id;
  std::string note;

  static const json::RecordDesc& json_record();
  friend bool operator==(const DesignNoteAttached&, const DesignNoteAttached&) = default;
};

struct DesignNoteEdited {
  DesignNodeId id;
  std::int64_t seq = 0;  // of the note's attaching event
  std::string text;      // replaces the old text whole

  static const json::RecordDesc& json_record();
  friend bool operator==(const DesignNoteEdited&, const DesignNoteEdited&) = default;
};

struct DesignNoteRemoved {
  DesignNodeId id;
  std::int64_t seq = 0;

  static const json::RecordDesc& json_record();
  friend bool operator==(const DesignNoteRemoved&, const DesignNoteRemoved&) = default;
};

}  // namespace corvane::events::payload
