#include "core/child_report.h"

#include <utility>

#include "base/utf8.h"
#include "events/offload.h"

namespace corvane::core {

std::string_view AgentKind::as_str() const {
  if (const auto* type = std::get_if<events::AgentType>(&v)) return type->as_str();
  return std::get<Custom>(v).name;
}

namespace run {

void rehome_child_output(const ChildOutputSink& sink, std::optional<std::string> final_answer,
                         std::optional<std::vector<std::string>> notes, std::optional<std::string> memory_summary) {
  ChildReport report;
  if (final_answer) {
    const std::string_view trimmed = utf8::trim_white_space(*final_answer);
    if (!trimmed.empty()) {
      auto stored = events::offload::store_bytes(sink.parent_scope_dir, trimmed);
      if (!stored) {
        sink.receiver->deliver(ChildFailure{"re-homing child output: " + stored.error().message(), sink.child});
        return;
      }
      report.artifacts.push_back(events::ArtifactRef{events::ArtifactRef::Offload{std::move(*stored)}});
    }
  }
  report.memory_summary = std::move(memory_summary);
  report.notes = std::move(notes);
  report.outcome.v = SessionExit::Completed{};
  report.child = sink.child;
  sink.receiver->deliver(std::move(report));
}

}  // namespace run
}  // namespace corvane::core
