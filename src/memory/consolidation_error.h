#pragma once
// ConsolidationError: the failure of the consolidation code. The memory engine carries one inside its
// Consolidator kind; the consolidation code builds them. Lower layers' failures (SQLite, router, JSON,
// archive files, background tasks) are kept as their display text; a memory store failure is shared.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::memory {

class MemoryError;

class ConsolidationError {
 public:
  // In declaration order.
  enum class Kind : std::uint8_t {
    Sqlite,
    Router,
    Store,
    Json,
    Io,
    BackgroundTask,
    CoverageGap,
    UnknownShortIds,
    CoverDiscardOverlap,
    DuplicateDiscardedIds,
    DuplicateCoveredIds,
    EmptyCoverage,
    InvalidScope,
    InvalidCategory,
    InvalidConfidence,
    EmptyLlmResponse,
    MalformedLlmResponse,
    ContentTooLong,
    FinalPass,
  };

  // Sqlite, Router, Json, Io, BackgroundTask (the lower layer's text), InvalidScope, InvalidCategory,
  // MalformedLlmResponse and FinalPass (the detail).
  static ConsolidationError with_text(Kind kind, std::string text);
  // CoverageGap, UnknownShortIds, CoverDiscardOverlap, DuplicateDiscardedIds, DuplicateCoveredIds: the ids
  // as the producer sorted and de-duplicated them.
  static ConsolidationError with_ids(Kind kind, std::vector<std::int64_t> ids);
  static ConsolidationError store(MemoryError e);
  static ConsolidationError invalid_confidence(double value);
  static ConsolidationError content_too_long(std::size_t len, std::size_t max);
  // EmptyCoverage, EmptyLlmResponse.
  static ConsolidationError plain(Kind kind);

  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  explicit ConsolidationError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  std::vector<std::int64_t> ids_;
  double number_ = 0;
  std::size_t len_ = 0;
  std::size_t max_ = 0;
  std::shared_ptr<const MemoryError> store_;
};

// "[3, 5, 8]": how the memory texts list row ids and seqs.
std::string id_list(const std::vector<std::int64_t>& ids);

// A memory store failure as the consolidation code reports it: a plain SQLite failure becomes Sqlite with
// the same text, a failure that already carries a ConsolidationError is that error unchanged, any other
// becomes Store.
ConsolidationError consolidation_from_store(MemoryError e);

// A submission check that failed: Rejected (the submission is wrong; the text goes to the model as it
// is) or Store (the check could not be carried out).
class SubmissionError {
 public:
  enum class Kind : std::uint8_t { Rejected, Store };

  static SubmissionError rejected(std::string text);
  static SubmissionError store(ConsolidationError e);

  Kind kind() const { return kind_; }
  // Store only.
  const ConsolidationError* store_error() const { return store_ ? &*store_ : nullptr; }
  // Rejected: the text; Store: "could not validate the submission: " and the error's text.
  std::string message() const;

 private:
  SubmissionError() = default;

  Kind kind_ = Kind::Rejected;
  std::string text_;
  std::optional<ConsolidationError> store_;
};

}  // namespace corvane::memory
