#pragma once
// The session engine: the runtime's one entry into the turn loop. It tells the host application that a
// session engine started, then by its start mode starts a session that waits for its first input,
// resumes one from its log (opening a fresh run when the previous one finished), or re-drives a run that
// froze awaiting a ruling; then it runs the session loop until the run ends and, when the run completed,
// reclaims the offloaded tool results of the session's task folder.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/async/cancellation.h"
#include "base/uuid.h"
#include "core/child_report.h"
#include "core/run_error.h"
#include "core/session_exit.h"
#include "core/turn_steps.h"
#include "events/human_escalation.h"
#include "events/payloads_run.h"
#include "events/writer_handle.h"

namespace corvane::core {

class SessionIngress;
struct Session;

// The ruling that lifts a freeze: it names the `awaiting_human.entered` event that froze the run.
struct RedriveRuling {
  std::int64_t escalation_seq = 0;
  events::RulingResolution resolution;
  events::RulerProvenance ruler;
  std::string rationale;
  std::optional<std::int64_t> pending_tool_use_seq;
};

struct SessionStartMode {
  struct Fresh {};
  // Without a ruling: resume from the log; with one: re-drive the frozen run.
  struct Revive {
    std::optional<RedriveRuling> ruling;
  };
  struct FreshChild {
    ChildOutputSink target;
  };
  struct ReviveChild {
    ChildOutputSink target;
  };
  std::variant<Fresh, Revive, FreshChild, ReviveChild> v;
};

// What the host application is told when a session engine starts.
struct SessionStartNotice {
  std::string handle;
  std::optional<std::string> scope;
  std::optional<events::WriterHandle> writer;  // a clone of the session's log writer
  async::CancellationToken tail_token;
  Uuid session_id;
  bool background = false;
};

// The host application's start notification. Called on the engine's task before any read of the log; it
// must only hand work off.
class SessionStartHook {
 public:
  virtual ~SessionStartHook() = default;
  virtual void session_started(SessionStartNotice notice) = 0;
};

struct EngineArgs {
  Session* session = nullptr;
  SessionIngress* ingress = nullptr;
  TurnSteps* steps = nullptr;
  std::filesystem::path task_dir;  // its offload store is purged when the run completes
  SessionStartMode mode;
  std::shared_ptr<SessionStartHook> hook;
  std::string handle;
  std::optional<std::string> scope;  // "project:<id>" for a project's session
  Uuid session_id;
  bool background = false;
  async::CancellationToken tail_token;
  async::CancellationToken engine_token;
  // The session's scope fields, written as `session.scope` when a resume opens a fresh run.
  events::payload::SessionScope scope_fields;
};

inline constexpr std::string_view kRedriveBracketClosed =
    "the run bracket is closed — a ruling redrive continues an OPEN frozen bracket; reopen the conversation with a "
    "fresh run instead";
inline constexpr std::string_view kRedriveNotCurrentFreeze = "the ruling names a freeze that is not the log's current one";
inline constexpr std::string_view kRedriveNotSystemFreeze =
    "the frozen escalation is not a system freeze; escalations file fire-and-forget parks and never freeze a run";
inline constexpr std::string_view kRedriveEscalated =
    "redriven turn yielded TurnFlow::Escalated; escalations file fire-and-forget and never end a persistent turn — "
    "loop-invariant violation";
inline constexpr std::string_view kReclaimFailed =
    "offload reclaim failed on a completed root; blobs remain for the operator purge";

namespace supervision {

// Runs the engine once to its end. Session, ingress, steps and hook must outlive it.
asio::awaitable<std::expected<SessionExit, RunError>> run_session_engine(EngineArgs args);

}  // namespace supervision

namespace run {

// The run id in force: the log's open run, or a fresh run (`run.started`, then `session.scope`) when
// the newest run has finished. Recovers the session's state and finishes an interrupted compaction first.
asio::awaitable<std::expected<Uuid, RunError>> resume_run_bracket(Session* session, TurnSteps* steps,
                                                                  events::payload::SessionScope scope_fields);

// Unless the session waits for an answer: commits the boundary of a compaction whose handoff was
// accepted but never committed.
asio::awaitable<std::expected<void, RunError>> finish_interrupted_compaction(Session* session, TurnSteps* steps);

}  // namespace run

}  // namespace corvane::core
