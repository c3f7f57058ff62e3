// The monitor registry's ids and per-session limit, the session sweep, the line splitter and the feed's
// batches against a scripted sink.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "tools/monitor_registry.h"

namespace corvane::tools::monitor_registry_test {
namespace {

// Answers each delivery with the next scripted result (delivered once the script is used up) and keeps
// what it was handed.
class ScriptedSink final : public SelfPromptSink {
 public:
  struct Delivery {
    std::string session;
    events::WakeReason reason;
    std::string text;
  };
  std::vector<SelfPromptResult> script;
  std::vector<Delivery> seen;

  SelfPromptResult deliver(std::string_view session, events::WakeReason reason, std::string text) override {
    seen.push_back({std::string(session), reason, std::move(text)});
    if (script.empty()) return {};
    SelfPromptResult r = script.front();
    script.erase(script.begin());
    return r;
  }
};

TEST(MonitorRegistry, SixteenRunningPerSessionIdsCountProcessWide) {
  asio::io_context io;
  MonitorRegistry reg(io.get_executor());
  std::vector<MonitorRegistration> alice;
  for (int i = 0; i < 16; ++i) {
    auto r = reg.register_monitor("alice", "watch " + std::to_string(i), std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, "mon_" + std::to_string(i));
    alice.push_back(*r);
  }
  EXPECT_EQ(reg.register_monitor("alice", "one more", std::nullopt),
            std::unexpected(std::string("this session already has 16 monitors; stop one with TaskStop first")));
  // Other sessions still start theirs, and the refusal took no id.
  auto bob = reg.register_monitor("bob", "bob's", std::nullopt);
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->id, "mon_16");
  // A session is matched by its whole identity.
  EXPECT_TRUE(reg.register_monitor("alice2", "x", std::nullopt));

  reg.unregister(alice[3].id);
  reg.unregister("mon_999");
  auto again = reg.register_monitor("alice", "again", std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, "mon_18");

  // The session sweep stops and removes every monitor of the session, and only those.
  const std::vector<async::CancellationToken> finished = reg.stop_session("alice");
  EXPECT_EQ(finished.size(), 16u);
  for (std::size_t i = 0; i < alice.size(); ++i) {
    if (i == 3) continue;
    EXPECT_TRUE(alice[i].stop.is_cancelled()) << i;
  }
  EXPECT_FALSE(alice[3].stop.is_cancelled()) << "unregistered before the sweep";
  EXPECT_TRUE(again->stop.is_cancelled());
  EXPECT_FALSE(bob->stop.is_cancelled());
  EXPECT_EQ(reg.take_for_stop(again->id, "alice"), std::nullopt);
  EXPECT_TRUE(reg.register_monitor("alice", "after the sweep", std::nullopt));

  // The returned tokens are the entries' own: the watches cancelling theirs is what the sweep's caller sees.
  for (std::size_t i = 0; i < alice.size(); ++i)
    if (i != 3) alice[i].finished.cancel();
  again->finished.cancel();
  for (const auto& f : finished) EXPECT_TRUE(f.is_cancelled());

  auto taken = reg.take_for_stop(bob->id, "bob");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->description, "bob's");
  EXPECT_EQ(taken->session, "bob");
  EXPECT_EQ(reg.take_for_stop(bob->id, "bob"), std::nullopt);
}

std::vector<std::string> split(const std::vector<std::string>& chunks, std::string* rest = nullptr) {
  LineSplitter s;
  std::vector<std::string> out;
  for (const auto& c : chunks) s.feed(c, out);
  if (rest) *rest = s.buffer();
  return out;
}

TEST(LineSplitter, LinesTruncationAndCarriageReturns) {
  const std::string mark = " \xE2\x80\xA6 [line truncated]";
  const std::string l4095(4095, 'a');
  const std::string l4096(4096, 'b');
  // A three-byte character whose first byte is the 4,096th.
  const std::string cut = std::string(4095, 'c') + "\xE2\x82\xAC" + "tail";
  struct Case {
    std::string name, input;
    std::vector<std::string> want;
    std::string rest;
  };
  const std::vector<Case> cases = {
      {"plain", "a\nb\n", {"a", "b"}, ""},
      {"partial last line", "a\nbc", {"a"}, "bc"},
      {"empty lines", "\n\n", {"", ""}, ""},
      {"crlf", "abc\r\n", {"abc"}, ""},
      {"two carriage returns", "abc\r\r\n", {"abc\r"}, ""},
      {"inner carriage return", "a\rb\n", {"a\rb"}, ""},
      {"4,095 bytes whole", l4095 + "\nnext\n", {l4095, "next"}, ""},
      {"4,096 bytes cut", l4096 + "\nnext\n", {l4096 + mark, "next"}, ""},
      {"the rest of a long line dropped", l4096 + "zzzz\nnext\nlast", {l4096 + mark, "next"}, "last"},
      {"a character cut at the edge", cut + "\nx\n", {std::string(4095, 'c') + "\xEF\xBF\xBD" + mark, "x"}, ""},
      {"invalid bytes", "\xff" "a\n", {"\xEF\xBF\xBD" "a"}, ""},
  };
  for (const auto& c : cases) {
    std::string rest;
    EXPECT_EQ(split({c.input}, &rest), c.want) << c.name;
    EXPECT_EQ(rest, c.rest) << c.name;
    // Fed a byte at a time, the same lines come out.
    std::vector<std::string> bytes;
    for (char ch : c.input) bytes.emplace_back(1, ch);
    EXPECT_EQ(split(bytes, &rest), c.want) << c.name << " (byte by byte)";
    EXPECT_EQ(rest, c.rest) << c.name << " (byte by byte)";
  }
  EXPECT_EQ(monitor::line_to_text("abc\r"), "abc");
  EXPECT_EQ(monitor::line_to_text("abc\r\r"), "abc\r");
}

TEST(MonitorFeed, BatchesCarryAHundredEventsAndTheDroppedCount) {
  asio::io_context io;
  MonitorRegistry reg(io.get_executor());
  MonitorFeed feed("mon_4", "alice", "tail app.log", std::nullopt);
  for (int i = 0; i < 2005; ++i) feed.push_event("e" + std::to_string(i));
  EXPECT_EQ(feed.pending.size(), 2000u);
  EXPECT_EQ(feed.pending.front(), "e5");
  EXPECT_EQ(feed.dropped_since_batch, 5u);
  EXPECT_EQ(feed.dropped_total, 5u);

  // Nothing wired: the events wait.
  EXPECT_EQ(feed.deliver_batch(reg), MonitorFeed::BatchOutcome::Kept);
  EXPECT_EQ(feed.pending.size(), 2000u);

  auto sink = std::make_shared<ScriptedSink>();
  sink->script = {std::unexpected(SelfPromptRefusal{"session is shutting down"}), {}};
  reg.wire_sink(sink);
  reg.wire_sink(std::make_shared<ScriptedSink>());  // a second wiring is ignored

  std::string want = "[monitor mon_4 \xE2\x80\x94 tail app.log]\n\xE2\x80\xA6 5 earlier lines dropped (events outran "
                     "delivery \xE2\x80\x94 full transcript in the capture file) \xE2\x80\xA6";
  for (int i = 5; i < 105; ++i) want += "\ne" + std::to_string(i);
  want += "\n(+1900 more queued for the next batch)";

  // Refused with a message: kept whole, the same batch goes again.
  EXPECT_EQ(feed.deliver_batch(reg), MonitorFeed::BatchOutcome::Kept);
  EXPECT_EQ(feed.pending.size(), 2000u);
  EXPECT_EQ(feed.dropped_since_batch, 5u);
  EXPECT_EQ(feed.deliver_batch(reg), MonitorFeed::BatchOutcome::Delivered);
  ASSERT_EQ(sink->seen.size(), 2u);
  EXPECT_EQ(sink->seen[0].text, want);
  EXPECT_EQ(sink->seen[1].text, want);
  EXPECT_EQ(sink->seen[1].session, "alice");
  EXPECT_EQ(sink->seen[1].reason, events::WakeReason::MonitorEvent);
  EXPECT_EQ(feed.pending.size(), 1900u);
  EXPECT_EQ(feed.dropped_since_batch, 0u);
  EXPECT_EQ(feed.dropped_total, 5u);

  // The next batch has no dropped line.
  EXPECT_EQ(feed.deliver_batch(reg), MonitorFeed::BatchOutcome::Delivered);
  EXPECT_TRUE(sink->seen[2].text.starts_with("[monitor mon_4 \xE2\x80\x94 tail app.log]\ne105\n"));
  EXPECT_TRUE(sink->seen[2].text.ends_with("\ne204\n(+1800 more queued for the next batch)"));

  // Refused without a message: the target is gone, nothing leaves the queue.
  sink->script = {std::unexpected(SelfPromptRefusal{std::nullopt})};
  EXPECT_EQ(feed.deliver_batch(reg), MonitorFeed::BatchOutcome::TargetGone);
  EXPECT_EQ(feed.pending.size(), 1800u);

  // An empty queue asks nothing of the sink.
  MonitorFeed quiet("mon_5", "alice", "quiet", std::nullopt);
  const std::size_t asked = sink->seen.size();
  EXPECT_EQ(quiet.deliver_batch(reg), MonitorFeed::BatchOutcome::Delivered);
  EXPECT_EQ(sink->seen.size(), asked);
  quiet.push_event("only");
  EXPECT_EQ(quiet.deliver_batch(reg), MonitorFeed::BatchOutcome::Delivered);
  EXPECT_EQ(sink->seen.back().text, "[monitor mon_5 \xE2\x80\x94 quiet]\nonly");

  // The sink gone: kept.
  sink.reset();
  quiet.push_event("later");
  EXPECT_EQ(quiet.deliver_batch(reg), MonitorFeed::BatchOutcome::Kept);
  EXPECT_EQ(quiet.pending.size(), 1u);
}

}  // namespace
}  // namespace corvane::tools::monitor_registry_test
