#include "tools/check_time.h"

#include "tools/catalogue.h"
#include "tools/local_zone.h"
#include "tools/schemas.h"

namespace corvane::tools {

CheckTime::CheckTime(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)), schema_(schema::check_time()) {}

std::string_view CheckTime::description() const { return catalogue::description("CheckTime"); }

core::GateSubject CheckTime::gate_subject(const nlohmann::json&) const { return {core::GateSubject::Nothing{}}; }

asio::awaitable<core::ToolResult> CheckTime::call(nlohmann::json, const core::ToolContext&,
                                                  async::CancellationToken) const {
  co_return check_time::answer(clock::micros_since_epoch_checked(clock_->now_system()));
}

namespace check_time {

core::ToolOutput answer(std::optional<std::int64_t> micros) {
  if (!micros) return core::ToolOutput::failed("the system clock is set before 1970 or outside the representable range");
  const std::int64_t secs = *micros / 1'000'000;
  std::string text = "UTC " + time_fmt::rfc3339_from_secs(secs) + " (epoch " + std::to_string(secs) + ") \u00b7 local ";
  if (*micros <= LocalZone::kLatestSecs * 1'000'000) {
    text += local_zone::render_to_second(ZonedTime{time_fmt::Instant{secs, 0}, LocalZone::current()});
  } else {
    text += "unavailable (clock outside the representable range)";
  }
  return core::ToolOutput::inline_text(std::move(text));
}

}  // namespace check_time

}  // namespace corvane::tools
