#pragma once
// What a model call leaves in the session's log: its reply blocks (whole, at flush points), the record of
// an interruption, an operator's stop, a task observer's nudge, and the partial reply that input meant
// for the running turn cut off. Every append goes through Session::append_event; the first one that fails
// is returned and nothing after it is written.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/run_error.h"
#include "core/streamed_reply.h"

namespace corvane::core {

struct IngressInput;
struct ObserverNudge;
struct Session;
class SessionObserver;

namespace run {

inline constexpr std::string_view kStoppedByOperator = "stopped by the operator";
inline constexpr std::string_view kInterruptedThinkingLead = "Here is what you were thinking when the user interrupted you:\n";
inline constexpr std::string_view kPartialThinkingLead = "Here is what you were thinking:\n";

// Appends `assistant.thinking.appended` or `assistant.text.appended` with the block's untrimmed text and
// tells the observer the new seq. A blank block writes nothing.
asio::awaitable<std::expected<void, RunError>> record_reply_block(Session* session, ReplyBlock block);

// Records blocks[*cursor..] in order and moves the cursor to the end; on a failure the cursor stays.
// `session`, `blocks` and `cursor` must outlive the wait.
asio::awaitable<std::expected<void, RunError>> record_reply_blocks(Session* session, const std::vector<ReplyBlock>* blocks,
                                                                   std::size_t* cursor);

// Records `blocks` (the caller passes only unrecorded ones), then `assistant.interrupted` with `reason`.
asio::awaitable<std::expected<void, RunError>> record_interrupted(Session* session, std::vector<ReplyBlock> blocks,
                                                                  std::string reason);

// The operator's stop: record_interrupted with "stopped by the operator", then, when the thinking among
// `blocks` is not blank, a `prompt.received` (source corvane/interrupt) telling the agent what it was
// thinking.
asio::awaitable<std::expected<void, RunError>> record_operator_stop(Session* session, std::vector<ReplyBlock> blocks);

// Records the partial reply of a call that gives way: the unrecorded blocks, then, when the reply's
// thinking (recorded or not) is not blank, a `prompt.received` "Here is what you were thinking:" with it
// (source corvane/interrupt), since the frame never shows thinking. `reply` and `cursor` must outlive the
// wait.
asio::awaitable<std::expected<void, RunError>> record_partial_reply(Session* session, const StreamedReply* reply,
                                                                    std::size_t* cursor);

// Records each input meant for the running turn as `prompt.received` with its source, client refs and
// receipt time, in order, so that every later frame (and a resumed session's) shows it.
asio::awaitable<std::expected<void, RunError>> record_redirects(Session* session, std::vector<IngressInput> inputs);

// Records `observer.nudge.delivered` (target the session's actor, the nudge's origin seqs); when that
// fails the nudge goes back to the observer. Then the partial reply is recorded (record_partial_reply)
// and the nudge's messages are carried into the next request.
asio::awaitable<std::expected<void, RunError>> deliver_observer_nudge(Session* session, SessionObserver* observer,
                                                                      ObserverNudge nudge, const StreamedReply* reply,
                                                                      std::size_t* cursor);

}  // namespace run

}  // namespace corvane::core
