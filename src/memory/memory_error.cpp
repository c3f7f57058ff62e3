#include "memory/memory_error.h"

#include "memory/consolidation_error.h"

namespace corvane::memory {
namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

MemoryError::MemoryError(ConsolidationError e)
    : v_(Consolidator{std::make_shared<const ConsolidationError>(std::move(e))}) {}

std::string MemoryError::message() const {
  using std::to_string;
  return std::visit(
      Overloaded{
          [](const events::sqlite::SqliteError& e) { return "sqlite: " + e.message(); },
          [](const events::EventLogError& e) { return "event log: " + e.message(); },
          [](const router::RouterError& e) { return "router: " + e.message(); },
          [](const EmbedMismatch& e) {
            return "embed returned " + to_string(e.got) + " vectors for " + to_string(e.expected) + " inputs";
          },
          [](const EmbeddingStampMismatch& e) {
            return "memory.db vectors were embedded with " + e.stored_model + " (" + e.stored_dim +
                   " dims), but this build embeds with " + e.built_model + " (" + to_string(e.built_dim) +
                   " dims); the store must be re-embedded before it can be opened";
          },
          [](const SchemaVersionTooNew& e) {
            return "memory.db is at schema version " + to_string(e.stored) +
                   ", but this build only understands version " + to_string(e.supported) +
                   "; it was written by a newer Brisklode";
          },
          [](const SchemaVersionUnreadable& e) {
            return "memory.db has an unreadable schema version stamp: `" + e.value + "`";
          },
          [](const DatabaseFile& e) {
            return "could not " + std::string(e.operation) + " memory database `" + e.path.string() +
                   "`: " + e.source.message();
          },
          [](const RecallTimedOut& e) { return "recall " + std::string(e.stage) + " timed out"; },
          [](const CompactionMissingSeqs& e) {
            return "compaction evicted seqs missing from event log: " + id_list(e.seqs);
          },
          [](const EmptyContent&) { return std::string("content must not be empty"); },
          [](const ContentTooLong& e) {
            return "content exceeds maximum length (" + to_string(e.len) + " > " + to_string(e.max) +
                   " characters)";
          },
          [](const InvalidCategory& e) { return "invalid category " + e.category; },
          [](const Decode& e) { return "decode: " + e.message; },
          [](const Projection& e) { return "projection: " + e.message; },
          [](const NotFound&) { return std::string("entry not found or not visible in scope"); },
          [](const Consolidator& e) { return "consolidator: " + e.error->message(); },
          [](const BackgroundTask& e) { return "background task: " + e.text; },
      },
      v_);
}

}  // namespace corvane::memory
