#pragma once
// Payloads of a session's settings: its model binding and prepared role binding, its context usage, and
// the operator's decisions about one session (permission posture, title, archiving).
#include <cstdint>
#include <optional>
#include <string>

#include "base/compact_string.h"
#include "base/json/codec.h"
#include "events/enums.h"

namespace corvane::events::payload {

// The session's own binding changed; model, upstream and effort all absent mean the session follows its
// role's binding again. `kind` is left out of the JSON while it is OpenRouter and read as OpenRouter when
// missing; null is refused, since it is no value of the enumeration.
struct SessionModelBindingChanged {
  std::optional<std::string> model;
  std::optional<std::string> upstream;  // free text, an endpoint tag
  std::optional<std::string> effort;    // free text, in the catalog's words
  EndpointKind kind = EndpointKind::OpenRouter;

  static const json::RecordDesc& json_record();
  friend bool operator==(const SessionModelBindingChanged&, const SessionModelBindingChanged&) = default;
};

// One step of a role-binding transaction; it counts only once the settings record the transaction as
// committed.
struct SessionRoleBindingPrepared {
  std::string transaction_id;
  std::string model;
  std::string upstream;
  std::optional<std::string> effort;

  static const json::RecordDesc& json_record();
  friend bool operator==(const SessionRoleBindingPrepared&, const SessionRoleBindingPrepared&) = default;
};

struct SessionContextUsageUpdated {
  std::uint32_t tokens = 0;

  static const json::RecordDesc& json_record();
  friend bool operator==(const SessionContextUsageUpdated&, const SessionContextUsageUpdated&) = default;
};

// A chat's own permission posture; an absent mode clears it, so the chat runs on the standing posture.
struct SessionPermissionModeSet {
  CompactString session;
  std::optional<PermissionMode> mode;
  bool subtree = false;  // the posture also covers the sessions beneath this one
  CompactString origin;  // "desktop", "safety-degrade", ...

  static const json::RecordDesc& json_record();
  friend bool operator==(const SessionPermissionModeSet&, const SessionPermissionModeSet&) = default;
};

// An absent title withdraws the operator's title, so the session shows its derived one.
struct SessionTitleSet {
  CompactString session;
  std::optional<std::string> title;

  static const json::RecordDesc& json_record();
  friend bool operator==(const SessionTitleSet&, const SessionTitleSet&) = default;
};

struct SessionArchived {
  CompactString session;
  bool archived = false;  // false: taken out of the archive

  static const json::RecordDesc& json_record();
  friend bool operator==(const SessionArchived&, const SessionArchived&) = default;
};

}  // namespace corvane::events::payload
