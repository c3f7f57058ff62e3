#include "core/frame_error.h"

#include <utility>

namespace corvane::core {

FrameError FrameError::from_read(events::EventLogError e) {
  FrameError out;
  out.kind = Kind::Read;
  out.read = std::move(e);
  return out;
}

FrameError FrameError::todo_kind_mismatch(std::int64_t seq) {
  FrameError out;
  out.kind = Kind::TodoKindMismatch;
  out.seq = seq;
  return out;
}

FrameError FrameError::orphaned_results(std::vector<std::string> call_ids) {
  FrameError out;
  out.kind = Kind::OrphanedResults;
  out.call_ids = std::move(call_ids);
  return out;
}

FrameError FrameError::classifier_answer_mismatch(std::int64_t seq) {
  FrameError out;
  out.kind = Kind::ClassifierAnswerMismatch;
  out.seq = seq;
  return out;
}

std::string FrameError::message() const {
  switch (kind) {
    case Kind::Read:
      return "reading the event log: " + (read ? read->message() : std::string());
    case Kind::TodoKindMismatch:
      return "event at seq " + std::to_string(seq) + " is indexed as `todo.written` but did not decode as TodoWritten";
    case Kind::OrphanedResults: {
      std::string ids = "[";
      for (std::size_t i = 0; i < call_ids.size(); ++i) {
        if (i > 0) ids += ", ";
        ids += '"';
        ids += call_ids[i];
        ids += '"';
      }
      ids += ']';
      return "buffered tool results answer no open assistant turn (call ids " + ids +
             "); the log paired a result with a call its own fold already closed";
    }
    case Kind::ClassifierAnswerMismatch:
      return "operator answers at seq " + std::to_string(seq) + " do not exactly match a posed question batch";
  }
  return {};
}

}  // namespace corvane::core
