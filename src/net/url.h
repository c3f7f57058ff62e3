#pragma once
// The house's one URL reader: the WHATWG URL Standard's parser for the schemes this application
// speaks over the network (http, https, ws, wss). Scheme and domain hosts come out lower-cased, hosts
// through IDNA (UTS #46, nontransitional, with ICU), IPv4 in every number form the standard accepts
// ("0x7f.1" is 127.0.0.1), IPv6 compressed, default ports dropped, dot segments of the path
// resolved and the usual bytes percent-encoded. Text with any other scheme is refused.
//
//   auto url = net::Url::parse("HTTPS://Example.COM:443/a/../b?q#f");
//   url->href();   // "https://example.com/b?q#f"
//   url->host();   // "example.com"
//
// Parse failures carry a short description ("invalid port number"); callers put it into their own
// message.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "net/ip_address.h"

namespace corvane::net {

struct UrlError {
  std::string message;
};

class Url {
 public:
  enum class HostKind : std::uint8_t { domain, ipv4, ipv6 };

  // An absolute URL.
  static std::expected<Url, UrlError> parse(std::string_view input);
  // `input` read against `base`, as a browser reads a link or a Location header: absolute text stands
  // alone, "//host/x", "/x", "x", "?q", "#f" take what they lack from `base`.
  static std::expected<Url, UrlError> parse(std::string_view input, const Url& base);

  // The whole URL in its serialised form.
  const std::string& href() const { return href_; }
  std::string_view scheme() const { return scheme_; }
  std::string_view username() const { return username_; }
  std::string_view password() const { return password_; }
  // The host as serialised: a lower-case ASCII domain, a dotted IPv4, or "[v6]" with its brackets.
  std::string_view host() const { return host_; }
  HostKind host_kind() const { return host_kind_; }
  // The literal address of an IPv4 or IPv6 host; nullopt for a domain.
  std::optional<IpAddress> ip() const;
  // The explicit port; nullopt when none was given or it was the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  std::uint16_t port_or_default() const;
  // Starts with "/".
  std::string_view path() const { return path_; }
  // Without the "?" / "#"; nullopt when absent (present but empty is "").
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;

  // Same scheme, host and port.
  bool same_origin(const Url& other) const;

 private:
  void serialise();

  std::string href_;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  HostKind host_kind_ = HostKind::domain;
  IpAddress ip_;
  std::optional<std::uint16_t> port_;
  std::string path_ = "/";
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;

  friend struct UrlParser;
};

}  // namespace corvane::net
