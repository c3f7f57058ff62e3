#pragma once
// Messages of the agent bus: who a message is for (Audience), what reply it asks for (Expected), what it
// carries (ArtifactRef), and the record itself (BusMessage), with the texts that show an audience to agents.
//
// A BusMessage is written as an object of eight keys; `relation` is the one key ever left out, so a copy
// that carries the sender's relation to its recipient has nine. Reading follows the record rules of the
// wire JSON kit; the array form may stop after the eighth value.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/compact_string.h"
#include "base/json/codec.h"
#include "events/agent_role.h"
#include "events/carried_records.h"
#include "events/enums.h"

namespace corvane::events {

// One attachment: an offloaded blob or a file path. Both carry a value, so neither has a bare-string form.
struct ArtifactRef {
  struct Offload {
    OffloadRef offload;
    friend bool operator==(const Offload&, const Offload&) = default;
  };
  struct Path {
    CompactString path;  // carried as data; never opened here
    friend bool operator==(const Path&, const Path&) = default;
  };
  std::variant<Offload, Path> v;

  static const json::DataEnumDesc& json_data_enum();
  friend bool operator==(const ArtifactRef&, const ArtifactRef&) = default;
};

// One selector of recipients.
struct Audience {
  struct Handle {
    CompactString handle;
    friend bool operator==(const Handle&, const Handle&) = default;
  };
  struct Role {
    AgentRole role{};
    friend bool operator==(const Role&, const Role&) = default;
  };
  struct Type {
    AgentType type{};
    friend bool operator==(const Type&, const Type&) = default;
  };
  struct All {
    friend bool operator==(const All&, const All&) = default;
  };
  struct User {
    friend bool operator==(const User&, const User&) = default;
  };
  struct AllOrchestrators {
    friend bool operator==(const AllOrchestrators&, const AllOrchestrators&) = default;
  };
  std::variant<Handle, Role, Type, All, User, AllOrchestrators> v;

  // The handle itself; "every leader", "every implementer"; "everyone the sender can reach"; "the
  // operator"; "every orchestrator".
  std::string display_text() const;
  // One phrase for a list: "no one" when empty, else the display texts joined by ", " with " and " before
  // the last ("the operator, every leader and impl-2").
  static std::string describe_list(std::span<const Audience> audience);

  static const json::DataEnumDesc& json_data_enum();
  friend bool operator==(const Audience&, const Audience&) = default;
};

// The reply a message asks for.
struct Expected {
  ExpectedKind kind{};
  std::optional<std::string> detail;  // what exactly the sender wants back

  static const json::RecordDesc& json_record();
  friend bool operator==(const Expected&, const Expected&) = default;
};

struct BusMessage {
  std::vector<Audience> audience;  // may be empty: checking that is the sending tool's business
  std::string body;
  Expected expected;
  std::vector<ArtifactRef> references;
  std::optional<std::int64_t> reply_to;  // seq of the inbound message this one answers or acknowledges
  std::optional<std::int64_t> expires_at_epoch_micros;
  AgentRole sender_role{};
  std::int64_t sent_at_epoch_micros = 0;
  std::optional<SenderRelation> relation;  // in a recipient's copy; left out of the JSON when absent

  // A message for one selector, or for a list of them (taken over unchanged, an empty one included), with
  // only the audience, body and expected reply filled: no references, no reply_to, no expiry, the default
  // sender role, sent_at 0 and no relation, which the bus and the sending tool set when it is sent.
  // Neither reads the clock, checks its arguments or fails. `make` is the list form.
  static BusMessage to_one(Audience selector, std::string_view body, Expected expected);
  static BusMessage make(std::vector<Audience> audience, std::string_view body, Expected expected);

  // The message with `references` replaced by `references` (the old list is released).
  static BusMessage with_references(BusMessage message, std::vector<ArtifactRef> references);

  static const json::RecordDesc& json_record();
  friend bool operator==(const BusMessage&, const BusMessage&) = default;
};

}  // namespace corvane::events
