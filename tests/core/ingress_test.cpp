#include "core/ingress.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <atomic>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/async/async_testkit.h"
#include "base/log/log.h"

namespace corvane_ingress_test {

using corvane::ManualClock;
using corvane::async::CancellationToken;
using corvane::core::IngressInput;
using corvane::core::IngressKind;
using corvane::core::SessionIngress;
using corvane::core::TurnReply;
using corvane::events::AgentRole;
using corvane::events::PromptSource;
using corvane::events::WakeReason;
using corvane_async_testkit::settle;
using corvane_async_testkit::start;

const std::map<std::string, PromptSource>& sources() {
  static const std::map<std::string, PromptSource> s{
      {"op", {PromptSource::Operator{"desktop"}}},
      {"op2", {PromptSource::Operator{"phone"}}},
      {"x", {PromptSource::Agent{"x", AgentRole::Worker}}},
      {"xL", {PromptSource::Agent{"x", AgentRole::Leader}}},
      {"mail", {PromptSource::Corvane{WakeReason::Mail, std::nullopt}}},
      {"mail1", {PromptSource::Corvane{WakeReason::Mail, corvane::CompactString("lead-1")}}},
      {"mail2", {PromptSource::Corvane{WakeReason::Mail, corvane::CompactString("lead-2")}}},
  };
  return s;
}

std::string source_name(const PromptSource& p) {
  for (auto& [name, s] : sources())
    if (s == p) return name;
  return p.label();
}

std::string kind_name(const IngressKind& k) {
  static const char* names[] = {"P", "R", "Ruling", "Answers", "Design", "M", "Consult", "Compact"};
  return names[k.v.index()];
}

// "P op a\n\nb [1,2] @0": kind, source, text, client refs, received_at in ms after the fixture's start;
// a trailing "+reply" when the input carries a reply sender.
std::string show(const IngressInput& in, std::int64_t t0) {
  std::string s = kind_name(in.kind) + " " + source_name(in.source) + " " + in.text + " [";
  for (std::size_t i = 0; i < in.client_refs.size(); ++i) s += (i ? "," : "") + in.client_refs[i];
  s += "] @" + std::to_string((in.received_at - t0) / 1000);
  if (in.reply) s += " +reply";
  return s;
}

struct Fixture {
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::pair<corvane::core::IngressSender, SessionIngress> made = SessionIngress::make(clock);
  corvane::core::IngressSender& tx = made.first;
  SessionIngress& ingress = made.second;
  std::int64_t t0 = clock->now_micros();
  std::vector<corvane::core::ReplyReceiver> replies;

  // A scripted line: "<kind> <source> <text> [refs]"; kinds P, R, Ruling, Answers, M, Consult, Compact, PR (a
  // prompt with a reply sender). Each input is stamped one millisecond after the previous one.
  void send(const std::string& line) {
    clock->advance(std::chrono::milliseconds(1));
    auto in = build(line);
    ASSERT_TRUE(tx.try_send(std::move(in)));
  }
  IngressInput build(const std::string& line) {
    std::istringstream is(line);
    std::string kind, src, text, refs;
    is >> kind >> src >> text >> refs;
    std::vector<std::string> client_refs;
    if (!refs.empty()) client_refs.push_back(refs);
    const PromptSource& source = sources().at(src);
    if (kind == "P") return IngressInput::prompt(*clock, source, text, client_refs);
    if (kind == "PR") {
      auto in = IngressInput::prompt(*clock, source, text, client_refs);
      auto [rtx, rrx] = corvane::async::oneshot<TurnReply>();
      in.reply.emplace(std::move(rtx));
      replies.push_back(std::move(rrx));
      return in;
    }
    if (kind == "R") return IngressInput::redirect(*clock, source, text);
    if (kind == "Ruling") return IngressInput::ruling(*clock, source, IngressKind::Ruling{{}, 7, {}}, text);
    if (kind == "Answers") return IngressInput::answers(*clock, source, {});
    if (kind == "Consult") return IngressInput::binding_consult(*clock, source);
    if (kind == "Compact") return IngressInput::compact_now(*clock, source);
    auto [in, rx] = IngressInput::model_change(*clock, source, std::nullopt);
    in.text = text;  // names the change in the expectations
    replies.push_back(std::move(rx));
    return std::move(in);
  }

  // The wait started by the last "wait" step that has not ended yet.
  std::shared_ptr<std::optional<std::optional<IngressInput>>> outstanding;

  // Starts a wait unless one is parked, lets it run; "-" when it returned no input, "waiting" while
  // it stays parked (a later step reports its end).
  std::string wait(bool honour = false) {
    if (!outstanding) {
      outstanding = std::make_shared<std::optional<std::optional<IngressInput>>>();
      start(io, [this, got = outstanding, honour]() -> asio::awaitable<void> {
        CancellationToken never;
        auto wait = ingress.next_input(never, honour);
        *got = co_await std::move(wait);
      });
    }
    settle(io);
    if (!*outstanding) return "waiting";
    auto got = std::move(outstanding);
    return **got ? show(***got, t0) : "-";
  }

  std::string collect() {
    auto t = ingress.collect_turn_inputs();
    std::string s = "mc=" + (t.model_change ? show(*t.model_change, t0) : "-") + "; redirects=";
    for (auto& r : t.redirects) s += "{" + show(r, t0) + "}";
    s += "; prompts=";
    for (auto& p : t.prompts) s += "{" + show(p, t0) + "}";
    return s + (t.compact_requested ? "; compact" : "");
  }

  std::string mid_turn() {
    std::string s;
    for (auto& r : ingress.take_mid_turn_inputs()) s += "{" + show(r, t0) + "}";
    return s;
  }

  std::string stash() {
    std::string s;
    for (auto& r : ingress.stash_at_park()) s += "{" + show(r, t0) + "}";
    return s;
  }

  // What each reply receiver got so far, in order: the Ended text, or "-" while nothing came.
  std::string reply_texts() {
    std::string s;
    for (auto& rx : replies) {
      auto got = std::make_shared<std::optional<std::expected<TurnReply, corvane::async::AsyncError>>>();
      auto w = start(io, [&rx, got]() -> asio::awaitable<void> { *got = co_await rx.receive(); });
      settle(io);
      if (!*got) {
        w.cancel();
        settle(io);
      }
      s += s.empty() ? "" : ",";
      if (*got && **got)
        s += std::get<TurnReply::Ended>((**got)->v).text;
      else
        s += "-";
    }
    return s;
  }

  // One step of a scripted case; returns what the step shows, or none for steps that show nothing.
  std::optional<std::string> step(const std::string& line) {
    auto sp = line.find(' ');
    std::string cmd = line.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (cmd == "send") {
      send(rest);
      return std::nullopt;
    }
    if (cmd == "wait") return wait(false);
    if (cmd == "waitF") return wait(true);
    if (cmd == "collect") return collect();
    if (cmd == "mid") return mid_turn();
    if (cmd == "stash") return stash();
    if (cmd == "replies") return reply_texts();
    if (cmd == "signal") {  // does not let a woken wait run: two signals can land before it does
      SessionIngress::signal_message(*ingress.wake());
      return std::nullopt;
    }
    if (cmd == "stop") {
      ingress.stop_token().cancel();
      settle(io);
      return std::nullopt;
    }
    if (cmd == "drop") {
      { auto gone = std::move(tx); }
      settle(io);
      return std::nullopt;
    }
    if (cmd == "close") {
      clock->advance(std::chrono::milliseconds(1));
      ingress.close_pending(build(rest));
      return std::nullopt;
    }
    if (cmd == "drain") {
      ingress.drain_pending();
      return std::nullopt;
    }
    ADD_FAILURE() << "unknown step " << line;
    return std::nullopt;
  }
};

struct Case {
  const char* name;
  std::vector<std::string> steps;
  std::vector<std::string> shown;
};

// Inputs are stamped 1, 2, 3... ms after the start, in the order they are built.
const std::vector<Case> kCases = {
    {"three prompts of one source merge into one turn with the first's source and time",
     {"send P op a r1", "send P op b r2", "send P op c r3", "wait", "stash"},
     {"P op a\n\nb\n\nc [r1,r2,r3] @1", ""}},
    {"A, B, A: the wait takes A alone; collect yields three elements",
     {"send P op A", "send P x B", "send P op C", "wait", "collect"},
     {"P op A [] @1", "mc=-; redirects=; prompts={P x B [] @2}{P op C [] @3}"}},
    {"collect on A, B, A yields A, B, C",
     {"send P op A", "send P x B", "send P op C", "collect"},
     {"mc=-; redirects=; prompts={P op A [] @1}{P x B [] @2}{P op C [] @3}"}},
    {"collect merges runs: A1+A2 and B+B2",
     {"send P op A1", "send P op A2", "send P x B", "send P x B2", "collect"},
     {"mc=-; redirects=; prompts={P op A1\n\nA2 [] @1}{P x B\n\nB2 [] @3}"}},
    {"source equality: role, accountable agent and channel count; equal system sources merge",
     {"send P x a", "send P xL b", "send P mail c", "send P mail d", "send P mail1 e", "send P mail2 f",
      "send P mail1 g", "send P op h", "send P op2 i", "collect"},
     {"mc=-; redirects=; prompts={P x a [] @1}{P xL b [] @2}{P mail c\n\nd [] @3}{P mail1 e [] @5}"
      "{P mail2 f [] @6}{P mail1 g [] @7}{P op h [] @8}{P op2 i [] @9}"}},
    {"a prompt followed by Answers of the same source is not merged; the next wait takes the answers",
     {"send P op a", "send Answers op -", "wait", "wait"}, {"P op a [] @1", "Answers op  [] @2"}},
    {"a prompt with a reply and a ruling never merge",
     {"send P op a", "send PR op b", "send P op c", "send Ruling op why", "send Ruling op why2", "wait", "wait",
      "wait", "wait", "wait"},
     {"P op a [] @1", "P op b [] @2 +reply", "P op c [] @3", "Ruling op why [] @4", "Ruling op why2 [] @5"}},
    {"M1, P, M2, M3: the wait returns M3, M1 and M2 are answered, P stays in its place",
     {"send M op M1", "send P op p", "send M op M2", "send M op M3", "wait", "replies", "wait"},
     {"M op M3 [] @4 +reply",
      "model change was replaced by a newer change before activation,"
      "model change was replaced by a newer change before activation,-",
      "P op p [] @2"}},
    {"collect: newest model change wins, compaction collected, a ruling and a prompt with reply stay",
     {"send M op M1", "send Compact op -", "send Ruling op r", "send PR op q", "send P op p", "send M op M2",
      "collect", "replies", "stash"},
     {"mc=M op M2 [] @6 +reply; redirects=; prompts={P op p [] @5}; compact",
      "model change was replaced by a newer change before activation,-,-",
      "{Ruling op r [] @3}{P op q [] @4 +reply}"}},
    {"a model change taken by a waiting session is superseded by one queued behind it in the channel",
     {"wait", "send M op M1", "send M op M2", "send P op p", "wait", "replies", "collect"},
     {"waiting", "M op M2 [] @2 +reply", "model change was replaced by a newer change before activation,-",
      "mc=-; redirects=; prompts={P op p [] @3}"}},
    {"prompts sent together while the session was busy merge when a waiting session takes them",
     {"wait", "send P op a", "send P op b", "send P x c", "wait", "wait"},
     {"waiting", "P op a\n\nb [] @1", "P x c [] @3"}},
    {"a Redirect while idle does not start a turn; the next collect delivers it before later ones",
     {"wait", "send R x r1", "send P op p", "wait", "send R x r2", "collect"},
     {"waiting", "P op p [] @2", "mc=-; redirects={R x r1 [] @1}{R x r2 [] @3}; prompts="}},
    {"a queued Redirect is not returned by the wait either",
     {"send R x r1", "send P op p", "wait", "mid"}, {"P op p [] @2", "{R x r1 [] @1}"}},
    {"a handed-back Redirect comes back first, as a Prompt",
     {"send P op p", "close R x r", "drain", "wait", "wait"}, {"P x r [] @2", "P op p [] @1"}},
    {"handed-back inputs keep their order ahead of newer ones",
     {"send P op new", "close P x h1", "close P x h2", "drain", "collect"},
     {"mc=-; redirects=; prompts={P x h1\n\nh2 [] @2}{P op new [] @1}"}},
    {"with the stop token cancelled the wait returns nothing; stash returns held, mid-turn, pending, channel",
     {"send P op p1", "send Answers op -", "wait", "send R x r", "send P op p2", "mid", "send R x r2",
      "send P op p3", "close P op h", "stop", "wait", "stash", "stash"},
     {"P op p1 [] @1", "{R x r [] @3}", "-",
      "{P op h [] @7}{Answers op  [] @2}{P op p2 [] @4}{R x r2 [] @5}{P op p3 [] @6}", ""}},
    {"the wait ends when every sender is gone and nothing is queued",
     {"send P op p", "drop", "wait", "wait"}, {"P op p [] @1", "-"}},
    {"a parked wait ends when the last sender goes",
     {"wait", "drop", "wait"}, {"waiting", "-"}},
    {"two signals while waiting with the flag honoured yield one new-message prompt",
     {"waitF", "signal", "signal", "waitF", "waitF"},
     {"waiting", "P mail You have a new message [] @0", "waiting"}},
    {"a signal while nothing waits is honoured by the next honouring wait only",
     {"signal", "send P op p", "wait", "waitF", "waitF"},
     {"P op p [] @1", "P mail You have a new message [] @1", "waiting"}},
};

TEST(SessionIngress, ScriptedCases) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::vector<std::string> shown;
    for (const auto& s : c.steps)
      if (auto out = f.step(s)) shown.push_back(*out);
    EXPECT_EQ(shown, c.shown);
  }
}

TEST(SessionIngress, IdleStampFollowsTheWaitAndNeverGoesNegative) {
  Fixture f;
  auto& wake = *f.ingress.wake();
  EXPECT_EQ(SessionIngress::idle_for(wake, *f.clock), std::nullopt);
  EXPECT_EQ(f.wait(), "waiting");
  EXPECT_EQ(wake.idle_since_ms.load(), static_cast<std::uint64_t>(f.clock->now_millis()));
  f.clock->advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(SessionIngress::idle_for(wake, *f.clock), std::chrono::milliseconds(1500));
  // A wake-up that starts the wait over does not reset how long the session has been idle.
  SessionIngress::signal_message(wake);
  EXPECT_EQ(f.wait(), "waiting");
  EXPECT_EQ(SessionIngress::idle_for(wake, *f.clock), std::chrono::milliseconds(1500));
  // The wall clock stepped back before the stamp: zero, not a huge or negative duration.
  f.clock->set_system(f.clock->now_system() - std::chrono::hours(1));
  EXPECT_EQ(SessionIngress::idle_for(wake, *f.clock), std::chrono::milliseconds(0));
  f.step("send P op p");
  EXPECT_EQ(f.wait().substr(0, 4), "P op");
  EXPECT_EQ(SessionIngress::idle_for(wake, *f.clock), std::nullopt);
  SessionIngress::mark_idle(wake, *f.clock);
  SessionIngress::mark_busy(wake);
  EXPECT_EQ(SessionIngress::idle_for(wake, *f.clock), std::nullopt);
}

TEST(SessionIngress, CallerTokenOrCoroutineCancellationEndsTheWaitAndKeepsInputs) {
  Fixture f;
  CancellationToken run;
  auto got = std::make_shared<std::optional<std::optional<IngressInput>>>();
  auto w = start(f.io, [&f, run, got]() -> asio::awaitable<void> {
    auto wait = f.ingress.next_input(run, false);
    *got = co_await std::move(wait);
  });
  settle(f.io);
  ASSERT_FALSE(*got);
  run.cancel();
  f.step("send P op p");  // lands in the same moment as the cancellation
  settle(f.io);
  ASSERT_TRUE(*got);
  EXPECT_FALSE(**got);
  EXPECT_EQ(f.wait(), "P op p [] @1");  // whether the cancelled wait took it or not, it is not lost

  got->reset();
  auto w2 = start(f.io, [&f, got]() -> asio::awaitable<void> {
    CancellationToken never;
    auto wait = f.ingress.next_input(never, true);
    *got = co_await std::move(wait);
  });
  settle(f.io);
  w2.cancel();
  settle(f.io);
  ASSERT_TRUE(*got);
  EXPECT_FALSE(**got);
}

TEST(TurnInterrupt, FireCancelsTheRunningTurnOnlyAndRearmGivesAFreshToken) {
  corvane::core::TurnInterrupt ti;
  auto first = ti.rearm();
  ti.fire();
  EXPECT_TRUE(first.is_cancelled());
  auto second = ti.rearm();
  EXPECT_FALSE(second.is_cancelled());
  // Fired between turns: the next rearm throws the cancelled token away.
  ti.fire();
  auto third = ti.rearm();
  EXPECT_TRUE(second.is_cancelled());
  EXPECT_FALSE(third.is_cancelled());
  // Rearm lets the old token go without cancelling it.
  auto fourth = ti.rearm();
  EXPECT_FALSE(third.is_cancelled());
  EXPECT_FALSE(fourth.is_cancelled());
}

TEST(SessionIngress, ABacklogOfMoreThanAThousandInputsIsLoggedOnce) {
  Fixture f;
  corvane::log::Capture cap;
  auto count = [&] { return cap.count("corvane_core::ingress", "more than 1,000 inputs wait for the session"); };
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(f.tx.try_send(IngressInput::redirect(*f.clock, sources().at("x"), "r")));
  f.ingress.take_mid_turn_inputs();
  EXPECT_EQ(count(), 0u);
  for (int i = 0; i < 1001; ++i) ASSERT_TRUE(f.tx.try_send(IngressInput::prompt(*f.clock, sources().at("op"), "p", {})));
  f.ingress.take_mid_turn_inputs();
  f.ingress.take_mid_turn_inputs();
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(f.ingress.collect_turn_inputs().prompts.size(), 1u);
  f.ingress.take_mid_turn_inputs();  // worked down: the next backlog is logged again
  for (int i = 0; i < 1001; ++i) ASSERT_TRUE(f.tx.try_send(IngressInput::prompt(*f.clock, sources().at("op"), "p", {})));
  f.ingress.take_mid_turn_inputs();
  f.ingress.take_mid_turn_inputs();
  EXPECT_EQ(count(), 2u);
}

// Eight sender threads and a signalling thread against a session loop that takes inputs by every
// road (wait, collect, mid-turn, hand-back) and stashes the rest at the end: each input is seen once.
TEST(SessionIngress, StressEveryInputIsTakenExactlyOnce) {
  constexpr int kSenders = 8;
  constexpr int kEach = 10000;
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  auto [tx, ingress] = SessionIngress::make(clock);
  auto wake = ingress.wake();
  std::vector<int> seen(kSenders * kEach, 0);
  int synthetic = 0;
  auto record = [&](const IngressInput& in) {
    if (in.client_refs.empty()) {
      ++synthetic;
      return;
    }
    for (auto& r : in.client_refs) ++seen[std::stoi(r)];
  };
  start(io, [&]() -> asio::awaitable<void> {
    for (int i = 0;; ++i) {
      CancellationToken never;
      auto wait = ingress.next_input(never, true);
      auto in = co_await std::move(wait);
      if (!in) break;
      if (i % 7 == 0) {
        ingress.close_pending(std::move(*in));  // taken again after the next drain
      } else {
        record(*in);
      }
      if (i % 7 == 3) ingress.drain_pending();
      if (i % 3 == 0) {
        auto t = ingress.collect_turn_inputs();
        for (auto& r : t.redirects) record(r);
        for (auto& p : t.prompts) record(p);
      } else if (i % 3 == 1) {
        for (auto& r : ingress.take_mid_turn_inputs()) record(r);
      }
    }
    for (auto& in : ingress.stash_at_park()) record(in);
  });
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([tx = tx, s, clock] {
      const PromptSource& src = sources().at(s % 2 ? "op" : "x");
      for (int i = 0; i < kEach; ++i) {
        int id = s * kEach + i;
        // Answers stay queued until a wait takes them one by one; a few keep the queue walks short.
        IngressInput in = i % 5 == 0    ? IngressInput::redirect(*clock, src, "r")
                          : i % 97 == 1 ? IngressInput::answers(*clock, src, {})
                                       : IngressInput::prompt(*clock, src, "p", {});
        in.client_refs.push_back(std::to_string(id));
        ASSERT_TRUE(tx.try_send(std::move(in)));
      }
    });
  }
  std::atomic<bool> sending{true};
  std::thread signaller([&] {
    for (int i = 0; i < 2000 && sending.load(); ++i) SessionIngress::signal_message(*wake);
  });
  { auto gone = std::move(tx); }
  std::thread loop([&] { io.run(); });
  for (auto& t : senders) t.join();
  sending.store(false);
  signaller.join();
  loop.join();
  for (int id = 0; id < kSenders * kEach; ++id) ASSERT_EQ(seen[id], 1) << "input " << id;
  EXPECT_LE(synthetic, 2000);
}

}  // namespace corvane_ingress_test
