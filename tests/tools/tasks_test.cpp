// TaskOutput and TaskStop through their calls: the reply texts, the filter's rules, and the stop of jobs
// and monitors (a monitor's watch played by the test).
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/async/async_testkit.h"
#include "testkit/temp_dir.h"
#include "tools/bash.h"
#include "tools/tasks.h"

namespace corvane::tools::tasks_test {
namespace {

namespace fs = std::filesystem;
using corvane_async_testkit::start;
using nlohmann::json;

class TasksTest : public ::testing::Test {
 protected:
  testkit::TempDir dir{"tasks"};
  fs::path root = fs::canonical(dir.path());
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<BackgroundJobs> jobs = std::make_shared<BackgroundJobs>(clock);
  asio::io_context io;
  core::ToolContext ctx;
  TaskOutput output{jobs};
  TaskStop stop{jobs};

  bool run_until(const std::function<bool()>& done) {
    while (!done()) {
      io.restart();
      if (io.run_one() == 0) return false;
    }
    return true;
  }
  // Starts `command` as job `command` (shown as `shown` in the footer) and runs it to its end.
  std::string finished_job(const std::string& command, const std::string& shown = "") {
    auto child = spawn_bash_child(command, root);
    EXPECT_TRUE(child);
    auto id = background::spawn_job(io.get_executor(), *jobs, shown.empty() ? command : shown, std::move(*child),
                                     std::nullopt);
    EXPECT_TRUE(id);
    auto done = background::watcher_done(*jobs, *id);
    EXPECT_TRUE(run_until([&] { return done->is_cancelled(); }));
    return *id;
  }
  // "ok: <text>", "failed: <text>" or "error: <message>".
  std::string call(const Tool& tool, json args, async::CancellationToken cancel = {}) {
    std::optional<core::ToolResult> out;
    start(io, [&]() -> asio::awaitable<void> { out = co_await tool.call(std::move(args), ctx, cancel); });
    EXPECT_TRUE(run_until([&] { return out.has_value(); }));
    if (!out) return "(no answer)";
    if (!*out) return "error: " + out->error().message();
    return ((*out)->is_failure() ? "failed: " : "ok: ") + std::get<core::ToolBody::Inline>((*out)->body.value).text;
  }
};

TEST_F(TasksTest, TaskOutputReplies) {
  const std::string id = finished_job("printf out; printf 'err\\n' >&2");
  clock->advance(std::chrono::milliseconds(3900));
  EXPECT_EQ(call(output, json{{"task_id", id}}),
            "ok: out\n[stderr]\nerr\n\n[printf out; printf 'err\\n' >&2 \xC2\xB7 exited with code 0 \xC2\xB7 3s elapsed]");
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(call(output, json{{"task_id", id}, {"filter", nullptr}}),
            "ok: (no new output)\n\n[printf out; printf 'err\\n' >&2 \xC2\xB7 exited with code 0 \xC2\xB7 4s elapsed]");

  // The footer shows the command's first line, cut at 60 characters.
  const std::string long_line = "echo " + std::string(70, 'z');
  const std::string long_id = finished_job("exit 2", "  " + long_line + "\nsecond line");
  EXPECT_EQ(call(output, json{{"task_id", long_id}}),
            "ok: (no new output)\n\n[" + long_line.substr(0, 60) + "\xE2\x80\xA6 \xC2\xB7 exited with code 2 \xC2\xB7 0s elapsed]");

  // A running job with a partial line: nothing new yet.
  auto child = spawn_bash_child("printf abc; exec sleep 300", root);
  ASSERT_TRUE(child);
  core::ToolContext seen_ctx;
  std::string seen;
  seen_ctx.output_hook = std::make_shared<const core::OutputHook>([&](std::string_view s) { seen.append(s); });
  const auto running = background::spawn_job(io.get_executor(), *jobs, "sleeper", std::move(*child), seen_ctx);
  ASSERT_TRUE(running);
  ASSERT_TRUE(run_until([&] { return seen == "abc"; }));
  EXPECT_EQ(call(output, json{{"task_id", *running}}), "ok: (no new output)\n\n[sleeper \xC2\xB7 running \xC2\xB7 0s elapsed]");

  // TaskStop on jobs.
  EXPECT_EQ(call(stop, json{{"task_id", *running}}), "ok: Stopped background job `" + *running + "` and its process tree.");
  EXPECT_EQ(call(stop, json{{"task_id", *running}}), "ok: Background job `" + *running + "` had already finished (killed).");
  EXPECT_EQ(call(stop, json{{"task_id", id}}), "ok: Background job `" + id + "` had already finished (exited with code 0).");
  EXPECT_EQ(call(stop, json{{"task_id", "bg_77"}}),
            "failed: no background task with id `bg_77` \xE2\x80\x94 it may have already been reaped or never existed.");
  auto done = background::watcher_done(*jobs, *running);
  ASSERT_TRUE(run_until([&] { return done->is_cancelled(); }));
  EXPECT_EQ(call(output, json{{"task_id", *running}}), "ok: abc\n\n[sleeper \xC2\xB7 killed \xC2\xB7 0s elapsed]");
}

TEST_F(TasksTest, ArgumentsAndIds) {
  const std::string no_job_9 =
      "failed: no background job with id `bg_9` \xE2\x80\x94 it may have been killed, already reaped, or never "
      "existed. Use the id returned when you started it.";
  const std::string monitor_text =
      "` is a monitor, not a background job. Monitor events stream to you automatically as they happen, and the full "
      "transcript is written to the capture file reported when the monitor started \xE2\x80\x94 Read that file for "
      "history. TaskOutput reads background jobs (`bg_*`) only.";
  struct Case {
    json args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {json::object(), "error: invalid arguments for `TaskOutput`: missing required string `task_id`"},
      {json{{"task_id", 7}}, "error: invalid arguments for `TaskOutput`: missing required string `task_id`"},
      // A monitor id is answered before the filter is looked at.
      {json{{"task_id", "mon_3"}, {"filter", 5}}, "failed: `mon_3" + monitor_text},
      {json{{"task_id", "mon_"}}, "failed: `mon_" + monitor_text},
      {json{{"task_id", "mon"}}, "failed: no background job with id `mon` \xE2\x80\x94 it may have been killed, already "
                                 "reaped, or never existed. Use the id returned when you started it."},
      {json{{"task_id", "bg_9"}}, no_job_9},
      {json{{"task_id", "bg_9"}, {"filter", nullptr}}, no_job_9},
      {json{{"task_id", "bg_9"}, {"filter", std::string(1024, 'a')}}, no_job_9},
      {json{{"task_id", "bg_9"}, {"filter", std::string(1025, 'a')}},
       "error: invalid arguments for `TaskOutput`: `filter` is too long (1025 bytes; max 1024)"},
      {json{{"task_id", "bg_9"}, {"filter", 3}}, "error: invalid arguments for `TaskOutput`: `filter` must be a string"},
      {json{{"task_id", "bg_9"}, {"filter", json::array()}},
       "error: invalid arguments for `TaskOutput`: `filter` must be a string"},
      {json{{"task_id", "bg_9"}, {"filter", "a("}},
       "error: invalid arguments for `TaskOutput`: `filter` is not a valid regular expression: missing ): a("},
      // Within the byte limit but past the compiled-size limit.
      {json{{"task_id", "bg_9"}, {"filter", "\\pL{200}"}},
       "error: invalid arguments for `TaskOutput`: `filter` is not a valid regular expression: pattern too large - "
       "compile failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(output, c.args), c.want) << c.args.dump();

  EXPECT_EQ(call(stop, json{{"id", "bg_1"}}), "error: invalid arguments for `TaskStop`: missing required string `task_id`");
  EXPECT_EQ(call(stop, json{{"task_id", "mon_0"}}),
            "failed: no monitor with id `mon_0` \xE2\x80\x94 monitors are not available in this session.");
  EXPECT_EQ(call(stop, json{{"task_id", "mon"}}),
            "failed: no background task with id `mon` \xE2\x80\x94 it may have already been reaped or never existed.");

  EXPECT_EQ(output.gate_subject(json::object()), core::GateSubject{core::GateSubject::Nothing{}});
  EXPECT_EQ(stop.gate_subject(json::object()), core::GateSubject{core::GateSubject::OpaqueSideEffect{}});
  EXPECT_EQ(output.input_schema().dump(),
            R"({"properties":{"filter":{"description":"Optional regular expression; only output lines matching it are returned. Maximum 1,024 UTF-8 bytes.","type":"string"},"task_id":{"description":"The id of the background job to read, as returned when it started (e.g. `bg_1`).","type":"string"}},"required":["task_id"],"type":"object"})");
  EXPECT_EQ(stop.input_schema().dump(),
            R"({"properties":{"task_id":{"description":"The id of the background task to stop, as returned when it started (e.g. `bg_1`, `mon_2`).","type":"string"}},"required":["task_id"],"type":"object"})");
}

TEST(TaskOutputStreams, FilterLinesAndDroppedBytes) {
  const re2::RE2 every("");
  const re2::RE2 digits("[0-9]");
  const re2::RE2 anchored("^b$");
  const std::string dropped_7 = "\xE2\x80\xA6 [7 earlier bytes dropped \xE2\x80\x94 output outran reads] \xE2\x80\xA6\n";
  struct Case {
    std::string bytes;
    std::uint64_t dropped;
    const re2::RE2* filter;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a\nb\n", 0, nullptr, "a\nb\n"},
      {"\xff" "a", 0, nullptr, "\xEF\xBF\xBD" "a"},
      {"", 0, &every, ""},
      {"a\nb\n", 0, &every, "a\nb"},
      {"a\r\n\r\nb\r", 0, &every, "a\n\nb\r"},
      {"x\ry\n", 0, &every, "x\ry"},
      {"a1\nb\nc2", 0, &digits, "a1\nc2"},
      {"a\nb\r\nc", 0, &anchored, "b"},
      {"a\nb\n", 0, &digits, ""},
      {"a\nb\n", 7, &digits, dropped_7},
      {"", 7, nullptr, dropped_7},
      {"1\n", 7, &digits, dropped_7 + "1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tasks::format_stream(c.bytes, c.dropped, c.filter), c.want) << c.bytes;

  // Every line filtered out, nothing dropped: nothing new; the stderr section only when it shows text.
  JobSnapshot snap;
  snap.command = "cmd";
  snap.status = JobStatus{JobStatus::Running{}};
  snap.stdout_bytes = "x\n";
  snap.stderr_bytes = "y\n";
  EXPECT_EQ(tasks::render_snapshot(snap, &digits), "(no new output)\n\n[cmd \xC2\xB7 running \xC2\xB7 0s elapsed]");
  snap.stderr_bytes = "2\n";
  EXPECT_EQ(tasks::render_snapshot(snap, &digits), "[stderr]\n2\n\n[cmd \xC2\xB7 running \xC2\xB7 0s elapsed]");
  snap.stdout_bytes = "1";
  snap.stderr_bytes = "";
  snap.stdout_dropped = 7;
  EXPECT_EQ(tasks::render_snapshot(snap, nullptr), dropped_7 + "1\n\n[cmd \xC2\xB7 running \xC2\xB7 0s elapsed]");
}

// A sink that takes everything (the stops below never deliver).
class NullSink final : public SelfPromptSink {
 public:
  SelfPromptResult deliver(std::string_view, events::WakeReason, std::string) override { return {}; }
};

TEST_F(TasksTest, TaskStopEndsOnlyTheSessionsOwnMonitors) {
  auto registry = std::make_shared<MonitorRegistry>(io.get_executor(), clock);
  auto mine = registry->register_monitor("alice", "tail the log", std::nullopt);
  auto theirs = registry->register_monitor("bob", "bob's watch", std::nullopt);
  auto with_file = registry->register_monitor("alice", "build", fs::path("/tmp/cap-1.tmp"));
  ASSERT_TRUE(mine && theirs && with_file);
  TaskStop alice(jobs, TaskStop::MonitorAccess{"alice", registry});

  // Another session's monitor counts as absent and runs on.
  EXPECT_EQ(call(alice, json{{"task_id", theirs->id}}),
            "failed: no monitor with id `" + theirs->id + "` \xE2\x80\x94 it may have already stopped or never existed.");
  EXPECT_FALSE(theirs->stop.is_cancelled());

  // The stop is answered once the watch has ended; the entry is gone before that.
  clock->advance(std::chrono::seconds(5));
  std::optional<core::ToolResult> out;
  const json stop_mine{{"task_id", mine->id}};
  start(io, [&]() -> asio::awaitable<void> { out = co_await alice.call(stop_mine, ctx, async::CancellationToken()); });
  ASSERT_TRUE(run_until([&] { return mine->stop.is_cancelled(); }));
  io.restart();
  io.poll();
  EXPECT_FALSE(out.has_value());
  EXPECT_EQ(registry->take_for_stop(mine->id, "alice"), std::nullopt);
  mine->finished.cancel();
  ASSERT_TRUE(run_until([&] { return out.has_value(); }));
  EXPECT_EQ(std::get<core::ToolBody::Inline>((*out)->body.value).text,
            "Stopped monitor `" + mine->id + "` (tail the log) after 5s. No transcript file (no offload store wired).");
  EXPECT_EQ(call(alice, json{{"task_id", mine->id}}),
            "failed: no monitor with id `" + mine->id + "` \xE2\x80\x94 it may have already stopped or never existed.");

  // A watch that has ended already answers at once; the capture file is named.
  with_file->finished.cancel();
  EXPECT_EQ(call(alice, json{{"task_id", with_file->id}}),
            "ok: Stopped monitor `" + with_file->id + "` (build) after 5s. Full transcript: /tmp/cap-1.tmp");

  // A cancelled call ends with the cancellation; the monitor has been told to stop.
  auto again = registry->register_monitor("alice", "again", std::nullopt);
  async::CancellationToken cancel;
  cancel.cancel();
  EXPECT_EQ(call(alice, json{{"task_id", again->id}}, cancel), "error: tool `TaskStop` cancelled before completion");
  EXPECT_TRUE(again->stop.is_cancelled());
  EXPECT_FALSE(theirs->stop.is_cancelled());
}

}  // namespace
}  // namespace corvane::tools::tasks_test
