#pragma once
// The turn loop's small fixed sentences and the little state they rest on: how a run ended, what a failed
// model call said, the automatic-approval block counter, the Compact tool's handoff argument and the
// wall-clock reading the loop stamps its records with.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/session_exit.h"

namespace corvane {
class Clock;
}
namespace corvane::router {
class RouterError;
}

namespace corvane::core {

struct GateSubject;

namespace run {

// "the run completed without a reported answer", "the run was cancelled", "the run hibernated to its log",
// "the run is frozen awaiting an operator ruling", "escalated: <summary>", "the run failed".
std::string outcome_text(const SessionExit& exit);

// "model call failed: " and the router error's display text.
std::string model_call_failed_text(const router::RouterError& error);

// The note trimmed of white space when present and not blank; else none.
std::optional<std::string> trimmed_note(const std::optional<std::string>& note);
// A described action's shell command, trimmed, when it carries a non-blank one; else none.
std::optional<std::string> trimmed_note(const GateSubject& subject);

// Blocks before the loop pauses the session: this many in a row, or this many in all.
inline constexpr std::uint32_t kConsecutiveBlockLimit = 3;
inline constexpr std::uint32_t kTotalBlockLimit = 20;

// Counts one block of the automatic approval gate on both counters (each saturating). None below both
// limits; else the pause detail "3 consecutive" (preferred when both limits are reached) or "20 total".
// Reaching a limit resets its counter to 0. The loop resets `consecutive` itself when a call passes.
std::optional<std::string> count_safety_block(std::uint32_t& consecutive, std::uint32_t& total);

}  // namespace run

// The self-handoff of a Compact call: its "handoff" argument, trimmed, when that is a string that is not
// blank; none otherwise (the call then asks for a compaction).
std::optional<std::string> handoff_text(const nlohmann::json& args);

namespace clock {
// Microseconds since the Unix epoch; 0 before 1970, saturating at the largest signed 64-bit value.
std::int64_t now_unix_micros_run(const Clock& clock);
}  // namespace clock

}  // namespace corvane::core
