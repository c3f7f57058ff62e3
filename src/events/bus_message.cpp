#include "events/bus_message.h"

#include <utility>

#include "base/json/enums.h"
#include "base/json/record.h"

namespace corvane::events {

namespace {

using json::field;
using json::Presence;
using json::record;
using json::WriteRule;

constexpr std::string_view kArtifactRefNames[] = {"Offload", "Path"};
constexpr json::VariantDesc kArtifactRefVariants[] = {
    json::newtype_variant<&ArtifactRef::Offload::offload>("Offload"),
    json::newtype_variant<&ArtifactRef::Path::path>("Path"),
};
constexpr json::DataEnumDesc kArtifactRef =
    json::data_enum<&ArtifactRef::v>(json::EnumDesc{"ArtifactRef", kArtifactRefNames}, kArtifactRefVariants);

constexpr std::string_view kAudienceNames[] = {"Handle", "Role", "Type", "All", "User", "AllOrchestrators"};
constexpr json::VariantDesc kAudienceVariants[] = {
    json::newtype_variant<&Audience::Handle::handle>("Handle"),
    json::newtype_variant<&Audience::Role::role>("Role"),
    json::newtype_variant<&Audience::Type::type>("Type"),
    json::unit_variant("All"),
    json::unit_variant("User"),
    json::unit_variant("AllOrchestrators"),
};
constexpr json::DataEnumDesc kAudience =
    json::data_enum<&Audience::v>(json::EnumDesc{"Audience", kAudienceNames}, kAudienceVariants);

constexpr json::FieldDesc kExpectedFields[] = {
    field<&Expected::kind>("kind"),
    field<&Expected::detail>("detail"),
};
constexpr json::RecordDesc kExpected = record("struct Expected", kExpectedFields);

constexpr json::FieldDesc kBusMessageFields[] = {
    field<&BusMessage::audience>("audience"),
    field<&BusMessage::body>("body"),
    field<&BusMessage::expected>("expected"),
    field<&BusMessage::references>("references"),
    field<&BusMessage::reply_to>("reply_to"),
    field<&BusMessage::expires_at_epoch_micros>("expires_at_epoch_micros"),
    field<&BusMessage::sender_role>("sender_role"),
    field<&BusMessage::sent_at_epoch_micros>("sent_at_epoch_micros"),
    field<&BusMessage::relation>("relation", Presence::Defaulted, WriteRule::OmitWhenDefault),
};
constexpr json::RecordDesc kBusMessage =
    record("struct BusMessage", kBusMessageFields);

}  // namespace

const json::DataEnumDesc& ArtifactRef::json_data_enum() { return kArtifactRef; }
const json::DataEnumDesc& Audience::json_data_enum() { return kAudience; }
const json::RecordDesc& Expected::json_record() { return kExpected; }
const json::RecordDesc& BusMessage::json_record() { return kBusMessage; }

BusMessage BusMessage::to_one(Audience selector, std::string_view body, Expected expected) {
  std::vector<Audience> audience;
  audience.push_back(std::move(selector));
  return make(std::move(audience), body, std::move(expected));
}

BusMessage BusMessage::make(std::vector<Audience> audience, std::string_view body, Expected expected) {
  BusMessage m;
  m.audience = std::move(audience);
  m.body = std::string(body);
  m.expected = std::move(expected);
  return m;
}

std::string Audience::display_text() const {
  struct Text {
    std::string operator()(const Handle& h) const { return h.handle.str(); }
    std::string operator()(const Role& r) const { return "every " + std::string(r.role.as_str()); }
    std::string operator()(const Type& t) const { return "every " + std::string(t.type.as_str()); }
    std::string operator()(const All&) const { return "everyone the sender can reach"; }
    std::string operator()(const User&) const { return "the operator"; }
    std::string operator()(const AllOrchestrators&) const { return "every orchestrator"; }
  };
  return std::visit(Text{}, v);
}

std::string Audience::describe_list(std::span<const Audience> audience) {
  if (audience.empty()) return "no one";
  std::string out = audience.front().display_text();
  for (std::size_t i = 1; i < audience.size(); ++i) {
    out += i + 1 == audience.size() ? " and " : ", ";
    out += audience[i].display_text();
  }
  return out;
}

BusMessage BusMessage::with_references(BusMessage message, std::vector<ArtifactRef> references) {
  message.references = std::move(references);
  return message;
}

}  // namespace corvane::events
