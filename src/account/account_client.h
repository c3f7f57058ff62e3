#pragma once
// The HTTP client profile of the account back end and the update check.
#include <expected>

#include "net/client.h"

namespace corvane::account {

// 15 s per request, 10 s to connect, 4 idle connections per host, libcurl's own redirect policy
// (which is not to follow them).
net::ClientConfig client_config();
// The shared account profile (see net::http_client for how profiles are built).
std::expected<net::Client, net::HttpError> client();

}  // namespace corvane::account
