#include "hooks/tiers.h"

#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <exception>
#include <limits>
#include <utility>

#include "base/async/sleep.h"
#include "base/log/log.h"

namespace corvane::hooks {

namespace {

constexpr std::string_view kTarget = "corvane_hooks::tiers";
constexpr std::string_view kCancelledBeforeChain = "tool call cancelled before the pre-tool-use chain completed";

// How one hook invocation ended.
template <class R>
struct Ran {
  enum class End : std::uint8_t { done, failed, timed_out };
  End end = End::failed;
  std::optional<R> value;
  std::string error;  // failed: the hook's text
};

std::string exception_text(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The hook's own answer, or `cancelled` when its run was cut short by a cancellation (the deadline's or
// the caller's), whatever it answered then. An exception becomes a failure with its text.
template <class R>
asio::awaitable<std::expected<std::expected<R, std::string>, async::AsyncError>> settle_hook(
    asio::awaitable<std::expected<R, std::string>> op) {
  std::expected<R, std::string> answer = std::unexpected(std::string());
  std::exception_ptr thrown;
  try {
    answer = co_await std::move(op);
  } catch (...) {
    thrown = std::current_exception();
  }
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    co_return std::unexpected(async::AsyncError{async::AsyncError::Kind::cancelled});
  if (thrown) co_return std::expected<R, std::string>(std::unexpected(exception_text(thrown)));
  co_return answer;
}

// Calls a hook's operation: a hook that throws before handing back its awaitable has failed.
template <class R, class F>
std::expected<asio::awaitable<std::expected<R, std::string>>, std::string> start_hook(F&& invoke) {
  try {
    return invoke();
  } catch (...) {
    return std::unexpected(exception_text(std::current_exception()));
  }
}

// Runs one invocation under the hook's deadline (now + timeout; none when that overflows). A result
// that is there when the deadline is looked at counts, even at the deadline itself.
template <class R>
asio::awaitable<Ran<R>> run_hook(std::shared_ptr<Clock> clock, std::chrono::nanoseconds timeout,
                                 std::expected<asio::awaitable<std::expected<R, std::string>>, std::string> started) {
  using End = typename Ran<R>::End;
  Ran<R> ran;
  if (!started) {
    ran.error = std::move(started).error();
    co_return ran;
  }
  auto settled = settle_hook<R>(std::move(*started));

  const auto now = clock->now_steady();
  const auto room = Clock::steady_time::max() - now;
  std::expected<std::expected<R, std::string>, async::AsyncError> outcome =
      std::unexpected(async::AsyncError{async::AsyncError::Kind::cancelled});
  if (timeout < std::chrono::nanoseconds::zero()) timeout = std::chrono::nanoseconds::zero();
  if (timeout > room) {
    outcome = co_await std::move(settled);
  } else {
    const auto at = now + std::chrono::duration_cast<Clock::steady_time::duration>(timeout);
    auto raced = async::with_deadline<std::expected<R, std::string>>(std::move(clock), at, std::move(settled));
    outcome = co_await std::move(raced);
  }

  if (!outcome) {
    if (outcome.error().kind == async::AsyncError::Kind::timed_out) {
      ran.end = End::timed_out;
    } else {
      ran.error = outcome.error().message();
    }
    co_return ran;
  }
  if (!*outcome) {
    ran.error = std::move(*outcome).error();
    co_return ran;
  }
  ran.end = End::done;
  ran.value.emplace(std::move(**outcome));
  co_return ran;
}

std::optional<std::string> joined(std::vector<std::string>& notes) {
  if (notes.empty()) return std::nullopt;
  std::string out = std::move(notes.front());
  for (std::size_t i = 1; i < notes.size(); ++i) {
    out += "\n\n";
    out += notes[i];
  }
  return out;
}

void keep_note(std::vector<std::string>& notes, std::optional<std::string> note) {
  if (note && !note->empty()) notes.push_back(std::move(*note));
}

using PostAnswer = std::expected<std::optional<std::string>, std::string>;

// What a post chain passes its hooks besides the input: the call's output or its failure.
struct PostSubject {
  HookPoint point;
  const core::ToolOutput* output = nullptr;   // PostToolUse
  const core::ToolError* failure = nullptr;   // PostToolUseFailure
};

asio::awaitable<std::optional<std::string>> run_post_chain(const std::vector<std::shared_ptr<ToolUseHook>>& hooks,
                                                           std::shared_ptr<Clock> clock, HookInput input,
                                                           PostSubject subject, async::CancellationToken cancel) {
  using End = Ran<std::optional<std::string>>::End;
  std::vector<std::string> notes;
  for (const auto& hook : hooks) {
    if (cancel.is_cancelled()) break;
    ToolUseHook* h = hook.get();
    auto started = start_hook<std::optional<std::string>>([&] {
      return subject.point == HookPoint::PostToolUse ? h->post_tool_use(input, *subject.output, cancel)
                                                     : h->post_tool_use_failure(input, *subject.failure, cancel);
    });
    auto op = run_hook<std::optional<std::string>>(clock, h->timeout(), std::move(started));
    Ran<std::optional<std::string>> ran = co_await std::move(op);
    const std::string name = h->name();
    switch (ran.end) {
      case End::timed_out:
        log::error(kTarget, "post hook timed out; swallowing (a post handler cannot block)",
                   {{"hook", name},
                    {"point", point_name(subject.point)},
                    {"timeout_ms", tiers::timeout_ms(h->timeout())}});
        break;
      case End::failed:
        log::warn(kTarget, "post hook failed; swallowing (a post handler cannot block)",
                  {{"hook", name}, {"point", point_name(subject.point)}, {"error", ran.error}});
        break;
      case End::done:
        keep_note(notes, std::move(*ran.value));
        break;
    }
  }
  co_return joined(notes);
}

asio::awaitable<std::optional<std::string>> no_note() { co_return std::nullopt; }

}  // namespace

std::string_view point_name(HookPoint point) {
  switch (point) {
    case HookPoint::PreToolUse:
      return "PreToolUse";
    case HookPoint::PostToolUse:
      return "PostToolUse";
    case HookPoint::PostToolUseFailure:
      return "PostToolUseFailure";
  }
  return "PreToolUse";
}

HookChain::HookChain(std::vector<std::shared_ptr<ToolUseHook>> hooks, std::shared_ptr<Clock> clock)
    : hooks_(std::move(hooks)), clock_(std::move(clock)) {}

asio::awaitable<PreToolUseOutcome> HookChain::pre_tool_use(HookInput input, async::CancellationToken cancel) const {
  using End = Ran<PreToolUseDecision>::End;
  std::shared_ptr<const nlohmann::json> rewrite;
  std::vector<std::string> notes;
  auto block = [&rewrite](std::string reason) {
    return PreToolUseOutcome{PreToolUseOutcome::Block{rewrite, std::move(reason)}};
  };

  for (const auto& hook : hooks_) {
    if (cancel.is_cancelled()) co_return block(std::string(kCancelledBeforeChain));
    ToolUseHook* h = hook.get();
    const bool guard = h->tier() == HookTier::Guard;
    const HookInput current{input.tool, rewrite ? *rewrite : input.args, input.ctx};
    auto started = start_hook<PreToolUseDecision>([&] { return h->pre_tool_use(current, cancel); });
    auto op = run_hook<PreToolUseDecision>(clock_, h->timeout(), std::move(started));
    Ran<PreToolUseDecision> ran = co_await std::move(op);
    const std::string name = h->name();

    if (ran.end == End::timed_out) {
      const auto ms = tiers::timeout_ms(h->timeout());
      if (guard) {
        log::error(kTarget, "guard PreToolUse hook timed out; failing closed (blocking the call)",
                   {{"hook", name}, {"timeout_ms", ms}});
        co_return block(name + " hook timed out after " + tiers::duration_text(h->timeout()));
      }
      log::error(kTarget, "observer PreToolUse hook timed out; swallowing and continuing",
                 {{"hook", name}, {"timeout_ms", ms}});
      continue;
    }
    if (ran.end == End::failed) {
      if (guard) co_return block(name + " hook failed: " + ran.error);
      log::warn(kTarget, "observer PreToolUse hook failed; swallowing and continuing",
                {{"hook", name}, {"error", ran.error}});
      continue;
    }
    if (auto* b = std::get_if<PreToolUseDecision::Block>(&ran.value->value)) co_return block(std::move(b->reason));

    auto& go = std::get<PreToolUseDecision::Continue>(ran.value->value);
    if (go.args) {
      if (!guard) {
        log::error(kTarget,
                   "non-Guard PreToolUse hook returned an args rewrite; a rewrite is load-bearing and must come from "
                   "a fail-closed Guard — blocking the call",
                   {{"hook", name}});
        co_return block(name +
                        " is not a Guard but rewrote the tool args; an args rewrite must come from a fail-closed Guard");
      }
      rewrite = std::move(go.args);
    }
    keep_note(notes, std::move(go.note));
  }
  if (cancel.is_cancelled()) co_return block(std::string(kCancelledBeforeChain));
  co_return PreToolUseOutcome{PreToolUseOutcome::Proceed{std::move(rewrite), joined(notes)}};
}

PreToolUseOutcome HookChain::outcome_without_hooks(const async::CancellationToken& cancel) {
  if (cancel.is_cancelled())
    return PreToolUseOutcome{PreToolUseOutcome::Block{nullptr, std::string(kCancelledBeforeChain)}};
  return PreToolUseOutcome{PreToolUseOutcome::Proceed{}};
}

asio::awaitable<std::optional<std::string>> HookChain::post_tool_use(HookInput input, const core::ToolOutput& output,
                                                                     async::CancellationToken cancel) const {
  if (hooks_.empty()) return no_note();
  return run_post_chain(hooks_, clock_, input, PostSubject{HookPoint::PostToolUse, &output, nullptr}, std::move(cancel));
}

asio::awaitable<std::optional<std::string>> HookChain::post_tool_use_failure(HookInput input,
                                                                             const core::ToolError& failure,
                                                                             async::CancellationToken cancel) const {
  if (hooks_.empty()) return no_note();
  return run_post_chain(hooks_, clock_, input, PostSubject{HookPoint::PostToolUseFailure, nullptr, &failure},
                        std::move(cancel));
}

namespace tiers {

std::string duration_text(std::chrono::nanoseconds d) {
  if (d < std::chrono::nanoseconds::zero()) d = std::chrono::nanoseconds::zero();
  const std::uint64_t ns = static_cast<std::uint64_t>(d.count());
  struct Unit {
    std::uint64_t size;
    int digits;
    std::string_view suffix;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
  for (const Unit& u : kUnits) {
    if (ns < u.size && u.size != 1) continue;
    std::string out = std::to_string(ns / u.size);
    std::uint64_t frac = ns % u.size;
    if (frac != 0) {
      std::string digits = std::to_string(frac);
      digits.insert(0, static_cast<std::size_t>(u.digits) - digits.size(), '0');
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out += '.';
      out += digits;
    }
    out += u.suffix;
    return out;
  }
  return "0ns";
}

std::uint64_t timeout_ms(std::chrono::nanoseconds d) {
  if (d < std::chrono::nanoseconds::zero()) return 0;
  return static_cast<std::uint64_t>(d.count()) / 1'000'000;
}

}  // namespace tiers

}  // namespace corvane::hooks
