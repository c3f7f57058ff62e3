#pragma once
// Wake-binding directives: a binding change waiting for one session's next switch point (the end of its
// current reply, or its next wake when parked), kept in the settings document per session key; and the
// committed role-binding transactions beside them.
//
// JSON of a directive, tagged by "kind", tag first: {"kind":"clear","outgoing"}, {"kind":"pin","binding"},
// {"kind":"set","binding","outgoing"}; also read from ["set", binding, outgoing]. The bindings inside are
// read as a buffered value: an array of more than four elements is "invalid length N, expected 4 elements
// in sequence", and an empty object as the "kind" reads as the default kind.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json/codec.h"
#include "settings/document/model_binding.h"

namespace corvane::settings {

struct WakeBindingDirective {
  // The session's own binding ends at its switch point; it then follows its role's binding.
  struct Clear {
    ModelBinding outgoing;
    bool operator==(const Clear&) const = default;
  };
  // The session keeps `binding` durably, whatever its role's binding becomes.
  struct Pin {
    ModelBinding binding;
    bool operator==(const Pin&) const = default;
  };
  // The session moves from `outgoing` to `binding`.
  struct Set {
    ModelBinding binding;
    ModelBinding outgoing;
    bool operator==(const Set&) const = default;
  };
  std::variant<Clear, Pin, Set> v;
  bool operator==(const WakeBindingDirective&) const = default;

  // The binding the session runs until its switch point: `outgoing` for set and clear, `binding` for pin.
  const ModelBinding& current() const;

  // Replaces this directive's current binding by a copy of `older`'s, so that a new change starts from
  // what the session actually runs: set keeps its `binding`, pin pins to it, clear ends it.
  static WakeBindingDirective inherit_current(WakeBindingDirective directive,
                                              const std::optional<WakeBindingDirective>& older);

  static json::Result<WakeBindingDirective> from_json(const nlohmann::json& value);
};

using PendingWakeBindings = std::map<std::string, WakeBindingDirective>;
using CommittedTransactions = RoleMap<std::vector<std::string>>;

// How the sessions of a role follow a changed role binding ("moveAll": a clear directive with the old
// binding outgoing; "keepExisting": a pin to the old binding).
enum class RoleChangeChoice : std::uint8_t { MoveAll, KeepExisting };
const json::EnumDesc& json_enum(RoleChangeChoice);

namespace wake_directives {

// The settings loader's readers (`value` null when the key is absent). Silent: anything that is not an
// object gives an empty map, and a member that does not read is dropped alone.
PendingWakeBindings read_pending(const nlohmann::json* value);
CommittedTransactions read_committed(const nlohmann::json* value);

// The `choices` argument of a settings save: none when absent or null; otherwise an object of role
// names to choices, refused whole on the first member that does not read.
json::Result<RoleMap<RoleChangeChoice>> read_choices(const nlohmann::json* value);

}  // namespace wake_directives

}  // namespace corvane::settings

namespace corvane::json {

template <>
struct Codec<settings::WakeBindingDirective> {
  static Status read(Reader& r, settings::WakeBindingDirective& v);
  static void write(Writer& w, const settings::WakeBindingDirective& v);
};

}  // namespace corvane::json
