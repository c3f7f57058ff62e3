// The asynchronous half of the final pass's submission check: the long-id rules, whose reach queries run on
// the blocking pool. The commit rules and the tool's texts are in final_pass_check.cpp.
#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/async/runtime.h"
#include "memory/final_pass_check.h"
#include "memory/memory_store.h"
#include "memory/short_id_sets.h"
#include "memory/visibility.h"

namespace corvane::memory::final_pass {

namespace {

using Checked = std::expected<AcceptedSubmission, SubmissionError>;

std::unexpected<SubmissionError> rejected(std::string text) {
  return std::unexpected(SubmissionError::rejected(std::move(text)));
}

// The relation ids that are also superseded, in relation order.
std::vector<std::int64_t> relations_also_superseded(const AcceptedSubmission& a) {
  const IdSet superseded(a.supersede_ids.begin(), a.supersede_ids.end());
  std::vector<std::int64_t> out;
  for (std::int64_t id : a.related_ids) {
    if (superseded.contains(id)) out.push_back(id);
  }
  return out;
}

std::string unretrieved_supersedes(const std::vector<std::int64_t>& ids) {
  return "supersede_long_ids " + id_list(ids) +
         " were not retrieved this pass. A supersede is a deletion, so you may only name a row you have actually "
         "read: search for it with SearchMemory (or walk to it with MemoryNeighbors) and read it first, then "
         "supersede the id you saw \u2014 or drop the supersede and just keep the draft.";
}

std::string unfit_supersedes(const std::vector<std::int64_t>& ids, std::string_view project_scope) {
  return "supersede_long_ids " + id_list(ids) +
         " cannot be superseded by this drain. A supersede may only name a long-tier row that is active, "
         "machine-authored, and in a scope this drain can search: " +
         drain_reach_text(project_scope) +
         ". An operator-authored row and an id that does not exist are refused as well. Retrieve the row and check "
         "it before superseding it \u2014 or drop the supersede and just keep the draft.";
}

std::string unretrieved_relations(const std::vector<std::int64_t>& ids) {
  return "related_to_long_ids " + id_list(ids) +
         " were not retrieved this pass. Search for each existing memory with SearchMemory, or walk to it with "
         "MemoryNeighbors, before recording the relationship.";
}

std::string unfit_relations(const std::vector<std::int64_t>& ids) {
  return "related_to_long_ids " + id_list(ids) +
         " do not name active long-term memories in a scope this drain can search. Retrieve valid targets and use "
         "their ids; operator-authored memories are allowed because relating does not modify them.";
}

// What the rules from the supersede reach query on decide: nothing (all pass), a refusal text, or a
// store failure.
using StoreRules = std::expected<std::optional<std::string>, ConsolidationError>;

// The supersede reach query, the relations' retrieved check and the relation reach query, in that order,
// as one blocking job: the two queries still run one after the other, and the check between them needs
// no store, so one trip to the pool serves both.
StoreRules store_rules(const SubmissionContext& ctx, const AcceptedSubmission& a) {
  if (!a.supersede_ids.empty()) {
    auto unfit = queries::long_ids_unfit_to_supersede(*ctx.store, ctx.project_scope, a.supersede_ids);
    if (!unfit) return std::unexpected(consolidation_from_store(std::move(unfit).error()));
    if (!unfit->empty()) return unfit_supersedes(*unfit, ctx.project_scope);
  }
  if (!a.related_ids.empty()) {
    if (auto unseen = ctx.retrieved->missing(a.related_ids); !unseen.empty()) return unretrieved_relations(unseen);
    auto unfit = queries::long_ids_unfit_to_relate(*ctx.store, ctx.project_scope, a.related_ids);
    if (!unfit) return std::unexpected(consolidation_from_store(std::move(unfit).error()));
    if (!unfit->empty()) return unfit_relations(*unfit);
  }
  return std::nullopt;
}

// A plain function, not a coroutine: the job is built before any coroutine frame exists.
asio::awaitable<StoreRules> store_rules_on_pool(std::shared_ptr<const SubmissionContext> context,
                                                std::shared_ptr<const AcceptedSubmission> accepted) {
  return async::run_blocking([context = std::move(context), accepted = std::move(accepted)]() -> StoreRules {
    return store_rules(*context, *accepted);
  });
}

// A job that threw never gave the store's answer: the check could not be carried out.
asio::awaitable<StoreRules> awaited(asio::awaitable<StoreRules> op) {
  std::string failure;
  try {
    co_return co_await std::move(op);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  co_return std::unexpected(ConsolidationError::with_text(ConsolidationError::Kind::BackgroundTask, failure));
}

}  // namespace

asio::awaitable<Checked> check_submission(std::shared_ptr<const SubmissionContext> context,
                                          FinalPassOutput submission) {
  const SubmissionContext& ctx = *context;
  auto kept = check_commits(ctx.pending, submission, ctx.project_scope, ctx.custom_agents);
  if (!kept) co_return rejected(kept.error().message());

  auto accepted = std::make_shared<AcceptedSubmission>();
  accepted->kept = std::move(*kept);
  for (const KeptDraft& k : accepted->kept) {
    accepted->supersede_ids.insert(accepted->supersede_ids.end(), k.supersede_long_ids.begin(),
                                   k.supersede_long_ids.end());
    accepted->related_ids.insert(accepted->related_ids.end(), k.related_to_long_ids.begin(),
                                 k.related_to_long_ids.end());
  }
  accepted->discarded_covers = discarded_coverage(ctx.pending, submission);

  if (auto both = relations_also_superseded(*accepted); !both.empty()) {
    co_return rejected("related_to_long_ids " + id_list(both) +
                       " are also being superseded in this submission. A deleted memory cannot remain a relation "
                       "target: remove the relation or do not supersede that memory.");
  }
  if (auto unseen = ctx.retrieved->missing(accepted->supersede_ids); !unseen.empty()) {
    co_return rejected(unretrieved_supersedes(unseen));
  }
  if (accepted->supersede_ids.empty() && accepted->related_ids.empty()) co_return std::move(*accepted);

  auto job = store_rules_on_pool(context, accepted);
  auto op = awaited(std::move(job));
  auto decided = co_await std::move(op);
  if (!decided) co_return std::unexpected(SubmissionError::store(std::move(decided).error()));
  if (*decided) co_return rejected(std::move(**decided));
  co_return std::move(*accepted);
}

asio::awaitable<Checked> check_arguments(std::shared_ptr<const SubmissionContext> context, nlohmann::json arguments) {
  auto decoded = final_commit::decode(arguments);
  if (!decoded) co_return rejected(shape_rejection(decoded.error().message()));
  auto op = check_submission(std::move(context), std::move(*decoded));
  co_return co_await std::move(op);
}

}  // namespace corvane::memory::final_pass
