#pragma once
// Saved setups: named, complete sets of role bindings the user keeps to apply later.
//
// JSON: {"name", "bindings" (role-keyed binding objects), then the setup's unknown members in key order}.
// Read strictly (a settings save) from an object only: "name" and "bindings" required, a missing "name"
// reported first. The settings loader reads the list leniently instead: an element that does not read, or
// whose bindings do not, is dropped with a note; missing and incomplete roles are completed from the
// defaults; a setup that then fails its check, or repeats an earlier name, is dropped with a note.
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/codec.h"
#include "settings/document/model_binding.h"

namespace corvane::settings {

struct DroppedEntry;

struct SavedSetupError {
  enum class Kind : std::uint8_t {
    EmptyName,
    NameTooLong,
    ControlCharInName,
    DuplicateName,      // name
    MissingRole,        // setup, role
    IncompleteBinding,  // setup, role
    InvalidBinding,     // setup, role, message
  };
  Kind kind = Kind::EmptyName;
  std::string name;  // DuplicateName: the name; the others: the setup's trimmed name
  std::string role;
  std::string message_text;

  std::string message() const;
  // "EmptyName", "DuplicateName(\"x\")", "MissingRole { setup: \"x\", role: \"oru\" }".
  std::string debug() const;
};

inline constexpr std::size_t kMaxSetupNameChars = 64;

struct SavedSetup {
  std::string name;
  RoleBindings bindings;
  std::map<std::string, nlohmann::json> extra;
  bool operator==(const SavedSetup&) const = default;

  // Trims the name (Unicode white space) and normalises every binding; a binding that fails to normalise
  // is left for validate() to report.
  void normalize();
  // The name (blank, over 64 characters, control characters), then every role in role order (missing,
  // incomplete, slug and upstream rules). Effort and kind are not checked.
  std::expected<void, SavedSetupError> validate() const;

  static json::Result<SavedSetup> from_json(const nlohmann::json& value);
};

namespace saved_setups {

// Every setup in list order, then a trimmed name equal (byte for byte) to an earlier one's.
std::expected<void, SavedSetupError> validate_all(const std::vector<SavedSetup>& setups);

// The loader's reader of "saved_setups" (`value` null when absent), with completion and checks.
std::vector<SavedSetup> read_saved_setups(const nlohmann::json* value, std::vector<DroppedEntry>& dropped);

}  // namespace saved_setups

}  // namespace corvane::settings

namespace corvane::json {

template <>
struct Codec<settings::SavedSetup> {
  static Status read(Reader& r, settings::SavedSetup& v);
  static void write(Writer& w, const settings::SavedSetup& v);
};

}  // namespace corvane::json
