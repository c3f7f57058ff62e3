#include "core/session_log.h"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>

#include "core/frame.h"
#include "core/frame_sources.h"
#include "core/model_port.h"
#include "core/run_texts.h"
#include "events/reader.h"

namespace corvane::core {

namespace {

constexpr std::int64_t kEnd = std::numeric_limits<std::int64_t>::max();

template <class P>
const P* payload_as(const std::optional<events::EventRecord>& r) {
  return r ? std::get_if<P>(&r->payload.v) : nullptr;
}

template <class T>
std::expected<T, RunError> from_log(std::expected<T, events::EventLogError> r) {
  if (!r) return std::unexpected(RunError::log(std::move(r.error())));
  return std::move(*r);
}

std::expected<std::optional<events::EventRecord>, RunError> latest(events::EventReader& reader,
                                                                    std::string_view kind) {
  return from_log(reader.latest_of_kind(kind));
}

std::optional<std::int64_t> seq_of(const std::optional<events::EventRecord>& r) {
  return r ? std::optional(r->seq) : std::nullopt;
}

struct BindingReads {
  std::optional<events::EventRecord> model_binding;
  std::optional<events::EventRecord> role_binding;
  std::optional<events::EventRecord> usage;
  std::optional<std::int64_t> compaction;
};

std::expected<BindingReads, RunError> read_binding_events(Session& session) {
  std::lock_guard lock(session.reader->mutex);
  auto& reader = session.reader->reader;
  BindingReads out;
  auto model = latest(reader, "session.model_binding.changed");
  if (!model) return std::unexpected(std::move(model.error()));
  out.model_binding = std::move(*model);
  auto role = latest(reader, "session.role_binding.prepared");
  if (!role) return std::unexpected(std::move(role.error()));
  out.role_binding = std::move(*role);
  auto usage = latest(reader, "session.context_usage.updated");
  if (!usage) return std::unexpected(std::move(usage.error()));
  out.usage = std::move(*usage);
  auto compaction = latest(reader, "compaction");
  if (!compaction) return std::unexpected(std::move(compaction.error()));
  out.compaction = seq_of(*compaction);
  return out;
}

// The session binding the log leaves: none for the role's binding.
std::expected<std::optional<settings::ModelBinding>, RunError> decide_binding(const Session& session,
                                                                              const BindingReads& reads) {
  const auto model_seq = seq_of(reads.model_binding);
  if (const auto* prepared = payload_as<events::payload::SessionRoleBindingPrepared>(reads.role_binding)) {
    const bool newer = !model_seq || *model_seq < reads.role_binding->seq;
    if (newer && session.model_port && session.model_port->is_role_binding_committed(prepared->transaction_id))
      return std::nullopt;
  }
  const auto* changed = payload_as<events::payload::SessionModelBindingChanged>(reads.model_binding);
  if (!changed) return std::nullopt;
  if (changed->model && changed->upstream) {
    return settings::ModelBinding{*changed->model, *changed->upstream, changed->effort,
                                  static_cast<settings::EndpointKind>(changed->kind)};
  }
  if (!changed->model && !changed->upstream && !changed->effort) return std::nullopt;
  return std::unexpected(RunError::resume(std::string(run::kBindingEventInvalid)));
}

bool result_ok(const events::EventRecord& r, std::int64_t call_seq) {
  if (const auto* inline_result = std::get_if<events::payload::ToolResultAppended>(&r.payload.v))
    return inline_result->caused_by == call_seq &&
           std::holds_alternative<events::ToolStatus::Ok>(inline_result->status.v);
  return false;
}

std::int64_t caused_by(const events::EventRecord& r) {
  if (const auto* a = std::get_if<events::payload::ToolResultAppended>(&r.payload.v)) return a->caused_by;
  if (const auto* o = std::get_if<events::payload::ToolResultOffloaded>(&r.payload.v)) return o->caused_by;
  return -1;
}

}  // namespace

namespace run {

OpenEscalations replay_open_escalations(std::span<const events::EventRecord> records) {
  OpenEscalations open;
  for (const auto& r : records) {
    if (const auto* parked = std::get_if<events::payload::EscalationParked>(&r.payload.v)) {
      std::optional<events::ApprovalFloor> floor;
      if (const auto* reserved = std::get_if<events::HumanEscalation::ReservedAction>(&parked->reason.v))
        floor = reserved->floor;
      open.insert_or_assign(r.seq, OpenEscalation{parked->pending_tool_use_seq, parked->reason, floor,
                                                  parked->parked_at_epoch_micros});
    } else if (const auto* applied = std::get_if<events::payload::RulingApplied>(&r.payload.v)) {
      open.erase(applied->ruling.escalation_seq);
    }
  }
  return open;
}

std::expected<std::optional<std::int64_t>, RunError> newest_unanswered_call(Session& session) {
  std::lock_guard lock(session.reader->mutex);
  auto& reader = session.reader->reader;
  auto call = latest(reader, "tool.use.appended");
  if (!call) return std::unexpected(std::move(call.error()));
  if (!*call) return std::nullopt;
  const std::int64_t seq = (*call)->seq;
  static constexpr std::array<std::string_view, 2> kResults{"tool.result.appended", "tool.result.offloaded"};
  bool answered = false;
  auto visited = reader.visit_kinds_between(kResults, seq, kEnd, [&](events::EventRecord r) {
    answered = caused_by(r) == seq;
    return answered ? events::Visit::Stop : events::Visit::Continue;
  });
  if (!visited) return std::unexpected(RunError::log(std::move(visited.error())));
  if (answered) return std::nullopt;
  return seq;
}

std::expected<bool, RunError> log_ends_on_prompt(Session& session) {
  std::lock_guard lock(session.reader->mutex);
  auto& reader = session.reader->reader;
  auto last = from_log(reader.max_seq());
  if (!last) return std::unexpected(std::move(last.error()));
  if (!*last) return false;
  auto prompt = latest(reader, "prompt.received");
  if (!prompt) return std::unexpected(std::move(prompt.error()));
  return *prompt && (*prompt)->seq == **last;
}

std::expected<std::optional<std::string>, RunError> accepted_compact_handoff(Session& session) {
  std::lock_guard lock(session.reader->mutex);
  auto& reader = session.reader->reader;
  auto compaction = latest(reader, "compaction");
  if (!compaction) return std::unexpected(std::move(compaction.error()));
  const std::int64_t start = seq_of(*compaction).value_or(0);
  auto calls = from_log(reader.read_kind_between(start, kEnd, "tool.use.appended"));
  if (!calls) return std::unexpected(std::move(calls.error()));
  auto results = from_log(reader.read_kind_between(start, kEnd, "tool.result.appended"));
  if (!results) return std::unexpected(std::move(results.error()));
  for (auto it = calls->rbegin(); it != calls->rend(); ++it) {
    const auto* use = std::get_if<events::payload::ToolUseAppended>(&it->payload.v);
    if (!use || use->tool.view() != "Compact") continue;
    auto handoff = handoff_text(use->args);
    if (!handoff) continue;
    const std::int64_t seq = it->seq;
    if (std::any_of(results->begin(), results->end(), [&](const auto& r) { return result_ok(r, seq); }))
      return handoff;
  }
  return std::nullopt;
}

std::expected<bool, RunError> read_run_bracket(Session& session) {
  std::lock_guard lock(session.reader->mutex);
  auto& reader = session.reader->reader;
  auto started = latest(reader, "run.started");
  if (!started) return std::unexpected(std::move(started.error()));
  auto finished = latest(reader, "run.finished");
  if (!finished) return std::unexpected(std::move(finished.error()));
  return *started && *finished && (*finished)->seq > (*started)->seq;
}

std::expected<events::HumanEscalation, RunError> load_ruled_escalation(Session& session, std::int64_t seq) {
  std::lock_guard lock(session.reader->mutex);
  auto at = from_log(session.reader->reader.read_at(seq));
  if (!at) return std::unexpected(std::move(at.error()));
  if (const auto* entered = payload_as<events::payload::AwaitingHumanEntered>(*at)) return entered->reason;
  return std::unexpected(RunError::resume(std::string(kRulingNamesNoSuspend)));
}

std::expected<Uuid, RunError> recover_session_state(Session& session) {
  // 1. Run identity.
  Uuid run_id;
  {
    std::lock_guard lock(session.reader->mutex);
    auto started = latest(session.reader->reader, "run.started");
    if (!started) return std::unexpected(std::move(started.error()));
    const auto* payload = payload_as<events::payload::RunStarted>(*started);
    if (!payload) return std::unexpected(RunError::resume(std::string(kNoRunStarted)));
    run_id = payload->run_id;
  }

  // 2, 3. A question posed after the call still waiting for its result is what the session waits on.
  auto unanswered = newest_unanswered_call(session);
  if (!unanswered) return std::unexpected(std::move(unanswered.error()));
  bool awaiting_answer = false;
  if (*unanswered) {
    std::lock_guard lock(session.reader->mutex);
    auto posed = latest(session.reader->reader, "user_question.posed");
    if (!posed) return std::unexpected(std::move(posed.error()));
    awaiting_answer = *posed && (*posed)->seq > **unanswered;
  }
  session.parked_on_question = awaiting_answer;

  // 4. Open escalations.
  {
    std::vector<events::EventRecord> merged;
    {
      std::lock_guard lock(session.reader->mutex);
      static constexpr std::array<std::string_view, 2> kKinds{"escalation.parked", "ruling.applied"};
      auto rows = from_log(session.reader->reader.read_kinds_between(0, kEnd, kKinds));
      if (!rows) return std::unexpected(std::move(rows.error()));
      merged = std::move(*rows);
    }
    std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
    session.open_escalations = replay_open_escalations(merged);
  }

  // 5, 6. Every read succeeds before the router hears of the session.
  auto reads = read_binding_events(session);
  if (!reads) return std::unexpected(std::move(reads.error()));
  auto binding = decide_binding(session, *reads);
  if (!binding) return std::unexpected(std::move(binding.error()));
  if (session.model_port) session.model_port->set_session_binding(std::move(*binding));

  // 7. Context usage: a figure taken before the newest compaction describes a frame that no longer exists.
  std::uint32_t used = 0;
  if (const auto* usage = payload_as<events::payload::SessionContextUsageUpdated>(reads->usage)) {
    if (!reads->compaction || reads->usage->seq > *reads->compaction) used = usage->tokens;
  }
  if (reads->compaction && used == 0) {
    auto estimate = session.estimate_frame();
    if (!estimate) return std::unexpected(RunError::from_frame(std::move(estimate.error())));
    used = *estimate;
  }
  session.used_tokens = used;
  if (session.model_port) session.model_port->report_context_usage(used, session.context_window());
  return run_id;
}

}  // namespace run

namespace frame {

std::expected<bool, RunError> binding_change_needs_compaction(Session& session,
                                                              std::optional<settings::ModelBinding> target,
                                                              const std::optional<settings::ModelBinding>& current) {
  if (!target && session.model_port) target = session.model_port->role_binding();
  if (!current || !target || *current == *target) return false;
  std::lock_guard lock(session.reader->mutex);
  auto& reader = session.reader->reader;
  const std::string rules = session.rules_source ? session.rules_source->rules_band() : std::string();
  auto phase = current_phase_instruction(reader, *session.phases);
  if (!phase) return std::unexpected(RunError::from_frame(std::move(phase.error())));
  const std::string system = join_system_text(session.role_prompt, rules, *phase);
  auto messages = project_log(reader, system, session.own_actor);
  if (!messages) return std::unexpected(RunError{RunError::Prompt{std::move(messages.error())}});
  return std::any_of(messages->begin(), messages->end(), [](const router::ChatMessage& m) {
    return m.role == router::ChatRole::Assistant && (m.reasoning_details || !m.tool_calls.empty());
  });
}

}  // namespace frame

}  // namespace corvane::core
