#pragma once
// The final pass's submission check: the one function that decides whether a consolidator's decisions on
// a drain's pending drafts may be committed. It runs twice per submission that lands, with the same
// inputs and steps: inside SubmitFinalCommits, so a refusal goes straight back to the model, which may fix
// it and submit again; and in the final pass right before anything is written. Only the first problem is
// reported, in a text that names the offending values and says how to fix them.
//
//   auto context = std::make_shared<const final_pass::SubmissionContext>(...);   // built with the session
//   auto op = final_pass::check_arguments(context, args);   // built first, then awaited (g++ 12)
//   auto checked = co_await std::move(op);
//   if (!checked) return fail(final_pass::tool_failure_text(checked.error()));
//   return ok(final_pass::accepted_text(context->pending.size(), *checked));
//
// Two halves: the commit rules (check_commits: pure, on the submission and the pending drafts), then the
// long-id rules (relation/supersede overlap, ids the session retrieved, ids within the drain's reach), whose
// two store queries run one after the other in one blocking-pool job, and only when there are ids to ask
// about.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "memory/consolidation_error.h"
#include "memory/consolidator_input.h"
#include "memory/final_commit.h"
#include "memory/retrieved_ids.h"

namespace corvane::memory {

class MemoryStore;

// Most characters (Unicode scalar values) of a kept draft's content.
inline constexpr std::size_t MAX_KEPT_CONTENT_CHARS = 1000;

// One accepted keep decision.
struct KeptDraft {
  std::string draft_id;
  std::string category;  // the pending draft's
  std::string scope;     // edited_scope when given, else the pending draft's
  std::string content;   // edited_content when given, else the pending draft's; never trimmed
  // The draft's own covered short ids and those of every draft merged into it, ascending, each once.
  std::vector<std::int64_t> covers_short_ids;
  std::vector<std::int64_t> supersede_long_ids;  // as submitted, order and repeats kept
  std::vector<std::string> related_to_drafts;
  std::vector<std::int64_t> related_to_long_ids;
  std::string state;  // "kept", or "merged" when another draft was merged into it
  double confidence = 0;
  friend bool operator==(const KeptDraft&, const KeptDraft&) = default;
};

struct AcceptedSubmission {
  std::vector<KeptDraft> kept;                  // in the order of their commits
  std::vector<std::int64_t> discarded_covers;   // every discarded draft's covered ids, commit order, repeats kept
  std::vector<std::int64_t> supersede_ids;      // all kept drafts' supersede_long_ids, concatenated
  std::vector<std::int64_t> related_ids;        // all kept drafts' related_to_long_ids, concatenated
  friend bool operator==(const AcceptedSubmission&, const AcceptedSubmission&) = default;
};

namespace final_pass {

// What a final-pass session's check is given when the session is built.
struct SubmissionContext {
  std::vector<PendingDraft> pending;        // the drain's pending drafts, as the session was shown them
  std::string project_scope;                // "project:<id>", or "role:oru" for the operator's drain
  std::vector<std::string> custom_agents;   // names a "role:" scope may also take
  RetrievedIds::Ptr retrieved;              // shared with the session's memory tools; never null
  std::shared_ptr<MemoryStore> store;       // asked only when the submission names long ids
};

// The commit rules, in submission order: no draft named twice, every draft known, each action's own
// fields only, merges into a draft some commit keeps, kept content and scope acceptable, relations to
// kept drafts of the batch; then every pending draft covered; then merges folded into their survivors.
// Failures are FinalPass ("final pass: ..."), ContentTooLong or InvalidScope. Touches no store.
std::expected<std::vector<KeptDraft>, ConsolidationError> check_commits(std::span<const PendingDraft> pending,
                                                                        const FinalPassOutput& submission,
                                                                        std::string_view project_scope,
                                                                        std::span<const std::string> custom_agents);

// The covered short ids of every discard commit that names a pending draft, in commit order, repeats kept.
std::vector<std::int64_t> discarded_coverage(std::span<const PendingDraft> pending, const FinalPassOutput& submission);

// What the drain may reach, as the refusal of a supersede names it.
std::string drain_reach_text(std::string_view project_scope);

// The whole check on a decoded submission. A rule that fails is Rejected with its text; a store query
// that fails, or a blocking task that does not finish, is Store. Resumes on the caller's executor.
asio::awaitable<std::expected<AcceptedSubmission, SubmissionError>> check_submission(
    std::shared_ptr<const SubmissionContext> context, FinalPassOutput submission);

// Decodes the tool's arguments first (an object with `commits`, or an array holding the commits list); a
// decoding failure is Rejected with the expected-shape text around the decoder's message. Then as
// check_submission.
asio::awaitable<std::expected<AcceptedSubmission, SubmissionError>> check_arguments(
    std::shared_ptr<const SubmissionContext> context, nlohmann::json arguments);

// "the submitted arguments do not match the expected shape: <decoder's text>. Expected `commits`, ...".
std::string shape_rejection(std::string_view decoder_text);

// The tool's answer to an accepted submission: "Recorded decisions for 3 drafts: 2 kept or merged, 1
// existing memory superseded. This drain is complete."
std::string accepted_text(std::size_t pending_count, const AcceptedSubmission& accepted);

// The tool's failed result: a Rejected text as it is; a Store failure's text followed by the note that the
// submission is not at fault and may be tried once more.
std::string tool_failure_text(const SubmissionError& error);

}  // namespace final_pass
}  // namespace corvane::memory
