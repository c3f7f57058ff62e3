#pragma once
// The one rule for where a token, key or other secret may be sent: over https to any host, or over plain
// http to this machine only (127.0.0.0/8, "localhost", [::1]), and never to an address that carries
// user information (whose "user:password@" part a reader of the address would take for the secret's
// owner). Every sender of a bearer token or key asks here before the request is made.
#include <string_view>

namespace corvane::net {

class Url;

bool may_carry_secret(const Url& url);
// The text as it will be sent: it must start with its scheme and "://" and hold no white space, control
// character or backslash (which the URL reader would forgive and a sender might read otherwise), then
// parse and pass the rule above.
bool may_carry_secret(std::string_view url);

// True for the hosts that plain http may reach with a secret: "localhost", 127.0.0.0/8 and [::1].
bool is_loopback_host(const Url& url);

}  // namespace corvane::net
