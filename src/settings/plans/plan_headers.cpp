#include "settings/plans/plan_headers.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/utf8.h"
#include "net/url.h"
#include "settings/plans/plan_tokens.h"

namespace corvane::settings::plan {
namespace {

PlanAuthError unsendable(std::string text) {
  return PlanAuthError::with_text(PlanAuthError::Kind::Network, "the request could not be made: " + std::move(text));
}

bool has_control(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) return true;
  }
  return false;
}

std::string printable_ascii(std::string_view value) {
  std::string out;
  // Every byte of a multi-byte UTF-8 character is 0x80 or above, so dropping those bytes drops the whole
  // character, as does dropping an ill-formed byte.
  for (unsigned char c : value) {
    if (c >= 32 && c <= 126) out += static_cast<char>(c);
  }
  return out;
}

std::optional<std::string> usable(std::optional<std::string> value) {
  if (!value || value->empty() || !utf8::is_valid(*value)) return std::nullopt;
  return value;
}

}  // namespace

PlanRequest PlanRequest::get(std::string_view url) {
  PlanRequest out;
  auto parsed = net::Url::parse(url);
  if (!parsed) {
    out.built_ = std::unexpected(unsendable("the address does not parse: " + parsed.error().message));
    return out;
  }
  net::Request request;
  request.method = "GET";
  request.url = std::string(url);
  out.built_ = std::move(request);
  return out;
}

PlanRequest::~PlanRequest() {
  if (!built_) return;
  for (auto& h : built_->headers) wipe_string(h.value);
}

PlanRequest& PlanRequest::header(std::string_view name, std::string_view value) {
  if (!built_) return *this;
  if (has_control(value)) {
    for (auto& h : built_->headers) wipe_string(h.value);
    built_ = std::unexpected(unsendable("the header " + std::string(name) + " holds a control character"));
    return *this;
  }
  built_->headers.push_back({std::string(name), std::string(value)});
  return *this;
}

asio::awaitable<std::expected<net::Response, PlanAuthError>> PlanRequest::send(net::Client client) && {
  if (!built_) co_return std::unexpected(built_.error());
  net::Request request = std::move(*built_);
  built_->headers.clear();
  auto reply = co_await client.send(std::move(request));
  if (!reply) co_return std::unexpected(PlanAuthError::with_text(PlanAuthError::Kind::Network, reply.error().message()));
  co_return std::move(*reply);
}

PlanRequest chatgpt_models_request(const ChatGptCredentials& credentials, std::string_view client_version) {
  PlanRequest request = PlanRequest::get(credentials.api_base + "/models?client_version=" + std::string(client_version));
  {
    SecretString bearer = http_auth::bearer_header(credentials.access_token.expose());
    request.header("Authorization", bearer.expose());
  }
  request.header("originator", "brisklode");
  if (credentials.account_id) request.header("ChatGPT-Account-Id", *credentials.account_id);
  return request;
}

DeviceFacts device_facts(const EnvLookup& env, const HostNameLookup& host_name) {
  DeviceFacts facts;
  auto name = usable(env("COMPUTERNAME"));
  if (!name) name = usable(env("HOSTNAME"));
  if (!name) name = usable(host_name());
  facts.name = name ? std::move(*name) : "unknown";
  struct utsname uts {};
  facts.model = ::uname(&uts) == 0 ? std::string(uts.machine) : "unknown";
  facts.os = "linux";
  return facts;
}

DeviceFacts device_facts() {
  const EnvLookup env = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  const HostNameLookup host = []() -> std::optional<std::string> {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    return std::string(buf);
  };
  return device_facts(env, host);
}

net::Headers kimi_device_headers(std::string_view device_id, const DeviceFacts& facts) {
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"x-msh-platform", "brisklode"},
      {"x-msh-version", "1.2.3"},
      {"x-msh-device-name", facts.name},
      {"x-msh-device-model", facts.model},
      {"x-msh-os-version", facts.os},
      {"x-msh-device-id", device_id},
  };
  net::Headers out;
  for (const auto& [name, raw] : pairs) {
    std::string value = printable_ascii(raw);
    if (has_control(value)) continue;
    bool replaced = false;
    for (auto& h : out) {
      if (h.name == name) {
        h.value = value;
        replaced = true;
      }
    }
    if (!replaced) out.push_back({std::string(name), std::move(value)});
  }
  return out;
}

net::Headers kimi_device_headers(std::string_view device_id) { return kimi_device_headers(device_id, device_facts()); }

}  // namespace corvane::settings::plan
