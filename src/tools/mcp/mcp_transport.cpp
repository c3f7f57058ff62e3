#include "tools/mcp/mcp_transport.h"

#include "base/ascii.h"

namespace corvane::tools::mcp::mcp_transport {

namespace {

// RFC 9110 token characters.
bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  return true;
}

// Tab and every byte from 0x80 up are allowed; other controls and DEL would break the header line.
bool is_valid_header_value(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// A name fit for an error text: control bytes as '?', and not overly long.
std::string shown_name(std::string_view name) {
  std::string out(name.substr(0, 128));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

}  // namespace

std::expected<net::Url, McpClientError> parse_server_url(std::string_view url, const EgressPolicy& policy) {
  auto parsed = net::Url::parse(url);
  if (!parsed)
    return std::unexpected(
        McpClientError::initialize_failed("invalid MCP server URL `" + std::string(url) + "`: " + parsed.error().message));
  if (auto refused = egress::check_literal_ip(policy, *parsed))
    return std::unexpected(McpClientError::initialize_failed(refused->message()));
  return std::move(*parsed);
}

net::Request McpHttpClient::with_headers(net::Request request) const {
  net::Headers merged = headers;
  for (auto& h : request.headers) {
    bool configured = false;
    for (const auto& c : headers) configured = configured || ascii::iequals(c.name, h.name);
    if (!configured) merged.push_back(std::move(h));
  }
  request.headers = std::move(merged);
  return request;
}

std::expected<McpHttpClient, McpClientError> build_http_client(
    const EgressPolicy& policy, const std::optional<std::map<std::string, std::string>>& headers,
    egress::NameLookup lookup) {
  net::ClientConfig config;
  config.connect_timeout = std::chrono::seconds(10);
  config.redirect_policy = egress::redirect_policy(policy);

  net::Headers set;
  if (headers) {
    for (const auto& [name, value] : *headers) {
      if (!is_valid_header_name(name))
        return std::unexpected(McpClientError::initialize_failed("invalid MCP header name `" + shown_name(name) +
                                                                 "`: invalid HTTP header name"));
      if (!is_valid_header_value(value))
        return std::unexpected(McpClientError::initialize_failed("invalid MCP header value for `" + name + "`"));
      auto same = std::find_if(set.begin(), set.end(), [&](const net::Header& h) { return ascii::iequals(h.name, name); });
      if (same != set.end()) {
        same->value = value;
      } else {
        set.push_back(net::Header{name, value});
      }
    }
  }

  egress::install_resolver(config, policy, std::move(lookup));
  auto client = net::Client::build(std::move(config));
  if (!client)
    return std::unexpected(McpClientError::initialize_failed("could not build MCP HTTP client: " + client.error().message()));
  return McpHttpClient{std::move(*client), std::move(set)};
}

}  // namespace corvane::tools::mcp::mcp_transport
