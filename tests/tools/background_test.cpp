// Background jobs with real bash children: ids, reads that hold back partial lines, the bounded buffers,
// the table's limit and pruning, stops, the table's end, and the Bash tool's background launch.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/async/async_testkit.h"
#include "base/uuid.h"
#include "process_probe.h"
#include "testkit/temp_dir.h"
#include "tools/background.h"
#include "tools/bash.h"
#include "tools/powershell.h"
#include "tools/registry.h"

namespace corvane::tools::background_test {
namespace {

namespace fs = std::filesystem;
using corvane_async_testkit::start;
using nlohmann::json;

using process_probe::await_end;
using process_probe::marker_alive;

std::string fresh_marker() {
  std::string id = ids::new_uuid_v4().to_string().substr(0, 8);
  return "BRISKLODE_BG_TEST_" + id + "=1";
}

class BackgroundJobsTest : public ::testing::Test {
 protected:
  testkit::TempDir dir{"background-jobs"};
  fs::path root = fs::canonical(dir.path());
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<BackgroundJobs> jobs = std::make_shared<BackgroundJobs>(clock);
  asio::io_context io;
  std::string seen;  // what the output hook was shown

  core::ToolContext context() {
    core::ToolContext ctx;
    ctx.working_directory = root;
    ctx.workspace_root = root;
    ctx.output_hook = std::make_shared<const core::OutputHook>([this](std::string_view s) { seen.append(s); });
    return ctx;
  }

  std::unique_ptr<ChildHandle> child(const std::string& command) {
    auto c = spawn_bash_child(command, root);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }
  std::expected<std::string, std::string> spawn(const std::string& command) {
    return background::spawn_job(io.get_executor(), *jobs, command, child(command), context());
  }

  // Runs handlers until `done` holds; false when the context ran out of work first.
  static bool run_until(asio::io_context& ctx, const std::function<bool()>& done) {
    while (!done()) {
      ctx.restart();
      if (ctx.run_one() == 0) return false;
    }
    return true;
  }
  bool run_until(const std::function<bool()>& done) { return run_until(io, done); }
  void await_watcher(const std::string& id) {
    auto done = background::watcher_done(*jobs, id);
    ASSERT_TRUE(done) << id;
    ASSERT_TRUE(run_until([&] { return done->is_cancelled(); })) << id;
  }
  JobSnapshot read(const std::string& id) {
    auto snap = background::read_new_output(*jobs, id);
    EXPECT_TRUE(snap) << id;
    return snap ? std::move(*snap) : JobSnapshot{};
  }
  // A fifo the job blocks on until the test writes a line to it.
  fs::path gate() {
    const fs::path p = root / ("gate-" + ids::new_uuid_v4().to_string().substr(0, 8));
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
    return p;
  }
  static void open_gate(const fs::path& p) {
    std::ofstream(p) << "\n";
  }
};

TEST(BackgroundJobIds, ParseAndForm) {
  constexpr auto none = std::nullopt;
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"bg_0", 0},
      {"bg_7", 7},
      {"bg_007", 7},
      {"bg_+7", 7},
      {"bg_18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"bg_18446744073709551616", none},
      {"bg_", none},
      {"bg_+", none},
      {"bg_++7", none},
      {"bg_-1", none},
      {"bg_1x", none},
      {"bg_7 ", none},
      {" bg_7", none},
      {"BG_7", none},
      {"mon_1", none},
      {"bg", none},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(background::parse_job_id(text), want) << text;
  EXPECT_EQ(background::job_id_text(0), "bg_0");
  EXPECT_EQ(background::job_id_text(42), "bg_42");
}

TEST(JobStatusText, Describe) {
  EXPECT_EQ(JobStatus{JobStatus::Running{}}.describe(), "running");
  EXPECT_EQ(JobStatus{JobStatus::Exited{0}}.describe(), "exited with code 0");
  EXPECT_EQ(JobStatus{JobStatus::Exited{-2}}.describe(), "exited with code -2");
  EXPECT_EQ(JobStatus{JobStatus::Exited{std::nullopt}}.describe(), "exited (terminated by signal)");
  EXPECT_EQ(JobStatus{JobStatus::Killed{}}.describe(), "killed");
  EXPECT_EQ(JobStatus{JobStatus::Failed{"boom"}}.describe(), "failed: boom");
}

// The ring under its edges: partial lines across the physical end of the storage, trims, chunks larger
// than the limit.
TEST(JobOutputBuffer, KeepsTheNewestBytesAndTakesWholeLines) {
  const std::size_t limit = kJobOutputLimit;
  {
    OutputBuffer b;
    b.append("a\nb\nc");
    EXPECT_EQ(b.take(false), "a\nb\n");
    EXPECT_EQ(b.take(false), "");
    b.append("d");
    EXPECT_EQ(b.take(true), "cd");
    EXPECT_EQ(b.take_dropped(), 0u);
  }
  {
    // The line feed lands in the wrapped part, then in the unwrapped part only.
    OutputBuffer b;
    b.append(std::string(limit - 4, 'x'));
    EXPECT_EQ(b.take(true).size(), limit - 4);
    b.append("12\n45\n78");  // physical end after "12\n4"
    EXPECT_EQ(b.take(false), "12\n45\n");
    b.append("9\nab");
    EXPECT_EQ(b.take(false), "789\n");
    EXPECT_EQ(b.take(true), "ab");
  }
  {
    OutputBuffer b;
    b.append(std::string(limit - 1, 'a'));
    b.append("bcd");  // two bytes fall off the front
    EXPECT_EQ(b.size(), limit);
    EXPECT_EQ(b.take_dropped(), 2u);
    EXPECT_EQ(b.take_dropped(), 0u);
    const std::string all = b.take(true);
    EXPECT_EQ(all.size(), limit);
    EXPECT_EQ(all.substr(limit - 5), "aabcd");
  }
  {
    OutputBuffer b;
    b.append("old");
    std::string big(limit + 5, 'z');
    big[4] = 'n';  // the last byte to fall off
    b.append(big);
    EXPECT_EQ(b.take_dropped(), 3u + 5u);
    const std::string all = b.take(true);
    EXPECT_TRUE(all == std::string(limit, 'z'));
  }
}

TEST_F(BackgroundJobsTest, ReadsHoldBackAPartialLineWhileTheJobRuns) {
  const fs::path hold = gate();
  auto id = spawn("printf 'a\\nb\\nc'; read -r _ < " + hold.string() + "; printf 'd\\n'; printf 'e\\n' >&2");
  ASSERT_EQ(id, "bg_0");
  ASSERT_TRUE(run_until([&] { return seen == "a\nb\nc"; }));
  JobSnapshot s = read("bg_0");
  EXPECT_EQ(s.stdout_bytes, "a\nb\n");
  EXPECT_EQ(s.status, JobStatus{JobStatus::Running{}});
  EXPECT_EQ(s.command, "printf 'a\\nb\\nc'; read -r _ < " + hold.string() + "; printf 'd\\n'; printf 'e\\n' >&2");
  // The rest of the line stays until its line feed.
  EXPECT_EQ(read("bg_0").stdout_bytes, "");

  open_gate(hold);
  await_watcher("bg_0");
  clock->advance(std::chrono::seconds(3));
  s = read("bg_0");
  EXPECT_EQ(s.stdout_bytes, "cd\n");
  EXPECT_EQ(s.stderr_bytes, "e\n");
  EXPECT_EQ(s.status, JobStatus{JobStatus::Exited{0}});
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(s.elapsed).count(), 3);

  // Bytes without any line feed wait too, and come whole once the job has ended.
  ASSERT_EQ(spawn("printf abc"), "bg_1");
  await_watcher("bg_1");
  EXPECT_EQ(read("bg_1").stdout_bytes, "abc");
}

TEST_F(BackgroundJobsTest, AStreamThatOutrunsItsReadsKeepsTheNewestMebibyte) {
  ASSERT_EQ(spawn("head -c 3000000 /dev/zero"), "bg_0");
  await_watcher("bg_0");
  JobSnapshot s = read("bg_0");
  EXPECT_EQ(s.stdout_bytes.size(), 1048576u);
  EXPECT_EQ(s.stdout_dropped, 1951424u);
  EXPECT_EQ(s.stderr_dropped, 0u);
  s = read("bg_0");
  EXPECT_EQ(s.stdout_bytes.size(), 0u);
  EXPECT_EQ(s.stdout_dropped, 0u);
}

TEST_F(BackgroundJobsTest, EndingsAreRecorded) {
  struct Case {
    std::string command;
    JobStatus want;
  };
  const std::vector<Case> cases = {
      {"exit 3", JobStatus{JobStatus::Exited{3}}},
      {"true", JobStatus{JobStatus::Exited{0}}},
      {"kill -9 $$", JobStatus{JobStatus::Exited{std::nullopt}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = background::job_id_text(i);
    ASSERT_EQ(spawn(cases[i].command), id);
    await_watcher(id);
    EXPECT_EQ(read(id).status, cases[i].want) << cases[i].command;
  }
  // Unknown ids read nothing and stop nothing.
  EXPECT_EQ(background::read_new_output(*jobs, "bg_99"), std::nullopt);
  EXPECT_EQ(background::read_new_output(*jobs, "bg_x"), std::nullopt);
  EXPECT_EQ(background::stop_job(*jobs, "bg_99"), JobStopOutcome{JobStopOutcome::NoSuchJob{}});
  EXPECT_EQ(background::stop_job(*jobs, "mon_0"), JobStopOutcome{JobStopOutcome::NoSuchJob{}});
}

TEST_F(BackgroundJobsTest, StopsKillTheTreeAndAreAnsweredOnce) {
  const std::string marker = fresh_marker();
  ASSERT_EQ(spawn("export " + marker + "; sleep 300 & echo started; wait"), "bg_0");
  ASSERT_TRUE(run_until([&] { return seen == "started\n"; }));
  EXPECT_EQ(background::stop_job(*jobs, "bg_0"), JobStopOutcome{JobStopOutcome::Stopped{}});
  EXPECT_EQ(background::stop_job(*jobs, "bg_0"),
            JobStopOutcome{JobStopOutcome::AlreadyFinished{JobStatus{JobStatus::Killed{}}}});
  await_watcher("bg_0");
  EXPECT_FALSE(marker_alive(marker));
  JobSnapshot s = read("bg_0");
  EXPECT_EQ(s.status, JobStatus{JobStatus::Killed{}});
  EXPECT_EQ(s.stdout_bytes, "started\n");

  // A finished job is only reported.
  ASSERT_EQ(spawn("true"), "bg_1");
  await_watcher("bg_1");
  EXPECT_EQ(background::stop_job(*jobs, "bg_1"),
            JobStopOutcome{JobStopOutcome::AlreadyFinished{JobStatus{JobStatus::Exited{0}}}});
  EXPECT_EQ(read("bg_1").status, JobStatus{JobStatus::Exited{0}});

  // A stop that comes before the watcher has seen the natural end (nothing runs the context here) wins.
  ASSERT_EQ(spawn("true"), "bg_2");
  EXPECT_EQ(background::stop_job(*jobs, "bg_2"), JobStopOutcome{JobStopOutcome::Stopped{}});
  await_watcher("bg_2");
  EXPECT_EQ(read("bg_2").status, JobStatus{JobStatus::Killed{}});
}

TEST_F(BackgroundJobsTest, LeftoversHoldingAPipeKeepTheJobRunningOthersEndWithIt) {
  // A leftover that keeps stdout open: the job runs on after its shell has exited.
  const std::string marker = fresh_marker();
  ASSERT_EQ(spawn("export " + marker + "; sleep 300 & echo $$"), "bg_0");
  ASSERT_TRUE(run_until([&] { return seen.ends_with("\n"); }));
  await_end(std::stoi(seen));
  io.restart();
  io.poll();
  EXPECT_EQ(read("bg_0").status, JobStatus{JobStatus::Running{}});
  EXPECT_TRUE(marker_alive(marker));
  EXPECT_EQ(background::stop_job(*jobs, "bg_0"), JobStopOutcome{JobStopOutcome::Stopped{}});
  await_watcher("bg_0");
  EXPECT_FALSE(marker_alive(marker));

  // A leftover that let go of the pipes: the shell's exit is recorded and the leftover ends with the job.
  seen.clear();
  ASSERT_EQ(spawn("sleep 300 >/dev/null 2>&1 & echo $!"), "bg_1");
  await_watcher("bg_1");
  JobSnapshot s = read("bg_1");
  EXPECT_EQ(s.status, JobStatus{JobStatus::Exited{0}});
  await_end(std::stoi(s.stdout_bytes));  // held the test until CTest's time-out were it left running
}

// A runtime that shuts down with jobs running takes their trees with it: the watcher's frame owns the child.
TEST_F(BackgroundJobsTest, JobsEndWithTheirRuntime) {
  {
    asio::io_context runtime;
    auto c = child("echo $$; exec sleep 300");
    ASSERT_TRUE(background::spawn_job(runtime.get_executor(), *jobs, "x", std::move(c), context()));
    ASSERT_TRUE(run_until(runtime, [&] { return seen.ends_with("\n"); }));
  }
  await_end(std::stoi(seen));  // held the test until CTest's time-out were it left running
}

// The limit of 64 entries, pruning of the oldest finished job that was read, refusals that take no
// number and leave nothing running, and the table's end killing every running tree.
TEST_F(BackgroundJobsTest, TheTableHoldsSixtyFourJobs) {
  const std::string marker = fresh_marker();
  ASSERT_EQ(spawn("true"), "bg_0");
  await_watcher("bg_0");
  for (int i = 1; i < 64; ++i) ASSERT_EQ(spawn("export " + marker + "; exec sleep 300"), background::job_id_text(i));

  // Full, and the finished job's end not read yet: refused, its tree killed at once.
  const std::string refused = fresh_marker();
  const std::string refusal =
      "too many background jobs (max 64). Free a slot first: read a finished job's output with TaskOutput, or stop a "
      "running one with TaskStop.";
  auto c = child("export " + refused + "; sleep 300 & sleep 301 & echo up; wait");
  {
    Fd out = c->take_stdout();  // the job table would take it: read here that the tree is up
    char buf[8];
    ASSERT_EQ(::read(out.get(), buf, 3), 3);
    auto r = background::spawn_job(io.get_executor(), *jobs, "x", std::move(c), context());
    EXPECT_EQ(r, std::unexpected(refusal));
  }
  EXPECT_FALSE(marker_alive(refused));

  // Its end read, the finished job makes room; the refused registration took no number.
  EXPECT_EQ(read("bg_0").status, JobStatus{JobStatus::Exited{0}});
  ASSERT_EQ(spawn("export " + marker + "; exec sleep 300"), "bg_64");
  EXPECT_EQ(background::read_new_output(*jobs, "bg_0"), std::nullopt);

  // 64 running: the Bash tool's launch is refused the same way and leaves no process behind.
  {
    // The tool holds the table too: it goes first.
    Bash bash(jobs, clock);
    std::optional<core::ToolResult> out;
    const core::ToolContext ctx = context();
    const json args{{"command", "export " + refused + "; sleep 300 & wait"}, {"run_in_background", true}};
    start(io, [&]() -> asio::awaitable<void> { out = co_await bash.call(args, ctx, async::CancellationToken()); });
    ASSERT_TRUE(run_until([&] { return out.has_value(); }));
    ASSERT_TRUE(out->has_value());
    EXPECT_EQ((*out)->failure_reason, refusal);
    EXPECT_FALSE(marker_alive(refused));
  }

  // The table's end: every running job is killed with its tree.
  std::vector<async::CancellationToken> done;
  for (int i = 1; i <= 64; ++i) done.push_back(*background::watcher_done(*jobs, background::job_id_text(i)));
  jobs.reset();
  ASSERT_TRUE(run_until([&] {
    for (auto& d : done)
      if (!d.is_cancelled()) return false;
    return true;
  }));
  EXPECT_FALSE(marker_alive(marker));
}

TEST_F(BackgroundJobsTest, BashAndPowerShellStartBackgroundJobs) {
  Bash bash(jobs, clock);
  std::optional<core::ToolResult> out;
  core::ToolContext ctx = context();
  auto call = [&](const Tool& tool, json args) {
    out.reset();
    start(io, [&, args]() -> asio::awaitable<void> { out = co_await tool.call(args, ctx, async::CancellationToken()); });
    EXPECT_TRUE(run_until([&] { return out.has_value(); }));
  };

  fs::create_directories(root / "sub");
  call(bash, json{{"command", " npm run dev\r\npwd"}, {"cwd", "sub"}, {"run_in_background", true}, {"timeout", 5}});
  ASSERT_TRUE(out->has_value());
  EXPECT_FALSE((*out)->is_failure());
  EXPECT_EQ(std::get<core::ToolBody::Inline>((*out)->body.value).text,
            "Started background job `bg_0` (`npm run dev`). Read its output with TaskOutput(task_id=\"bg_0\") and stop "
            "it with TaskStop(task_id=\"bg_0\").");
  EXPECT_EQ((*out)->working_directory, std::nullopt);
  await_watcher("bg_0");
  const JobSnapshot s = read("bg_0");
  EXPECT_TRUE(s.stdout_bytes.ends_with((root / "sub").string() + "\n")) << s.stdout_bytes;
  EXPECT_EQ(s.command, " npm run dev\r\npwd");

  // Numbers count on; the label is the first line as written, trimmed, never clipped.
  const std::string long_line(130, 'y');
  call(bash, json{{"command", "  : " + long_line + "  \nexit 1"}, {"run_in_background", true}});
  EXPECT_EQ(std::get<core::ToolBody::Inline>((*out)->body.value).text,
            "Started background job `bg_1` (`: " + long_line +
                "`). Read its output with TaskOutput(task_id=\"bg_1\") and stop it with TaskStop(task_id=\"bg_1\").");

  // PowerShell's job keeps the agent's text as its command; where pwsh is missing, the start fails.
  PowerShell ps(jobs, clock);
  call(ps, json{{"command", "Write-Output hi"}, {"run_in_background", true}});
  ASSERT_TRUE(out->has_value());
  const std::string& text = std::get<core::ToolBody::Inline>((*out)->body.value).text;
  if ((*out)->is_failure()) {
    EXPECT_TRUE(text.starts_with("could not start shell `")) << text;
    EXPECT_EQ(background::read_new_output(*jobs, "bg_2"), std::nullopt);
  } else {
    EXPECT_EQ(text.substr(0, 45), "Started background job `bg_2` (`Write-Output ");
    EXPECT_EQ(read("bg_2").command, "Write-Output hi");
  }
}

TEST(BackgroundJobsDefaults, TheDefaultSetSharesOneTable) {
  ToolRegistry r = ToolRegistry::with_defaults(EgressPolicy());
  ASSERT_NE(r.jobs(), nullptr);
  for (const char* name : {"Bash", "PowerShell", "TaskOutput", "TaskStop"}) EXPECT_NE(r.find(name), nullptr) << name;
}

}  // namespace
}  // namespace corvane::tools::background_test
