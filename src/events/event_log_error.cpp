#include "events/event_log_error.h"

#include "base/debug_text.h"

namespace corvane::events {
namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

std::string JsonEncodeError::debug() const { return "JsonEncodeError { text: " + debug_text::quoted(text) + " }"; }

std::string EventLogError::message() const {
  return std::visit(
      Overloaded{
          [](const sqlite::SqliteError& e) { return "sqlite: " + e.message(); },
          [](const ::corvane::IoError& e) { return "io: " + e.message(); },
          [](const JsonEncodeError& e) { return "json: " + e.message(); },
          [](const Idempotent&) { return std::string("idempotency-key collision"); },
          [](const Corruption& e) { return "substrate corruption: " + e.detail; },
          [](const WriterChannelClosed&) { return std::string("writer-actor channel closed unexpectedly"); },
          [](const WriterReplyClosed&) { return std::string("writer-actor reply channel closed unexpectedly"); },
          [](const InvalidInput& e) { return "invalid input: " + e.reason; },
          [](const SchemaVersionTooNew& e) {
            return "event log is at schema version " + std::to_string(e.stored) +
                   ", but this build only understands version " + std::to_string(e.supported) +
                   "; it was written by a newer Brisklode";
          },
          [](const SchemaVersionUnreadable& e) {
            return "event log has an unreadable schema version stamp: `" + e.value + "`";
          },
          [](const CompactionGap& e) {
            return "subscribe stream sequence gap: seqs [" + std::to_string(e.gap_start) + "..=" +
                   std::to_string(e.gap_end) + "] missing \u2014 caller did not opt into compaction-skip mode";
          },
      },
      v_);
}

std::string EventLogError::debug() const {
  using debug_text::quoted;
  return std::visit(
      Overloaded{
          [](const sqlite::SqliteError& e) { return "Sqlite(" + e.debug() + ")"; },
          [](const ::corvane::IoError& e) { return "Io(" + e.debug() + ")"; },
          [](const JsonEncodeError& e) { return "Json(" + e.debug() + ")"; },
          [](const Idempotent&) { return std::string("Idempotent"); },
          [](const Corruption& e) { return "Corruption { detail: " + quoted(e.detail) + " }"; },
          [](const WriterChannelClosed&) { return std::string("WriterChannelClosed"); },
          [](const WriterReplyClosed&) { return std::string("WriterReplyClosed"); },
          [](const InvalidInput& e) { return "InvalidInput { reason: " + quoted(e.reason) + " }"; },
          [](const SchemaVersionTooNew& e) {
            return "SchemaVersionTooNew { stored: " + std::to_string(e.stored) +
                   ", supported: " + std::to_string(e.supported) + " }";
          },
          [](const SchemaVersionUnreadable& e) { return "SchemaVersionUnreadable { value: " + quoted(e.value) + " }"; },
          [](const CompactionGap& e) {
            return "CompactionGap { gap_start: " + std::to_string(e.gap_start) +
                   ", gap_end: " + std::to_string(e.gap_end) + " }";
          },
      },
      v_);
}

std::optional<error_chain::ErrorRef> EventLogError::cause() const {
  if (auto* e = std::get_if<sqlite::SqliteError>(&v_)) return error_chain::ErrorRef(*e);
  if (auto* e = std::get_if<::corvane::IoError>(&v_)) return error_chain::ErrorRef(*e);
  if (auto* e = std::get_if<JsonEncodeError>(&v_)) return error_chain::ErrorRef(*e);
  return std::nullopt;
}

}  // namespace corvane::events
