#include "core/session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/model_port.h"
#include "core/tool_output.h"

namespace corvane_session_test {

using namespace corvane;
using core::Session;
using core::ToolOutput;

class FakePort final : public core::ModelPort {
 public:
  std::optional<settings::ModelBinding> own;
  std::uint32_t window = 0;
  std::optional<settings::ModelBinding> session_binding() const override { return own; }
  std::uint32_t context_window() const override { return window; }
};

settings::ModelBinding binding(std::string model) {
  settings::ModelBinding b;
  b.model = std::move(model);
  b.upstream = "up";
  return b;
}

TEST(SessionCompaction, DueAtTheThresholdOfTheWindow) {
  const double nan = std::nan("");
  struct Case {
    std::uint32_t fixed;
    std::uint32_t port;
    double fraction;
    std::uint32_t used;
    bool due;
  };
  const std::vector<Case> cases{
      {200'000, 0, 0.8, 160'000, true},   {200'000, 0, 0.8, 159'999, false}, {0, 200'000, 0.8, 160'000, true},
      {0, 200'000, 0.8, 159'999, false},  {200'000, 0, 0.0, 200'000, false}, {200'000, 0, -1.0, 200'000, false},
      {200'000, 0, nan, 200'000, false},  {200'000, 0, 2.0, 199'999, false}, {200'000, 0, 2.0, 200'000, true},
      {0, 0, 0.8, 4'000'000'000u, false}, {100, 999, 0.5, 50, true},        {100, 999, 0.5, 49, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fixed << "/" << c.port << "/" << c.fraction << "/" << c.used);
    Session s;
    auto port = std::make_shared<FakePort>();
    port->window = c.port;
    s.model_port = port;
    s.fixed_context_window = c.fixed;
    s.compaction_threshold = c.fraction;
    s.used_tokens = c.used;
    EXPECT_EQ(s.compaction_due(), c.due);
  }
  Session without_port;
  without_port.compaction_threshold = 0.8;
  without_port.used_tokens = 10;
  EXPECT_EQ(without_port.context_window(), 0u);
  EXPECT_FALSE(without_port.compaction_due());
}

TEST(SessionBindings, ActiveAndSnapshot) {
  Session s;
  EXPECT_EQ(s.active_binding(), std::nullopt);
  s.configured_binding = binding("configured");
  EXPECT_EQ(s.active_binding(), binding("configured"));
  s.handoff_binding = binding("handoff");
  EXPECT_EQ(s.active_binding(), binding("handoff"));

  auto port = std::make_shared<FakePort>();
  s.model_port = port;
  EXPECT_EQ(core::run::binding_snapshot(s, binding("directive")), binding("directive"));
  port->own = binding("own");
  EXPECT_EQ(core::run::binding_snapshot(s, binding("directive")), binding("own"));
}

hash::Digest32 digest(std::uint8_t b) {
  hash::Digest32 d{};
  d.fill(b);
  return d;
}

ToolOutput read_of(std::string path, std::uint8_t h) {
  auto out = ToolOutput::inline_text("ok");
  out.file_read = core::FileRead{std::move(path), digest(h)};
  return out;
}

ToolOutput write_of(std::string path, std::optional<std::uint8_t> before, std::optional<std::uint8_t> after) {
  auto out = ToolOutput::inline_text("ok");
  core::FileWrite w;
  w.path = std::move(path);
  if (before) w.prev_hash = digest(*before);
  if (after) w.next_hash = digest(*after);
  w.kind = events::FileChangeKind::Modified;
  out.file_write = std::move(w);
  return out;
}

const std::string kNote =
    "a.txt was changed by another agent or an external change since you last read it \u2014 re-read if your edit "
    "depends on the rest of it.";

// Each step: the call's output, the note it gets (checked before its effects apply), then its effects.
TEST(SessionReadSet, StaleReadSequence) {
  struct Step {
    std::string name;
    ToolOutput output;
    std::optional<std::string> note;
  };
  const std::vector<Step> steps{
      {"write before any read: empty read set", write_of("z.txt", 1, 2), std::nullopt},
      {"read b", read_of("b.txt", 9), std::nullopt},
      {"write to a file never read", write_of("c.txt", 1, 2), std::nullopt},
      {"read a at 1", read_of("a.txt", 1), std::nullopt},
      {"edit from 1: unchanged since the read", write_of("a.txt", 1, 2), std::nullopt},
      {"second edit right after: the read set holds the hash after", write_of("a.txt", 2, 3), std::nullopt},
      {"someone else changed it to 7", write_of("a.txt", 7, 8), kNote},
      {"removed after our read of 8: no hash after", write_of("a.txt", 8, std::nullopt), std::nullopt},
      {"recreated: nothing read since the removal", write_of("a.txt", std::nullopt, 4), std::nullopt},
      {"a write that found no file where the session knew one", write_of("a.txt", std::nullopt, 5), kNote},
  };
  Session s;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(s.stale_read_note(step.output), step.note);
    s.apply_tool_effects(step.output);
  }
  EXPECT_EQ(s.read_set.at("a.txt"), digest(5));
  EXPECT_EQ(s.read_set.at("b.txt"), digest(9));
}

TEST(SessionToolEffects, AppliesEachFieldAndLeavesTheRest) {
  Session s;
  s.working_directory = "/w";
  s.memory_summary = "old summary";
  s.notes = std::vector<std::string>{"n0"};

  auto out = ToolOutput::inline_text("ok");
  out.working_directory = "/w/sub";
  out.compaction_handoff = "next: finish X";
  out.notes.v = core::ListEffect::Replace{{"n1", "n2"}};
  s.apply_tool_effects(out);
  EXPECT_EQ(s.working_directory, "/w/sub");
  EXPECT_EQ(s.memory_summary, "old summary");
  EXPECT_EQ(s.compaction_handoff, "next: finish X");
  EXPECT_EQ(s.notes, (std::vector<std::string>{"n1", "n2"}));

  auto leave = ToolOutput::inline_text("ok");
  leave.memory_summary = "new summary";
  s.apply_tool_effects(leave);
  EXPECT_EQ(s.notes, (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(s.memory_summary, "new summary");
  EXPECT_EQ(s.working_directory, "/w/sub");

  auto clear = ToolOutput::inline_text("ok");
  clear.notes.v = core::ListEffect::Clear{};
  s.apply_tool_effects(clear);
  EXPECT_EQ(s.notes, std::nullopt);

  // A read and a write of one path in one output: the write is applied last.
  auto both = write_of("c.txt", 1, 2);
  both.file_read = core::FileRead{"c.txt", digest(1)};
  s.apply_tool_effects(both);
  EXPECT_EQ(s.read_set.at("c.txt"), digest(2));
}

}  // namespace corvane_session_test
