#pragma once
// What a session reads back from its own log: the state a resumed session rebuilds before its loop
// starts (run identity, a question still waiting for its answer, open escalations, model binding,
// context usage), and the small questions the loop asks of the log (the newest call without a result,
// whether the log ends on a prompt, the self-handoff accepted through Compact, whether the run has
// finished, the escalation a ruling names).
//
// Every function here reads SQLite synchronously: run it on the blocking pool. Each takes the session's
// reader lock for one group of reads and releases it before the next, so appends by other tasks may fall
// between groups; none holds it across a wait.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "base/uuid.h"
#include "core/run_error.h"
#include "core/session.h"
#include "events/human_escalation.h"

namespace corvane::events {
struct EventRecord;
}

namespace corvane::core {

namespace run {

inline constexpr std::string_view kNoRunStarted = "the log has no RunStarted to recover the run identity from";
inline constexpr std::string_view kBindingEventInvalid = "the latest session model binding event is structurally invalid";
inline constexpr std::string_view kRulingNamesNoSuspend =
    "ruling.escalation_seq does not name an AwaitingHumanEntered suspend event";

// Rebuilds the session's state from its log and returns the run identity. In order: the newest
// `run.started` (missing or undecodable: Resume kNoRunStarted); whether the session waits for an answer
// (a question posed after the newest call still without a result); the open escalations (parkings
// replayed against rulings in seq order); then the binding handed to the router (none when a committed
// role-binding transaction is newer than the newest model-binding event; an invalid field combination:
// Resume kBindingEventInvalid, the router untouched); then the context usage (the newest usage figure
// when it is newer than the newest compaction, else the frame's estimate after a compaction, else 0),
// stored in the session and reported to the router with the window.
std::expected<Uuid, RunError> recover_session_state(Session& session);

// True when the newest `run.finished` is newer than the newest `run.started` (both present).
std::expected<bool, RunError> read_run_bracket(Session& session);

// The escalation of the `awaiting_human.entered` event at `seq`; Resume kRulingNamesNoSuspend when the
// event is missing or of another kind.
std::expected<events::HumanEscalation, RunError> load_ruled_escalation(Session& session, std::int64_t seq);

// The seq of the newest `tool.use.appended` when no result (inline or offloaded) at or after it names it;
// none when it has one or the log has no call. Only the newest call is looked at.
std::expected<std::optional<std::int64_t>, RunError> newest_unanswered_call(Session& session);

// True when the newest row of the whole log is a `prompt.received`.
std::expected<bool, RunError> log_ends_on_prompt(Session& session);

// The trimmed handoff of the newest Compact call since the newest compaction whose handoff is a
// non-blank string and whose result succeeded; none when no call qualifies.
std::expected<std::optional<std::string>, RunError> accepted_compact_handoff(Session& session);

// Replays `escalation.parked` and `ruling.applied` records, in the order given (ascending seq): a parking
// opens an entry under its seq, a ruling closes the entry its escalation_seq names (when open). Records
// of other kinds, and payloads that do not decode, change nothing.
OpenEscalations replay_open_escalations(std::span<const events::EventRecord> records);

}  // namespace run

namespace frame {

// Whether moving the session from `current` to `target` (none: the role's binding) meets content only
// the outgoing provider can read: an assistant message of the current frame with reasoning details or a
// tool call. False without reading the log when either binding is unknown or both are equal. A failed
// phase read is a Log failure, a failed projection a Prompt failure. Holds the reader lock for the build.
std::expected<bool, RunError> binding_change_needs_compaction(Session& session,
                                                              std::optional<settings::ModelBinding> target,
                                                              const std::optional<settings::ModelBinding>& current);

}  // namespace frame

}  // namespace corvane::core
