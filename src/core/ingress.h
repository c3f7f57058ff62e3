#pragma once
// A live session's ingress: everything that should reach the session from outside arrives through
// one unbounded input channel and waits here until the session loop takes it. Senders (desktop
// commands, the coordinator registry, agent tools) hold an IngressSender; the loop alone owns the
// SessionIngress and takes inputs out of it.
//
//   auto [tx, ingress] = SessionIngress::make(clock);
//   (void)tx.try_send(IngressInput::prompt(*clock, source, "hello", {}));   // any thread; never waits
//   // on the session's strand:
//   while (auto input = co_await ingress.next_input(run_token, /*honour_message_flag=*/true)) ...
//
// The ingress decides which waiting prompts merge into one turn, which queued model change wins, and
// which inputs (Redirect) go into a turn that is already running instead of starting one. It drops
// only superseded model changes (after answering them) and compaction requests it has collected.
//
// Threads: IngressWake and TurnInterrupt are shared and safe from any thread; every other member
// function runs on the session loop's task, with the ingress to itself.
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/cancellation.h"
#include "base/async/channel.h"
#include "base/async/notify.h"
#include "base/async/oneshot.h"
#include "base/clock.h"
#include "events/design_records.h"
#include "events/human_escalation.h"
#include "events/prompt_source.h"
#include "settings/document/model_binding.h"

namespace corvane::events {
struct EventPayload;
}

namespace corvane::core {

// The one answer an input's sender receives on its reply channel.
struct TurnReply {
  struct Completed {
    std::string text;  // the final answer; empty when there is none
    friend bool operator==(const Completed&, const Completed&) = default;
  };
  struct Ended {
    std::string text;  // why the input produced no answer
    friend bool operator==(const Ended&, const Ended&) = default;
  };
  struct EscalatedAgain {
    std::string text;
    std::optional<std::uint64_t> escalation_seq;
    friend bool operator==(const EscalatedAgain&, const EscalatedAgain&) = default;
  };
  struct Refused {
    std::string text;
    std::optional<std::uint64_t> escalation_seq;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  std::variant<Completed, Ended, EscalatedAgain, Refused> v;
  friend bool operator==(const TurnReply&, const TurnReply&) = default;
};

using ReplySender = async::OneshotSender<TurnReply>;
using ReplyReceiver = async::OneshotReceiver<TurnReply>;

// The answer a queued model change gets when a newer one takes its place.
inline constexpr std::string_view kModelChangeSuperseded = "model change was replaced by a newer change before activation";
// The text of the prompt a set new-message flag turns into.
inline constexpr std::string_view kNewMessageText = "You have a new message";
// Logged by the session loop for every non-prompt input it drops at park.
inline constexpr std::string_view kUndeliveredAtPark =
    "a queued input was undelivered at park and is dropped (only turns can be stashed for the resume)";

// What an input is. Declaration order is the kinds' order.
struct IngressKind {
  struct Prompt {
    friend bool operator==(const Prompt&, const Prompt&) = default;
  };
  // An agent's interrupt of another agent's turn: goes into the running turn, never starts one.
  struct Redirect {
    friend bool operator==(const Redirect&, const Redirect&) = default;
  };
  // A ruling on an open escalation; the input's text is the ruler's rationale.
  struct Ruling {
    events::RulerProvenance ruler;
    std::uint64_t escalation_seq = 0;
    events::RulingResolution resolution;
    friend bool operator==(const Ruling&, const Ruling&) = default;
  };
  struct Answers {
    std::vector<events::UserAnswer> answers;
    friend bool operator==(const Answers&, const Answers&) = default;
  };
  // One operator action on the design canvas, as the session will record it in its log. Opaque here.
  struct DesignWriteBack {
    std::shared_ptr<const events::EventPayload> edit;
    friend bool operator==(const DesignWriteBack&, const DesignWriteBack&) = default;
  };
  // The requested binding; none means the role's default binding.
  struct ModelChange {
    std::optional<settings::ModelBinding> target;
    friend bool operator==(const ModelChange&, const ModelChange&) = default;
  };
  // A nudge to re-read the session's pending binding directive.
  struct BindingConsult {
    friend bool operator==(const BindingConsult&, const BindingConsult&) = default;
  };
  struct CompactNow {
    friend bool operator==(const CompactNow&, const CompactNow&) = default;
  };
  std::variant<Prompt, Redirect, Ruling, Answers, DesignWriteBack, ModelChange, BindingConsult, CompactNow> v;

  template <class K>
  bool is() const {
    return std::holds_alternative<K>(v);
  }
  friend bool operator==(const IngressKind&, const IngressKind&) = default;
};

// One input for a session. Move-only (it may carry a reply sender).
struct IngressInput {
  std::optional<ReplySender> reply;
  std::string text;
  std::vector<std::string> client_refs;
  IngressKind kind;
  events::PromptSource source;
  std::int64_t received_at = 0;  // microseconds since the Unix epoch; 0 before 1970, saturating

  // Each stamps received_at from `clock`; text and client_refs empty unless given.
  static IngressInput prompt(const Clock& clock, events::PromptSource source, std::string text,
                             std::vector<std::string> client_refs);
  static IngressInput redirect(const Clock& clock, events::PromptSource source, std::string text);
  static IngressInput ruling(const Clock& clock, events::PromptSource source, IngressKind::Ruling ruling,
                             std::string rationale);
  static IngressInput answers(const Clock& clock, events::PromptSource source, std::vector<events::UserAnswer> answers);
  static IngressInput design_write_back(const Clock& clock, events::PromptSource source,
                                        std::shared_ptr<const events::EventPayload> edit);
  static IngressInput binding_consult(const Clock& clock, events::PromptSource source);
  static IngressInput compact_now(const Clock& clock, events::PromptSource source);
  // The input carries the sending half of a fresh reply channel; the caller awaits the other half.
  static std::pair<IngressInput, ReplyReceiver> model_change(const Clock& clock, events::PromptSource source,
                                                             std::optional<settings::ModelBinding> target);

  // A Prompt without a reply sender: the only input that merges with its neighbours.
  bool is_plain_prompt() const { return !reply && kind.is<IngressKind::Prompt>(); }
};

using IngressSender = async::Sender<IngressInput>;

// Shared between the ingress and whoever signals or watches the session.
struct IngressWake {
  async::Notify message_notify;  // woken by signal_message; keeps one wake-up when nobody waits
  async::Notify idle_notify;     // woken (all waiters) by mark_idle
  std::atomic<std::uint64_t> idle_since_ms{0};  // 0: busy
  std::atomic<bool> new_message{false};
};

// The cancellation of the session's running turn, shared with the registry's entry for the session.
class TurnInterrupt {
 public:
  // Cancels the current turn token. Any thread. Between turns it has no effect on the next turn.
  void fire();
  // Replaces the current token with a fresh one (the old one is let go, not cancelled) and returns it.
  async::CancellationToken rearm();

 private:
  std::mutex mu_;
  async::CancellationToken token_;
};

// What a turn takes from the ingress at its start and at each round boundary.
struct TurnInputs {
  std::optional<IngressInput> model_change;  // the newest queued ModelChange, with its reply
  std::vector<IngressInput> redirects;       // oldest first
  std::vector<IngressInput> prompts;         // plain prompts, merged by runs of one source, oldest first
  bool compact_requested = false;
};

class SessionIngress {
 public:
  // More than this many inputs waiting is logged once (at WARN), until the backlog is worked down.
  static constexpr std::size_t kBacklogWarnAbove = 1000;

  // A fresh input channel: its sending half and the ingress owning its receiving half, all empty and
  // idle_since 0, tokens uncancelled.
  static std::pair<IngressSender, SessionIngress> make(std::shared_ptr<Clock> clock);

  SessionIngress(SessionIngress&&) = default;
  SessionIngress& operator=(SessionIngress&&) = default;

  // Copies observe the same cancellation. Whoever holds one may cancel it; a cancelled park or stop
  // token is the order to park, and after the stop token every wait returns no input at once.
  async::CancellationToken park_token() const { return park_token_; }
  async::CancellationToken stop_token() const { return stop_token_; }
  std::shared_ptr<IngressWake> wake() const { return wake_; }
  std::shared_ptr<TurnInterrupt> turn_interrupt() const { return turn_interrupt_; }

  // Sets the new-message flag and wakes one message waiter (remembered when none waits). Any thread.
  static void signal_message(IngressWake& wake);
  void clear_message_flag() { wake_->new_message.store(false); }
  // Stamps the session idle now (0 before 1970) and wakes every idle waiter. Any thread.
  static void mark_idle(IngressWake& wake, const Clock& clock);
  static void mark_busy(IngressWake& wake) { wake.idle_since_ms.store(0); }
  // None while busy; else the time since the stamp (0 when the clock now reads earlier, or before 1970).
  static std::optional<std::chrono::milliseconds> idle_for(const IngressWake& wake, const Clock& clock);

  // The session's wait for its next input. Returns none once `caller` or the stop token is cancelled
  // (even with inputs pending), when the calling coroutine is cancelled, or when every sender is gone
  // and nothing is queued. A Redirect is never returned: while idle it is kept for the next turn. With
  // `honour_message_flag` a set new-message flag (consumed atomically) becomes the prompt "You have a
  // new message" from the system (wake reason Mail). The ingress must outlive the wait.
  asio::awaitable<std::optional<IngressInput>> next_input(async::CancellationToken caller, bool honour_message_flag);

  // The input next_input would return at once, without waiting: none when nothing is queued (and no
  // honoured new-message flag is set) or the stop token is cancelled. The session loop polls it before
  // it lets a park win, so that queued input is always served first.
  std::optional<IngressInput> poll_input(bool honour_message_flag);

  // Settles model-change supersession against pending: for a ModelChange, the newest queued one
  // replaces it (every replaced one is answered kModelChangeSuperseded); other inputs come back as given.
  IngressInput merge_input(IngressInput input);
  // Merges the plain prompts that follow in pending from the same source into a plain prompt `first`
  // (texts joined by "\n\n", client_refs appended); any other input comes back as given.
  IngressInput take_next(IngressInput first);
  // The Redirects for the running turn, oldest first; the channel's other waiting inputs move to pending.
  std::vector<IngressInput> take_mid_turn_inputs();
  TurnInputs collect_turn_inputs();
  // Everything still waiting, in the order it would have been taken: held, mid-turn, pending, then the
  // channel. Leaves the ingress empty. The loop records the prompts for the resume.
  std::vector<IngressInput> stash_at_park();
  // Hands back an input the loop took but will not run now (a Redirect becomes a Prompt).
  void close_pending(IngressInput input);
  // Puts every handed-back input back at the front of pending, in the order handed back.
  void drain_pending();

  std::size_t pending_size() const { return pending_.size(); }

 private:
  SessionIngress(async::Receiver<IngressInput> receiver, std::shared_ptr<Clock> clock);
  // Moves everything already in the channel to `redirects` (Redirects, when given) or pending.
  void drain_channel(std::vector<IngressInput>* redirects);
  IngressInput take_front();
  void watch_backlog();

  std::deque<IngressInput> pending_;
  std::vector<IngressInput> held_;
  std::vector<IngressInput> mid_turn_;
  async::Receiver<IngressInput> receiver_;
  std::shared_ptr<IngressWake> wake_;
  async::CancellationToken park_token_;
  async::CancellationToken stop_token_;
  std::shared_ptr<TurnInterrupt> turn_interrupt_;
  std::shared_ptr<Clock> clock_;
  bool backlog_warned_ = false;
};

}  // namespace corvane::core
