#include "net/secret_address.h"

#include "base/ascii.h"
#include "net/url.h"

namespace corvane::net {

bool is_loopback_host(const Url& url) {
  if (url.host_kind() == Url::HostKind::domain) return url.host() == "localhost";
  auto ip = url.ip();
  if (!ip) return false;
  if (ip->is_v4()) return (ip->v4_bits() >> 24) == 127;
  const auto& b = ip->bytes();
  for (std::size_t i = 0; i < 15; ++i) {
    if (b[i] != 0) return false;
  }
  return b[15] == 1;
}

bool may_carry_secret(const Url& url) {
  if (!url.username().empty() || !url.password().empty()) return false;
  if (url.scheme() == "https") return true;
  return url.scheme() == "http" && is_loopback_host(url);
}

bool may_carry_secret(std::string_view text) {
  // The text goes out as written, so it must be the address judged here: the URL reader forgives
  // white space, backslashes and a missing "//", which the sender would not read the same way.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f || c == '\\') return false;
  }
  auto url = Url::parse(text);
  if (!url) return false;
  const std::string_view scheme = url->scheme();
  if (text.size() < scheme.size() + 3 || !ascii::iequals(text.substr(0, scheme.size()), scheme) ||
      text.substr(scheme.size(), 3) != "://") {
    return false;
  }
  return may_carry_secret(*url);
}

}  // namespace corvane::net
