#include "memory/pre_consolidator.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/try.h"
#include "base/utf8.h"
#include "memory/scope.h"

namespace corvane::memory::pre_consolidator {

namespace {

using Kind = ConsolidationError::Kind;

constexpr std::string_view kShapePrefix = "the submitted arguments do not match the expected shape: ";
constexpr std::string_view kShapeSuffix =
    ". Expected `memories` (each with category, scope, content, confidence, covers_short_ids) and "
    "`discarded_short_ids`.";
constexpr std::string_view kCoverageEnding =
    ". Every short row in this batch must land on exactly one side \u2014 listed in one or more memories' "
    "`covers_short_ids`, or in `discarded_short_ids`, never both. One row may support several distinct memories.";

bool known_category(std::string_view c) { return c == "fact" || c == "episodic" || c == "procedural"; }

IdSet set_of(std::span<const std::int64_t> ids) { return IdSet(ids.begin(), ids.end()); }

std::expected<void, ConsolidationError> check_one(PreMemoryDraft& d, std::string_view own_scope,
                                                  std::span<const std::string> custom_agents) {
  if (!known_category(d.category)) return std::unexpected(ConsolidationError::with_text(Kind::InvalidCategory, d.category));
  // Written so that NaN fails too.
  if (!(d.confidence >= 0 && d.confidence <= 1)) {
    return std::unexpected(ConsolidationError::invalid_confidence(d.confidence));
  }
  std::string resolved = d.scope;
  if (d.scope == "project") {
    // The operator's own consolidation has no project to resolve the word to.
    if (own_scope == ORU_SCOPE) return std::unexpected(ConsolidationError::with_text(Kind::InvalidScope, d.scope));
    resolved = std::string(own_scope);
  }
  if (!scope::consolidation_scope_allowed(resolved, own_scope, custom_agents)) {
    return std::unexpected(ConsolidationError::with_text(Kind::InvalidScope, d.scope));
  }
  if (utf8::trim_white_space(d.content).empty()) {
    return std::unexpected(ConsolidationError::with_text(Kind::FinalPass, "empty draft content"));
  }
  if (const std::size_t len = draft_chars(d.content); len > MAX_DRAFT_CONTENT_CHARS) {
    return std::unexpected(ConsolidationError::content_too_long(len, MAX_DRAFT_CONTENT_CHARS));
  }
  if (d.covers_short_ids.empty()) return std::unexpected(ConsolidationError::plain(Kind::EmptyCoverage));
  IdSet seen;
  if (auto repeats = repeated_ids(d.covers_short_ids, seen); !repeats.empty()) {
    return std::unexpected(ConsolidationError::with_ids(Kind::DuplicateCoveredIds, sorted_distinct(std::move(repeats))));
  }
  d.scope = std::move(resolved);
  return {};
}

}  // namespace

std::expected<CheckedDrafts, ConsolidationError> check_drafts(std::vector<PreMemoryDraft> drafts,
                                                              std::string_view own_scope,
                                                              std::span<const std::string> custom_agents) {
  CheckedDrafts out;
  for (auto& d : drafts) {
    TRY(check_one(d, own_scope, custom_agents));
    out.covered.insert(d.covers_short_ids.begin(), d.covers_short_ids.end());
  }
  out.drafts = std::move(drafts);
  return out;
}

std::expected<void, ConsolidationError> check_coverage(std::span<const std::int64_t> batch_ids, const IdSet& covered,
                                                       std::span<const std::int64_t> discarded_short_ids) {
  IdSet discarded;  // the seen set of the repeat walk is the discarded set afterwards
  if (auto repeats = repeated_ids(discarded_short_ids, discarded); !repeats.empty()) {
    return std::unexpected(
        ConsolidationError::with_ids(Kind::DuplicateDiscardedIds, sorted_distinct(std::move(repeats))));
  }
  if (auto both = ids_in_both(covered, discarded); !both.empty()) {
    return std::unexpected(ConsolidationError::with_ids(Kind::CoverDiscardOverlap, sorted_distinct(std::move(both))));
  }
  IdSet accounted = covered;
  accounted.insert(discarded.begin(), discarded.end());
  const IdSet batch = set_of(batch_ids);
  if (auto unknown = ids_only_in(accounted, batch); !unknown.empty()) {
    return std::unexpected(ConsolidationError::with_ids(Kind::UnknownShortIds, sorted_distinct(std::move(unknown))));
  }
  if (auto gap = ids_only_in(batch, accounted); !gap.empty()) {
    return std::unexpected(ConsolidationError::with_ids(Kind::CoverageGap, sorted_distinct(std::move(gap))));
  }
  return {};
}

std::expected<ValidatedPreSubmission, SubmissionError> parse_submission(const nlohmann::json& arguments,
                                                                        std::string_view project_scope,
                                                                        std::span<const ShortBatchRow> batch,
                                                                        std::span<const std::string> custom_agents) {
  auto decoded = PreConsolidatorOutput::from_json_value(arguments);
  if (!decoded) {
    std::string text(kShapePrefix);
    text += decoded.error().message();
    text += kShapeSuffix;
    return std::unexpected(SubmissionError::rejected(std::move(text)));
  }
  auto checked = check_drafts(std::move(decoded->memories), project_scope, custom_agents);
  if (!checked) return std::unexpected(SubmissionError::rejected(checked.error().message()));
  std::vector<std::int64_t> batch_ids;
  batch_ids.reserve(batch.size());
  for (const auto& row : batch) batch_ids.push_back(row.id);
  if (auto covered = check_coverage(batch_ids, checked->covered, decoded->discarded_short_ids); !covered) {
    return std::unexpected(SubmissionError::rejected(covered.error().message() + std::string(kCoverageEnding)));
  }
  return ValidatedPreSubmission{std::move(checked->drafts), std::move(decoded->discarded_short_ids)};
}

std::string accepted_text(const ValidatedPreSubmission& submission) {
  const std::size_t memories = submission.drafts.size();
  const std::size_t discarded = submission.discarded_short_ids.size();
  std::string out = "Recorded " + std::to_string(memories) + (memories == 1 ? " memory" : " memories") + " and " +
                    std::to_string(discarded) + (discarded == 1 ? " discarded row" : " discarded rows") +
                    ". Consolidation of this batch is complete.";
  return out;
}

}  // namespace corvane::memory::pre_consolidator

namespace corvane::memory {

std::size_t draft_chars(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace corvane::memory
