#pragma once
// The registry's nearest-first lookups over its own tables: the operator's nearest decision and the
// nearest hold along a fence chain, the first frozen session of a list, and the pairing of a recorded
// operator answer with the questions posed before it in the same log. None changes a table; the first
// three run under the registry's state lock, taken by the caller.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/pause_reason.h"
#include "events/design_records.h"
#include "runtime/pause_scope.h"
#include "runtime/registry_state.h"

namespace corvane::runtime {

using OperatorFence = std::unordered_map<PauseScope, bool, PauseScopeHash>;
using HoldTable = std::unordered_map<PauseScope, core::PauseReason, PauseScopeHash>;

namespace pause_fence {

// The decision of the first scope of `chain` (narrowest first) that has one: false paused, true
// resumed; none when no scope has one.
std::optional<bool> first_decision(std::span<const PauseScope> chain, const OperatorFence& fence);
// A copy of the hold of the first scope of `chain` that has one.
std::optional<core::PauseReason> first_hold(std::span<const PauseScope> chain, const HoldTable& holds);

}  // namespace pause_fence

namespace roster {

// The first handle of `handles` whose session is frozen. A live entry answers for its handle (a dormant
// entry under the same handle is not consulted); otherwise the dormant entry does.
std::optional<AgentHandle> first_frozen(const std::vector<AgentHandle>& handles, const HandleMap<LiveEntry>& live,
                                        const HandleMap<DormantEntry>& dormant);

}  // namespace roster

namespace operator_questions {

struct AnsweredQuestion {
  std::string header;
  std::string prompt;
  std::vector<std::string> selected;
  std::optional<std::string> free_text;
  friend bool operator==(const AnsweredQuestion&, const AnsweredQuestion&) = default;
};

using QuestionTable = std::unordered_map<std::string, events::UserQuestion>;

// Pairs each answer, in order, with the question of the same id. An answer naming a question nobody
// posed refuses the whole record: "operator answer at <log path> seq <seq> names unknown question <id>".
std::expected<std::vector<AnsweredQuestion>, std::string> pair_answers(std::vector<events::UserAnswer> answers,
                                                                      const QuestionTable& questions,
                                                                      std::string_view log_path, std::int64_t seq);

}  // namespace operator_questions

}  // namespace corvane::runtime
