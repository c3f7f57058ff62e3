#include "memory/final_pass_check.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/utf8.h"
#include "memory/pre_consolidator.h"
#include "memory/scope.h"

namespace corvane::memory::final_pass {

namespace {

using Kind = ConsolidationError::Kind;

std::unexpected<ConsolidationError> refuse(std::string text) {
  return std::unexpected(ConsolidationError::with_text(Kind::FinalPass, std::move(text)));
}

bool carries_keep_only_lists(const FinalCommit& c) {
  return !c.supersede_long_ids.empty() || !c.related_to_drafts.empty() || !c.related_to_long_ids.empty();
}

}  // namespace

std::expected<std::vector<KeptDraft>, ConsolidationError> check_commits(std::span<const PendingDraft> pending,
                                                                        const FinalPassOutput& submission,
                                                                        std::string_view project_scope,
                                                                        std::span<const std::string> custom_agents) {
  std::unordered_map<std::string_view, const PendingDraft*> by_id;
  by_id.reserve(pending.size());
  for (const auto& d : pending) by_id.emplace(d.draft_id, &d);
  // Collected before any commit is examined, so a merge may name a survivor whose keep comes later.
  std::unordered_set<std::string_view> keeps;
  for (const auto& c : submission.commits) {
    if (c.action == "keep") keeps.insert(c.draft_id);
  }

  std::unordered_set<std::string_view> named;
  std::unordered_map<std::string_view, std::vector<std::int64_t>> absorbed;
  std::vector<KeptDraft> kept;
  for (const FinalCommit& c : submission.commits) {
    const std::string& id = c.draft_id;
    if (!named.insert(id).second) return refuse("duplicate commit for draft " + id);
    auto found = by_id.find(id);
    if (found == by_id.end()) return refuse("unknown draft_id " + id);
    const PendingDraft& draft = *found->second;

    if (c.action == "discard") {
      if (c.merged_with || c.edited_content || c.edited_scope || carries_keep_only_lists(c)) {
        return refuse("the commit for draft " + id +
                      " discards it but also carries other fields \u2014 a discard takes only draft_id and action");
      }
    } else if (c.action == "merge") {
      if (c.edited_content || c.edited_scope || carries_keep_only_lists(c)) {
        return refuse("the commit for draft " + id +
                      " merges it but also carries keep-only fields (edited_content, edited_scope, "
                      "supersede_long_ids, related_to_drafts, or related_to_long_ids) \u2014 a merge takes only "
                      "merged_with");
      }
      if (!c.merged_with) return refuse("merge missing merged_with");
      const std::string& target = *c.merged_with;
      if (target == id) return refuse("merge self-reference");
      if (!keeps.contains(target)) return refuse("merge target " + target + " is not a kept survivor");
      auto& into = absorbed[target];
      into.insert(into.end(), draft.covers_short_ids.begin(), draft.covers_short_ids.end());
    } else if (c.action == "keep") {
      if (c.merged_with) {
        return refuse("the commit for draft " + id +
                      " keeps it but also names merged_with \u2014 merged_with belongs to a merge, not a keep");
      }
      // A blank edit decodes as none, so the draft's own text stands.
      const std::string& content = c.edited_content ? *c.edited_content : draft.content;
      const std::string& scope = c.edited_scope ? *c.edited_scope : draft.scope;
      if (utf8::trim_white_space(content).empty()) return refuse("empty draft content");
      if (const std::size_t len = draft_chars(content); len > MAX_KEPT_CONTENT_CHARS) {
        return std::unexpected(ConsolidationError::content_too_long(len, MAX_KEPT_CONTENT_CHARS));
      }
      if (!scope::consolidation_scope_allowed(scope, project_scope, custom_agents)) {
        return std::unexpected(ConsolidationError::with_text(Kind::InvalidScope, scope));
      }
      for (const std::string& other : c.related_to_drafts) {
        if (other == id) return refuse("related_to_drafts self-reference");
        if (!by_id.contains(other)) {
          return refuse("related_to_drafts names " + other + ", which is not a draft in this batch");
        }
        if (!keeps.contains(other)) {
          return refuse("related_to_drafts names " + other +
                        ", which is not being kept \u2014 a relation can only point at a draft you are keeping");
        }
      }
      kept.push_back(KeptDraft{id, draft.category, scope, content, draft.covers_short_ids, c.supersede_long_ids,
                               c.related_to_drafts, c.related_to_long_ids, "kept", draft.confidence});
    } else {
      return refuse("unknown action " + c.action);
    }
  }
  // Every commit named a distinct pending draft, so equal counts mean every draft is decided.
  if (named.size() != pending.size()) return refuse("commits must cover every pending draft");

  for (KeptDraft& k : kept) {
    if (auto it = absorbed.find(k.draft_id); it != absorbed.end() && !it->second.empty()) {
      k.covers_short_ids.insert(k.covers_short_ids.end(), it->second.begin(), it->second.end());
      k.state = "merged";
    }
    k.covers_short_ids = sorted_distinct(std::move(k.covers_short_ids));
  }
  return kept;
}

std::vector<std::int64_t> discarded_coverage(std::span<const PendingDraft> pending, const FinalPassOutput& submission) {
  const bool any_discard = std::any_of(submission.commits.begin(), submission.commits.end(),
                                       [](const FinalCommit& c) { return c.action == "discard"; });
  if (!any_discard) return {};
  SupersededByDraft by_id;
  for (const auto& d : pending) by_id.emplace(d.draft_id, d.covers_short_ids);
  return discarded_short_ids(std::span<const FinalCommit>(submission.commits), by_id);
}

std::string drain_reach_text(std::string_view project_scope) {
  if (project_scope == ORU_SCOPE) {
    return "your own scope (`role:oru`), the global `user` scope, any `role:` scope, or any project's scope";
  }
  return "this project (`" + std::string(project_scope) +
         "`), the global `user` scope, or a `role:` scope \u2014 never another project's";
}

std::string shape_rejection(std::string_view decoder_text) {
  return "the submitted arguments do not match the expected shape: " + std::string(decoder_text) +
         ". Expected `commits`, each with a draft_id and an action of \"keep\", \"merge\", or \"discard\".";
}

std::string accepted_text(std::size_t pending_count, const AcceptedSubmission& accepted) {
  const std::size_t superseded = accepted.supersede_ids.size();
  return "Recorded decisions for " + std::to_string(pending_count) + (pending_count == 1 ? " draft" : " drafts") +
         ": " + std::to_string(accepted.kept.size()) + " kept or merged, " + std::to_string(superseded) +
         (superseded == 1 ? " existing memory" : " existing memories") + " superseded. This drain is complete.";
}

std::string tool_failure_text(const SubmissionError& error) {
  if (error.kind() == SubmissionError::Kind::Rejected) return error.message();
  return error.message() +
         " \u2014 this is not a problem with your submission. Try once more; if it fails again, stop.";
}

}  // namespace corvane::memory::final_pass
