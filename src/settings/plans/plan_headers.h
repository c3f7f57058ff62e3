#pragma once
// The identifying headers two plans expect on our requests: ChatGPT's model-list request (bearer token,
// "originator", the account id) and Kimi's six "x-msh-" device headers, added to every request of
// Kimi's device-code sign-in and token refresh.
//
// A PlanRequest is built step by step; the first thing that cannot be sent (an address that does not
// parse, a header value with a control character) sticks as its error and is reported by send(), so a
// builder never fails half-way and a caller always has one place to see the outcome. Header values are
// wiped when the request is released unsent; the engine wipes its copies once sent.
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/client.h"
#include "settings/plans/plan_auth_error.h"
#include "settings/secret_string.h"

namespace corvane::settings::plan {

class PlanRequest {
 public:
  // A GET of `url`; an address that does not parse becomes the request's error.
  static PlanRequest get(std::string_view url);

  PlanRequest(PlanRequest&&) noexcept = default;
  PlanRequest& operator=(PlanRequest&&) noexcept = default;
  ~PlanRequest();

  // Adds a header. A value holding a control character (below 32 except tab, or 127) turns the request
  // into an error naming the header, never its value.
  PlanRequest& header(std::string_view name, std::string_view value);

  // The request as it would go out, or why it cannot.
  const std::expected<net::Request, PlanAuthError>& built() const { return built_; }

  // Sends it with `client`; the error of building comes back here as Network, as does a transport
  // failure.
  asio::awaitable<std::expected<net::Response, PlanAuthError>> send(net::Client client) &&;

 private:
  PlanRequest() = default;
  std::expected<net::Request, PlanAuthError> built_;
};

// What the ChatGPT model-list request needs of the plan.
struct ChatGptCredentials {
  std::string api_base;
  std::optional<std::string> account_id;
  SecretString access_token;
};

// GET <api_base>/models?client_version=<version> with "Authorization" ("Bearer " and the token),
// "originator" "brisklode" and, with an account id, "ChatGPT-Account-Id".
PlanRequest chatgpt_models_request(const ChatGptCredentials& credentials, std::string_view client_version);

// What the Kimi headers tell about this machine.
struct DeviceFacts {
  std::string name;   // COMPUTERNAME, else HOSTNAME, else the host name, else "unknown"
  std::string model;  // the machine type uname gives ("x86_64")
  std::string os;     // "linux"
};
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
using HostNameLookup = std::function<std::optional<std::string>()>;
// The facts from the given environment and host-name lookup (a variable that is not valid UTF-8 counts
// as unset, as does an empty one).
DeviceFacts device_facts(const EnvLookup& env, const HostNameLookup& host_name);
// The facts of this process and machine.
DeviceFacts device_facts();

// "x-msh-platform", "x-msh-version", "x-msh-device-name", "x-msh-device-model", "x-msh-os-version",
// "x-msh-device-id", in that order; each value reduced to the printable ASCII characters (space to "~").
net::Headers kimi_device_headers(std::string_view device_id, const DeviceFacts& facts);
net::Headers kimi_device_headers(std::string_view device_id);

}  // namespace corvane::settings::plan
