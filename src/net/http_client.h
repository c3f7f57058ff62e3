#pragma once
// Process-wide HTTP client profiles. Each is built on first use and shared afterwards; a failed build
// is returned to that caller and the next call tries again; when two threads build at once the first
// stored profile wins. None sends a User-Agent of its own: callers that need one set the header per
// request. Profiles of one feature (sign-in, account back end) live with that feature, on ProfileSlot.
#include <expected>
#include <mutex>
#include <optional>
#include <string_view>

#include "net/client.h"

namespace corvane::net::http_client {

// What requests that stand in for a browser send as their User-Agent (web pages, model pages).
inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 "
    "Safari/537.36";

// One lazily built profile. Not copyable; meant to be a static of the unit that owns the profile.
class ProfileSlot {
 public:
  explicit ProfileSlot(ClientConfig (*make)()) : make_(make) {}
  ProfileSlot(const ProfileSlot&) = delete;
  ProfileSlot& operator=(const ProfileSlot&) = delete;

  // The shared profile, built from `make()` on the first call that succeeds.
  std::expected<Client, HttpError> get();

 private:
  ClientConfig (*make_)();
  // A plain mutex: libstdc++ 12's atomic shared_ptr is opaque to TSan.
  std::mutex mu_;
  std::optional<Client> client_;
};

// 30 s per request, 10 s to connect, 4 idle connections per host, redirects not followed.
ClientConfig shared_config();

// The client of the catalogs, model pages, plan usage reads and cost resolution.
std::expected<Client, HttpError> shared();

}  // namespace corvane::net::http_client
