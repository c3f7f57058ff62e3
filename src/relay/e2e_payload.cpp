#include "relay/e2e_payload.h"

#include "base/json/codec.h"
#include "base/json/roads.h"

namespace corvane::relay {

namespace {

using json::DecodeError;
using json::field;
using Kind = DecodeError::Kind;

// --- tables (the writer's order) -------------------------------------------------------------------------
constexpr json::FieldDesc kOkFields[] = {field<&e2e::OutcomeOk::value>("value")};
constexpr json::FieldDesc kErrFields[] = {field<&e2e::OutcomeErr::error>("error")};
constexpr json::RecordDesc kOkRec = json::record("struct variant CommandOutcome::Ok", kOkFields);
constexpr json::RecordDesc kErrRec = json::record("struct variant CommandOutcome::Err", kErrFields);
constexpr std::string_view kOutcomeNames[] = {"ok", "err"};
constexpr json::TaggedVariantDesc kOutcomeVariants[] = {json::tagged_struct("ok", kOkRec),
                                                        json::tagged_struct("err", kErrRec)};
constexpr json::InternallyTaggedDesc kOutcome = json::internally_tagged<&CommandOutcome::kind>(
    "kind", "internally tagged enum CommandOutcome", json::EnumDesc{"CommandOutcome", kOutcomeNames}, kOutcomeVariants);

constexpr json::FieldDesc kCommandFields[] = {
    field<&e2e::Command::id>("id"),
    field<&e2e::Command::cmd>("cmd"),
    field<&e2e::Command::args>("args", json::Presence::Defaulted, json::WriteRule::OmitWhenDefault),
};
constexpr json::FieldDesc kResultFields[] = {field<&e2e::CommandResult::id>("id"),
                                             field<&e2e::CommandResult::outcome>("outcome")};
constexpr json::FieldDesc kEventFields[] = {field<&e2e::Event::event>("event")};
constexpr json::FieldDesc kAttentionFields[] = {field<&e2e::AttentionEvent::event>("event")};
constexpr json::FieldDesc kSetFields[] = {field<&e2e::DeviceSetUpdate::set>("set")};
constexpr json::RecordDesc kCommandRec = json::record("struct variant E2ePayload::Command", kCommandFields);
constexpr json::RecordDesc kResultRec = json::record("struct variant E2ePayload::CommandResult", kResultFields);
constexpr json::RecordDesc kEventRec = json::record("struct variant E2ePayload::Event", kEventFields);
constexpr json::RecordDesc kAttentionRec = json::record("struct variant E2ePayload::AttentionEvent", kAttentionFields);
constexpr json::RecordDesc kSetRec = json::record("struct variant E2ePayload::DeviceSetUpdate", kSetFields);
constexpr std::string_view kPayloadNames[] = {"command", "commandResult", "event", "attentionEvent", "deviceSetUpdate"};
constexpr json::TaggedVariantDesc kPayloadVariants[] = {
    json::tagged_struct("command", kCommandRec),       json::tagged_struct("commandResult", kResultRec),
    json::tagged_struct("event", kEventRec),           json::tagged_struct("attentionEvent", kAttentionRec),
    json::tagged_struct("deviceSetUpdate", kSetRec),
};
constexpr json::InternallyTaggedDesc kPayload = json::internally_tagged<&E2ePayload::kind>(
    "type", "internally tagged enum E2ePayload", json::EnumDesc{"E2ePayload", kPayloadNames}, kPayloadVariants);

// --- reading from a parsed object ------------------------------------------------------------------------
// Failures of a parsed value have no place in any text.
DecodeError failure(Kind kind, std::string detail) {
  DecodeError e;
  e.kind = kind;
  e.detail = std::move(detail);
  e.positioned = true;
  return e;
}

DecodeError invalid_type(const nlohmann::json& found, std::string_view expecting) {
  return failure(Kind::InvalidType, "invalid type: " + json::de::describe_value(found) + ", expected " + std::string(expecting));
}

DecodeError missing(std::string_view key) { return failure(Kind::MissingField, "missing field `" + std::string(key) + "`"); }

// The member `key` of `object`, or null when it is not there.
nlohmann::json* member(nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

json::Result<nlohmann::json*> required(nlohmann::json& object, std::string_view key) {
  nlohmann::json* m = member(object, key);
  if (m == nullptr) return std::unexpected(missing(key));
  return m;
}

json::Result<std::size_t> tag_of(nlohmann::json& object, const json::InternallyTaggedDesc& desc) {
  nlohmann::json* tag = member(object, desc.tag_key);
  if (tag == nullptr) return std::unexpected(missing(desc.tag_key));
  if (!tag->is_string()) return std::unexpected(invalid_type(*tag, "variant identifier"));
  const std::string& name = tag->get_ref<const std::string&>();
  const std::size_t index = json::find_name(desc.names, name);
  if (index == static_cast<std::size_t>(-1)) {
    return std::unexpected(failure(Kind::UnknownVariant, json::unknown_variant_message(name, desc.names.names)));
  }
  return index;
}

json::Result<std::uint64_t> read_id(nlohmann::json& object) {
  auto id = required(object, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  const nlohmann::json& v = **id;
  // The reader keeps a number's class from its text: digits only are unsigned, a minus sign makes it
  // signed, a fraction or an exponent (7.0, 1e3) or more than 64 bits makes it a float.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const std::int64_t i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return std::unexpected(failure(Kind::InvalidValue, "invalid value: " + json::de::describe_value(v) + ", expected u64"));
  }
  return std::unexpected(invalid_type(v, "u64"));
}

json::Result<std::string> read_string(nlohmann::json& object, std::string_view key) {
  auto m = required(object, key);
  if (!m) return std::unexpected(std::move(m.error()));
  if (!(*m)->is_string()) return std::unexpected(invalid_type(**m, "a string"));
  return std::move((*m)->get_ref<std::string&>());
}

json::Result<nlohmann::json> read_any(nlohmann::json& object, std::string_view key) {
  auto m = required(object, key);
  if (!m) return std::unexpected(std::move(m.error()));
  return std::move(**m);
}

json::Result<CommandOutcome> read_outcome(nlohmann::json& object) {
  auto m = required(object, "outcome");
  if (!m) return std::unexpected(std::move(m.error()));
  nlohmann::json& outcome = **m;
  if (!outcome.is_object()) return std::unexpected(invalid_type(outcome, kOutcome.expecting));
  auto kind = tag_of(outcome, kOutcome);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == 0) {
    auto value = read_any(outcome, "value");
    if (!value) return std::unexpected(std::move(value.error()));
    return CommandOutcome{CommandOutcome::Ok{std::move(*value)}};
  }
  auto error = read_any(outcome, "error");
  if (!error) return std::unexpected(std::move(error.error()));
  return CommandOutcome{CommandOutcome::Err{std::move(*error)}};
}

json::Result<E2ePayload> read_payload(nlohmann::json& object, std::size_t kind) {
  switch (kind) {
    case 0: {
      auto id = read_id(object);
      if (!id) return std::unexpected(std::move(id.error()));
      auto cmd = read_string(object, "cmd");
      if (!cmd) return std::unexpected(std::move(cmd.error()));
      nlohmann::json args;
      if (nlohmann::json* a = member(object, "args")) args = std::move(*a);
      return E2ePayload{E2ePayload::Command{*id, std::move(*cmd), std::move(args)}};
    }
    case 1: {
      auto id = read_id(object);
      if (!id) return std::unexpected(std::move(id.error()));
      auto outcome = read_outcome(object);
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      return E2ePayload{E2ePayload::CommandResult{*id, std::move(*outcome)}};
    }
    case 2:
    case 3: {
      auto event = read_any(object, "event");
      if (!event) return std::unexpected(std::move(event.error()));
      if (kind == 2) return E2ePayload{E2ePayload::Event{std::move(*event)}};
      return E2ePayload{E2ePayload::AttentionEvent{std::move(*event)}};
    }
    default: {
      auto set = required(object, "set");
      if (!set) return std::unexpected(std::move(set.error()));
      auto state = json::from_value<crypto::DeviceSetState>(**set);
      if (!state) return std::unexpected(std::move(state.error()));
      return E2ePayload{E2ePayload::DeviceSetUpdate{std::move(*state)}};
    }
  }
}

}  // namespace

const json::InternallyTaggedDesc& CommandOutcome::json_internally_tagged() { return kOutcome; }
const json::InternallyTaggedDesc& E2ePayload::json_internally_tagged() { return kPayload; }

json::Result<E2ePayload> E2ePayload::from_json_value(nlohmann::json&& object) {
  if (!object.is_object()) return std::unexpected(invalid_type(object, kPayload.expecting));
  auto kind = tag_of(object, kPayload);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return read_payload(object, *kind);
}

std::string E2ePayload::serialize() const { return json::to_json(*this); }

}  // namespace corvane::relay
