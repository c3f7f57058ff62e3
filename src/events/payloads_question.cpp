#include "events/payloads_question.h"

#include "base/json/enums.h"
#include "base/json/record.h"

namespace corvane::events::payload {

namespace {

using json::field;
using json::Presence;
using json::record;
using json::WriteRule;

constexpr json::FieldDesc kParkedFields[] = {
    field<&EscalationParked::reason>("reason"),
    field<&EscalationParked::parked_at_epoch_micros>("parked_at_epoch_micros"),
    field<&EscalationParked::pending_tool_use_seq>("pending_tool_use_seq", Presence::Defaulted),
};
constexpr json::RecordDesc kParked = record("struct variant EventPayload::EscalationParked", kParkedFields);

constexpr json::FieldDesc kAwaitingFields[] = {
    field<&AwaitingHumanEntered::reason>("reason"),
    field<&AwaitingHumanEntered::frozen_at_epoch_micros>("frozen_at_epoch_micros"),
};
constexpr json::RecordDesc kAwaiting = record("struct variant EventPayload::AwaitingHumanEntered", kAwaitingFields);

constexpr json::FieldDesc kRulingFields[] = {
    field<&RulingApplied::ruling>("ruling"),
};
constexpr json::RecordDesc kRuling = record("struct variant EventPayload::RulingApplied", kRulingFields);

constexpr json::FieldDesc kPosedFields[] = {
    field<&UserQuestionPosed::questions>("questions"),
    field<&UserQuestionPosed::posed_at_epoch_micros>("posed_at_epoch_micros"),
};
constexpr json::RecordDesc kPosed = record("struct variant EventPayload::UserQuestionPosed", kPosedFields);

constexpr json::FieldDesc kAnsweredFields[] = {
    field<&UserAnswerReceived::source>("source", Presence::Defaulted, WriteRule::OmitWhenDefault),
    field<&UserAnswerReceived::answers>("answers"),
    field<&UserAnswerReceived::answered_at_epoch_micros>("answered_at_epoch_micros"),
};
constexpr json::RecordDesc kAnswered = record("struct variant EventPayload::UserAnswerReceived", kAnsweredFields);

}  // namespace

const json::RecordDesc& EscalationParked::json_record() { return kParked; }
const json::RecordDesc& AwaitingHumanEntered::json_record() { return kAwaiting; }
const json::RecordDesc& RulingApplied::json_record() { return kRuling; }
const json::RecordDesc& UserQuestionPosed::json_record() { return kPosed; }
const json::RecordDesc& UserAnswerReceived::json_record() { return kAnswered; }

}  // namespace corvane::events::payload
