#include "tools/mcp/stored_oauth_tokens.h"

#include "base/json/codec.h"
#include "base/json/record.h"

namespace corvane::tools::mcp {

namespace {

constexpr json::FieldDesc kStoredFields[] = {
    json::field<&StoredOAuthTokens::client_id>("client_id"),
    json::field<&StoredOAuthTokens::token_response>("token_response"),
    json::field<&StoredOAuthTokens::token_received_at>("token_received_at", json::Presence::Defaulted),
    json::field<&StoredOAuthTokens::granted_scopes>("granted_scopes", json::Presence::Defaulted),
};
constexpr json::RecordDesc kStored = json::record("struct StoredOAuthTokens", kStoredFields);

std::expected<std::optional<std::string>, std::string> optional_string(const nlohmann::json& object,
                                                                       const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(std::string("token response member `") + key + "` is not a string");
  return it->get<std::string>();
}

}  // namespace

const json::RecordDesc& StoredOAuthTokens::json_record() { return kStored; }

std::expected<StoredOAuthTokens, std::string> StoredOAuthTokens::from_json(std::string_view text) {
  auto record = json::from_json<StoredOAuthTokens>(text);
  if (!record) return std::unexpected(record.error().message());
  return std::move(*record);
}

std::string StoredOAuthTokens::to_json() const { return json::to_json(*this); }

std::expected<TokenResponse, std::string> TokenResponse::from_value(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(std::string("token response is not a JSON object"));
  TokenResponse out;
  for (const char* key : {"access_token", "token_type"}) {
    auto it = value.find(key);
    if (it == value.end()) return std::unexpected(std::string("token response lacks `") + key + "`");
    if (!it->is_string()) return std::unexpected(std::string("token response member `") + key + "` is not a string");
  }
  out.access_token = value["access_token"].get<std::string>();
  out.token_type = value["token_type"].get<std::string>();
  if (auto it = value.find("expires_in"); it != value.end() && !it->is_null()) {
    if (!it->is_number_integer() || (!it->is_number_unsigned() && it->get<std::int64_t>() < 0))
      return std::unexpected(std::string("token response member `expires_in` is not a whole number of seconds"));
    out.expires_in = it->get<std::uint64_t>();
  }
  auto refresh = optional_string(value, "refresh_token");
  if (!refresh) return std::unexpected(std::move(refresh).error());
  out.refresh_token = std::move(*refresh);
  auto scope = optional_string(value, "scope");
  if (!scope) return std::unexpected(std::move(scope).error());
  out.scope = std::move(*scope);
  out.raw = value;
  return out;
}

nlohmann::json TokenResponse::to_value() const {
  nlohmann::json v = raw.is_object() ? raw : nlohmann::json::object();
  v["access_token"] = access_token;
  v["token_type"] = token_type;
  if (expires_in) {
    v["expires_in"] = *expires_in;
  } else {
    v.erase("expires_in");
  }
  if (refresh_token) {
    v["refresh_token"] = *refresh_token;
  } else {
    v.erase("refresh_token");
  }
  if (scope) {
    v["scope"] = *scope;
  } else {
    v.erase("scope");
  }
  return v;
}

std::expected<OAuthCredentials, std::string> StoredOAuthTokens::into_credentials() const {
  auto response = TokenResponse::from_value(token_response);
  if (!response) return std::unexpected(std::move(response).error());
  return OAuthCredentials{client_id, std::move(*response), granted_scopes, token_received_at.value_or(0)};
}

std::expected<StoredOAuthTokens, std::string> StoredOAuthTokens::from_credentials(const OAuthCredentials& credentials) {
  if (!credentials.token_response) return std::unexpected(std::string("credentials carry no token response"));
  return StoredOAuthTokens{credentials.client_id, credentials.token_response->to_value(), credentials.received_at,
                           credentials.granted_scopes};
}

}  // namespace corvane::tools::mcp
