#include "runtime/session_log.h"

#include "base/error_chain.h"
#include "events/event_log.h"
#include "events/event_scope.h"

namespace corvane::runtime::session_log {

std::expected<events::WriterHandle, SpawnError> open_dormant_writer(const std::filesystem::path& data_dir,
                                                                     const Uuid& session_id) {
  const auto scope = events::EventScope::task(session_id);
  const auto path = events::EventScope::log_path(data_dir, scope);
  auto log = events::EventLog::open(path, scope);
  if (!log) {
    return std::unexpected(
        SpawnError{SpawnError::ChildStore{"open dormant session log writer", error_chain::render(log.error())}});
  }
  return std::move(*log).into_writer();
}

std::string failure_text(const SpawnError& error) { return error_chain::render(error); }

}  // namespace corvane::runtime::session_log
