#pragma once
// The pre-consolidator submission check: decides whether a submission is acceptable for its claimed batch
// and turns it into validated drafts. It runs twice per accepted submission, inside the submit tool (a
// rejection goes back to the model, which may submit again) and in the dispatch right before the claim is
// finished, against the same batch; it is pure, so both runs give the same answer.
//
// Only the first problem is reported: the first failing check of the first failing draft, and the
// coverage of the whole submission only once every draft passed. Every rejection text is written for the
// model to act on.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "memory/claims.h"
#include "memory/consolidation_error.h"
#include "memory/pre_consolidator_output.h"
#include "memory/short_id_sets.h"

namespace corvane::memory {

// Most characters (Unicode scalar values) of a draft's content, white space included.
inline constexpr std::size_t MAX_DRAFT_CONTENT_CHARS = 1000;
// The characters of a draft's content as the limits count them: Unicode scalar values, not bytes.
std::size_t draft_chars(std::string_view text);

// An accepted memory: category and content as submitted, scope resolved ("project" made the claim's own
// scope), covers non-empty without repeats, confidence within 0 to 1. The store takes it as it is.
using ValidatedDraft = PreMemoryDraft;

struct ValidatedPreSubmission {
  std::vector<ValidatedDraft> drafts;              // submission order
  std::vector<std::int64_t> discarded_short_ids;  // as submitted
  friend bool operator==(const ValidatedPreSubmission&, const ValidatedPreSubmission&) = default;
};

namespace pre_consolidator {

struct CheckedDrafts {
  std::vector<ValidatedDraft> drafts;
  IdSet covered;  // every draft's covered ids; one id may support several drafts
};

// Each draft in order: category, confidence, scope (resolved and reach-checked against `own_scope`),
// content not blank, content length, covers non-empty and without repeats. The first failure of the first
// failing draft.
std::expected<CheckedDrafts, ConsolidationError> check_drafts(std::vector<PreMemoryDraft> drafts,
                                                              std::string_view own_scope,
                                                              std::span<const std::string> custom_agents);

// Discarded ids without repeats, none both covered and discarded, all of them in the batch, and every
// batch id accounted for, in that order; each list ascending, each id once.
std::expected<void, ConsolidationError> check_coverage(std::span<const std::int64_t> batch_ids, const IdSet& covered,
                                                       std::span<const std::int64_t> discarded_short_ids);

// Decodes `arguments` (the caller keeps its own value) and runs both checks. Every failure is Rejected:
// the shape text around a decoding failure, a draft failure's text alone, a coverage failure's text
// followed by the common ending that restates the accounting rule.
std::expected<ValidatedPreSubmission, SubmissionError> parse_submission(const nlohmann::json& arguments,
                                                                        std::string_view project_scope,
                                                                        std::span<const ShortBatchRow> batch,
                                                                        std::span<const std::string> custom_agents);

// What the submit tool answers an accepted submission: "Recorded 2 memories and 1 discarded row.
// Consolidation of this batch is complete."
std::string accepted_text(const ValidatedPreSubmission& submission);

}  // namespace pre_consolidator
}  // namespace corvane::memory
