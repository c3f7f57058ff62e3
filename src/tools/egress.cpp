#include "tools/egress.h"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstdio>

#include "base/ascii.h"
#include "net/url.h"

namespace corvane::tools {

namespace {

constexpr std::array<std::string_view, 28> BLOCKED_CIDRS = {
    "0.0.0.0/8",       "10.0.0.0/8",     "100.64.0.0/10",   "127.0.0.0/8",    "169.254.0.0/16",
    "172.16.0.0/12",   "192.0.0.0/24",   "192.0.2.0/24",    "192.168.0.0/16", "198.18.0.0/15",
    "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/4",     "240.0.0.0/4",    "::/128",
    "::1/128",         "64:ff9b::/96",   "64:ff9b:1::/48",  "100::/64",       "2001:2::/48",
    "2001:db8::/32",   "2002::/16",      "3fff::/20",       "5f00::/16",      "fc00::/7",
    "fe80::/10",       "fec0::/10",      "ff00::/8",
};

IpNetwork host_network(const net::IpAddress& address) {
  return IpNetwork{address, static_cast<std::uint8_t>(address.is_v4() ? 32 : 128)};
}

bool is_loopback(const net::IpAddress& a) {
  if (a.is_v4()) return a.bytes()[0] == 127;
  static const net::IpAddress v6_loopback = *net::IpAddress::parse("::1");
  return a == v6_loopback;
}

std::string normalise_host_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return ascii::to_lower(name);
}

}  // namespace

std::optional<IpNetwork> IpNetwork::parse(std::string_view cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = net::IpAddress::parse(cidr.substr(0, slash));
  std::string_view bits = cidr.substr(slash + 1);
  unsigned prefix = 0;
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  if (!address || bits.empty() || ec != std::errc() || end != bits.data() + bits.size() ||
      prefix > (address->is_v4() ? 32u : 128u))
    return std::nullopt;
  return IpNetwork{*address, static_cast<std::uint8_t>(prefix)};
}

bool IpNetwork::contains(const net::IpAddress& a) const {
  if (a.family() != address.family()) return false;
  const auto& x = a.bytes();
  const auto& y = address.bytes();
  unsigned bits = prefix;
  for (std::size_t i = 0; bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    const auto mask = static_cast<std::uint8_t>(0xFF00u >> take);
    if ((x[i] & mask) != (y[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

std::string EgressBlocked::message() const {
  return "egress to `" + host + "` (" + ip.to_string() +
         ") is blocked: the SSRF guard refuses non-public addresses (loopback is reachable; private/LAN, "
         "link-local, and cloud-metadata ranges are not)";
}

std::string EgressBlocked::debug() const {
  return "EgressBlocked { host: \"" + host + "\", ip: " + ip.to_string() + " }";
}

EgressPolicy::EgressPolicy()
    : allowed_nets_(std::make_shared<const std::vector<IpNetwork>>()),
      allowed_hosts_(std::make_shared<const std::vector<std::string>>()) {}

bool EgressPolicy::is_blocked(const net::IpAddress& address) const {
  const net::IpAddress a = address.unmapped();
  for (const auto& net : *allowed_nets_)
    if (net.contains(a)) return false;
  if (allow_loopback_ && is_loopback(a)) return false;
  for (const auto& net : egress::blocked_networks())
    if (net.contains(a)) return true;
  return false;
}

EgressPolicy EgressPolicy::with_allowed_ip(const net::IpAddress& address) const {
  EgressPolicy copy = *this;
  auto nets = std::make_shared<std::vector<IpNetwork>>(*allowed_nets_);
  nets->push_back(host_network(address.unmapped()));
  copy.allowed_nets_ = std::move(nets);
  return copy;
}

EgressPolicy policy_with_host(const EgressPolicy& policy, std::string host) {
  EgressPolicy copy = policy;
  auto hosts = std::make_shared<std::vector<std::string>>(*policy.allowed_hosts_);
  hosts->push_back(std::move(host));
  copy.allowed_hosts_ = std::move(hosts);
  return copy;
}

namespace egress {

const std::vector<IpNetwork>& blocked_networks() {
  // Parsed once per process; the table is a constant, so an entry that does not parse is a defect.
  static const std::vector<IpNetwork> networks = [] {
    std::vector<IpNetwork> out;
    for (auto cidr : BLOCKED_CIDRS) {
      auto net = IpNetwork::parse(cidr);
      if (!net) {
        std::fputs("BLOCKED_CIDRS entry is a valid CIDR\n", stderr);
        std::abort();
      }
      out.push_back(*net);
    }
    return out;
  }();
  return networks;
}

std::optional<EgressBlocked> check_literal_ip(const EgressPolicy& policy, const net::Url& url) {
  auto ip = url.ip();
  if (!ip || !policy.is_blocked(*ip)) return std::nullopt;
  return EgressBlocked{std::string(url.host()), *ip};
}

EgressPolicy policy_allowing_url(const EgressPolicy& policy, std::string_view url_text) {
  auto url = net::Url::parse(url_text);
  if (!url) return policy;
  if (auto ip = url->ip()) return policy.with_allowed_ip(*ip);
  return policy_with_host(policy, normalise_host_name(url->host()));
}

net::RedirectRule redirect_policy(const EgressPolicy& policy) {
  return [policy](const net::Url& target, const std::vector<std::string>& chain) -> std::expected<void, std::string> {
    if (chain.size() >= 10) return std::unexpected(std::string("too many redirects"));
    if (auto refused = check_literal_ip(policy, target)) return std::unexpected(refused->message());
    return {};
  };
}

NameLookup system_lookup() {
  return [](const std::string& host) -> std::expected<std::vector<net::IpAddress>, std::string> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) return std::unexpected("failed to look up address information: " + std::string(gai_strerror(rc)));
    std::vector<net::IpAddress> out;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      auto ip = net::IpAddress::from_sockaddr(a->ai_addr);
      if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
    }
    freeaddrinfo(found);
    if (out.empty()) return std::unexpected(std::string("failed to look up address information: no address"));
    return out;
  };
}

std::expected<std::vector<net::IpAddress>, std::string> resolve_guarded(const EgressPolicy& policy,
                                                                        const NameLookup& lookup,
                                                                        const std::string& host) {
  auto addresses = lookup(host);
  if (!addresses) return addresses;
  const std::string name = normalise_host_name(host);
  for (const auto& allowed : policy.allowed_hosts())
    if (allowed == name) return addresses;
  for (const auto& a : *addresses) {
    if (policy.is_blocked(a))
      return std::unexpected("SSRF guard: host `" + host + "` resolves to non-public address " + a.to_string() +
                             " \u2014 refused");
  }
  return addresses;
}

void install_resolver(net::ClientConfig& config, const EgressPolicy& policy, NameLookup lookup) {
  auto guard = std::make_shared<net::AddressGuard>();
  guard->resolve = [policy, lookup = std::move(lookup)](const std::string& host) {
    return resolve_guarded(policy, lookup, host);
  };
  guard->may_connect = [policy](const net::IpAddress& address, bool pinned) {
    return pinned || !policy.is_blocked(address);
  };
  config.address_guard = std::move(guard);
  config.no_proxy = true;
}

}  // namespace egress
}  // namespace corvane::tools
