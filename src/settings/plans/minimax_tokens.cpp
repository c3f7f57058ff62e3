#include "settings/plans/minimax_tokens.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/utf8.h"
#include "net/url.h"
#include "settings/plans/plan_provider.h"

namespace corvane::settings::minimax {

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

std::optional<std::int64_t> from_double(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  d = std::trunc(d);
  if (d >= 9223372036854775808.0) return kI64Max;
  if (d < -9223372036854775808.0) return kI64Min;
  return static_cast<std::int64_t>(d);
}

std::string default_base() { return minimax_plan::api_base() + "/anthropic/v1"; }

}  // namespace

std::optional<std::int64_t> lenient_i64(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  switch (value->type()) {
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = value->get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(u);
    }
    case nlohmann::json::value_t::number_integer:
      return value->get<std::int64_t>();
    case nlohmann::json::value_t::number_float:
      return from_double(value->get<double>());
    case nlohmann::json::value_t::string: {
      std::string_view text = utf8::trim_white_space(value->get_ref<const std::string&>());
      if (text.starts_with('+')) text.remove_prefix(1);
      double d = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
      if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
      return from_double(d);
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::int64_t> expiry(std::int64_t w, std::int64_t now_secs) {
  if (w < 1) return std::nullopt;
  if (w < 1'000'000'000) return now_secs > kI64Max - w ? kI64Max : now_secs + w;
  if (w >= 1'000'000'000'000) return w / 1000;
  return w;
}

std::string api_base(std::string_view resource_url) {
  std::string_view t = utf8::trim_white_space(resource_url);
  while (t.ends_with('/')) t.remove_suffix(1);
  const auto url = net::Url::parse(t);
  if (!url || url->scheme() != "https") return default_base();
  std::string_view path = url->path();
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) return default_base();
  if (path.ends_with("/anthropic")) return std::string(t) + "/v1";
  return std::string(t);
}

std::expected<PlanTokens, PlanAuthError> tokens_from_reply(TokenPayload payload, const PlanTokens* previous,
                                                          const Clock& clock) {
  if (payload.status != "success") {
    return std::unexpected(PlanAuthError::rejected(
        payload.error_description.value_or("MiniMax did not report a successful sign-in"), payload.error, 200));
  }
  if (!payload.access_token) return std::unexpected(PlanAuthError::of(PlanAuthError::Kind::BadResponse));
  // The payload wipes its own copies when it goes; the token set takes them over from here.
  PlanTokens tokens;
  tokens.access_token = SecretString::adopt(std::move(*payload.access_token));
  if (payload.refresh_token) tokens.refresh_token = SecretString::adopt(std::move(*payload.refresh_token));
  else if (previous) tokens.refresh_token = previous->refresh_token.clone();
  else return std::unexpected(PlanAuthError::of(PlanAuthError::Kind::BadResponse));

  const auto w = lenient_i64(payload.expired_in ? &*payload.expired_in : nullptr);
  const auto at = w ? expiry(*w, clock.now_millis() / 1000) : std::nullopt;
  if (!at) return std::unexpected(PlanAuthError::of(PlanAuthError::Kind::BadResponse));
  tokens.expires_at = *at;

  if (payload.resource_url && !utf8::trim_white_space(*payload.resource_url).empty())
    tokens.resource_url = api_base(*payload.resource_url);
  else if (previous && previous->resource_url)
    tokens.resource_url = previous->resource_url;
  else
    tokens.resource_url = default_base();
  return tokens;
}

}  // namespace corvane::settings::minimax
