#include "events/payloads_bus.h"

#include "base/json/enums.h"
#include "base/json/record.h"

namespace corvane::events::payload {

namespace {

using json::field;
using json::Presence;
using json::record;
using json::WriteRule;

constexpr json::FieldDesc kVerdictFields[] = {
    field<&ObserverVerdict::task>("task"),
    field<&ObserverVerdict::target>("target"),
    field<&ObserverVerdict::kind>("kind"),
    field<&ObserverVerdict::reason>("reason"),
    field<&ObserverVerdict::correction_of>("correction_of", Presence::Defaulted, WriteRule::OmitWhenDefault),
};
constexpr json::RecordDesc kVerdict = record("struct variant EventPayload::ObserverVerdict", kVerdictFields);

constexpr json::FieldDesc kNudgeFields[] = {
    field<&ObserverNudgeDelivered::target>("target"),
    field<&ObserverNudgeDelivered::origin_seqs>("origin_seqs"),
};
constexpr json::RecordDesc kNudge = record("struct variant EventPayload::ObserverNudgeDelivered", kNudgeFields);

}  // namespace

const json::RecordDesc& ObserverVerdict::json_record() { return kVerdict; }
const json::RecordDesc& ObserverNudgeDelivered::json_record() { return kNudge; }

}  // namespace corvane::events::payload
