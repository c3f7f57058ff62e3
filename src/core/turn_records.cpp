#include "core/turn_records.h"

#include <utility>

#include "base/utf8.h"
#include "core/ingress.h"
#include "core/session.h"
#include "core/session_observer.h"
#include "events/event_payload.h"

namespace corvane::core::run {

namespace {

using Done = std::expected<void, RunError>;

events::PromptSource interrupt_source() {
  return events::PromptSource{events::PromptSource::Corvane{events::WakeReason::Interrupt, std::nullopt}};
}

asio::awaitable<Done> append(Session* session, events::EventPayload payload) {
  auto op = session->append_event(std::move(payload));
  auto seq = co_await std::move(op);
  if (!seq) co_return std::unexpected(std::move(seq.error()));
  co_return Done{};
}

// A prompt from the system itself, on behalf of nobody, sent now.
asio::awaitable<Done> append_interrupt_prompt(Session* session, std::string body) {
  events::payload::PromptReceived p;
  p.source = interrupt_source();
  p.body = std::move(body);
  return append(session, events::EventPayload{std::move(p)});
}

}  // namespace

asio::awaitable<Done> record_reply_block(Session* session, ReplyBlock block) {
  if (utf8::trim_white_space(block.text).empty()) co_return Done{};
  const bool thinking = block.kind == BlockKind::Thinking;
  events::EventPayload payload =
      thinking ? events::EventPayload{events::payload::AssistantThinkingAppended{std::move(block.text), block.headline}}
               : events::EventPayload{events::payload::AssistantTextAppended{std::move(block.text)}};
  auto op = session->append_event(std::move(payload));
  auto seq = co_await std::move(op);
  if (!seq) co_return std::unexpected(std::move(seq.error()));
  if (session->observer) {
    if (thinking)
      session->observer->thinking_appended(*seq);
    else
      session->observer->text_appended(*seq);
  }
  co_return Done{};
}

asio::awaitable<Done> record_reply_blocks(Session* session, const std::vector<ReplyBlock>* blocks, std::size_t* cursor) {
  for (std::size_t i = *cursor; i < blocks->size(); ++i) {
    auto op = record_reply_block(session, (*blocks)[i]);
    auto done = co_await std::move(op);
    if (!done) co_return done;
  }
  *cursor = blocks->size();
  co_return Done{};
}

asio::awaitable<Done> record_interrupted(Session* session, std::vector<ReplyBlock> blocks, std::string reason) {
  for (auto& block : blocks) {
    auto op = record_reply_block(session, std::move(block));
    auto done = co_await std::move(op);
    if (!done) co_return done;
  }
  auto op = append(session, events::EventPayload{events::payload::AssistantInterrupted{std::move(reason)}});
  co_return co_await std::move(op);
}

asio::awaitable<Done> record_operator_stop(Session* session, std::vector<ReplyBlock> blocks) {
  const std::string thinking = concat_blocks_of_kind(StreamedReply{blocks}, BlockKind::Thinking);
  auto interrupted = record_interrupted(session, std::move(blocks), std::string(kStoppedByOperator));
  auto done = co_await std::move(interrupted);
  if (!done) co_return done;
  if (utf8::trim_white_space(thinking).empty()) co_return Done{};
  auto prompt = append_interrupt_prompt(session, std::string(kInterruptedThinkingLead) + thinking);
  co_return co_await std::move(prompt);
}

asio::awaitable<Done> record_partial_reply(Session* session, const StreamedReply* reply, std::size_t* cursor) {
  auto blocks = record_reply_blocks(session, &reply->blocks, cursor);
  auto done = co_await std::move(blocks);
  if (!done) co_return done;
  const std::string thinking = concat_blocks_of_kind(*reply, BlockKind::Thinking);
  if (utf8::trim_white_space(thinking).empty()) co_return Done{};
  auto prompt = append_interrupt_prompt(session, std::string(kPartialThinkingLead) + thinking);
  co_return co_await std::move(prompt);
}

asio::awaitable<Done> record_redirects(Session* session, std::vector<IngressInput> inputs) {
  for (auto& input : inputs) {
    events::payload::PromptReceived p;
    p.source = std::move(input.source);
    p.body = std::move(input.text);
    p.client_refs = std::move(input.client_refs);
    p.sent_at_epoch_micros = input.received_at;
    auto op = append(session, events::EventPayload{std::move(p)});
    auto done = co_await std::move(op);
    if (!done) co_return done;
  }
  co_return Done{};
}

asio::awaitable<Done> deliver_observer_nudge(Session* session, SessionObserver* observer, ObserverNudge nudge,
                                             const StreamedReply* reply, std::size_t* cursor) {
  events::payload::ObserverNudgeDelivered delivered;
  delivered.target = CompactString(session->own_actor);
  delivered.origin_seqs = nudge.origin_seqs;
  auto op = append(session, events::EventPayload{std::move(delivered)});
  auto done = co_await std::move(op);
  if (!done) {
    observer->return_nudge(std::move(nudge));
    co_return done;
  }
  auto partial = record_partial_reply(session, reply, cursor);
  auto recorded = co_await std::move(partial);
  if (!recorded) co_return recorded;
  for (auto& m : nudge.messages) session->carried_messages.push_back(std::move(m));
  co_return Done{};
}

}  // namespace corvane::core::run
