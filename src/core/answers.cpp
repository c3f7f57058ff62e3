#include "core/answers.h"

#include <mutex>
#include <utility>

#include "base/async/runtime.h"
#include "core/design_guard.h"
#include "core/questions.h"
#include "core/run_texts.h"
#include "core/session.h"
#include "core/session_log.h"
#include "events/event_payload.h"

namespace corvane::core::run {

namespace {

using PosedLookup = std::expected<std::optional<events::payload::UserQuestionPosed>, RunError>;

PosedLookup newest_posed(Session* session) {
  std::lock_guard lock(session->reader->mutex);
  auto rec = session->reader->reader.latest_of_kind("user_question.posed");
  if (!rec) return std::unexpected(RunError::log(std::move(rec.error())));
  if (!*rec) return std::nullopt;
  const auto* posed = std::get_if<events::payload::UserQuestionPosed>(&(*rec)->payload.v);
  if (!posed) return std::nullopt;
  return *posed;
}

using LedgerBuild = std::expected<DesignLedger, events::EventLogError>;

LedgerBuild build_ledger(Session* session) {
  std::lock_guard lock(session->reader->mutex);
  return design_guard::canvas_view(session->reader->reader);
}

}  // namespace

asio::awaitable<std::expected<std::optional<MatchedAnswer>, RunError>> match_answer(
    Session* session, std::vector<events::UserAnswer> answers) {
  auto call_job = [session] { return newest_unanswered_call(*session); };
  auto call_op = async::run_blocking(std::move(call_job));
  CO_TRY_ASSIGN(std::optional<std::int64_t> call, co_await std::move(call_op));
  if (!call) co_return std::unexpected(RunError::resume(std::string(kNoUnansweredQuestionCall)));

  auto posed_job = [session] { return newest_posed(session); };
  auto posed_op = async::run_blocking(std::move(posed_job));
  CO_TRY_ASSIGN(std::optional<events::payload::UserQuestionPosed> posed, co_await std::move(posed_op));
  if (!posed || !questions::answers_match_batch(posed->questions, answers)) co_return std::nullopt;
  co_return MatchedAnswer{*call, questions::answer_text(posed->questions, answers),
                          questions::answers_all_blank(answers)};
}

asio::awaitable<std::expected<void, RunError>> record_answer(Session* session, MatchedAnswer matched,
                                                             std::vector<events::UserAnswer> answers,
                                                             events::PromptSource source) {
  events::payload::UserAnswerReceived answered{std::move(source), std::move(answers),
                                               clock::now_unix_micros_run(*session->clock)};
  auto append = session->append_event(events::EventPayload{std::move(answered)});
  CO_TRY(co_await std::move(append));
  auto result = record_text_result(session, matched.call_seq, std::move(matched.text));
  CO_TRY(co_await std::move(result));
  session->parked_on_question = false;
  co_return std::expected<void, RunError>{};
}

asio::awaitable<std::expected<std::int64_t, RunError>> record_text_result(Session* session, std::int64_t call_seq,
                                                                          std::string text) {
  events::payload::ToolResultAppended result{call_seq, std::move(text), events::ToolStatus{events::ToolStatus::Ok{}}};
  auto append = session->append_event(events::EventPayload{std::move(result)});
  co_return co_await std::move(append);
}

asio::awaitable<std::expected<LoopStep, RunError>> take_user_answer(Session* session, TurnSteps* steps,
                                                                   TurnParams params, IngressInput input) {
  if (!session->parked_on_question) co_return LoopStep{LoopStep::Continue{}};
  auto& answers = std::get<IngressKind::Answers>(input.kind.v).answers;
  auto match = match_answer(session, answers);
  CO_TRY_ASSIGN(std::optional<MatchedAnswer> matched, co_await std::move(match));
  if (!matched) co_return LoopStep{LoopStep::Continue{}};
  const bool all_blank = matched->all_blank;
  if (params.ingress) params.ingress->drain_pending();
  auto record = record_answer(session, std::move(*matched), std::move(answers), std::move(input.source));
  CO_TRY(co_await std::move(record));
  if (all_blank) co_return LoopStep{LoopStep::Continue{}};

  std::optional<async::CancellationToken> interrupt;
  if (params.ingress) interrupt = params.ingress->turn_interrupt()->rearm();
  auto drive = steps->drive_turn(session, std::move(params), std::move(interrupt));
  CO_TRY_ASSIGN(TurnFlow flow, co_await std::move(drive));
  // The continued turn may pose new questions: the session is parked again until they are answered.
  session->parked_on_question = flow.is<TurnFlow::Asked>();
  if (auto* ended = std::get_if<TurnFlow::Ended>(&flow.v)) co_return LoopStep{LoopStep::Exit{std::move(ended->exit)}};
  co_return LoopStep{LoopStep::Continue{}};
}

asio::awaitable<std::expected<void, RunError>> apply_design_write_back(
    Session* session, std::shared_ptr<const events::EventPayload> edit) {
  if (!session->design_ledger) {
    auto job = [session] { return build_ledger(session); };
    auto op = async::run_blocking(std::move(job));
    auto built = co_await std::move(op);
    if (!built) co_return std::unexpected(RunError::log(std::move(built.error())));
    session->design_ledger = std::make_shared<DesignLedger>(std::move(*built));
  }
  if (!session->log_writer) co_return std::unexpected(RunError::log(events::EventLogError::writer_channel_closed()));
  auto append = session->log_writer->append(*edit, std::string(design_guard::kOperatorActor));
  auto appended = co_await std::move(append);
  if (!appended) co_return std::unexpected(RunError::log(std::move(appended.error())));
  design_guard::fold_design_event(*session->design_ledger, *appended, true, *edit);
  co_return std::expected<void, RunError>{};
}

}  // namespace corvane::core::run
