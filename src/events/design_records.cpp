#include "events/design_records.h"

#include "base/json/enums.h"
#include "base/json/record.h"

namespace corvane::events {

namespace {

using json::field;
using json::Presence;
using json::record;

constexpr json::FieldDesc kRiskFields[] = {
    field<&Risk::description>("description"),
    field<&Risk::resolvable>("resolvable"),
    field<&Risk::acknowledged>("acknowledged", Presence::Defaulted),
};
constexpr json::RecordDesc kRisk = record("struct Risk", kRiskFields);

constexpr json::FieldDesc kDesignNoteFields[] = {
    field<&DesignNote::seq>("seq"),
    field<&DesignNote::text>("text"),
};
constexpr json::RecordDesc kDesignNote =
    record("struct DesignNote", kDesignNoteFields);

constexpr json::FieldDesc kDesignNodeFields[] = {
    field<&DesignNode::id>("id"),
    field<&DesignNode::parent>("parent"),
    field<&DesignNode::kind>("kind"),
    field<&DesignNode::facet>("facet"),
    field<&DesignNode::title>("title"),
    field<&DesignNode::body>("body"),
    field<&DesignNode::provenance>("provenance"),
    field<&DesignNode::status>("status"),
    field<&DesignNode::why>("why"),
    field<&DesignNode::risk>("risk"),
    field<&DesignNode::notes>("notes"),
    field<&DesignNode::order>("order"),
};
constexpr json::RecordDesc kDesignNode =
    record("struct DesignNode", kDesignNodeFields);

constexpr json::FieldDesc kQuestionOptionFields[] = {
    field<&QuestionOption::label>("label"),
    field<&QuestionOption::description>("description"),
};
constexpr json::RecordDesc kQuestionOption =
    record("struct QuestionOption", kQuestionOptionFields);

constexpr json::FieldDesc kUserQuestionFields[] = {
    field<&UserQuestion::question_id>("questionId"),
    field<&UserQuestion::header>("header"),
    field<&UserQuestion::prompt>("prompt"),
    field<&UserQuestion::options>("options"),
    field<&UserQuestion::multi_select>("multiSelect"),
};
constexpr json::RecordDesc kUserQuestion =
    record("struct UserQuestion", kUserQuestionFields);

constexpr json::FieldDesc kUserAnswerFields[] = {
    field<&UserAnswer::question_id>("questionId"),
    field<&UserAnswer::selected>("selected"),
    field<&UserAnswer::free_text>("freeText"),
};
constexpr json::RecordDesc kUserAnswer =
    record("struct UserAnswer", kUserAnswerFields);

}  // namespace

std::string_view as_str(DesignNodeKind kind) { return json_enum(kind).names[static_cast<std::size_t>(kind)]; }

const json::RecordDesc& Risk::json_record() { return kRisk; }
const json::RecordDesc& DesignNote::json_record() { return kDesignNote; }
const json::RecordDesc& DesignNode::json_record() { return kDesignNode; }
const json::RecordDesc& QuestionOption::json_record() { return kQuestionOption; }
const json::RecordDesc& UserQuestion::json_record() { return kUserQuestion; }
const json::RecordDesc& UserAnswer::json_record() { return kUserAnswer; }

}  // namespace corvane::events
