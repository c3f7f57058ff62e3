#include "memory/consolidation_error.h"

#include "base/debug_text.h"
#include "base/plain_decimal.h"
#include "memory/memory_error.h"

namespace corvane::memory {

std::string id_list(const std::vector<std::int64_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(ids[i]);
  }
  out += "]";
  return out;
}

ConsolidationError ConsolidationError::with_text(Kind kind, std::string text) {
  ConsolidationError e(kind);
  e.text_ = std::move(text);
  return e;
}

ConsolidationError ConsolidationError::with_ids(Kind kind, std::vector<std::int64_t> ids) {
  ConsolidationError e(kind);
  e.ids_ = std::move(ids);
  return e;
}

ConsolidationError ConsolidationError::store(MemoryError inner) {
  ConsolidationError e(Kind::Store);
  e.store_ = std::make_shared<const MemoryError>(std::move(inner));
  return e;
}

ConsolidationError ConsolidationError::invalid_confidence(double value) {
  ConsolidationError e(Kind::InvalidConfidence);
  e.number_ = value;
  return e;
}

ConsolidationError ConsolidationError::content_too_long(std::size_t len, std::size_t max) {
  ConsolidationError e(Kind::ContentTooLong);
  e.len_ = len;
  e.max_ = max;
  return e;
}

ConsolidationError ConsolidationError::plain(Kind kind) { return ConsolidationError(kind); }

std::string ConsolidationError::message() const {
  switch (kind_) {
    case Kind::Sqlite: return "sqlite: " + text_;
    case Kind::Router: return "router: " + text_;
    case Kind::Store: return "memory store: " + (store_ ? store_->message() : std::string());
    case Kind::Json: return "json: " + text_;
    case Kind::Io: return "archive io: " + text_;
    case Kind::BackgroundTask: return "background task: " + text_;
    case Kind::CoverageGap:
      return "short ids " + id_list(ids_) +
             " were shown in this batch but are still unaccounted for \u2014 list each in one or more memories' "
             "covers_short_ids, or in discarded_short_ids";
    case Kind::UnknownShortIds:
      return "short ids " + id_list(ids_) + " were not in this batch \u2014 you may only account for the rows you were shown";
    case Kind::CoverDiscardOverlap:
      return "short ids " + id_list(ids_) +
             " are listed as both covered and discarded \u2014 a row is one or the other, never both";
    case Kind::DuplicateDiscardedIds:
      return "discarded_short_ids repeats short ids " + id_list(ids_) + " \u2014 list each discarded row once";
    case Kind::DuplicateCoveredIds:
      return "a memory draft repeats short ids " + id_list(ids_) +
             " in its covers_short_ids \u2014 list each source row once per memory";
    case Kind::EmptyCoverage:
      return "a memory draft covers no short rows \u2014 every memory must distil at least one source row";
    case Kind::InvalidScope: return "invalid scope " + debug_text::quoted(text_);
    case Kind::InvalidCategory: return "invalid category " + debug_text::quoted(text_);
    case Kind::InvalidConfidence: return "invalid confidence " + plain_decimal(number_);
    case Kind::EmptyLlmResponse: return "llm returned empty content";
    case Kind::MalformedLlmResponse: return "malformed llm response: " + text_;
    case Kind::ContentTooLong:
      return "consolidator content exceeds maximum length (" + std::to_string(len_) + " > " + std::to_string(max_) +
             " characters)";
    case Kind::FinalPass: return "final pass: " + text_;
  }
  return {};
}

ConsolidationError consolidation_from_store(MemoryError e) {
  if (const auto* sqlite = e.get<events::sqlite::SqliteError>()) {
    return ConsolidationError::with_text(ConsolidationError::Kind::Sqlite, sqlite->message());
  }
  if (const auto* inner = e.get<MemoryError::Consolidator>()) return *inner->error;
  return ConsolidationError::store(std::move(e));
}

SubmissionError SubmissionError::rejected(std::string text) {
  SubmissionError s;
  s.kind_ = Kind::Rejected;
  s.text_ = std::move(text);
  return s;
}

SubmissionError SubmissionError::store(ConsolidationError e) {
  SubmissionError s;
  s.kind_ = Kind::Store;
  s.store_ = std::move(e);
  return s;
}

std::string SubmissionError::message() const {
  if (kind_ == Kind::Store) return "could not validate the submission: " + store_->message();
  return text_;
}

}  // namespace corvane::memory
