#pragma once
// The enrichment pass a session runs while it waits for input: its enricher is asked, idle, what to add;
// the events it gives are appended to the session's log and its messages carried into the next frame.
// The pass races the loop's cancellation token and is abandoned wherever it stands when the token fires.
#include <asio/awaitable.hpp>

#include <expected>

#include "base/async/cancellation.h"
#include "core/enricher.h"
#include "core/run_error.h"

namespace corvane::core {

struct Session;

struct EnrichmentWait {
  enum class Kind : unsigned char { Cancelled, Enriched };
  Kind kind = Kind::Cancelled;
  bool marked = false;  // Enriched: the contribution carried the enricher's mark
  friend bool operator==(const EnrichmentWait&, const EnrichmentWait&) = default;
};

namespace run {

// Without an enricher: Enriched at once, nothing added. Otherwise asks the enricher (trigger Idle, the
// used tokens, the context window), appends its events one at a time as the session, then appends its
// messages to the carried messages. A token that fires first (or is cancelled already) ends the wait as
// Cancelled. A failed append ends it with that Log failure: later events are not appended and no message
// is carried (a session without a log writer fails its first append as WriterChannelClosed). `session`
// must outlive the wait.
asio::awaitable<std::expected<EnrichmentWait, RunError>> enrichment_wait(async::CancellationToken token,
                                                                         Session* session);

// The enrichment step at one of the turn's checkpoints: false at once without an enricher; else asks it
// (the trigger, the used tokens, the context window), appends its events in order as the session, then
// by its form drops its messages (Nothing) or carries them into the next frame (Messages, Marked). True
// only for Marked: the caller may run another model call. The first failed append calls the
// contribution's persist-failure callback, drops what is left (messages included) and is returned.
asio::awaitable<std::expected<bool, RunError>> enrich(EnrichTrigger trigger, Session* session);

}  // namespace run

}  // namespace corvane::core
