#pragma once
// The OAuth tokens of one MCP server as the credential store keeps them (StoredOAuthTokens, one compact
// JSON text), and the credentials the OAuth client works with (OAuthCredentials).
//
// Reading takes the object form or the array form (client id, token response, receive time, scopes;
// the last two may be left off), skips unknown members, refuses a repeated member, a wrong type, a
// receive time that is not an integer from 0 to 2^64 - 1, and any text after the value. Writing gives
// the four members in that order, the receive time as null when unknown and the scopes as [] when none.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::json {
struct RecordDesc;
}

namespace corvane::tools::mcp {

// A token endpoint's reply (RFC 6749 section 5.1), decoded. `raw` is the reply as received, kept so
// that members this client does not read survive a save.
struct TokenResponse {
  std::string access_token;
  std::string token_type;
  std::optional<std::uint64_t> expires_in;  // seconds
  std::optional<std::string> refresh_token;
  std::optional<std::string> scope;  // space-separated
  nlohmann::json raw = nlohmann::json::object();

  // An object with string `access_token` and `token_type`; the other members, when present and not
  // null, of their types. Errors name the first fault.
  static std::expected<TokenResponse, std::string> from_value(const nlohmann::json& value);
  // `raw` with the decoded members written over it.
  nlohmann::json to_value() const;
};

struct OAuthCredentials {
  std::string client_id;
  std::optional<TokenResponse> token_response;
  std::vector<std::string> granted_scopes;
  std::optional<std::uint64_t> received_at;  // Unix seconds
};

struct StoredOAuthTokens {
  std::string client_id;
  nlohmann::json token_response;  // uninterpreted; usable only as an object
  std::optional<std::uint64_t> token_received_at;
  std::vector<std::string> granted_scopes;

  static const json::RecordDesc& json_record();

  // The reading rules above; the error is the reader's message with its position.
  static std::expected<StoredOAuthTokens, std::string> from_json(std::string_view text);
  std::string to_json() const;

  // The credentials of this record: its token response must decode (else the error says why); an
  // unknown receive time becomes 0, so a token of unknown age counts as expired.
  std::expected<OAuthCredentials, std::string> into_credentials() const;

  // The record of `credentials`; fails with "credentials carry no token response" without one.
  static std::expected<StoredOAuthTokens, std::string> from_credentials(const OAuthCredentials& credentials);

  friend bool operator==(const StoredOAuthTokens&, const StoredOAuthTokens&) = default;
};

}  // namespace corvane::tools::mcp
