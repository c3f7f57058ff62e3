// The tiered hook chain on the manual clock: the pre chain's verdicts (rewrites, blocks, notes, failures,
// time-outs, cancellation), the post chains' notes and their stop on cancellation, the log records, the
// duration texts, and one chain serving many concurrent calls.
#include "hooks/tiers.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <stdexcept>

#include "base/async/async_testkit.h"
#include "base/async/sleep.h"
#include "base/log/log.h"
#include "core/tool_context.h"
#include "core/tool_error.h"
#include "core/tool_output.h"

namespace corvane::hooks::tiers_test {

using namespace std::chrono_literals;
using corvane_async_testkit::settle;
using corvane_async_testkit::start;
using nlohmann::json;

// What a scripted hook does at any of its points.
struct Act {
  enum class Kind : std::uint8_t { Continue, Block, Fail, Throw, Hang, CancelToken } kind = Kind::Continue;
  std::optional<json> args;        // Continue: a rewrite
  std::optional<std::string> note; // Continue (and CancelToken, after setting the token): the note
  std::string text;                // Block: the reason; Fail, Throw: the error
};

Act go(std::optional<std::string> note = std::nullopt) { return {Act::Kind::Continue, std::nullopt, std::move(note), ""}; }
Act rewrite(json args, std::optional<std::string> note = std::nullopt) {
  return {Act::Kind::Continue, std::move(args), std::move(note), ""};
}
Act block(std::string reason) { return {Act::Kind::Block, std::nullopt, std::nullopt, std::move(reason)}; }
Act fail(std::string error) { return {Act::Kind::Fail, std::nullopt, std::nullopt, std::move(error)}; }
Act raise(std::string error) { return {Act::Kind::Throw, std::nullopt, std::nullopt, std::move(error)}; }
Act hang() { return {Act::Kind::Hang, std::nullopt, std::nullopt, ""}; }
Act cancel_token(std::optional<std::string> note = std::nullopt) {
  return {Act::Kind::CancelToken, std::nullopt, std::move(note), ""};
}

// Every invocation is written to `trace` as "<name> <args>" (post points: "<name> post").
class ScriptedHook final : public ToolUseHook {
 public:
  ScriptedHook(std::string name, HookTier tier, Act act, std::shared_ptr<ManualClock> clock,
               std::vector<std::string>* trace, std::chrono::nanoseconds timeout = 30s)
      : name_(std::move(name)), tier_(tier), act_(std::move(act)), clock_(std::move(clock)), trace_(trace),
        timeout_(timeout) {}

  std::string name() const override { return name_; }
  HookTier tier() const override { return tier_; }
  std::chrono::nanoseconds timeout() const override { return timeout_; }

  asio::awaitable<std::expected<PreToolUseDecision, std::string>> pre_tool_use(HookInput input,
                                                                               async::CancellationToken cancel) override {
    if (trace_) trace_->push_back(name_ + " " + input.args.dump());
    if (act_.kind == Act::Kind::Throw) throw std::runtime_error(act_.text);
    if (act_.kind == Act::Kind::Hang) {
      auto slept = co_await async::sleep_for(clock_, 1h);
      co_return PreToolUseDecision{PreToolUseDecision::Continue{nullptr, slept ? "woke" : "cut short"}};
    }
    if (act_.kind == Act::Kind::Fail) co_return std::unexpected(act_.text);
    if (act_.kind == Act::Kind::Block) co_return PreToolUseDecision{PreToolUseDecision::Block{act_.text}};
    if (act_.kind == Act::Kind::CancelToken) cancel.cancel();
    std::shared_ptr<const json> args = act_.args ? std::make_shared<const json>(*act_.args) : nullptr;
    co_return PreToolUseDecision{PreToolUseDecision::Continue{std::move(args), act_.note}};
  }

  asio::awaitable<std::expected<std::optional<std::string>, std::string>> post_tool_use(
      HookInput input, const core::ToolOutput&, async::CancellationToken cancel) override {
    return post(input, cancel);
  }
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> post_tool_use_failure(
      HookInput input, const core::ToolError&, async::CancellationToken cancel) override {
    return post(input, cancel);
  }

 private:
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> post(HookInput input,
                                                                               async::CancellationToken cancel) {
    if (trace_) trace_->push_back(name_ + " post " + std::string(input.tool));
    if (act_.kind == Act::Kind::Throw) throw std::runtime_error(act_.text);
    if (act_.kind == Act::Kind::Hang) {
      auto slept = co_await async::sleep_for(clock_, 1h);
      co_return std::optional<std::string>(slept ? "woke" : "cut short");
    }
    if (act_.kind == Act::Kind::Fail) co_return std::unexpected(act_.text);
    if (act_.kind == Act::Kind::CancelToken) {
      // Cancelled while this hook runs: it still finishes and its note counts.
      co_await async::sleep_for(clock_, 1s);
      cancel.cancel();
    }
    co_return act_.note;
  }

  std::string name_;
  HookTier tier_;
  Act act_;
  std::shared_ptr<ManualClock> clock_;
  std::vector<std::string>* trace_;
  std::chrono::nanoseconds timeout_;
};

struct HookSpec {
  std::string name;
  HookTier tier;
  Act act;
  std::chrono::nanoseconds timeout = 30s;
};

HookSpec guard(std::string name, Act act, std::chrono::nanoseconds timeout = 30s) {
  return {std::move(name), HookTier::Guard, std::move(act), timeout};
}
HookSpec observer(std::string name, Act act, std::chrono::nanoseconds timeout = 30s) {
  return {std::move(name), HookTier::Observer, std::move(act), timeout};
}

struct World {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::vector<std::string> trace;
  core::ToolContext ctx;
  json model_args = json{{"path", "a.txt"}};

  HookChain chain(const std::vector<HookSpec>& specs) {
    std::vector<std::shared_ptr<ToolUseHook>> hooks;
    for (const auto& s : specs)
      hooks.push_back(std::make_shared<ScriptedHook>(s.name, s.tier, s.act, clock, &trace, s.timeout));
    return HookChain(std::move(hooks), clock);
  }

  // Runs `op` to its end, moving the clock a second at a time (at most a minute).
  template <class T>
  T drive(std::function<asio::awaitable<T>()> op) {
    asio::io_context io;
    std::optional<T> out;
    start(io, [&]() -> asio::awaitable<void> { out = co_await op(); });
    settle(io);
    for (int i = 0; i < 60 && !out; ++i) {
      clock->advance(1s);
      settle(io);
    }
    EXPECT_TRUE(out) << "the chain did not finish";
    return out.value_or(T{});
  }
};

// "proceed args=<json|-> note=<text|->" or "block args=<json|-> reason=<text>".
std::string show(const PreToolUseOutcome& o) {
  auto args = [](const std::shared_ptr<const json>& a) { return a ? a->dump() : std::string("-"); };
  if (auto* p = std::get_if<PreToolUseOutcome::Proceed>(&o.value))
    return "proceed args=" + args(p->args) + " note=" + p->note.value_or("-");
  auto& b = std::get<PreToolUseOutcome::Block>(o.value);
  return "block args=" + args(b.args) + " reason=" + b.reason;
}

std::string show_records(const log::Capture& cap) {
  std::string out;
  for (const auto& r : cap.records()) {
    if (r.target != "corvane_hooks::tiers") continue;
    out += std::string(log::level_name(r.level)) + " " + r.message;
    for (const auto& [k, v] : r.fields) out += " " + k + "=" + v;
    out += "\n";
  }
  return out;
}

TEST(PreToolUseChain, VerdictsNotesAndRecords) {
  struct Case {
    std::string name;
    std::vector<HookSpec> hooks;
    bool cancelled_before = false;
    std::string outcome;
    std::vector<std::string> trace;
    std::string records;
  };
  const json x1{{"x", 1}};
  const json x2{{"x", 2}};
  const Case cases[] = {
      {"empty chain proceeds", {}, false, "proceed args=- note=-", {}, ""},
      {"empty chain with the token already set blocks", {}, true,
       "block args=- reason=tool call cancelled before the pre-tool-use chain completed", {}, ""},
      {"token set before the first hook: no hook runs", {guard("g", go())}, true,
       "block args=- reason=tool call cancelled before the pre-tool-use chain completed", {}, ""},
      {"two Guard rewrites: the second sees the first's arguments",
       {guard("g1", rewrite(x1)), guard("g2", rewrite(x2))}, false, "proceed args={\"x\":2} note=-",
       {"g1 {\"path\":\"a.txt\"}", "g2 {\"x\":1}"}, ""},
      {"a Guard rewrite then a Block keeps the rewrite", {guard("g", rewrite(x1)), observer("o", block("no"))}, false,
       "block args={\"x\":1} reason=no", {"g {\"path\":\"a.txt\"}", "o {\"x\":1}"}, ""},
      {"an observer's rewrite blocks the call and loses its note",
       {observer("o1", go("kept?")), observer("o2", rewrite(x1, "lost"))}, false,
       "block args=- reason=o2 is not a Guard but rewrote the tool args; an args rewrite must come from a "
       "fail-closed Guard",
       {"o1 {\"path\":\"a.txt\"}", "o2 {\"path\":\"a.txt\"}"},
       "ERROR non-Guard PreToolUse hook returned an args rewrite; a rewrite is load-bearing and must come from a "
       "fail-closed Guard — blocking the call hook=o2\n"},
      {"an empty note is dropped, two notes join with a blank line",
       {observer("a", go("a")), guard("e", go("")), observer("b", go("b"))}, false, "proceed args=- note=a\n\nb",
       {"a {\"path\":\"a.txt\"}", "e {\"path\":\"a.txt\"}", "b {\"path\":\"a.txt\"}"}, ""},
      {"an observer's time-out is swallowed; the next hook sees the last Guard rewrite",
       {guard("g", rewrite(x1)), observer("slow", hang(), 1500ms), observer("after", go("n"))}, false,
       "proceed args={\"x\":1} note=n", {"g {\"path\":\"a.txt\"}", "slow {\"x\":1}", "after {\"x\":1}"},
       "ERROR observer PreToolUse hook timed out; swallowing and continuing hook=slow timeout_ms=1500\n"},
      {"a Guard's time-out fails closed", {guard("lint", hang(), 5s), observer("never", go())}, false,
       "block args=- reason=lint hook timed out after 5s", {"lint {\"path\":\"a.txt\"}"},
       "ERROR guard PreToolUse hook timed out; failing closed (blocking the call) hook=lint timeout_ms=5000\n"},
      {"a Guard's failure blocks without a record", {guard("g", fail("boom")), observer("never", go())}, false,
       "block args=- reason=g hook failed: boom", {"g {\"path\":\"a.txt\"}"}, ""},
      {"an observer's failure is logged and the chain goes on", {observer("o", fail("boom")), guard("g", go("n"))},
       false, "proceed args=- note=n", {"o {\"path\":\"a.txt\"}", "g {\"path\":\"a.txt\"}"},
       "WARN observer PreToolUse hook failed; swallowing and continuing hook=o error=boom\n"},
      {"a Guard that throws blocks with the exception's text", {guard("g", raise("bad state"))}, false,
       "block args=- reason=g hook failed: bad state", {"g {\"path\":\"a.txt\"}"}, ""},
      {"an observer that throws is logged and swallowed", {observer("o", raise("bad state")), observer("p", go())},
       false, "proceed args=- note=-", {"o {\"path\":\"a.txt\"}", "p {\"path\":\"a.txt\"}"},
       "WARN observer PreToolUse hook failed; swallowing and continuing hook=o error=bad state\n"},
      {"a token set by the last hook blocks at the end, keeping the rewrite",
       {guard("g", rewrite(x1)), observer("o", cancel_token("n"))}, false,
       "block args={\"x\":1} reason=tool call cancelled before the pre-tool-use chain completed",
       {"g {\"path\":\"a.txt\"}", "o {\"x\":1}"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    log::Capture cap;
    HookChain chain = w.chain(c.hooks);
    async::CancellationToken cancel;
    if (c.cancelled_before) cancel.cancel();
    auto outcome = w.drive<PreToolUseOutcome>([&]() -> asio::awaitable<PreToolUseOutcome> {
      co_return co_await chain.pre_tool_use(HookInput{"Edit", w.model_args, w.ctx}, cancel);
    });
    EXPECT_EQ(show(outcome), c.outcome);
    EXPECT_EQ(w.trace, c.trace);
    EXPECT_EQ(show_records(cap), c.records);
  }
}

TEST(PreToolUseChain, AResultReadyAtTheDeadlineCounts) {
  // The hook answers at 5 s exactly, the moment its deadline falls due: its answer is taken.
  class AnswersAtFive final : public ToolUseHook {
   public:
    explicit AnswersAtFive(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
    std::string name() const override { return "edge"; }
    HookTier tier() const override { return HookTier::Guard; }
    std::chrono::nanoseconds timeout() const override { return 5s; }
    asio::awaitable<std::expected<PreToolUseDecision, std::string>> pre_tool_use(HookInput,
                                                                                 async::CancellationToken) override {
      // Registered before the chain's deadline, so it runs first when the clock reaches 5 s.
      auto slept = co_await async::sleep_for(clock_, 5s);
      co_return PreToolUseDecision{PreToolUseDecision::Continue{nullptr, slept ? "made it" : "cut short"}};
    }
    asio::awaitable<std::expected<std::optional<std::string>, std::string>> post_tool_use(
        HookInput, const core::ToolOutput&, async::CancellationToken) override {
      co_return std::nullopt;
    }
    asio::awaitable<std::expected<std::optional<std::string>, std::string>> post_tool_use_failure(
        HookInput, const core::ToolError&, async::CancellationToken) override {
      co_return std::nullopt;
    }

   private:
    std::shared_ptr<ManualClock> clock_;
  };
  World w;
  HookChain chain({std::make_shared<AnswersAtFive>(w.clock)}, w.clock);
  async::CancellationToken cancel;
  asio::io_context io;
  std::optional<PreToolUseOutcome> out;
  start(io, [&]() -> asio::awaitable<void> {
    out = co_await chain.pre_tool_use(HookInput{"Edit", w.model_args, w.ctx}, cancel);
  });
  settle(io);
  w.clock->advance(5s);
  settle(io);
  ASSERT_TRUE(out);
  EXPECT_EQ(show(*out), "proceed args=- note=made it");
}

TEST(PostToolUseChains, NotesFailuresTimeOutsAndCancellation) {
  struct Case {
    std::string name;
    bool failure_point = false;
    std::vector<HookSpec> hooks;
    bool cancelled_before = false;
    std::optional<std::string> note;
    std::vector<std::string> trace;
    std::string records;
  };
  const Case cases[] = {
      {"empty chain: no note", false, {}, false, std::nullopt, {}, ""},
      {"empty failure chain: no note", true, {}, false, std::nullopt, {}, ""},
      {"token already set: no hook runs", false, {observer("a", go("a"))}, true, std::nullopt, {}, ""},
      {"cancelled during the third of four: three notes, the fourth never starts", false,
       {observer("h1", go("n1")), guard("h2", go("n2")), observer("h3", cancel_token("n3")), observer("h4", go("n4"))},
       false, "n1\n\nn2\n\nn3", {"h1 post Edit", "h2 post Edit", "h3 post Edit"}, ""},
      {"failures and time-outs are swallowed, whatever the tier", false,
       {guard("f", fail("boom")), guard("t", hang(), 250ms), observer("x", raise("bad")), observer("n", go("kept"))},
       false, "kept", {"f post Edit", "t post Edit", "x post Edit", "n post Edit"},
       "WARN post hook failed; swallowing (a post handler cannot block) hook=f point=PostToolUse error=boom\n"
       "ERROR post hook timed out; swallowing (a post handler cannot block) hook=t point=PostToolUse timeout_ms=250\n"
       "WARN post hook failed; swallowing (a post handler cannot block) hook=x point=PostToolUse error=bad\n"},
      {"the failure chain names its point", true, {observer("f", fail("boom")), observer("n", go("after failure"))},
       false, "after failure", {"f post Edit", "n post Edit"},
       "WARN post hook failed; swallowing (a post handler cannot block) hook=f point=PostToolUseFailure "
       "error=boom\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    log::Capture cap;
    HookChain chain = w.chain(c.hooks);
    async::CancellationToken cancel;
    if (c.cancelled_before) cancel.cancel();
    const core::ToolOutput output = core::ToolOutput::inline_text("done");
    const core::ToolError failure{core::ToolError::DispatchFailed{"Edit", "gone"}};
    auto note = w.drive<std::optional<std::string>>([&]() -> asio::awaitable<std::optional<std::string>> {
      HookInput input{"Edit", w.model_args, w.ctx};
      if (c.failure_point) co_return co_await chain.post_tool_use_failure(input, failure, cancel);
      co_return co_await chain.post_tool_use(input, output, cancel);
    });
    EXPECT_EQ(note, c.note);
    EXPECT_EQ(w.trace, c.trace);
    EXPECT_EQ(show_records(cap), c.records);
  }
}

TEST(HookChain, OneChainKeepsConcurrentCallsApart) {
  // Each hook notes the tool it was called for after a wait that differs per call, so the calls'
  // invocations interleave.
  class Echo final : public ToolUseHook {
   public:
    Echo(std::string name, HookTier tier, std::shared_ptr<ManualClock> clock)
        : name_(std::move(name)), tier_(tier), clock_(std::move(clock)) {}
    std::string name() const override { return name_; }
    HookTier tier() const override { return tier_; }
    std::chrono::nanoseconds timeout() const override { return 1h; }
    asio::awaitable<std::expected<PreToolUseDecision, std::string>> pre_tool_use(HookInput input,
                                                                                 async::CancellationToken) override {
      const int n = input.args.at("n").get<int>();
      co_await async::sleep_for(clock_, std::chrono::seconds((n * 7) % 5));
      std::shared_ptr<const json> rewrite;
      if (tier_ == HookTier::Guard) rewrite = std::make_shared<const json>(json{{"n", n}, {"by", name_}});
      co_return PreToolUseDecision{PreToolUseDecision::Continue{rewrite, name_ + ":" + std::string(input.tool)}};
    }
    asio::awaitable<std::expected<std::optional<std::string>, std::string>> post_tool_use(
        HookInput input, const core::ToolOutput&, async::CancellationToken) override {
      const int n = input.args.at("n").get<int>();
      co_await async::sleep_for(clock_, std::chrono::seconds((n * 3) % 4));
      co_return std::optional<std::string>(name_ + ":" + std::string(input.tool));
    }
    asio::awaitable<std::expected<std::optional<std::string>, std::string>> post_tool_use_failure(
        HookInput, const core::ToolError&, async::CancellationToken) override {
      co_return std::nullopt;
    }

   private:
    std::string name_;
    HookTier tier_;
    std::shared_ptr<ManualClock> clock_;
  };

  auto clock = std::make_shared<ManualClock>();
  HookChain chain({std::make_shared<Echo>("g", HookTier::Guard, clock), std::make_shared<Echo>("o", HookTier::Observer, clock)},
                  clock);
  constexpr int kCalls = 100;
  asio::io_context io;
  core::ToolContext ctx;
  const core::ToolOutput output = core::ToolOutput::inline_text("done");
  std::vector<std::string> pre(kCalls), post(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    start(io, [&, i]() -> asio::awaitable<void> {
      const std::string tool = "T" + std::to_string(i);
      const json args{{"n", i}};
      async::CancellationToken cancel;
      auto outcome = co_await chain.pre_tool_use(HookInput{tool, args, ctx}, cancel);
      pre[i] = show(outcome);
      auto note = co_await chain.post_tool_use(HookInput{tool, args, ctx}, output, cancel);
      post[i] = note.value_or("-");
    });
  }
  for (int s = 0; s < 20; ++s) {
    settle(io);
    clock->advance(1s);
  }
  settle(io);
  for (int i = 0; i < kCalls; ++i) {
    const std::string tool = "T" + std::to_string(i);
    EXPECT_EQ(pre[i], "proceed args={\"by\":\"g\",\"n\":" + std::to_string(i) + "} note=g:" + tool + "\n\no:" + tool);
    EXPECT_EQ(post[i], "g:" + tool + "\n\no:" + tool);
  }
}

TEST(HookTiers, DurationTextsAndWholeMilliseconds) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
    std::uint64_t ms;
  };
  const Case cases[] = {
      {5s, "5s", 5000},
      {1500ms, "1.5s", 1500},
      {250ms, "250ms", 250},
      {1us, "1µs", 0},
      {0ns, "0ns", 0},
      {7ns, "7ns", 0},
      {1001us, "1.001ms", 1},
      {std::chrono::seconds(90) + 1ns, "90.000000001s", 90000},
      {1999999ns, "1.999999ms", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tiers::duration_text(c.d), c.text) << c.d.count();
    EXPECT_EQ(tiers::timeout_ms(c.d), c.ms) << c.d.count();
  }
}

TEST(HookTiers, ATimeOutTooLargeForTheClockMeansNoDeadline) {
  World w;
  HookChain chain = w.chain({guard("patient", go("done"), std::chrono::nanoseconds::max())});
  async::CancellationToken cancel;
  auto outcome = w.drive<PreToolUseOutcome>([&]() -> asio::awaitable<PreToolUseOutcome> {
    co_return co_await chain.pre_tool_use(HookInput{"Edit", w.model_args, w.ctx}, cancel);
  });
  EXPECT_EQ(show(outcome), "proceed args=- note=done");
}

}  // namespace corvane::hooks::tiers_test
