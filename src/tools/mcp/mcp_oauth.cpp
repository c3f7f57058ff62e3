#include "tools/mcp/mcp_oauth.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/ascii.h"
#include "base/async/runtime.h"
#include "base/async/semaphore.h"
#include "base/json/codec.h"
#include "base/json/reader.h"
#include "base/log/log.h"
#include "net/form_encoding.h"
#include "net/http_body.h"
#include "settings/secret_redact.h"
#include "settings/secret_string.h"
#include "tools/mcp/mcp_credential_store.h"
#include "tools/mcp/mcp_session.h"
#include "tools/mcp/mcp_token_store.h"
#include "tools/mcp/stored_oauth_tokens.h"

namespace corvane::tools::mcp {

namespace {

constexpr std::string_view kTarget = "corvane_tools::mcp::oauth";
constexpr std::string_view kAuthorizationRequired = "OAuth authorization required";
// Discovery speaks the revision that introduced it, whatever a session later agrees.
constexpr std::string_view kDiscoveryProtocolVersion = "2024-11-05";
constexpr std::string_view kWellKnownResource = "/.well-known/oauth-protected-resource";
constexpr std::size_t kDocumentBytes = 1 << 20;
// A token this close to its expiry is refreshed before it is used.
constexpr std::uint64_t kRefreshMarginSecs = 30;

bool is_loopback(const net::Url& url) {
  if (auto ip = url.ip()) {
    const net::IpAddress a = ip->unmapped();
    if (a.is_v4()) return (a.v4_bits() >> 24) == 127;
    return a == *net::IpAddress::parse("::1");
  }
  return url.host() == "localhost" || url.host().ends_with(".localhost");
}

// Where a bearer token or a refresh token may be sent.
bool carries_tokens_safely(const net::Url& url) {
  return url.scheme() == "https" || (url.scheme() == "http" && is_loopback(url));
}

std::string_view trim_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// `base` with its path replaced by `path`, without query or fragment.
std::optional<net::Url> at_path(const net::Url& base, std::string_view path) {
  std::string text(base.scheme());
  text += "://";
  text += base.host();
  if (base.port()) text += ":" + std::to_string(*base.port());
  text += path;
  auto url = net::Url::parse(text);
  if (!url) return std::nullopt;
  return std::move(*url);
}

std::uint64_t unix_seconds(const Clock& clock) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.now_system().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::optional<std::vector<std::string>> strings_of(const nlohmann::json& object, const char* key) {
  std::vector<std::string> out;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return out;
  if (!it->is_array()) return std::nullopt;
  for (const auto& v : *it) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

// False when the member is there and not a string.
bool optional_string(const nlohmann::json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Protected-resource metadata (RFC 9728): the authorization servers it names, in order.
std::optional<std::vector<std::string>> authorization_servers_of(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto resource = value.find("resource");
  if (resource == value.end() || !resource->is_string()) return std::nullopt;
  std::optional<std::string> single;
  if (!optional_string(value, "authorization_server", single)) return std::nullopt;
  auto listed = strings_of(value, "authorization_servers");
  if (!listed) return std::nullopt;
  std::vector<std::string> out;
  if (single) out.push_back(std::move(*single));
  for (auto& s : *listed) out.push_back(std::move(s));
  return out;
}

// The "resource_metadata" parameter of one WWW-Authenticate value, quoted or not.
std::optional<std::string> resource_metadata_param(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  constexpr std::string_view kName = "resource_metadata=";
  for (std::size_t at = value.find(kName); at != std::string_view::npos; at = value.find(kName, at + 1)) {
    if (at > 0 && value[at - 1] != ' ' && value[at - 1] != ',' && value[at - 1] != '\t') continue;
    std::string_view rest = value.substr(at + kName.size());
    std::string out;
    if (!rest.empty() && rest.front() == '"') {
      for (std::size_t i = 1; i < rest.size(); ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          out.push_back(rest[++i]);
        } else if (rest[i] == '"') {
          return out;
        } else {
          out.push_back(rest[i]);
        }
      }
      return std::nullopt;
    }
    const auto end = rest.find_first_of(", \t");
    out = std::string(rest.substr(0, end));
    if (!out.empty()) return out;
  }
  return std::nullopt;
}

std::optional<nlohmann::json> parse_document(std::string_view text) {
  auto parsed = json::decode_text(text, [](json::Reader& r) { return json::de::json_value(r); });
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// One discovery GET: the status, the WWW-Authenticate values and, for a 200, the body.
struct Fetched {
  int status = 0;
  std::vector<std::string> challenges;
  std::optional<std::string> body;
};

}  // namespace

std::optional<AuthorizationServerMetadata> AuthorizationServerMetadata::from_value(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  AuthorizationServerMetadata m;
  std::optional<std::string> authorization_endpoint;
  std::optional<std::string> token_endpoint;
  if (!optional_string(value, "authorization_endpoint", authorization_endpoint) || !authorization_endpoint ||
      !optional_string(value, "token_endpoint", token_endpoint) || !token_endpoint ||
      !optional_string(value, "issuer", m.issuer) ||
      !optional_string(value, "registration_endpoint", m.registration_endpoint) ||
      !optional_string(value, "jwks_uri", m.jwks_uri))
    return std::nullopt;
  m.authorization_endpoint = std::move(*authorization_endpoint);
  m.token_endpoint = std::move(*token_endpoint);
  auto scopes = strings_of(value, "scopes_supported");
  auto responses = strings_of(value, "response_types_supported");
  auto methods = strings_of(value, "code_challenge_methods_supported");
  if (!scopes || !responses || !methods) return std::nullopt;
  m.scopes_supported = std::move(*scopes);
  m.response_types_supported = std::move(*responses);
  m.code_challenge_methods_supported = std::move(*methods);
  return m;
}

std::expected<std::shared_ptr<OAuthClient>, std::string> OAuthClient::create(std::string server, net::Url server_url,
                                                                             EgressPolicy policy,
                                                                             std::shared_ptr<Clock> clock) {
  if (!carries_tokens_safely(server_url)) return std::unexpected(std::string("MCP server URL must use https"));
  std::shared_ptr<OAuthClient> client(new OAuthClient());
  client->server_ = std::move(server);
  client->server_url_ = std::move(server_url);
  client->policy_ = std::move(policy);
  client->token_mutex_ = std::make_unique<async::Mutex>(clock);
  client->clock_ = std::move(clock);
  return client;
}

OAuthClient::~OAuthClient() = default;

void OAuthClient::set_http_client(mcp_transport::McpHttpClient client) { http_ = std::move(client); }

void OAuthClient::set_credential_store(std::shared_ptr<McpCredentialStore> store) { store_ = std::move(store); }

namespace {

// A GET of discovery through the connection's client; nullopt when the guard refuses the address or
// the request fails.
asio::awaitable<std::optional<Fetched>> fetch(const mcp_transport::McpHttpClient& http, const EgressPolicy& policy,
                                              net::Url url, std::string server) {
  if (auto refused = egress::check_literal_ip(policy, url)) {
    log::debug(kTarget, "discovery address refused", {{"server", server}, {"url", url.href()}, {"error", refused->message()}});
    co_return std::nullopt;
  }
  net::Request request;
  request.url = url.href();
  request.headers.push_back(net::Header{"MCP-Protocol-Version", std::string(kDiscoveryProtocolVersion)});
  request.headers.push_back(net::Header{"Accept", "application/json"});
  auto sending = http.client.send(http.with_headers(std::move(request)));
  auto reply = co_await std::move(sending);
  if (!reply) {
    log::debug(kTarget, "discovery request failed", {{"server", server}, {"url", url.href()}, {"error", reply.error().message()}});
    co_return std::nullopt;
  }
  Fetched out;
  out.status = reply->status();
  for (const auto& h : reply->headers())
    if (ascii::iequals(h.name, "WWW-Authenticate")) out.challenges.push_back(h.value);
  if (out.status == 200) {
    auto reading = net::http_body::read_capped(std::move(*reply), kDocumentBytes);
    auto body = co_await std::move(reading);
    if (body) out.body = std::move(*body);
  }
  log::debug(kTarget, "discovery request answered", {{"server", server}, {"url", url.href()}, {"status", out.status}});
  co_return out;
}

// The protected-resource metadata URL a probe of `url` gives, if any.
asio::awaitable<std::optional<net::Url>> probe(const mcp_transport::McpHttpClient& http, const EgressPolicy& policy,
                                               net::Url url, net::Url server_url, std::string server) {
  auto fetching = fetch(http, policy, url, server);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::nullopt;
  if (fetched->status == 200) co_return url;
  if (fetched->status != 401) co_return std::nullopt;
  for (const auto& challenge : fetched->challenges) {
    auto param = resource_metadata_param(challenge);
    if (!param) continue;
    auto absolute = net::Url::parse(*param);
    if (!absolute) absolute = net::Url::parse(*param, server_url);
    if (absolute) co_return std::move(*absolute);
    log::debug(kTarget, "unusable resource_metadata in a challenge", {{"server", server}});
  }
  co_return std::nullopt;
}

// Authorization-server discovery on `base` (RFC 8414, then OpenID Connect discovery).
asio::awaitable<std::optional<AuthorizationServerMetadata>> discover_authorization_server(
    const mcp_transport::McpHttpClient& http, const EgressPolicy& policy, net::Url base, std::string server) {
  const std::string p(trim_slashes(base.path()));
  std::vector<std::string> paths;
  if (p.empty()) {
    paths = {"/.well-known/oauth-authorization-server", "/.well-known/openid-configuration"};
  } else {
    paths = {"/.well-known/oauth-authorization-server/" + p, "/.well-known/openid-configuration/" + p,
             "/" + p + "/.well-known/openid-configuration", "/.well-known/oauth-authorization-server"};
  }
  for (const auto& path : paths) {
    auto url = at_path(base, path);
    if (!url) continue;
    auto fetching = fetch(http, policy, *url, server);
    auto fetched = co_await std::move(fetching);
    if (!fetched || fetched->status != 200 || !fetched->body) continue;
    auto document = parse_document(*fetched->body);
    if (!document) continue;
    if (auto metadata = AuthorizationServerMetadata::from_value(*document)) co_return metadata;
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::expected<AuthorizationServerMetadata, std::string>> OAuthClient::discover() {
  const mcp_transport::McpHttpClient& http = *http_;
  // 1-2: where the protected-resource metadata is.
  auto probing = probe(http, policy_, server_url_, server_url_, server_);
  std::optional<net::Url> metadata_url = co_await std::move(probing);
  if (!metadata_url) {
    const std::string p(trim_slashes(server_url_.path()));
    std::vector<std::string> candidates;
    if (!p.empty()) {
      candidates.push_back(std::string(kWellKnownResource) + "/" + p);
      candidates.push_back("/" + p + std::string(kWellKnownResource));
    }
    candidates.push_back(std::string(kWellKnownResource));
    std::vector<std::string> tried;
    for (const auto& path : candidates) {
      if (std::find(tried.begin(), tried.end(), path) != tried.end()) continue;
      tried.push_back(path);
      auto url = at_path(server_url_, path);
      if (!url) continue;
      auto next = probe(http, policy_, *url, server_url_, server_);
      metadata_url = co_await std::move(next);
      if (metadata_url) break;
    }
  }
  // 3-4: the authorization servers it names.
  if (metadata_url) {
    auto fetching = fetch(http, policy_, *metadata_url, server_);
    auto fetched = co_await std::move(fetching);
    std::optional<std::vector<std::string>> servers;
    if (fetched && fetched->status == 200 && fetched->body)
      if (auto document = parse_document(*fetched->body)) servers = authorization_servers_of(*document);
    if (!servers) log::debug(kTarget, "no protected-resource metadata", {{"server", server_}});
    for (const auto& raw : servers.value_or(std::vector<std::string>{})) {
      const std::string candidate(ascii::trim(raw, " \t\r\n"));
      if (candidate.empty()) continue;
      auto url = net::Url::parse(candidate);
      if (!url) url = net::Url::parse(candidate, *metadata_url);
      if (!url) {
        log::debug(kTarget, "Failed to resolve authorization server URL `" + candidate + "`: " + url.error().message,
                   {{"server", server_}});
        continue;
      }
      if (url->path().find("/.well-known/") != std::string_view::npos) {
        auto direct = fetch(http, policy_, *url, server_);
        auto fetched_as = co_await std::move(direct);
        if (fetched_as && fetched_as->status == 200 && fetched_as->body)
          if (auto document = parse_document(*fetched_as->body))
            if (auto metadata = AuthorizationServerMetadata::from_value(*document)) co_return std::move(*metadata);
        continue;
      }
      auto discovering = discover_authorization_server(http, policy_, *url, server_);
      auto metadata = co_await std::move(discovering);
      if (metadata) co_return std::move(*metadata);
    }
  }
  // 6: the server URL itself as the authorization server.
  auto discovering = discover_authorization_server(http, policy_, server_url_, server_);
  auto metadata = co_await std::move(discovering);
  if (metadata) co_return std::move(*metadata);
  co_return std::unexpected(std::string("No authorization support detected"));
}

asio::awaitable<std::expected<void, std::string>> OAuthClient::initialize_from_store() {
  if (!http_ || !store_) co_return std::unexpected(std::string("the OAuth client is not set up"));
  std::optional<OAuthCredentials> credentials = store_->load();
  auto discovering = discover();
  auto metadata = co_await std::move(discovering);
  if (!metadata) co_return std::unexpected(std::move(metadata).error());
  auto endpoint = net::Url::parse(metadata->token_endpoint);
  if (!endpoint)
    co_return std::unexpected("invalid token endpoint URL `" + metadata->token_endpoint + "`: " + endpoint.error().message);
  // The refresh grant carries the refresh token: never over plain text to another machine.
  if (!carries_tokens_safely(*endpoint)) co_return std::unexpected(std::string("token endpoint must use https"));
  if (auto refused = egress::check_literal_ip(policy_, *endpoint)) co_return std::unexpected(refused->message());
  token_endpoint_ = std::move(*endpoint);
  metadata_ = std::move(*metadata);
  client_id_ = credentials ? credentials->client_id : std::string();
  co_return std::expected<void, std::string>();
}

asio::awaitable<std::expected<std::string, std::string>> OAuthClient::authorization() {
  auto locking = token_mutex_->lock();
  auto guard = co_await std::move(locking);
  if (!guard) co_return std::unexpected(std::string("cancelled"));
  std::optional<OAuthCredentials> credentials = store_ ? store_->load() : std::nullopt;
  if (!credentials || !credentials->token_response) co_return std::unexpected(std::string(kAuthorizationRequired));
  if (const auto expires_in = credentials->token_response->expires_in) {
    const std::uint64_t now = unix_seconds(*clock_);
    const std::uint64_t received = credentials->received_at.value_or(0);
    const std::uint64_t elapsed = now > received ? now - received : 0;
    const std::uint64_t remaining = *expires_in > elapsed ? *expires_in - elapsed : 0;
    if (remaining < kRefreshMarginSecs) {
      log::info(kTarget, "Access token expired or nearly expired, refreshing.",
                {{"server", server_}, {"remaining_secs", remaining}});
      auto refreshing = refresh(std::move(*credentials));
      auto refreshed = co_await std::move(refreshing);
      if (!refreshed) {
        log::warn(kTarget, "Token refresh not possible, re-authorization required.",
                  {{"server", server_}, {"error", refreshed.error()}});
        co_return std::unexpected(std::string(kAuthorizationRequired));
      }
      log::info(kTarget, "Refreshed access token.", {{"server", server_}});
      credentials = store_->load();
      if (!credentials || !credentials->token_response) co_return std::unexpected(std::string(kAuthorizationRequired));
    }
  }
  co_return "Bearer " + credentials->token_response->access_token;
}

asio::awaitable<std::expected<void, std::string>> OAuthClient::refresh(OAuthCredentials credentials) {
  const TokenResponse& current = *credentials.token_response;
  if (!current.refresh_token) co_return std::unexpected(std::string("no refresh token"));
  if (!token_endpoint_) co_return std::unexpected(std::string("no token endpoint"));
  const std::string resource = server_url_.href();
  const net::FormPair pairs[] = {{"grant_type", "refresh_token"},
                                 {"refresh_token", *current.refresh_token},
                                 {"client_id", client_id_},
                                 {"resource", resource}};
  net::Request request;
  request.method = "POST";
  request.url = token_endpoint_->href();
  request.body = net::form_urlencoded(pairs);
  request.headers.push_back(net::Header{"Content-Type", "application/x-www-form-urlencoded"});
  request.headers.push_back(net::Header{"Accept", "application/json"});
  auto sending = http_->client.send(std::move(request));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected("token request failed: " + reply.error().message());
  const int status = reply->status();
  auto reading = net::http_body::read_capped(std::move(*reply), kDocumentBytes);
  auto body = co_await std::move(reading);
  if (!body) co_return std::unexpected("token reply broke off: " + body.error().message());
  std::optional<nlohmann::json> document = parse_document(*body);
  settings::wipe_string(*body);
  if (status != 200) {
    std::string error = "token endpoint answered HTTP status " + std::to_string(status);
    // The OAuth error code is a short keyword; nothing else of the reply is repeated.
    if (document && document->is_object())
      if (auto code = document->find("error"); code != document->end() && code->is_string())
        error += ": " + settings::secret_redact::redact(code->get<std::string>().substr(0, 64));
    co_return std::unexpected(std::move(error));
  }
  if (!document) co_return std::unexpected(std::string("the token reply is not JSON"));
  auto fresh = TokenResponse::from_value(*document);
  if (!fresh) co_return std::unexpected("invalid token reply: " + fresh.error());
  // A server that keeps the refresh token sends none back; the old one stays usable.
  if (!fresh->refresh_token) {
    fresh->refresh_token = current.refresh_token;
    fresh->raw["refresh_token"] = *current.refresh_token;
  }
  OAuthCredentials next{credentials.client_id, std::move(*fresh), credentials.granted_scopes, unix_seconds(*clock_)};
  auto store = store_;
  auto job = [store, next = std::move(next)]() mutable { store->save(std::move(next)); };
  auto saving = async::run_blocking(std::move(job));
  co_await std::move(saving);
  co_return std::expected<void, std::string>();
}

namespace mcp_oauth {

asio::awaitable<std::expected<std::shared_ptr<McpSession>, McpClientError>> connect_authorized(
    std::string server, net::Url url, std::shared_ptr<const McpTokenStore> token_store,
    mcp_transport::McpHttpClient client, EgressPolicy policy, std::shared_ptr<Clock> clock) {
  auto job = [token_store, server]() { return token_store->load(server); };
  auto loading = async::run_blocking(std::move(job));
  auto loaded = co_await std::move(loading);
  if (!loaded)
    co_return std::unexpected(
        McpClientError::initialize_failed("reading stored MCP OAuth tokens for `" + server + "` failed: " + loaded.error()));
  if (!*loaded) co_return std::unexpected(McpClientError::needs_authorization(server));

  auto record = StoredOAuthTokens::from_json((*loaded)->expose());
  std::expected<OAuthCredentials, std::string> credentials = std::unexpected(std::string());
  if (record) {
    credentials = record->into_credentials();
  } else {
    credentials = std::unexpected(std::move(record).error());
  }
  if (!credentials) {
    log::warn(kTarget, "stored MCP OAuth tokens are unreadable; re-authorization required",
              {{"server", server}, {"error", credentials.error()}});
    co_return std::unexpected(McpClientError::needs_authorization(server));
  }

  auto oauth = OAuthClient::create(server, url, std::move(policy), std::move(clock));
  if (!oauth) co_return std::unexpected(McpClientError::initialize_failed("MCP OAuth init failed for `" + server + "`: " + oauth.error()));
  (*oauth)->set_http_client(client);
  (*oauth)->set_credential_store(std::make_shared<McpCredentialStore>(server, token_store, std::move(*credentials)));
  auto seeding = (*oauth)->initialize_from_store();
  auto seeded = co_await std::move(seeding);
  if (!seeded)
    co_return std::unexpected(McpClientError::initialize_failed("seeding MCP OAuth for `" + server + "` failed: " + seeded.error()));

  std::shared_ptr<mcp_transport::RequestAuthorizer> authorizer = *oauth;
  auto connecting = mcp_transport::connect_streamable_http(server, std::move(url), std::move(client), std::move(authorizer));
  co_return co_await std::move(connecting);
}

}  // namespace mcp_oauth
}  // namespace corvane::tools::mcp
