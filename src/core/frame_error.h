#pragma once
// Why a frame (or a review transcript) could not be projected from a session's log.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "events/event_log_error.h"

namespace corvane::core {

struct FrameError {
  enum class Kind : std::uint8_t {
    Read,                      // the event store failed; `read` holds its error
    TodoKindMismatch,          // the newest `todo.written` row at `seq` did not decode as TodoWritten
    OrphanedResults,           // results in `call_ids` answer no open assistant turn
    ClassifierAnswerMismatch,  // the answers at `seq` do not answer the posed batch exactly
  };
  Kind kind = Kind::Read;
  std::optional<events::EventLogError> read;
  std::int64_t seq = 0;
  std::vector<std::string> call_ids;

  static FrameError from_read(events::EventLogError e);
  static FrameError todo_kind_mismatch(std::int64_t seq);
  static FrameError orphaned_results(std::vector<std::string> call_ids);
  static FrameError classifier_answer_mismatch(std::int64_t seq);

  // "reading the event log: <store error>"; "event at seq N is indexed as `todo.written` but did not decode
  // as TodoWritten"; "buffered tool results answer no open assistant turn (call ids ["a", "b"]); the log
  // paired a result with a call its own fold already closed"; "operator answers at seq N do not exactly
  // match a posed question batch".
  std::string message() const;
};

}  // namespace corvane::core
