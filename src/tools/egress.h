#pragma once
// The egress address guard: keeps the connections tools make for agents (HTTP MCP servers, web
// fetches, Monitor WebSockets) away from non-public addresses. Loopback stays reachable under the
// standard policy; a destination the user configured can be admitted by widening a policy with its URL.
//
//   EgressPolicy policy;                                             // the standard policy
//   auto widened = egress::policy_allowing_url(policy, server_url);
//   if (auto refused = egress::check_literal_ip(widened, *url)) return refused->message();
//   net::ClientConfig config;
//   egress::install_resolver(config, widened);                       // names resolve through the guard
//   config.redirect_policy = egress::redirect_policy(widened);
//
// A policy is immutable; copies share their lists. Every function here is safe from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/engine.h"
#include "net/ip_address.h"

namespace corvane::net {
class Url;
}

namespace corvane::tools {

// An IPv4 or IPv6 network: an address and a prefix length.
struct IpNetwork {
  net::IpAddress address;
  std::uint8_t prefix = 0;

  // "10.0.0.0/8", "fc00::/7"; nullopt for anything else (a prefix beyond the family's width included).
  static std::optional<IpNetwork> parse(std::string_view cidr);
  // False across families.
  bool contains(const net::IpAddress& address) const;
};

// The refusal of a URL whose host is a non-public literal address.
struct EgressBlocked {
  std::string host;    // the URL's host as serialised (an IPv6 literal keeps its brackets)
  net::IpAddress ip;   // the literal address (an IPv4-mapped IPv6 address stays IPv6 here)

  std::string message() const;
  // "EgressBlocked { host: \"[fd00::5]\", ip: fd00::5 }"
  std::string debug() const;
};

class EgressPolicy {
 public:
  // The standard policy: nothing extra admitted, loopback reachable.
  EgressPolicy();

  // True when a connection to `address` is refused. No allocation.
  bool is_blocked(const net::IpAddress& address) const;

  // A copy that also admits `address` (an IPv4-mapped address as its IPv4 /32).
  EgressPolicy with_allowed_ip(const net::IpAddress& address) const;

  const std::vector<IpNetwork>& allowed_nets() const { return *allowed_nets_; }
  // Lower case, without a trailing dot.
  const std::vector<std::string>& allowed_hosts() const { return *allowed_hosts_; }
  bool allow_loopback() const { return allow_loopback_; }

 private:
  friend EgressPolicy policy_with_host(const EgressPolicy&, std::string);
  std::shared_ptr<const std::vector<IpNetwork>> allowed_nets_;
  std::shared_ptr<const std::vector<std::string>> allowed_hosts_;
  bool allow_loopback_ = true;
};

namespace egress {

// The networks refused unless a policy admits them, in their fixed order.
const std::vector<IpNetwork>& blocked_networks();

// The refusal for a URL whose host is a blocked literal address; nullopt for a name, or an admitted
// address.
std::optional<EgressBlocked> check_literal_ip(const EgressPolicy& policy, const net::Url& url);

// A copy of `policy` that also admits the host of `url_text`: a literal address as a host network, a
// name (lower-cased, one trailing dot removed) for all its addresses. Text that is not a URL changes
// nothing.
EgressPolicy policy_allowing_url(const EgressPolicy& policy, std::string_view url_text);

// The redirect decision of a guarded client: at most ten requests per chain ("too many redirects"),
// and no redirect to a blocked literal address (the refusal's message). Owns a copy of the policy.
net::RedirectRule redirect_policy(const EgressPolicy& policy);

// How the guarded resolver looks names up: the addresses of `host`, or the lookup's error text.
using NameLookup = std::function<std::expected<std::vector<net::IpAddress>, std::string>(const std::string& host)>;
// The system's resolver (getaddrinfo), blocking.
NameLookup system_lookup();

// The guarded resolution of one name: every address when the name is admitted by name, else all
// addresses when none is blocked, else the refusal naming the first blocked one.
std::expected<std::vector<net::IpAddress>, std::string> resolve_guarded(const EgressPolicy& policy,
                                                                        const NameLookup& lookup,
                                                                        const std::string& host);

// Makes `config` resolve every host name through the guard (resolve_guarded with `lookup`), veto any
// connection the policy refuses, and use no proxy. The guard owns a copy of the policy.
void install_resolver(net::ClientConfig& config, const EgressPolicy& policy, NameLookup lookup = system_lookup());

}  // namespace egress
}  // namespace corvane::tools
