#pragma once
// The per-session record of the turn loop: what the session is (its actor id, role prompt, phases), what
// it is bound to, how full its context is, and what its tools have taught it (the read set, the working
// directory, the memory summary and the self-handoff). Only the session loop's task changes it.
//
// The log reader is shared with the session's other readers behind one lock, held for each group of
// reads and never across a wait.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "core/binding_change.h"
#include "core/frame.h"
#include "core/ingress.h"
#include "core/run_error.h"
#include "core/tool_context.h"
#include "core/tool_definition.h"
#include "events/human_escalation.h"
#include "events/reader.h"
#include "events/writer_handle.h"
#include "router/chat_request.h"
#include "settings/document/model_binding.h"
#include "settings/document/wake_directive.h"

namespace corvane {
class Clock;
}

namespace corvane::core {

class ApprovalGate;
class Enricher;
class FrameMemorySource;
class InboxSource;
class PreTurnHandoff;
class ModelPort;
class RulesBandSource;
class SessionObserver;
class SupervisorLink;
class ToolHooks;
class ToolSet;
struct DesignLedger;
struct ToolOutput;

// A session's event reader with the lock every caller holds for its reads.
struct LockedReader {
  explicit LockedReader(events::EventReader r) : reader(std::move(r)) {}
  std::mutex mutex;
  events::EventReader reader;
};

// An escalation parked in the session's log and not ruled yet, keyed by its `escalation.parked` seq.
struct OpenEscalation {
  std::optional<std::int64_t> pending_tool_use_seq;  // the call that escalated, if any
  events::HumanEscalation escalation;
  // The least rank that may approve: a ReservedAction's floor; none for the other kinds.
  std::optional<events::ApprovalFloor> floor;
  std::int64_t parked_at_epoch_micros = 0;
  friend bool operator==(const OpenEscalation&, const OpenEscalation&) = default;
};
using OpenEscalations = std::map<std::int64_t, OpenEscalation>;

// A model change waiting for its activation at a turn or compaction boundary.
struct PendingModelChange {
  std::optional<ReplySender> reply;
  std::optional<settings::ModelBinding> target;  // none: the role's binding
  std::optional<settings::WakeBindingDirective> directive;
  std::uint32_t context_window = 0;  // the target's, 0 while unknown
};

// The further settings of every model request the session makes.
struct RequestSettings {
  std::optional<std::uint32_t> max_tokens;
  bool reasoning = false;
};

// What the session assembler prepares for Session::make.
struct SessionOptions {
  std::string own_actor;
  std::string agent_handle;
  std::string role_prompt;
  std::vector<std::string> tool_names;
  RequestSettings request_settings;
  std::chrono::nanoseconds liveness_window{0};
  double compaction_threshold = 0.0;
  std::uint32_t fixed_context_window = 0;
  bool freeze_on_backstop = false;
  std::filesystem::path workspace_root;
  std::optional<std::filesystem::path> second_root;
  std::optional<settings::ModelBinding> configured_binding;
};

// The services a session is built on.
struct SessionServices {
  std::shared_ptr<ModelPort> model_port;
  std::shared_ptr<const ToolSet> tool_set;
  std::shared_ptr<const ToolHooks> hooks;
  events::WriterHandle log_writer;
  std::filesystem::path scope_dir;  // the log's scope folder; its offload store lives beneath it
  events::EventReader reader;
  std::shared_ptr<const Clock> clock;
};

struct Session {
  // Identity and frame inputs.
  std::string own_actor;    // the session id: its actor in the log and on the bus
  std::string agent_handle;  // the short handle other agents name it by
  std::string role_prompt;  // the base system text of the session's role
  std::vector<std::string> tool_names;
  RequestSettings request_settings;
  std::chrono::nanoseconds liveness_window{0};
  bool freeze_on_backstop = false;
  std::filesystem::path workspace_root;
  std::optional<std::filesystem::path> second_root;
  std::shared_ptr<const PhaseInstructions> phases = std::make_shared<const PhaseInstructions>();
  std::shared_ptr<LockedReader> reader;
  std::shared_ptr<const Clock> clock;

  // Services.
  std::shared_ptr<const ToolSet> tool_set;
  std::shared_ptr<const ToolHooks> hooks;
  std::shared_ptr<const ApprovalGate> gate;  // none: every call the hooks let through runs
  std::optional<events::WriterHandle> log_writer;
  std::filesystem::path scope_dir;

  // Model and context.
  std::shared_ptr<ModelPort> model_port;
  std::uint32_t used_tokens = 0;
  std::uint32_t fixed_context_window = 0;  // 0: ask the model port
  double compaction_threshold = 0.0;       // fraction of the window
  // The binding the handoff turn of a model change must run on; set only during that turn.
  std::optional<settings::ModelBinding> handoff_binding;
  // The binding the session was constructed with, when its configuration names one.
  std::optional<settings::ModelBinding> configured_binding;
  std::optional<PendingModelChange> pending_model_change;
  // User messages the next model request takes up after the projected log.
  std::vector<router::ChatMessage> carried_messages;
  std::optional<std::uint32_t> handoff_countdown;
  std::int64_t context_built_seq = 0;  // the log's seq the current model context was built up to
  std::uint64_t compaction_count = 0;

  // What the session's tools have taught it.
  std::map<std::string, hash::Digest32, std::less<>> read_set;  // path -> fingerprint last seen
  std::filesystem::path working_directory;
  std::optional<std::string> memory_summary;
  std::optional<std::string> compaction_handoff;  // the self-handoff delivered through Compact
  std::optional<std::vector<std::string>> notes;  // handed to the parent in a child's report
  std::shared_ptr<DesignLedger> design_ledger;    // built from the log on the first design edit
  std::optional<frame::TodoState> todo_marker;

  // The loop's own state.
  OpenEscalations open_escalations;
  std::uint32_t safety_blocks_consecutive = 0;
  std::uint32_t safety_blocks_total = 0;
  bool parked_on_question = false;  // waiting for the user's answer to a posed question
  bool compaction_requested = false;
  bool end_turn_after_boundary = false;
  bool notice_sent = false;
  bool usage_deferred = false;
  bool side_effect = false;

  // Collaborators, each optional.
  std::shared_ptr<RulesBandSource> rules_source;
  std::shared_ptr<FrameMemorySource> memory_source;
  std::shared_ptr<InboxSource> inbox_source;
  std::shared_ptr<Enricher> enricher;
  std::shared_ptr<SessionObserver> observer;
  std::shared_ptr<SupervisorLink> supervisor_link;
  // Asked before every turn the loop opens for a prompt whether a compaction must run first.
  std::shared_ptr<PreTurnHandoff> pre_turn_handoff;
  // Handed to every tool call's context.
  std::shared_ptr<const WebSearchCapability> web_search;

  // A session over its services with the options' values; everything else as declared above. The reader
  // is wrapped in a fresh lock.
  static Session make(SessionServices services, SessionOptions options);

  // Attachment setters: each stores the handle, releasing the one held before, and returns the record.
  Session& with_observer(std::shared_ptr<SessionObserver> o);
  Session& with_supervisor_link(std::shared_ptr<SupervisorLink> l);
  Session& with_enricher(std::shared_ptr<Enricher> e);
  Session& with_rules_source(std::shared_ptr<RulesBandSource> r);
  Session& with_memory_source(std::shared_ptr<FrameMemorySource> m);
  Session& with_inbox_source(std::shared_ptr<InboxSource> i);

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

  // The key of the newest open escalation, or none.
  std::optional<std::int64_t> newest_open_escalation() const;
  // The newest open escalation's key and summary line when there is one and it is newer than `noted`
  // (or nothing was noted).
  std::optional<std::pair<std::int64_t, std::string>> newer_open_escalation(std::optional<std::int64_t> noted) const;

  // Clears the compaction request and drops the pending model change, answering its requester "stopped by
  // the operator before the compaction boundary committed; the current model keeps serving".
  void drop_pending_model_change();

  // The definitions of the session's tool names, in their order, from its tool set (none without one).
  std::vector<ToolDefinition> tool_definitions() const;

  // Appends `payload` to the session's log as the session's own actor and returns its seq. A session
  // without a log writer fails as WriterChannelClosed. `this` must outlive the append.
  asio::awaitable<std::expected<std::int64_t, RunError>> append_event(events::EventPayload payload);

  // Tells the observer the session waits for input.
  void notify_observer_waiting();
  // Tells the observer a turn begins.
  void notify_turn_begins();
  // Clears the turn's binding in the router, then tells the observer the turn ended.
  void end_turn();
};

// Asked before a turn opens, with the session's log reader (its lock held): the self-handoff a compaction
// boundary must commit before the turn, or none. Called on the session's task; must not wait.
class PreTurnHandoff {
 public:
  virtual ~PreTurnHandoff() = default;
  virtual std::optional<std::string> handoff(events::EventReader& reader) = 0;
};

// The answer a model change gets when the operator stops the session before its boundary committed.
inline constexpr std::string_view kModelChangeStopped =
    "stopped by the operator before the compaction boundary committed; the current model keeps serving";

namespace run {

// The binding a change leaves the session on: its own binding in the router when it has one, else
// `fallback` (the pending directive's current binding).
settings::ModelBinding binding_snapshot(const Session& session, const settings::ModelBinding& fallback);

// Answers a model change's requester by the activation's outcome (Activated: Completed with no text;
// WindowUnresolved, NotCommitted: Ended with the reason; Stopped: Ended with kModelChangeStopped;
// SessionEnded: Ended with `ended_text`) and returns the exit a SessionEnded carries. A requester that is
// gone is ignored.
std::optional<SessionExit> answer_model_change(std::optional<ReplySender> reply, BindingChangeOutcome outcome,
                                               std::string_view ended_text);

// "unknown tool: <name>. Available tools: <a, b>", or "unknown tool: <name> — this session exposes no
// tools".
std::string unknown_tool_text(const Session& session, std::string_view name);

// The first of `paths` (in order) that resolves to an existing file inside the workspace and that the
// session has not read; none when every path resolving was read (or none resolves). The caller refuses
// the write when a path comes back.
std::optional<std::filesystem::path> resolve_call_paths(const Session& session, std::span<const std::string> paths);

// The context of one tool call made by the session.
ToolContext tool_context(const Session& session);

}  // namespace run

}  // namespace corvane::core
