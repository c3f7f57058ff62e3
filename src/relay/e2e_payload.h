#pragma once
// The plaintext of one end-to-end message between the desktop and a companion device: exactly one JSON
// object tagged by its "type" member. Companions send "command"; the desktop sends the other four.
//
// Reading (from_json_value) works on an object that was parsed whole before (the channel's decryption
// parses the plaintext), so of a member named twice only the last counts and repetition is never an
// error. "type" may stand anywhere; members the kind does not name are skipped. A missing or unknown tag
// ("Command", "attention_event"), a missing required member or a value of the wrong JSON type fails the
// whole payload; "args" absent or null is a command without arguments. An id must be a JSON integer from
// 0 to 18446744073709551615 in digits only: -1, 7.0 and 1e3 are refused, as the number reader classifies
// them, never through a double.
//
// Writing (serialize): compact, "type" first, then the kind's members in declared order; "args" only when
// there are arguments; JSON values with the keys of every object in ascending byte order (so a value that
// arrived in another order comes out reordered). It cannot fail.
#include <cstdint>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json/decode_error.h"
#include "base/json/internally_tagged.h"
#include "crypto/device_set.h"

namespace corvane::relay {

// The kinds of CommandOutcome and E2ePayload (defined apart so that their member defaults hold where the
// variants are built).
namespace e2e {

struct OutcomeOk {
  nlohmann::json value;  // the command's result; null is a value like any other
  friend bool operator==(const OutcomeOk&, const OutcomeOk&) = default;
};
struct OutcomeErr {
  nlohmann::json error;  // a JSON description of the failure
  friend bool operator==(const OutcomeErr&, const OutcomeErr&) = default;
};

}  // namespace e2e

// The outcome of a companion's command, tagged by its own "kind" member: "ok" with "value", "err" with
// "error".
struct CommandOutcome {
  using Ok = e2e::OutcomeOk;
  using Err = e2e::OutcomeErr;
  std::variant<Ok, Err> kind;

  static const json::InternallyTaggedDesc& json_internally_tagged();
  friend bool operator==(const CommandOutcome&, const CommandOutcome&) = default;
};

namespace e2e {

struct Command {
  std::uint64_t id = 0;  // the companion's request number; the result carries it back
  std::string cmd;       // the desktop command's name, e.g. "conversation_list"
  nlohmann::json args;   // null: no arguments
  friend bool operator==(const Command&, const Command&) = default;
};
struct CommandResult {
  std::uint64_t id = 0;
  CommandOutcome outcome;
  friend bool operator==(const CommandResult&, const CommandResult&) = default;
};
struct Event {
  nlohmann::json event;  // one live item of the display feed; null is accepted
  friend bool operator==(const Event&, const Event&) = default;
};
struct AttentionEvent {
  nlohmann::json event;  // a live item also raised for the user's attention (same key, "event")
  friend bool operator==(const AttentionEvent&, const AttentionEvent&) = default;
};
struct DeviceSetUpdate {
  crypto::DeviceSetState set;
  friend bool operator==(const DeviceSetUpdate&, const DeviceSetUpdate&) = default;
};

}  // namespace e2e

struct E2ePayload {
  using Command = e2e::Command;
  using CommandResult = e2e::CommandResult;
  using Event = e2e::Event;
  using AttentionEvent = e2e::AttentionEvent;
  using DeviceSetUpdate = e2e::DeviceSetUpdate;
  std::variant<Command, CommandResult, Event, AttentionEvent, DeviceSetUpdate> kind;

  // Takes the parsed object and moves its strings and values into the payload. The error's message() is
  // one line naming the member and what was wrong with it (it carries no position).
  static json::Result<E2ePayload> from_json_value(nlohmann::json&& object);
  // The compact JSON text that the channel encrypts.
  std::string serialize() const;

  static const json::InternallyTaggedDesc& json_internally_tagged();
  friend bool operator==(const E2ePayload&, const E2ePayload&) = default;
};

}  // namespace corvane::relay
