#include "core/session.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/frame_sources.h"
#include "core/model_port.h"
#include "core/tool_output.h"

namespace corvane::core {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

std::uint32_t Session::context_window() const {
  if (fixed_context_window != 0) return fixed_context_window;
  return model_port ? model_port->context_window() : 0;
}

bool Session::compaction_due() const {
  const std::uint32_t window = context_window();
  if (window == 0) return false;
  // Written so that NaN is never due: every comparison with NaN is false.
  if (!(compaction_threshold > 0.0)) return false;
  const double fraction = std::min(compaction_threshold, 1.0);
  return static_cast<double>(used_tokens) >= fraction * static_cast<double>(window);
}

std::optional<settings::ModelBinding> Session::active_binding() const {
  if (handoff_binding) return handoff_binding;
  return configured_binding;
}

std::optional<std::string> Session::stale_read_note(const ToolOutput& output) const {
  if (!output.file_write || read_set.empty()) return std::nullopt;
  const auto found = read_set.find(output.file_write->path);
  if (found == read_set.end()) return std::nullopt;
  // A write that found no file before it cannot match what was read: the file went away meanwhile.
  if (output.file_write->prev_hash && *output.file_write->prev_hash == found->second) return std::nullopt;
  return output.file_write->path +
         " was changed by another agent or an external change since you last read it \u2014 re-read if your "
         "edit depends on the rest of it.";
}

void Session::apply_tool_effects(const ToolOutput& output) {
  if (output.file_read) read_set.insert_or_assign(output.file_read->path, output.file_read->fingerprint);
  if (output.file_write) {
    if (output.file_write->next_hash) {
      read_set.insert_or_assign(output.file_write->path, *output.file_write->next_hash);
    } else {
      read_set.erase(output.file_write->path);
    }
  }
  if (output.working_directory) working_directory = *output.working_directory;
  std::visit(Overload{
                 [](const ListEffect::Unchanged&) {},
                 [&](const ListEffect::Clear&) { notes.reset(); },
                 [&](const ListEffect::Replace& r) { notes = r.items; },
             },
             output.notes.v);
  if (output.memory_summary) memory_summary = *output.memory_summary;
  if (output.compaction_handoff) compaction_handoff = *output.compaction_handoff;
}

std::expected<std::uint32_t, FrameError> Session::estimate_frame() {
  std::lock_guard lock(reader->mutex);
  return frame::assemble(reader->reader, role_prompt, rules_source.get(), own_actor, *phases);
}

namespace run {

settings::ModelBinding binding_snapshot(const Session& session, const settings::ModelBinding& fallback) {
  if (session.model_port) {
    if (auto own = session.model_port->session_binding()) return std::move(*own);
  }
  return fallback;
}

}  // namespace run

}  // namespace corvane::core
