#pragma once
// The failure of an OpenRouter catalog read (the models list, an endpoint list, a model page), with its
// one-line text, the sentence shown to the user and its log record.
#include <cstdint>
#include <string>

namespace corvane::net {
struct HttpError;
}

namespace corvane::settings {

struct EndpointsError {
  enum class Kind : std::uint8_t {
    Network,          // no client, the request could not be sent, or the body could not be read
    Http,             // a status outside 200-299; `text` is the (redacted) body
    Parse,            // the body did not decode, or a list passed its cap
    AliasUnresolved,  // `text` is the alias whose target could not be read
  };
  Kind kind = Kind::Network;
  std::string text;
  std::uint16_t status = 0;  // Http only

  static EndpointsError network(std::string text) { return {Kind::Network, std::move(text), 0}; }
  static EndpointsError http(std::uint16_t status, std::string body) { return {Kind::Http, std::move(body), status}; }
  static EndpointsError parse(std::string text) { return {Kind::Parse, std::move(text), 0}; }
  static EndpointsError alias_unresolved(std::string alias) { return {Kind::AliasUnresolved, std::move(alias), 0}; }

  // "network error: {}", "provider returned {status}: {body}", "unexpected response shape: {}", or the
  // alias sentence.
  std::string message() const;

  bool operator==(const EndpointsError&) const = default;
};

namespace http_error {
// Network, carrying the transport error's one-line text.
EndpointsError network_from_transport(const net::HttpError& error);
}  // namespace http_error

namespace operator_error {
// The sentence shown to the user for a failed catalog read.
std::string catalog_message(const EndpointsError& error);
// One warn-level record under `corvane_settings`; never fails.
void log_catalog_error(const EndpointsError& error);
}  // namespace operator_error

}  // namespace corvane::settings
