#pragma once
// The writer of a dormant session's existing log: what a resumed assembly continues, and how the
// registry appends to a session that has no engine (a bus message, a file-freed notice).
#include <expected>
#include <filesystem>
#include <string>

#include "base/uuid.h"
#include "events/writer_handle.h"
#include "runtime/launch_errors.h"

namespace corvane::runtime::session_log {

// Opens the log of task `session_id` under `data_dir` (its writer thread running; the reader it comes
// with is dropped at once). The folder is never created: a missing one fails. Error: ChildStore with the
// context "open dormant session log writer" and the store's error. Blocking.
std::expected<events::WriterHandle, SpawnError> open_dormant_writer(const std::filesystem::path& data_dir,
                                                                     const Uuid& session_id);

// The one-line text of an open failure: "creating the child task store: open dormant session log
// writer: " and the store's error.
std::string failure_text(const SpawnError& error);

}  // namespace corvane::runtime::session_log
