#include "settings/plans/plan_tokens.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json/record.h"
#include "base/log/log.h"
#include "base/try.h"
#include "settings/plans/claims.h"
#include "settings/plans/plan_keychain.h"
#include "settings/plans/plan_token_forms.h"
#include "settings/secret_redact.h"
#include "settings/unicode_text.h"

namespace corvane::settings {
namespace {

constexpr std::string_view PLAN_TARGET = "corvane_settings::plan";
constexpr std::int64_t FALLBACK_LIFETIME_SECS = 7200;
constexpr std::int64_t INT64_MAX_ = std::numeric_limits<std::int64_t>::max();

constexpr json::FieldDesc TOKEN_GRANT_FIELDS[] = {
    json::field<&TokenGrantResponse::access_token>("access_token", json::Presence::Defaulted),
    json::field<&TokenGrantResponse::refresh_token>("refresh_token", json::Presence::Defaulted),
    json::field<&TokenGrantResponse::id_token>("id_token", json::Presence::Defaulted),
    json::field<&TokenGrantResponse::expires_in>("expires_in", json::Presence::Defaulted),
};
constexpr json::RecordDesc TOKEN_GRANT = json::record("struct TokenGrantResponse",
                                                      "struct TokenGrantResponse with 4 elements", TOKEN_GRANT_FIELDS);

constexpr json::FieldDesc STORED_FIELDS[] = {
    json::field<&StoredPlanTokens::refresh_token>("refresh_token"),
    json::field<&StoredPlanTokens::account_id>("account_id"),
    json::field<&StoredPlanTokens::label>("label"),
    json::field<&StoredPlanTokens::resource_url>("resource_url", json::Presence::Optional,
                                                 json::WriteRule::OmitWhenDefault),
};
constexpr json::RecordDesc STORED = json::record("struct StoredPlanTokens", "struct StoredPlanTokens with 4 elements",
                                                 STORED_FIELDS);

// Whole Unix seconds; 0 when the clock reads before 1970.
std::int64_t unix_seconds(const Clock& clock) {
  auto since = std::chrono::duration_cast<std::chrono::seconds>(clock.now_system().time_since_epoch()).count();
  return since < 0 ? 0 : static_cast<std::int64_t>(since);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX_ : std::numeric_limits<std::int64_t>::min();
  return out;
}

std::optional<std::int64_t> from_double(double d) {
  if (!(d > 0.0) || !std::isfinite(d)) return std::nullopt;
  if (d >= 9223372036854775807.0) return INT64_MAX_;
  return static_cast<std::int64_t>(d);  // toward zero
}

// A decimal floating-point text: optional sign, digits with an optional fraction, optional exponent,
// or the words inf, infinity and nan in any case.
std::optional<double> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large is infinite and too small is zero for the caller's purpose; from_chars leaves `value`
    // unset, so settle it from the text.
    bool tiny = text.find_first_of("eE") != std::string_view::npos &&
                text[text.find_first_of("eE") + 1] == '-';
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return value;
}

PlanAuthError bad_response() { return PlanAuthError::of(PlanAuthError::Kind::BadResponse); }

// The reader's failure text for the log, with any value it quotes from the stored text withheld: a
// damaged record may still hold a live refresh token. Syntax texts, key names and positions stay.
std::string loggable_reader_error(const json::DecodeError& e) {
  using Kind = json::DecodeError::Kind;
  if (e.kind != Kind::InvalidType && e.kind != Kind::InvalidValue && e.kind != Kind::Custom &&
      e.kind != Kind::UnknownVariant) {
    return e.message();
  }
  // The wanted part is ours ("a string", "struct StoredPlanTokens"), so the last ", expected " is ours.
  std::string_view detail = e.detail;
  std::size_t at = detail.rfind(", expected ");
  std::string expected = at == std::string_view::npos ? std::string() : std::string(detail.substr(at));
  std::string_view head = detail.substr(0, detail.find(':'));
  return fmt::format("{}: (value withheld){} at line {} column {}", head, expected, e.line, e.column);
}

}  // namespace

const json::RecordDesc& TokenGrantResponse::json_record() { return TOKEN_GRANT; }
const json::RecordDesc& StoredPlanTokens::json_record() { return STORED; }

StoredPlanTokens StoredPlanTokens::from_tokens(const PlanTokens& tokens) {
  StoredPlanTokens record;
  record.refresh_token = std::string(tokens.refresh_token.expose());
  record.account_id = tokens.account_id;
  record.label = tokens.label;
  record.resource_url = tokens.resource_url;
  return record;
}

namespace plan_tokens {

std::optional<std::int64_t> positive_seconds(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  switch (value->type()) {
    case nlohmann::json::value_t::number_unsigned: {
      auto u = value->get<std::uint64_t>();
      if (u == 0) return std::nullopt;
      return u > static_cast<std::uint64_t>(INT64_MAX_) ? INT64_MAX_ : static_cast<std::int64_t>(u);
    }
    case nlohmann::json::value_t::number_integer: {
      auto i = value->get<std::int64_t>();
      if (i <= 0) return std::nullopt;
      return i;
    }
    case nlohmann::json::value_t::number_float:
      return from_double(value->get<double>());
    case nlohmann::json::value_t::string: {
      auto parsed = parse_decimal(unicode_text::trim(value->get_ref<const std::string&>()));
      if (!parsed) return std::nullopt;
      return from_double(*parsed);
    }
    default:
      return std::nullopt;
  }
}

std::expected<PlanTokens, PlanAuthError> from_token_response(std::string_view body, const PlanTokens* previous,
                                                            const Clock& clock) {
  auto reply = json::from_json<TokenGrantResponse>(body);
  if (!reply) return std::unexpected(bad_response());
  // The reply's own copies are wiped as they are moved into holders below or when it goes away.
  struct WipeOnExit {
    TokenGrantResponse& r;
    ~WipeOnExit() {
      if (r.access_token) wipe_string(*r.access_token);
      if (r.refresh_token) wipe_string(*r.refresh_token);
    }
  } wipe{*reply};

  if (!reply->access_token) return std::unexpected(bad_response());

  PlanTokens tokens;
  if (reply->refresh_token) {
    tokens.refresh_token = SecretString(*reply->refresh_token);
  } else if (previous != nullptr) {
    tokens.refresh_token = previous->refresh_token.clone();
  } else {
    return std::unexpected(bad_response());
  }

  const std::int64_t now = unix_seconds(clock);
  if (auto secs = positive_seconds(reply->expires_in ? &*reply->expires_in : nullptr)) {
    tokens.expires_at = saturating_add(now, *secs);
  } else if (auto exp = claims::decode_jwt_payload(*reply->access_token)) {
    tokens.expires_at = *exp;
  } else {
    tokens.expires_at = saturating_add(now, FALLBACK_LIFETIME_SECS);
  }

  if (reply->id_token) {
    auto id = claims::decode_id_token(*reply->id_token);
    if (!id) return std::unexpected(bad_response());
    tokens.account_id = std::move(id->sub);
    tokens.label = std::move(id->email);
  } else if (previous != nullptr) {
    tokens.account_id = previous->account_id;
    tokens.label = previous->label;
  }
  if (previous != nullptr) tokens.resource_url = previous->resource_url;

  tokens.access_token = SecretString(*reply->access_token);
  secret_redact::remember(tokens.access_token.expose());
  secret_redact::remember(tokens.refresh_token.expose());
  return tokens;
}

std::string write_stored(const StoredPlanTokens& record) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  json::Codec<StoredPlanTokens>::write(w, record);
  return out;
}

std::expected<StoredPlanTokens, json::DecodeError> read_stored(std::string_view text) {
  return json::from_json<StoredPlanTokens>(text);
}

std::expected<void, KeyringError> store(const PlanProvider& provider, const StoredPlanTokens& record,
                                        keyring::Keychain& keychain) {
  // Writing a record of texts cannot fail, so there is no "serialize plan tokens" failure to report.
  SecretString text = SecretString::adopt(write_stored(record));
  return plan_keychain::write(provider, text, keychain);
}

std::expected<std::optional<StoredPlanTokens>, KeyringError> load(const PlanProvider& provider,
                                                                  keyring::Keychain& keychain) {
  auto text = TRY(plan_keychain::read(provider, keychain));
  if (!text) return std::optional<StoredPlanTokens>{};
  auto record = read_stored(text->expose());
  if (!record) {
    log::warn(PLAN_TARGET, "stored plan credentials are unreadable; reporting not connected",
              {{"provider", provider.display_name}, {"error", loggable_reader_error(record.error())}});
    return std::optional<StoredPlanTokens>{};
  }
  secret_redact::remember(record->refresh_token);
  return std::optional<StoredPlanTokens>(std::move(*record));
}

std::expected<void, KeyringError> forget(const PlanProvider& provider, keyring::Keychain& keychain) {
  return plan_keychain::delete_entry(provider, keychain);
}

PlanCallAuth call_auth(const PlanTokens& tokens, std::string_view base_url) {
  return PlanCallAuth{std::string(base_url), tokens.account_id, tokens.access_token.clone()};
}

}  // namespace plan_tokens

namespace http_auth {

SecretString bearer_header(std::string_view token) {
  std::string header;
  header.reserve(7 + token.size());
  header.append("Bearer ").append(token);
  return SecretString::adopt(std::move(header));
}

}  // namespace http_auth
}  // namespace corvane::settings
