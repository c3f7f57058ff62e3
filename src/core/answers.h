#pragma once
// The two operator inputs a session takes between turns without opening a turn for them: the user's
// answers to the questions it posed (recorded as the question call's result, then the parked turn goes
// on) and the operator's design write-backs (recorded as the operator's, and folded into the session's
// design ledger so the design guard sees them).
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/run_error.h"
#include "core/turn_steps.h"
#include "events/prompt_source.h"
#include "events/design_records.h"

namespace corvane::events {
struct EventPayload;
}

namespace corvane::core {

struct IngressInput;
struct Session;

// The loop's own failure when the session waits for an answer but its log holds no call to answer.
inline constexpr std::string_view kNoUnansweredQuestionCall =
    "awaiting a user answer but the parked session has no unanswered question call";

// An answer batch that fits the open question call.
struct MatchedAnswer {
  std::int64_t call_seq = 0;  // the question call's `tool.use.appended`
  std::string text;           // the call's result as the model reads it
  bool all_blank = false;     // no option chosen and no text in any answer
};

namespace run {

// Whether `answers` fit the session's open question: none when the newest `user_question.posed` is
// missing or the batch does not match it (each question answered exactly once). Resume
// kNoUnansweredQuestionCall when the newest call already has a result. Reads on the blocking pool.
asio::awaitable<std::expected<std::optional<MatchedAnswer>, RunError>> match_answer(
    Session* session, std::vector<events::UserAnswer> answers);

// Appends `user_question.answered` (the answers, their source, now) and the call's result, then clears
// the session's parked-on-question flag.
asio::awaitable<std::expected<void, RunError>> record_answer(Session* session, MatchedAnswer matched,
                                                             std::vector<events::UserAnswer> answers,
                                                             events::PromptSource source);

// Records `text` as the successful result of the call at `call_seq` and returns the result's seq.
asio::awaitable<std::expected<std::int64_t, RunError>> record_text_result(Session* session, std::int64_t call_seq,
                                                                          std::string text);

// The answer intake for an Answers input: dropped (Continue) unless the session is parked and the batch
// matches; else the held-back inputs return to the front of the queue, the answer is recorded and,
// unless every answer is blank, the parked turn continues under a fresh interrupt token (no turn
// opening, no reply): its Ended ends the run (Exit), anything else is Continue. The input's reply
// closes unanswered.
asio::awaitable<std::expected<LoopStep, RunError>> take_user_answer(Session* session, TurnSteps* steps,
                                                                   TurnParams params, IngressInput input);

// Appends the operator's design edit with the actor "operator" (the ledger built first when the session
// has none) and folds it into the ledger with its seq.
asio::awaitable<std::expected<void, RunError>> apply_design_write_back(Session* session,
                                                                       std::shared_ptr<const events::EventPayload> edit);

}  // namespace run

}  // namespace corvane::core
