#include "router/router_error.h"

#include <fmt/format.h>

#include "base/clock.h"
#include "router/text.h"
#include "settings/endpoint_kind.h"

namespace corvane::router {

namespace {

template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};

constexpr std::int64_t kNanosPerSec = 1'000'000'000;

// 0000-01-01T00:00:00Z and 10000-01-01T00:00:00Z: outside them a reset time has no four-digit year.
constexpr std::int64_t kFirstFourDigitYear = -62'167'219'200;
constexpr std::int64_t kFirstFiveDigitYear = 253'402'300'800;

std::string rate_limited_message(const RouterError::RateLimited& e) {
  if (e.reset_at && *e.reset_at >= kFirstFourDigitYear && *e.reset_at < kFirstFiveDigitYear) {
    return "rate limited until " + time_fmt::rfc3339_from_secs(*e.reset_at);
  }
  return "rate limited";
}

// `whole`, then the digits of numerator/denominator with its trailing zeros left off.
void append_decimal(std::string& out, std::int64_t whole, std::int64_t numerator, std::int64_t denominator) {
  out += fmt::format("{}", whole);
  if (numerator == 0) return;
  out += '.';
  for (std::int64_t place = denominator / 10; numerator > 0 && place > 0; place /= 10) {
    out += static_cast<char>('0' + numerator / place);
    numerator %= place;
  }
}

std::string short_text_uncut(const RouterError::Variant& v) {
  return std::visit(
      Overload{
          [](const RouterError::Network& e) { return "network: " + e.text; },
          [](const RouterError::StreamEndedWithoutTerminator& e) {
            return fmt::format("stream ended without {}: may have been truncated; any intended tool did not run",
                               e.terminator);
          },
          [](const RouterError::Auth& e) { return fmt::format("auth [{}]: {}", settings::json_name(e.kind), e.detail); },
          [](const RouterError::UpstreamUnavailable& e) {
            return "upstream unavailable: " + e.upstream + " for " + e.model;
          },
          [](const RouterError::GenerationFailed& e) { return "upstream generation failed: " + e.text; },
          [](const RouterError::Overloaded& e) { return "upstream overloaded: " + e.text; },
          [](const RouterError::RateLimited& e) {
            std::string out = fmt::format("rate limited [{}]", settings::json_name(e.kind));
            if (e.retry_after) {
              const std::int64_t secs = e.retry_after->count() < 0 ? 0 : e.retry_after->count() / kNanosPerSec;
              out += fmt::format(" (retry after {}s)", secs);
            }
            if (e.reset_at) out += fmt::format(" (window resets at unix {})", *e.reset_at);
            return out;
          },
          [](const RouterError::BadRequest& e) { return e.text; },
          [](const RouterError::InsufficientCredits& e) { return "insufficient credits: " + e.text; },
          [](const RouterError::ParseError& e) { return "parse: " + e.text; },
          [](const RouterError::InvalidToolCallArgs& e) {
            return fmt::format("invalid tool-call args [{}] `{}`: {}", e.index, e.name, e.detail);
          },
          [](const RouterError::ConfigError& e) { return "config: " + e.text; },
          [](const RouterError::QueueExhausted& e) {
            const std::int64_t millis = e.waited.count() < 0 ? 0 : e.waited.count() / 1'000'000;
            return fmt::format("queue saturated: waited {}ms for permit", millis);
          },
          [](const RouterError::EventLog& e) { return "event log: " + e.text; },
      },
      v);
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count() < 0 ? 0 : d.count();
  const std::int64_t secs = n / kNanosPerSec;
  const std::int64_t nanos = n % kNanosPerSec;
  std::string out;
  if (secs > 0) {
    append_decimal(out, secs, nanos, kNanosPerSec);
    out += 's';
  } else if (nanos >= 1'000'000) {
    append_decimal(out, nanos / 1'000'000, nanos % 1'000'000, 1'000'000);
    out += "ms";
  } else if (nanos >= 1'000) {
    append_decimal(out, nanos / 1'000, nanos % 1'000, 1'000);
    out += "\xC2\xB5s";
  } else {
    append_decimal(out, nanos, 0, 1);
    out += "ns";
  }
  return out;
}

std::string RouterError::message() const {
  return std::visit(
      Overload{
          [](const Network& e) { return "network error: " + e.text; },
          [](const StreamEndedWithoutTerminator& e) {
            return fmt::format(
                "stream ended without {}: the response or tool call may have been truncated before completion, "
                "and any intended tool did not run. Do not repeat the same-sized generation; retry in "
                "substantially smaller bounded chunks",
                e.terminator);
          },
          [](const Auth& e) { return "authentication failed: " + e.detail; },
          [](const UpstreamUnavailable& e) { return "upstream unavailable: " + e.upstream + " for model " + e.model; },
          [](const GenerationFailed& e) { return "upstream generation failed: " + e.text; },
          [](const Overloaded& e) { return "upstream overloaded: " + e.text; },
          [](const RateLimited& e) { return rate_limited_message(e); },
          [](const BadRequest& e) { return "bad request: " + e.text; },
          [](const InsufficientCredits& e) { return "insufficient credits: " + e.text; },
          [](const ParseError& e) { return "parse error: " + e.text; },
          [](const InvalidToolCallArgs& e) {
            return fmt::format("tool call `{}` arguments were not valid JSON: {}", e.name, e.detail);
          },
          [](const ConfigError& e) { return "configuration error: " + e.text; },
          [](const QueueExhausted& e) {
            return "router queue saturated; waited " + format_duration(e.waited) + " for a concurrency permit";
          },
          [](const EventLog& e) { return "event log persist failed: " + e.text; },
      },
      v_);
}

std::string RouterError::short_text() const { return text::truncate_ellipsis(short_text_uncut(v_), kShortTextBudget); }

bool RouterError::is_retryable() const {
  switch (kind()) {
    case Kind::Network:
    case Kind::StreamEndedWithoutTerminator:
    case Kind::UpstreamUnavailable:
    case Kind::GenerationFailed:
    case Kind::Overloaded:
    case Kind::RateLimited:
    case Kind::InvalidToolCallArgs:
    case Kind::QueueExhausted:
      return true;
    case Kind::Auth:
    case Kind::BadRequest:
    case Kind::InsufficientCredits:
    case Kind::ParseError:
    case Kind::ConfigError:
    case Kind::EventLog:
      return false;
  }
  return false;
}

}  // namespace corvane::router
