#pragma once
// The per-session record of the turn loop: what the session is (its actor id, role prompt, phases), what
// it is bound to, how full its context is, and what its tools have taught it (the read set, the working
// directory, the memory summary and the self-handoff). Only the session loop's task changes it.
//
// The log reader is shared with the session's other readers behind one lock, held for each group of
// reads and never across a wait.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/hash.h"
#include "core/frame.h"
#include "events/reader.h"
#include "settings/document/model_binding.h"

namespace corvane {
class Clock;
}

namespace corvane::core {

class FrameMemorySource;
class InboxSource;
class ModelPort;
class RulesBandSource;
struct ToolOutput;

// A session's event reader with the lock every caller holds for its reads.
struct LockedReader {
  explicit LockedReader(events::EventReader r) : reader(std::move(r)) {}
  std::mutex mutex;
  events::EventReader reader;
};

struct Session {
  // Identity and frame inputs.
  std::string own_actor;    // the session id: its actor in the log and on the bus
  std::string role_prompt;  // the base system text of the session's role
  std::shared_ptr<const PhaseInstructions> phases = std::make_shared<const PhaseInstructions>();
  std::shared_ptr<LockedReader> reader;
  std::shared_ptr<const Clock> clock;

  // Model and context.
  std::shared_ptr<ModelPort> model_port;
  std::uint32_t used_tokens = 0;
  std::uint32_t fixed_context_window = 0;  // 0: ask the model port
  double compaction_threshold = 0.0;       // fraction of the window
  // The binding the handoff turn of a model change must run on; set only during that turn.
  std::optional<settings::ModelBinding> handoff_binding;
  // The binding the session was constructed with, when its configuration names one.
  std::optional<settings::ModelBinding> configured_binding;

  // What the session's tools have taught it.
  std::map<std::string, hash::Digest32, std::less<>> read_set;  // path -> fingerprint last seen
  std::filesystem::path working_directory;
  std::optional<std::string> memory_summary;
  std::optional<std::string> compaction_handoff;
  std::optional<std::vector<std::string>> notes;  // handed to the parent in a child's report

  // Collaborators, each optional.
  std::shared_ptr<RulesBandSource> rules_source;
  std::shared_ptr<FrameMemorySource> memory_source;
  std::shared_ptr<InboxSource> inbox_source;

  // The fixed window when set, else the model port's window of the binding in force (0 while unknown or
  // without a port). Never waits.
  std::uint32_t context_window() const;

  // True when the used tokens reach min(threshold, 1) of the window. Never due with a window of 0 or a
  // threshold that is not above 0 (NaN included).
  bool compaction_due() const;

  // The handoff binding, else the configured binding, else none.
  std::optional<settings::ModelBinding> active_binding() const;

  // After a call wrote a file the session had read: the note telling the agent that someone else changed
  // the file since its read, when the fingerprint before the write differs from the one it read.
  std::optional<std::string> stale_read_note(const ToolOutput& output) const;

  // Applies a finished call's effects: the file read, the file written (a removed file leaves the read
  // set), the working directory, the notes, the memory summary and the self-handoff, in that order.
  void apply_tool_effects(const ToolOutput& output);

  // The token estimate of the session's current frame, built under the reader lock. Blocking.
  std::expected<std::uint32_t, FrameError> estimate_frame();
};

namespace run {

// The binding a change leaves the session on: its own binding in the router when it has one, else
// `fallback` (the pending directive's current binding).
settings::ModelBinding binding_snapshot(const Session& session, const settings::ModelBinding& fallback);

}  // namespace run

}  // namespace corvane::core
