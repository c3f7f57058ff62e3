#include "core/ingress.h"

#include <limits>

#include "base/async/select.h"
#include "base/log/log.h"

namespace corvane::core {

namespace {

constexpr std::string_view kLogTarget = "corvane_core::ingress";

IngressInput make_input(const Clock& clock, events::PromptSource source, IngressKind kind, std::string text = {},
                        std::vector<std::string> client_refs = {}) {
  IngressInput in;
  in.text = std::move(text);
  in.client_refs = std::move(client_refs);
  in.kind = std::move(kind);
  in.source = std::move(source);
  in.received_at = clock.now_micros();
  return in;
}

void merge_into(IngressInput& into, IngressInput&& from) {
  into.text += "\n\n";
  into.text += from.text;
  for (auto& r : from.client_refs) into.client_refs.push_back(std::move(r));
}

void answer_superseded(IngressInput& input) {
  // A requester that stopped waiting is no reason to fail anything: the answer is simply dropped.
  if (input.reply) (void)input.reply->send(TurnReply{TurnReply::Ended{std::string(kModelChangeSuperseded)}});
}

IngressInput new_message_prompt(const Clock& clock) {
  events::PromptSource source{events::PromptSource::Corvane{events::WakeReason::Mail, std::nullopt}};
  return make_input(clock, std::move(source), IngressKind{IngressKind::Prompt{}}, std::string(kNewMessageText));
}

}  // namespace

IngressInput IngressInput::prompt(const Clock& clock, events::PromptSource source, std::string text,
                                  std::vector<std::string> client_refs) {
  return make_input(clock, std::move(source), IngressKind{IngressKind::Prompt{}}, std::move(text), std::move(client_refs));
}

IngressInput IngressInput::redirect(const Clock& clock, events::PromptSource source, std::string text) {
  return make_input(clock, std::move(source), IngressKind{IngressKind::Redirect{}}, std::move(text));
}

IngressInput IngressInput::ruling(const Clock& clock, events::PromptSource source, IngressKind::Ruling ruling,
                                  std::string rationale) {
  return make_input(clock, std::move(source), IngressKind{std::move(ruling)}, std::move(rationale));
}

IngressInput IngressInput::answers(const Clock& clock, events::PromptSource source, std::vector<events::UserAnswer> answers) {
  return make_input(clock, std::move(source), IngressKind{IngressKind::Answers{std::move(answers)}});
}

IngressInput IngressInput::design_write_back(const Clock& clock, events::PromptSource source,
                                             std::shared_ptr<const events::EventPayload> edit) {
  return make_input(clock, std::move(source), IngressKind{IngressKind::DesignWriteBack{std::move(edit)}});
}

IngressInput IngressInput::binding_consult(const Clock& clock, events::PromptSource source) {
  return make_input(clock, std::move(source), IngressKind{IngressKind::BindingConsult{}});
}

IngressInput IngressInput::compact_now(const Clock& clock, events::PromptSource source) {
  return make_input(clock, std::move(source), IngressKind{IngressKind::CompactNow{}});
}

std::pair<IngressInput, ReplyReceiver> IngressInput::model_change(const Clock& clock, events::PromptSource source,
                                                                  std::optional<settings::ModelBinding> target) {
  auto [tx, rx] = async::oneshot<TurnReply>();
  auto in = make_input(clock, std::move(source), IngressKind{IngressKind::ModelChange{std::move(target)}});
  in.reply.emplace(std::move(tx));
  return {std::move(in), std::move(rx)};
}

void TurnInterrupt::fire() {
  std::lock_guard lk(mu_);
  token_.cancel();
}

async::CancellationToken TurnInterrupt::rearm() {
  async::CancellationToken fresh;
  std::lock_guard lk(mu_);
  token_ = fresh;
  return fresh;
}

std::pair<IngressSender, SessionIngress> SessionIngress::make(std::shared_ptr<Clock> clock) {
  auto [tx, rx] = async::unbounded_channel<IngressInput>();
  return {std::move(tx), SessionIngress(std::move(rx), std::move(clock))};
}

SessionIngress::SessionIngress(async::Receiver<IngressInput> receiver, std::shared_ptr<Clock> clock)
    : receiver_(std::move(receiver)),
      wake_(std::make_shared<IngressWake>()),
      turn_interrupt_(std::make_shared<TurnInterrupt>()),
      clock_(std::move(clock)) {}

void SessionIngress::signal_message(IngressWake& wake) {
  wake.new_message.store(true);
  wake.message_notify.notify_one();
}

void SessionIngress::mark_idle(IngressWake& wake, const Clock& clock) {
  wake.idle_since_ms.store(static_cast<std::uint64_t>(clock.now_millis()));
  wake.idle_notify.notify_all();
}

std::optional<std::chrono::milliseconds> SessionIngress::idle_for(const IngressWake& wake, const Clock& clock) {
  std::uint64_t since = wake.idle_since_ms.load();
  if (since == 0) return std::nullopt;
  auto now = static_cast<std::uint64_t>(clock.now_millis());
  if (now <= since) return std::chrono::milliseconds(0);
  std::uint64_t d = now - since;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(d > kMax ? kMax : d));
}

void SessionIngress::watch_backlog() {
  std::size_t waiting = pending_.size() + held_.size() + mid_turn_.size() + receiver_.size();
  if (waiting > kBacklogWarnAbove) {
    if (!backlog_warned_)
      log::warn(kLogTarget, "more than 1,000 inputs wait for the session", {{"waiting", waiting}});
    backlog_warned_ = true;
  } else {
    backlog_warned_ = false;
  }
}

void SessionIngress::drain_channel(std::vector<IngressInput>* redirects) {
  watch_backlog();
  for (;;) {
    auto in = receiver_.try_receive();
    if (!in) return;
    // A Redirect belongs to a running turn; pending never holds one, so the wait never returns one.
    if (in->kind.is<IngressKind::Redirect>())
      (redirects ? *redirects : mid_turn_).push_back(std::move(*in));
    else
      pending_.push_back(std::move(*in));
  }
}

IngressInput SessionIngress::take_front() {
  IngressInput in = std::move(pending_.front());
  pending_.pop_front();
  return in;
}

IngressInput SessionIngress::merge_input(IngressInput input) {
  if (!input.kind.is<IngressKind::ModelChange>()) return input;
  std::deque<IngressInput> kept;
  while (!pending_.empty()) {
    IngressInput next = take_front();
    if (next.kind.is<IngressKind::ModelChange>()) {
      answer_superseded(input);
      input = std::move(next);
    } else {
      kept.push_back(std::move(next));
    }
  }
  pending_ = std::move(kept);
  return input;
}

IngressInput SessionIngress::take_next(IngressInput first) {
  if (!first.is_plain_prompt()) return first;
  while (!pending_.empty()) {
    const IngressInput& front = pending_.front();
    if (!front.is_plain_prompt() || !(front.source == first.source)) break;
    merge_into(first, take_front());
  }
  return first;
}

std::vector<IngressInput> SessionIngress::take_mid_turn_inputs() {
  std::vector<IngressInput> out = std::move(mid_turn_);
  mid_turn_.clear();
  drain_channel(&out);
  return out;
}

TurnInputs SessionIngress::collect_turn_inputs() {
  TurnInputs out;
  out.redirects = take_mid_turn_inputs();
  std::deque<IngressInput> kept;
  while (!pending_.empty()) {
    IngressInput in = take_front();
    if (in.kind.is<IngressKind::ModelChange>()) {
      if (out.model_change) answer_superseded(*out.model_change);
      out.model_change = std::move(in);
    } else if (in.is_plain_prompt()) {
      if (!out.prompts.empty() && out.prompts.back().source == in.source)
        merge_into(out.prompts.back(), std::move(in));
      else
        out.prompts.push_back(std::move(in));
    } else if (in.kind.is<IngressKind::CompactNow>()) {
      out.compact_requested = true;
    } else {
      kept.push_back(std::move(in));
    }
  }
  pending_ = std::move(kept);
  return out;
}

std::vector<IngressInput> SessionIngress::stash_at_park() {
  // Held inputs were taken and handed back, so they come first, as drain_pending would have put them.
  std::vector<IngressInput> out = std::move(held_);
  held_.clear();
  for (auto& in : mid_turn_) out.push_back(std::move(in));
  mid_turn_.clear();
  while (!pending_.empty()) out.push_back(take_front());
  while (auto in = receiver_.try_receive()) out.push_back(std::move(*in));
  backlog_warned_ = false;
  return out;
}

void SessionIngress::close_pending(IngressInput input) {
  if (input.kind.is<IngressKind::Redirect>()) input.kind = IngressKind{IngressKind::Prompt{}};
  held_.push_back(std::move(input));
}

void SessionIngress::drain_pending() {
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) pending_.push_front(std::move(*it));
  held_.clear();
}

std::optional<IngressInput> SessionIngress::poll_input(bool honour_message_flag) {
  if (stop_token_.is_cancelled()) return std::nullopt;
  drain_channel(nullptr);
  if (!pending_.empty()) {
    IngressInput first = take_front();
    mark_busy(*wake_);
    IngressInput merged = merge_input(std::move(first));
    return take_next(std::move(merged));
  }
  if (honour_message_flag && wake_->new_message.exchange(false)) {
    mark_busy(*wake_);
    return new_message_prompt(*clock_);
  }
  return std::nullopt;
}

asio::awaitable<std::optional<IngressInput>> SessionIngress::next_input(async::CancellationToken caller,
                                                                         bool honour_message_flag) {
  bool stamped_idle = false;
  for (;;) {
    if (caller.is_cancelled() || stop_token_.is_cancelled()) co_return std::nullopt;
    if (!pending_.empty()) {
      IngressInput first = take_front();
      mark_busy(*wake_);
      IngressInput merged = merge_input(std::move(first));
      co_return take_next(std::move(merged));
    }
    if (honour_message_flag && wake_->new_message.exchange(false)) {
      mark_busy(*wake_);
      co_return new_message_prompt(*clock_);
    }
    // Stamped once per wait: a wake-up that starts the wait over does not make the session look
    // freshly idle to whoever measures how long it has been idle.
    if (!stamped_idle) {
      mark_idle(*wake_, *clock_);
      stamped_idle = true;
    }

    std::optional<std::expected<void, async::AsyncError>> caller_fired, stop_fired, woken;
    std::optional<std::expected<IngressInput, async::AsyncError>> received;
    std::vector<asio::awaitable<void>> ops;
    ops.push_back(async::store_result(caller.cancelled(), &caller_fired));
    ops.push_back(async::store_result(stop_token_.cancelled(), &stop_fired));
    ops.push_back(async::store_result(receiver_.receive_async(), &received));
    if (honour_message_flag) ops.push_back(async::store_result(wake_->message_notify.wait(), &woken));
    auto race = async::first_of(std::move(ops));
    co_await std::move(race);

    std::optional<IngressInput> got;
    bool closed = false;
    if (received) {
      if (received->has_value())
        got = std::move(**received);
      else
        closed = received->error().kind == async::AsyncError::Kind::closed;
    }
    bool cancelled = (caller_fired && caller_fired->has_value()) || (stop_fired && stop_fired->has_value());
    if (cancelled || closed) {
      // An input taken in the same moment stays queued for whoever drains the ingress at park.
      if (got) {
        if (got->kind.is<IngressKind::Redirect>())
          mid_turn_.push_back(std::move(*got));
        else
          pending_.push_back(std::move(*got));
      }
      co_return std::nullopt;
    }
    if (!got) {
      if (woken && woken->has_value()) continue;  // a message wake-up starts the wait over
      co_return std::nullopt;                     // every wait was cancelled: the caller itself was
    }
    if (got->kind.is<IngressKind::Redirect>()) {
      mid_turn_.push_back(std::move(*got));
      continue;
    }
    mark_busy(*wake_);
    // What queued up behind it in the channel moves to pending first, so that prompts sent together
    // while the session was busy merge, and a newer model change supersedes this one.
    drain_channel(nullptr);
    IngressInput merged = merge_input(std::move(*got));
    co_return take_next(std::move(merged));
  }
}

}  // namespace corvane::core
