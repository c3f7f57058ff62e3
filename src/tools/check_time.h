#pragma once
// CheckTime: the current moment as a UTC timestamp with the Unix time, and as the same instant in the
// machine's local zone, asked for at every call. Takes no arguments and touches nothing.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "tools/tool.h"

namespace corvane::tools {

class CheckTime final : public Tool {
 public:
  // `clock` is read once per call.
  explicit CheckTime(std::shared_ptr<const Clock> clock = Clock::system());

  std::string_view name() const override { return "CheckTime"; }
  std::string_view description() const override;
  // {"properties":{},"type":"object"}
  const nlohmann::json& input_schema() const override { return schema_; }
  core::GateSubject gate_subject(const nlohmann::json& args) const override;
  // Any arguments are ignored. Never a ToolError.
  asio::awaitable<core::ToolResult> call(nlohmann::json args, const core::ToolContext& ctx,
                                         async::CancellationToken cancel) const override;

 private:
  std::shared_ptr<const Clock> clock_;
  nlohmann::json schema_;
};

namespace check_time {

// The answer for a clock reading given as microseconds since the Unix epoch (none: before 1970 or beyond
// 64 bits), in the zone LocalZone::current() gives: "UTC <utc> (epoch <seconds>) · local <local>", or the
// failed "the system clock is set before 1970 or outside the representable range". After
// 9999-12-30T22:00:00Z the local part is "unavailable (clock outside the representable range)".
core::ToolOutput answer(std::optional<std::int64_t> micros);

}  // namespace check_time

}  // namespace corvane::tools
