#include "events/human_escalation.h"

#include "base/json/enums.h"
#include "base/json/record.h"

namespace corvane::events {

namespace {

using json::field;
using json::Presence;
using json::record;

using HE = HumanEscalation;

constexpr json::FieldDesc kCannotVerifyFields[] = {
    field<&HE::CannotVerify::reason>("reason"),
    field<&HE::CannotVerify::missing_input>("missing_input"),
};
constexpr json::RecordDesc kCannotVerify =
    record("struct variant HumanEscalation::CannotVerify", kCannotVerifyFields);

constexpr json::FieldDesc kAgentEscalationFields[] = {field<&HE::AgentEscalation::summary>("summary")};
constexpr json::RecordDesc kAgentEscalation =
    record("struct variant HumanEscalation::AgentEscalation", kAgentEscalationFields);

constexpr json::FieldDesc kGatedActionFields[] = {
    field<&HE::GatedAction::tool>("tool"),
    field<&HE::GatedAction::summary>("summary"),
    field<&HE::GatedAction::basis_fingerprint>("basis_fingerprint", Presence::Defaulted),
    field<&HE::GatedAction::action>("action", Presence::Defaulted),
};
constexpr json::RecordDesc kGatedAction =
    record("struct variant HumanEscalation::GatedAction", kGatedActionFields);

constexpr json::FieldDesc kReservedActionFields[] = {
    field<&HE::ReservedAction::tool>("tool"),
    field<&HE::ReservedAction::reason>("reason"),
    field<&HE::ReservedAction::floor>("floor"),
    field<&HE::ReservedAction::action>("action", Presence::Defaulted),
};
constexpr json::RecordDesc kReservedAction =
    record("struct variant HumanEscalation::ReservedAction", kReservedActionFields);

constexpr std::string_view kEscalationNames[] = {"CannotVerify", "AgentEscalation", "GatedAction", "ReservedAction"};
constexpr json::VariantDesc kEscalationVariants[] = {
    json::struct_variant("CannotVerify", kCannotVerify),
    json::struct_variant("AgentEscalation", kAgentEscalation),
    json::struct_variant("GatedAction", kGatedAction),
    json::struct_variant("ReservedAction", kReservedAction),
};
constexpr json::DataEnumDesc kHumanEscalation =
    json::data_enum<&HE::v>(json::EnumDesc{"HumanEscalation", kEscalationNames}, kEscalationVariants);

constexpr json::FieldDesc kRulerAgentFields[] = {
    field<&RulerProvenance::Agent::handle>("handle"),
    field<&RulerProvenance::Agent::role>("role"),
};
constexpr json::RecordDesc kRulerAgent = record("struct variant RulerProvenance::Agent", kRulerAgentFields);
constexpr std::string_view kRulerNames[] = {"Operator", "Agent", "Corvane"};
constexpr json::VariantDesc kRulerVariants[] = {
    json::unit_variant("Operator"),
    json::struct_variant("Agent", kRulerAgent),
    json::unit_variant("Corvane"),
};
constexpr json::DataEnumDesc kRulerProvenance =
    json::data_enum<&RulerProvenance::v>(json::EnumDesc{"RulerProvenance", kRulerNames}, kRulerVariants);

constexpr std::string_view kResolutionNames[] = {"Adjudication"};
constexpr json::VariantDesc kResolutionVariants[] = {
    json::newtype_variant<&RulingResolution::Adjudication::decision>("Adjudication"),
};
constexpr json::DataEnumDesc kRulingResolution =
    json::data_enum<&RulingResolution::v>(json::EnumDesc{"RulingResolution", kResolutionNames}, kResolutionVariants);

constexpr json::FieldDesc kRulingFields[] = {
    field<&Ruling::escalation_seq>("escalation_seq"),
    // Defaulted: an array that stops after the first value still reaches `ruler` before failing.
    field<&Ruling::pending_tool_use_seq>("pending_tool_use_seq", Presence::Defaulted),
    field<&Ruling::ruler>("ruler"),
    field<&Ruling::resolution>("resolution"),
    field<&Ruling::rationale>("rationale"),
    field<&Ruling::decided_at_epoch_micros>("decided_at_epoch_micros"),
};
constexpr json::RecordDesc kRuling = record("struct Ruling", kRulingFields);

}  // namespace

const json::DataEnumDesc& HumanEscalation::json_data_enum() { return kHumanEscalation; }
const json::DataEnumDesc& RulerProvenance::json_data_enum() { return kRulerProvenance; }
const json::DataEnumDesc& RulingResolution::json_data_enum() { return kRulingResolution; }
const json::RecordDesc& Ruling::json_record() { return kRuling; }

}  // namespace corvane::events
