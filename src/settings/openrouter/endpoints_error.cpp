#include "settings/openrouter/endpoints_error.h"

#include <string_view>

#include "base/log/log.h"
#include "net/http_error.h"

namespace corvane::settings {

std::string EndpointsError::message() const {
  switch (kind) {
    case Kind::Network: return "network error: " + text;
    case Kind::Http: return "provider returned " + std::to_string(status) + ": " + text;
    case Kind::Parse: return "unexpected response shape: " + text;
    case Kind::AliasUnresolved:
      return "could not work out which model " + text +
             " currently points to, so its providers cannot be listed — bind the concrete model instead (this is "
             "an OpenRouter-side change, not a problem with your setup)";
  }
  return text;
}

namespace http_error {
EndpointsError network_from_transport(const net::HttpError& error) { return EndpointsError::network(error.message()); }
}  // namespace http_error

namespace operator_error {

std::string catalog_message(const EndpointsError& error) {
  switch (error.kind) {
    case EndpointsError::Kind::Http:
      if (error.status == 401 || error.status == 403) return "Invalid or unauthorized OpenRouter API key.";
      if (error.status == 404) return "Model not found in OpenRouter catalog.";
      if (error.status == 429) return "OpenRouter rate limit exceeded. Try again shortly.";
      if (error.status >= 500 && error.status <= 599) return "OpenRouter catalog temporarily unavailable.";
      return "Could not load provider catalog.";
    case EndpointsError::Kind::Parse: return "Unexpected response from OpenRouter catalog.";
    case EndpointsError::Kind::AliasUnresolved:
      return "Could not determine which model " + error.text +
             " currently points to, so its providers cannot be listed. This is a change on OpenRouter's side, not "
             "a problem with your setup — bind the concrete model instead.";
    case EndpointsError::Kind::Network: return "Network error while loading provider catalog.";
  }
  return "Could not load provider catalog.";
}

void log_catalog_error(const EndpointsError& error) {
  constexpr std::string_view kTarget = "corvane_settings";
  switch (error.kind) {
    case EndpointsError::Kind::Http:
      log::warn(kTarget, "OpenRouter catalog HTTP error",
                {{"status", static_cast<unsigned>(error.status)}, {"body_len", error.text.size()}});
      break;
    case EndpointsError::Kind::Network:
      log::warn(kTarget, "OpenRouter catalog network error", {{"error", error.text}});
      break;
    case EndpointsError::Kind::Parse:
      log::warn(kTarget, "OpenRouter catalog parse error", {{"detail", error.text}});
      break;
    case EndpointsError::Kind::AliasUnresolved:
      log::warn(kTarget, "OpenRouter's model page no longer names this alias's target; its providers cannot be listed",
                {{"alias", error.text}});
      break;
  }
}

}  // namespace operator_error
}  // namespace corvane::settings
