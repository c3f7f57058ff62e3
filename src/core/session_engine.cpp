#include "core/session_engine.h"

#include <mutex>
#include <utility>

#include "base/async/runtime.h"
#include "base/log/log.h"
#include "core/session.h"
#include "core/session_log.h"
#include "core/session_loop.h"
#include "core/run_texts.h"
#include "events/event_payload.h"
#include "events/offload.h"

namespace corvane::core {

namespace run {

asio::awaitable<std::expected<void, RunError>> finish_interrupted_compaction(Session* session, TurnSteps* steps) {
  if (session->parked_on_question) co_return std::expected<void, RunError>{};
  auto job = [session] { return accepted_compact_handoff(*session); };
  auto op = async::run_blocking(std::move(job));
  CO_TRY_ASSIGN(std::optional<std::string> handoff, co_await std::move(op));
  if (!handoff) co_return std::expected<void, RunError>{};
  auto compact = steps->compact(session, std::move(*handoff));
  co_return co_await std::move(compact);
}

asio::awaitable<std::expected<Uuid, RunError>> resume_run_bracket(Session* session, TurnSteps* steps,
                                                                  events::payload::SessionScope scope_fields) {
  auto recover_job = [session] { return recover_session_state(*session); };
  auto recover = async::run_blocking(std::move(recover_job));
  CO_TRY_ASSIGN(Uuid run_id, co_await std::move(recover));
  auto finish = finish_interrupted_compaction(session, steps);
  CO_TRY(co_await std::move(finish));
  auto bracket_job = [session] { return read_run_bracket(*session); };
  auto bracket = async::run_blocking(std::move(bracket_job));
  auto closed = co_await std::move(bracket);
  if (!closed) co_return std::unexpected(std::move(closed.error()));
  if (!*closed) co_return run_id;

  const Uuid fresh = ids::new_uuid_v7();
  auto started = session->append_event(events::EventPayload{events::payload::RunStarted{fresh}});
  CO_TRY(co_await std::move(started));
  auto scope = session->append_event(events::EventPayload{std::move(scope_fields)});
  CO_TRY(co_await std::move(scope));
  co_return fresh;
}

}  // namespace run

namespace supervision {

namespace {

using EngineResult = std::expected<SessionExit, RunError>;

std::shared_ptr<const std::vector<ToolDefinition>> tool_list(const Session& session) {
  return std::make_shared<const std::vector<ToolDefinition>>(session.tool_definitions());
}

events::RunOutcome cancelled_by_session(const Session& session) {
  return events::RunOutcome{events::RunOutcome::Cancelled{CompactString(session.own_actor)}};
}

asio::awaitable<EngineResult> fresh_start(EngineArgs* ap, std::optional<ChildOutputSink> child) {
  EngineArgs& a = *ap;
  Session* s = a.session;
  auto recover_job = [s] { return run::recover_session_state(*s); };
  auto recover = async::run_blocking(std::move(recover_job));
  CO_TRY_ASSIGN(Uuid run_id, co_await std::move(recover));
  auto finish = run::finish_interrupted_compaction(s, a.steps);
  CO_TRY(co_await std::move(finish));
  TurnParams params{run_id, a.engine_token, a.ingress, tool_list(*s)};

  if (!s->parked_on_question && s->pending_model_change) {
    auto settle = a.steps->settle_pending_change(s, params);
    CO_TRY_ASSIGN(LoopStep step, co_await std::move(settle));
    if (auto* exit = std::get_if<LoopStep::Exit>(&step.v)) co_return std::move(exit->exit);
  }

  const async::CancellationToken park = a.ingress->park_token();
  const async::CancellationToken stop = a.ingress->stop_token();
  auto wait = run::idle_wait(s, a.ingress, a.engine_token, park);
  IdleWait got = co_await std::move(wait);
  if (got.input) {
    LoopArgs loop{s, a.ingress, a.steps, std::move(params), std::move(got.input), std::move(child)};
    auto run = run::session_loop(std::move(loop));
    co_return co_await std::move(run);
  }
  if (a.engine_token.is_cancelled()) {
    auto end = a.steps->end_run(s, run_id, cancelled_by_session(*s));
    co_return co_await std::move(end);
  }
  if (got.park_fired || stop.is_cancelled() || park.is_cancelled()) {
    auto p = run::park(s, a.ingress, std::nullopt);
    co_await std::move(p);
    co_return SessionExit{SessionExit::Suspended{}};
  }
  auto end = a.steps->end_run(s, run_id, events::RunOutcome{events::RunOutcome::Completed{}});
  co_return co_await std::move(end);
}

asio::awaitable<EngineResult> resume(EngineArgs* ap, std::optional<ChildOutputSink> child) {
  EngineArgs& a = *ap;
  Session* s = a.session;
  auto tools = tool_list(*s);
  auto prompt_job = [s] { return run::log_ends_on_prompt(*s); };
  auto prompt = async::run_blocking(std::move(prompt_job));
  auto ends_on_prompt = co_await std::move(prompt);
  if (!ends_on_prompt) co_return std::unexpected(std::move(ends_on_prompt.error()));
  auto bracket = run::resume_run_bracket(s, a.steps, a.scope_fields);
  CO_TRY_ASSIGN(Uuid run_id, co_await std::move(bracket));
  if (*ends_on_prompt) SessionIngress::signal_message(*a.ingress->wake());
  LoopArgs loop{s, a.ingress, a.steps, TurnParams{run_id, a.engine_token, a.ingress, std::move(tools)}, std::nullopt,
                std::move(child)};
  auto run = run::session_loop(std::move(loop));
  co_return co_await std::move(run);
}

using LatestFreeze = std::expected<std::optional<std::int64_t>, RunError>;

LatestFreeze latest_freeze(Session* s) {
  std::lock_guard lock(s->reader->mutex);
  auto rec = s->reader->reader.latest_of_kind("awaiting_human.entered");
  if (!rec) return std::unexpected(RunError::log(std::move(rec.error())));
  if (!*rec) return std::nullopt;
  return (*rec)->seq;
}

asio::awaitable<EngineResult> redrive(EngineArgs* ap, RedriveRuling ruling) {
  EngineArgs& a = *ap;
  Session* s = a.session;
  auto tools = tool_list(*s);
  auto recover_job = [s] { return run::recover_session_state(*s); };
  auto recover = async::run_blocking(std::move(recover_job));
  CO_TRY_ASSIGN(Uuid run_id, co_await std::move(recover));
  auto bracket_job = [s] { return run::read_run_bracket(*s); };
  auto bracket = async::run_blocking(std::move(bracket_job));
  auto closed = co_await std::move(bracket);
  if (!closed) co_return std::unexpected(std::move(closed.error()));
  if (*closed) co_return std::unexpected(RunError::resume(std::string(kRedriveBracketClosed)));

  auto freeze_job = [s] { return latest_freeze(s); };
  auto freeze_op = async::run_blocking(std::move(freeze_job));
  CO_TRY_ASSIGN(std::optional<std::int64_t> freeze, co_await std::move(freeze_op));
  if (!freeze || *freeze != ruling.escalation_seq)
    co_return std::unexpected(RunError::resume(std::string(kRedriveNotCurrentFreeze)));
  const std::int64_t seq = *freeze;
  auto reason_job = [s, seq] { return run::load_ruled_escalation(*s, seq); };
  auto reason_op = async::run_blocking(std::move(reason_job));
  CO_TRY_ASSIGN(events::HumanEscalation escalation, co_await std::move(reason_op));
  if (!std::holds_alternative<events::HumanEscalation::CannotVerify>(escalation.v))
    co_return std::unexpected(RunError::resume(std::string(kRedriveNotSystemFreeze)));

  const bool abort = std::get<events::RulingResolution::Adjudication>(ruling.resolution.v).decision ==
                     events::AdjudicationDecision::Abort;
  events::Ruling applied{ruling.escalation_seq,  ruling.pending_tool_use_seq, std::move(ruling.ruler),
                         ruling.resolution,      std::move(ruling.rationale),
                         clock::now_unix_micros_run(*s->clock)};
  auto append = s->append_event(events::EventPayload{events::payload::RulingApplied{std::move(applied)}});
  CO_TRY(co_await std::move(append));
  if (abort) {
    auto end = a.steps->end_run(s, run_id, cancelled_by_session(*s));
    co_return co_await std::move(end);
  }

  TurnParams params{run_id, a.engine_token, a.ingress, tools};
  async::CancellationToken interrupt = a.ingress->turn_interrupt()->rearm();
  s->notify_turn_begins();
  auto drive = a.steps->drive_turn(s, params, interrupt);
  auto driven = co_await std::move(drive);
  s->end_turn();
  if (!driven) co_return std::unexpected(std::move(driven.error()));
  if (auto* e = std::get_if<TurnFlow::Ended>(&driven->v)) co_return std::move(e->exit);
  if (driven->is<TurnFlow::Escalated>()) co_return std::unexpected(RunError::resume(std::string(kRedriveEscalated)));
  // A redriven turn that posed questions leaves the session waiting for their answer.
  s->parked_on_question = driven->is<TurnFlow::Asked>();
  LoopArgs loop{s, a.ingress, a.steps, std::move(params), std::nullopt, std::nullopt};
  auto run = run::session_loop(std::move(loop));
  co_return co_await std::move(run);
}

using PurgeResult = std::expected<events::offload::PurgeStats, events::offload::IoError>;

asio::awaitable<void> reclaim(std::filesystem::path task_dir) {
  auto job = [task_dir] { return events::offload::purge_offload(task_dir); };
  auto op = async::run_blocking(std::move(job));
  PurgeResult purged = co_await std::move(op);
  if (!purged)
    log::warn(kLoopLogTarget, kReclaimFailed, {{"error", purged.error().message()}, {"task_dir", task_dir.string()}});
}

asio::awaitable<EngineResult> engine(EngineArgs a) {
  if (a.hook) {
    a.hook->session_started(
        SessionStartNotice{a.handle, a.scope, a.session->log_writer, a.tail_token, a.session_id, a.background});
  }
  EngineResult out = std::unexpected(RunError::resume(std::string()));
  if (std::holds_alternative<SessionStartMode::Fresh>(a.mode.v)) {
    auto path = fresh_start(&a, std::nullopt);
    out = co_await std::move(path);
  } else if (auto* fc = std::get_if<SessionStartMode::FreshChild>(&a.mode.v)) {
    auto path = fresh_start(&a, fc->target);
    out = co_await std::move(path);
  } else if (auto* rc = std::get_if<SessionStartMode::ReviveChild>(&a.mode.v)) {
    auto path = resume(&a, rc->target);
    out = co_await std::move(path);
  } else if (auto& rv = std::get<SessionStartMode::Revive>(a.mode.v); rv.ruling) {
    auto path = redrive(&a, *rv.ruling);
    out = co_await std::move(path);
  } else {
    auto path = resume(&a, std::nullopt);
    out = co_await std::move(path);
  }
  if (out && std::holds_alternative<SessionExit::Completed>(out->v)) {
    auto r = reclaim(a.task_dir);
    co_await std::move(r);
  }
  co_return out;
}

}  // namespace

asio::awaitable<std::expected<SessionExit, RunError>> run_session_engine(EngineArgs args) {
  return engine(std::move(args));
}

}  // namespace supervision

}  // namespace corvane::core
