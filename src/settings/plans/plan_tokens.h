#pragma once
// A provider plan's tokens: the live set held in memory, how a token endpoint's reply becomes one, and
// the record kept in the credential store between runs (only the refresh token and account details;
// never the access token or its expiry).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/decode_error.h"
#include "settings/keyring.h"
#include "settings/plans/plan_auth_error.h"
#include "settings/plans/plan_provider.h"
#include "settings/secret_string.h"

namespace corvane {
class Clock;
}
namespace corvane::json {
struct RecordDesc;
}

namespace corvane::settings {

struct PlanTokens {
  std::optional<std::string> account_id;    // ChatGPT's account id, else the id token's subject
  std::optional<std::string> label;         // the id token's e-mail, shown for the account
  std::optional<std::string> resource_url;  // a provider-given API address, kept from the previous set
  SecretString access_token;
  SecretString refresh_token;
  std::int64_t expires_at = 0;  // Unix seconds
};

struct StoredPlanTokens {
  std::string refresh_token;
  std::optional<std::string> account_id;
  std::optional<std::string> label;
  std::optional<std::string> resource_url;

  StoredPlanTokens() = default;
  StoredPlanTokens(const StoredPlanTokens&) = default;
  StoredPlanTokens(StoredPlanTokens&&) = default;
  StoredPlanTokens& operator=(const StoredPlanTokens&) = default;
  StoredPlanTokens& operator=(StoredPlanTokens&&) = default;
  ~StoredPlanTokens() { wipe_string(refresh_token); }

  // The record to store: the refresh token copied out of its holder.
  static StoredPlanTokens from_tokens(const PlanTokens& tokens);
  static const json::RecordDesc& json_record();
};

// What one plan API call needs.
struct PlanCallAuth {
  std::string base_url;
  std::optional<std::string> account_id;
  SecretString access_token;
};

namespace plan_tokens {

// Builds the token set from a token endpoint's success body. A refresh reply may leave out the refresh
// token (the previous one is kept) and the id token (the previous account and label are kept).
// BadResponse when the body does not read, lacks an access token, lacks a refresh token with none to
// keep, or carries an unusable id token.
std::expected<PlanTokens, PlanAuthError> from_token_response(std::string_view body, const PlanTokens* previous,
                                                            const Clock& clock);

// The compact stored form: "refresh_token", "account_id" and "label" always (null when none),
// "resource_url" only when present.
std::string write_stored(const StoredPlanTokens& record);
// Reads a stored record; the failure is the JSON reader's, with its position.
std::expected<StoredPlanTokens, json::DecodeError> read_stored(std::string_view text);

// Writes the record into the plan's entry of the credential store.
std::expected<void, KeyringError> store(const PlanProvider& provider, const StoredPlanTokens& record,
                                        keyring::Keychain& keychain = keyring::Keychain::process());
// The stored record, or none when there is no entry or it does not read (then a warning names the
// provider and the reader's error, never the stored bytes, and the plan counts as not connected).
std::expected<std::optional<StoredPlanTokens>, KeyringError> load(
    const PlanProvider& provider, keyring::Keychain& keychain = keyring::Keychain::process());
// Deletes the plan's entry; also succeeds when there was none.
std::expected<void, KeyringError> forget(const PlanProvider& provider,
                                         keyring::Keychain& keychain = keyring::Keychain::process());

// Copies of the account id and access token, for one call against `base_url`.
PlanCallAuth call_auth(const PlanTokens& tokens, std::string_view base_url);

}  // namespace plan_tokens

namespace http_auth {
// "Bearer " followed by the token, held so that it is wiped once the request has used it.
SecretString bearer_header(std::string_view token);
}  // namespace http_auth

}  // namespace corvane::settings
