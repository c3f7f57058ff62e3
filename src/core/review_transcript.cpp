#include "core/review_transcript.h"

#include <limits>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/try.h"
#include "core/frame.h"
#include "events/reader.h"

namespace corvane::core::frame {

namespace {

struct SeenCall {
  std::string call_id;
  std::string tool;
};

bool ruling_enters(const events::Ruling& ruling, std::int64_t pending_seq) {
  if (ruling.pending_tool_use_seq && *ruling.pending_tool_use_seq == pending_seq) return false;
  if (std::holds_alternative<events::RulerProvenance::Corvane>(ruling.ruler.v)) return false;
  if (const auto* agent = std::get_if<events::RulerProvenance::Agent>(&ruling.ruler.v)) {
    return agent->role == events::AgentRole::Orchestrator || agent->role == events::AgentRole::Leader;
  }
  return true;
}

// Exactly one answer per posed question: same count, and the answered ids are the posed ids with no
// repeat.
bool answers_match(const std::vector<events::UserQuestion>& questions, const std::vector<events::UserAnswer>& answers) {
  if (questions.size() != answers.size()) return false;
  std::set<std::string_view> posed;
  for (const auto& q : questions) posed.insert(q.question_id.view());
  if (posed.size() != questions.size()) return false;
  std::set<std::string_view> answered;
  for (const auto& a : answers) {
    if (!posed.contains(a.question_id.view()) || !answered.insert(a.question_id.view()).second) return false;
  }
  return true;
}

}  // namespace

std::expected<std::vector<ReviewItem>, FrameError> project_review_log(events::EventReader& reader,
                                                                      std::string_view system_text,
                                                                      std::string_view own_actor,
                                                                      std::int64_t pending_seq) {
  const auto from = TRY(latest_compaction_seq(reader)).value_or(0);
  const auto rows =
      TRY_MAP(reader.read_between(from, std::numeric_limits<std::int64_t>::max()), FrameError::from_read);

  std::vector<ReviewItem> items;
  items.push_back(ReviewItem{ReviewItem::System{std::string(system_text)}});
  std::unordered_map<std::int64_t, SeenCall> calls;
  std::optional<std::vector<events::UserQuestion>> pending_batch;

  for (const auto& row : rows) {
    using namespace events::payload;
    if (const auto* call = std::get_if<ToolUseAppended>(&row.payload.v)) {
      calls[row.seq] = SeenCall{call->call_id.str(), call->tool.str()};
      if (row.seq != pending_seq) {
        items.push_back(ReviewItem{ReviewItem::ToolCall{call->call_id.str(), call->tool.str(), call->args}});
      }
    } else if (const auto* prompt = std::get_if<PromptReceived>(&row.payload.v)) {
      items.push_back(ReviewItem{ReviewItem::Prompt{prompt->body, prompt->source}});
    } else if (const auto* msg = std::get_if<AgentMessage>(&row.payload.v)) {
      if (row.actor_id.view() == own_actor) continue;
      items.push_back(ReviewItem{ReviewItem::AgentMessage{row.actor_id.str(), msg->message.body,
                                                          msg->message.sender_role, msg->message.relation}});
    } else if (const auto* applied = std::get_if<RulingApplied>(&row.payload.v)) {
      const auto& ruling = applied->ruling;
      if (!ruling_enters(ruling, pending_seq)) continue;
      ReviewItem::Ruling item{ruling.rationale, ruling.ruler, ruling.resolution, std::nullopt, std::nullopt};
      if (ruling.pending_tool_use_seq) {
        if (auto seen = calls.find(*ruling.pending_tool_use_seq); seen != calls.end()) {
          item.call_id = seen->second.call_id;
          item.tool = seen->second.tool;
        }
      }
      items.push_back(ReviewItem{std::move(item)});
    } else if (const auto* posed = std::get_if<UserQuestionPosed>(&row.payload.v)) {
      pending_batch = posed->questions;
    } else if (const auto* answered = std::get_if<UserAnswerReceived>(&row.payload.v)) {
      auto batch = std::move(pending_batch);
      pending_batch.reset();
      if (!batch || !answers_match(*batch, answered->answers)) {
        return std::unexpected(FrameError::classifier_answer_mismatch(row.seq));
      }
      if (answered->source) {
        if (const auto* op = std::get_if<events::PromptSource::Operator>(&answered->source->v)) {
          items.push_back(ReviewItem{ReviewItem::Answers{std::move(*batch), answered->answers, op->channel.str()}});
        }
      }
    }
  }
  return items;
}

std::vector<ReviewItem> project_review_messages(std::span<const router::ChatMessage> messages,
                                                std::string_view system_text,
                                                std::optional<std::string_view> skip_call_id) {
  std::vector<ReviewItem> items;
  items.push_back(ReviewItem{ReviewItem::System{std::string(system_text)}});
  for (const auto& m : messages) {
    if (m.role == router::ChatRole::User) {
      if (const auto* text = std::get_if<router::MessageContent::Text>(&m.content.v)) {
        items.push_back(ReviewItem{ReviewItem::UserText{text->text}});
      } else {
        std::string joined;
        const auto& blocks = std::get<router::MessageContent::Blocks>(m.content.v).blocks;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
          if (i > 0) joined += '\n';
          joined += blocks[i].text;
        }
        items.push_back(ReviewItem{ReviewItem::UserText{std::move(joined)}});
      }
    } else if (m.role == router::ChatRole::Assistant) {
      for (const auto& call : m.tool_calls) {
        if (skip_call_id && call.id == *skip_call_id) continue;
        items.push_back(ReviewItem{ReviewItem::ToolCall{call.id, call.name, call.args}});
      }
    }
  }
  return items;
}

}  // namespace corvane::core::frame
