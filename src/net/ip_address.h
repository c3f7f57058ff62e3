#pragma once
// An IPv4 or IPv6 address as a value: parsed from and written in the usual text forms, compared by
// bytes. Used by the URL reader for literal hosts and by the address guard of outgoing connections.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace corvane::net {

class IpAddress {
 public:
  enum class Family : std::uint8_t { v4, v6 };

  // 0.0.0.0.
  IpAddress() = default;
  static IpAddress v4(std::uint32_t host_order);
  static IpAddress v6(const std::array<std::uint8_t, 16>& bytes);

  // Strict forms only: a dotted quad of four decimal parts without leading zeros ("10.0.0.1"), or an
  // RFC 4291 IPv6 text without brackets or zone ("fd00::5", "::ffff:10.0.0.1"). Anything else: nullopt.
  static std::optional<IpAddress> parse(std::string_view text);
  // The address of an AF_INET or AF_INET6 socket address; nullopt for any other family.
  static std::optional<IpAddress> from_sockaddr(const sockaddr* address);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::v4; }
  // The IPv4 address in host order; 0 for an IPv6 address.
  std::uint32_t v4_bits() const;
  // IPv4: the 4 bytes first, then zeros; IPv6: all 16.
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  // ::ffff:a.b.c.d as a.b.c.d; every other address unchanged.
  IpAddress unmapped() const;

  // "10.0.0.1"; IPv6 in the RFC 5952 form ("fd00::5", "::ffff:a00:1"), without brackets.
  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;

 private:
  Family family_ = Family::v4;
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace corvane::net
