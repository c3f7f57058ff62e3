#include "base/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

namespace corvane::log_test {

using log::Level;

struct FilterCase {
  std::string_view spec;
  Level level;
  std::string_view target;
  bool enabled;
};

TEST(LogFilter, DirectivesChooseTheMostSpecificTarget) {
  const FilterCase cases[] = {
      {"info", Level::info, "corvane_events::writer", true},
      {"info", Level::debug, "corvane_events::writer", false},
      {"info", Level::error, "anything", true},
      {"warn", Level::info, "x", false},
      {"WARN", Level::warn, "x", true},
      {"trace", Level::trace, "x", true},
      {"off", Level::error, "x", false},
      {"corvane_events=debug", Level::debug, "corvane_events", true},
      {"corvane_events=debug", Level::debug, "corvane_events::writer::worker", true},
      {"corvane_events=debug", Level::debug, "corvane_eventsx", false},   // whole segments only
      {"corvane_events=debug", Level::debug, "corvane_router", false},    // default stays info
      {"corvane_events=debug", Level::info, "corvane_router", true},
      {"warn,corvane_events::reader=trace", Level::trace, "corvane_events::reader", true},
      {"warn,corvane_events::reader=trace", Level::info, "corvane_events::writer", false},
      {"corvane_events=off,corvane_events::writer=info", Level::info, "corvane_events::writer", true},
      {"corvane_events=off,corvane_events::writer=info", Level::error, "corvane_events::reader", false},
      {"corvane_events::writer=info,corvane_events=off", Level::info, "corvane_events::writer", true},
      {"corvane_events::reader", Level::trace, "corvane_events::reader", true},  // bare target: every level
      {" debug , x=error ", Level::debug, "y", true},
      {" debug , x=error ", Level::warn, "x", false},
      {"x=debug,x=error", Level::debug, "x", false},  // the later directive for a target wins
  };
  for (const FilterCase& c : cases) {
    log::set_filter(c.spec);
    EXPECT_EQ(log::enabled(c.level, c.target), c.enabled)
        << "spec '" << c.spec << "' level " << log::level_name(c.level) << " target " << c.target;
  }
  log::set_filter("info");
}

TEST(LogFilter, UnreadableDirectivesAreSkippedAndReported) {
  auto complaints = log::set_filter("debug,x=loud,=info,y=warn");
  ASSERT_EQ(complaints.size(), 2u);
  EXPECT_EQ(complaints[0], "unreadable log filter directive `x=loud`");
  EXPECT_TRUE(log::enabled(Level::debug, "z"));
  EXPECT_FALSE(log::enabled(Level::info, "y"));
  log::set_filter("info");
}

TEST(LogFormat, FieldsFollowTheMessageAndStringsAreQuotedWhenNeeded) {
  EXPECT_EQ(log::format_line("corvane_events::writer", "writer started",
                             {{"path", "/data/task-1/events.db"}, {"queue", 256}, {"ok", true}, {"lag", -3}}),
            "corvane_events::writer: writer started path=/data/task-1/events.db queue=256 ok=true lag=-3");
  EXPECT_EQ(log::format_line("t", "m", {{"error", "disk full: no space"}, {"empty", ""}, {"q", "a\"b\nc"}}),
            "t: m error=\"disk full: no space\" empty=\"\" q=\"a\\\"b\\nc\"");
  EXPECT_EQ(log::format_line("t", "m", {{"ratio", 0.5}, {"big", std::uint64_t{18446744073709551615ULL}}}),
            "t: m ratio=0.5 big=18446744073709551615");
}

TEST(LogCapture, SeesOnlyRecordsThatPassTheFilterWithTheirFields) {
  log::set_filter("info,noisy=error");
  log::Capture outer;
  {
    log::Capture inner;
    log::warn("corvane_events::reader", "unrecognized payload kind", {{"kind", "x.y"}, {"count", 1}});
    log::debug("corvane_events::reader", "filtered out");
    log::warn("noisy", "filtered out too");
    auto recs = inner.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, Level::warn);
    EXPECT_EQ(recs[0].target, "corvane_events::reader");
    EXPECT_EQ(recs[0].message, "unrecognized payload kind");
    ASSERT_NE(recs[0].field("kind"), nullptr);
    EXPECT_EQ(*recs[0].field("kind"), "x.y");
    EXPECT_EQ(*recs[0].field("count"), "1");
    EXPECT_EQ(recs[0].field("absent"), nullptr);
  }
  log::info("after", "inner gone");
  EXPECT_EQ(outer.count("corvane_events::reader", "unrecognized payload kind"), 1u);
  EXPECT_EQ(outer.count("after", "inner gone"), 1u);
  log::set_filter("info");
}

TEST(LogCapture, RecordsFromManyThreadsWhileTheFilterChangesAreNotLost) {
  log::set_filter("warn");
  log::Capture cap;
  // Thousands of console lines are of no use in the test's output.
  std::fflush(stdout);
  const int saved_stdout = ::dup(STDOUT_FILENO);
  const int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, STDOUT_FILENO);
  constexpr int kThreads = 8, kEach = 500;
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    // Replacing the filter must never drop a record that every filter in play lets through.
    for (int i = 0; !stop.load(); ++i) log::set_filter(i % 2 ? "warn,other=trace" : "error,corvane_test=warn");
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) log::warn("corvane_test::threads", "tick", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  flipper.join();
  std::fflush(stdout);
  ::dup2(saved_stdout, STDOUT_FILENO);
  ::close(saved_stdout);
  ::close(devnull);
  EXPECT_EQ(cap.count("corvane_test::threads", "tick"), static_cast<std::size_t>(kThreads * kEach));
  log::set_filter("info");
}

// Runs `fn` with standard output sent to a pseudo-terminal and returns what arrived there.
template <class Fn>
std::string console_output_on_a_terminal(Fn fn) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty failed";
    return {};
  }
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(slave, STDOUT_FILENO);
  fn();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(slave);
  std::string out;
  char buf[4096];
  struct pollfd pfd{master, POLLIN, 0};
  // Waits only for bytes already written to arrive through the terminal; not a timing assertion.
  while (::poll(&pfd, 1, 2000) > 0) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.find("last record") != std::string::npos) break;
  }
  ::close(master);
  return out;
}

TEST(LogConsole, ColouredOnATerminalUnlessNoColorIsSetNonEmpty) {
  ::setenv("TERM", "xterm-256color", 1);
  ::setenv("CORVANE_LOG", "info", 1);
  struct Case {
    const char* no_color;  // nullptr: unset
    bool coloured;
  };
  const Case cases[] = {{nullptr, true}, {"", true}, {"1", false}};
  for (const Case& c : cases) {
    if (c.no_color) ::setenv("NO_COLOR", c.no_color, 1); else ::unsetenv("NO_COLOR");
    std::string out = console_output_on_a_terminal([] {
      log::init_from_env();
      log::warn("corvane_test::console", "last record", {{"n", 7}});
    });
    EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.coloured) << (c.no_color ? c.no_color : "(unset)") << ": " << out;
    EXPECT_NE(out.find("corvane_test::console: last record n=7"), std::string::npos) << out;
  }
  ::unsetenv("NO_COLOR");
  log::init_from_env();
}

TEST(LogConsole, LineHasUtcTimeLevelTargetMessageAndFields) {
  ::setenv("NO_COLOR", "1", 1);
  ::setenv("CORVANE_LOG", "debug", 1);
  std::string out = console_output_on_a_terminal([] {
    log::init_from_env();
    log::debug("corvane_test::console", "a debug record", {{"k", "v"}});
    log::warn("corvane_test::console", "last record");
  });
  const std::regex line("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}Z DEBUG corvane_test::console: a debug record k=v");
  EXPECT_TRUE(std::regex_search(out, line)) << out;
  EXPECT_NE(out.find("  WARN corvane_test::console: last record"), std::string::npos) << out;
  ::unsetenv("NO_COLOR");
  ::unsetenv("CORVANE_LOG");
  log::init_from_env();
}

}  // namespace corvane::log_test
