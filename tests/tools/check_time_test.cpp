// CheckTime on the manual clock: the UTC and local forms of one reading in the zone TZ names, and the
// readings it cannot show.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/async/async_testkit.h"
#include "base/time_fmt.h"
#include "tools/check_time.h"
#include "tools/local_zone.h"
#include "tools/registry.h"

namespace corvane::tools::check_time_test {
namespace {

using corvane_async_testkit::start;
using nlohmann::json;

class ScopedTz {
 public:
  explicit ScopedTz(const char* value) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", value, 1);
  }
  ~ScopedTz() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
  }

 private:
  std::optional<std::string> old_;
};

// "ok: <text>" or "failed: <text>"; a ToolError fails the test.
std::string call(const Tool& tool, json args) {
  asio::io_context io;
  core::ToolContext ctx;
  std::optional<std::string> out;
  start(io, [&]() -> asio::awaitable<void> {
    core::ToolResult r = co_await tool.call(std::move(args), ctx, async::CancellationToken());
    if (!r) {
      out = "error: " + r.error().message();
      co_return;
    }
    out = (r->is_failure() ? "failed: " : "ok: ") + std::get<core::ToolBody::Inline>(r->body.value).text;
  });
  io.run();
  return out.value_or("unfinished");
}

Clock::system_time at(std::string_view rfc3339) {
  const auto t = time_fmt::parse_rfc3339(rfc3339);
  return Clock::system_time{} + std::chrono::seconds(t->secs) + std::chrono::nanoseconds(t->nanos);
}

TEST(CheckTime, ShowsOneReadingInUtcAndInTheZoneTzNames) {
  auto clock = std::make_shared<ManualClock>();
  clock->set_system(at("2026-05-29T12:34:56.789Z"));
  const CheckTime tool(clock);
  struct Case {
    const char* tz;
    std::string_view local;
  };
  const Case cases[] = {
      {"Europe/Berlin", "2026-05-29T14:34:56+02:00 (Europe/Berlin)"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-05-29T14:34:56+02:00 (+02:00)"},  // no name: the offset
      {"America/St_Johns", "2026-05-29T10:04:56-02:30 (America/St_Johns)"},
      {"Not/AZone", "2026-05-29T12:34:56+00:00 (Etc/Unknown)"},
  };
  for (const Case& c : cases) {
    const ScopedTz tz(c.tz);
    const std::string expected =
        "ok: UTC 2026-05-29T12:34:56Z (epoch 1780058096) \u00b7 local " + std::string(c.local);
    EXPECT_EQ(call(tool, json::object()), expected) << c.tz;
    // Whatever arguments come, they are not read.
    EXPECT_EQ(call(tool, json{{"zone", "UTC"}, {"x", 1}}), expected) << c.tz;
    EXPECT_EQ(call(tool, json("now")), expected) << c.tz;
    EXPECT_EQ(call(tool, json()), expected) << c.tz;
  }
}

TEST(CheckTime, AClockBefore1970IsAFailureWithoutATimestamp) {
  auto clock = std::make_shared<ManualClock>();
  clock->set_system(at("1969-12-31T23:59:59.999999Z"));
  EXPECT_EQ(call(CheckTime(clock), json::object()),
            "failed: the system clock is set before 1970 or outside the representable range");
}

TEST(CheckTime, BeyondTheLatestZonedInstantTheLocalPartIsUnavailable) {
  const ScopedTz tz("Europe/Berlin");
  const std::int64_t latest = LocalZone::kLatestSecs * 1'000'000;  // 9999-12-30T22:00:00Z
  auto text = [](std::int64_t micros) {
    return std::get<core::ToolBody::Inline>(check_time::answer(micros).body.value).text;
  };
  EXPECT_EQ(text(latest), "UTC 9999-12-30T22:00:00Z (epoch 253402207200) \u00b7 local "
                          "9999-12-30T23:00:00+01:00 (Europe/Berlin)");
  EXPECT_EQ(text(latest + 1), "UTC 9999-12-30T22:00:00Z (epoch 253402207200) \u00b7 local "
                              "unavailable (clock outside the representable range)");
  EXPECT_TRUE(check_time::answer(std::nullopt).is_failure());
}

TEST(CheckTime, IsInTheDefaultSetAndNoLongerPending) {
  auto set = ToolRegistry::with_defaults(EgressPolicy{});
  const Tool* tool = set.find("CheckTime");
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->input_schema(), json::parse(R"({"type":"object","properties":{}})"));
  EXPECT_TRUE(std::holds_alternative<core::GateSubject::Nothing>(tool->gate_subject(json::object()).value));
  EXPECT_FALSE(registry::is_pending("CheckTime"));
}

}  // namespace
}  // namespace corvane::tools::check_time_test
