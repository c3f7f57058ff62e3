#pragma once
// The ChatGPT plan client's cookie jar: it keeps Cloudflare's bot-management and challenge cookies that
// the plan's web front sets, sends them back on later requests to the same hosts, and nothing else.
// Every session or tracking cookie of the upstream is dropped on the way in, and a Cookie header never
// goes anywhere but the plan's own hosts over https.
//
// The HTTP engine keeps no cookies, so a plan call uses the jar around its request:
//
//   auto jar = cookie_jar::CookieJar::process();
//   jar->add_to(request);                             // Cookie header, when the jar has any for the URL
//   auto reply = co_await client.send(std::move(request));
//   jar->store_reply(reply->headers(), url);          // the reply's Set-Cookie values, filtered
//
// Inside sits an ordinary cookie store (domain, path and expiry matching, on an injectable clock); the
// jar's filters keep no state. Every operation may run on any thread at once.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "net/engine.h"

namespace corvane::net {
class Url;
}

namespace corvane::router::cookie_jar {

// The plan's service host (subdomains included) and its older chat host: the jar's whole scope.
inline constexpr std::string_view kServiceHost = "chatgpt.com";
inline constexpr std::string_view kLegacyChatHost = "chat.openai.com";

// Byte for byte one of "__cflb", "__cf_bm", "__cfseq", "_cfuvid", "__cfruid", "cf_use_ob", "cf_ob_info",
// "cf_clearance", "__cfwaitingroom", or any name starting with "cf_chl_".
bool is_cloudflare_cookie(std::string_view name);

// Scheme https and host kServiceHost, a subdomain of it, or kLegacyChatHost. Text that is no URL is out.
bool in_scope(const net::Url& url);
bool in_scope(std::string_view url);

// Whether one Set-Cookie value may enter the jar: every byte a tab or 0x20..0x7E, an "=" with a name
// before it that is not empty once trimmed, and that name a Cloudflare cookie.
bool accepts(std::string_view set_cookie);

// The Cookie header the jar lets out of `inner` (what the store would send): none when it holds a byte
// other than tab or 0x20..0x7E; else its ";"-separated pieces, trimmed, whose names are Cloudflare
// cookies, joined by "; "; none when no piece is left.
std::optional<std::string> outbound(std::string_view inner);

// A lazy pass over one reply's Set-Cookie values, in their order, yielding those `accepts` lets in.
// The values must outlive the filter.
class SetCookieFilter {
 public:
  explicit SetCookieFilter(std::span<const std::string_view> values) : values_(values) {}
  // The next passing value, or none at the end.
  std::optional<std::string_view> next();
  // Consumes values until `n` passing ones have gone by; how many of the `n` were missing when the values
  // ran out first (0 when all were skipped).
  std::size_t skip(std::size_t n);

 private:
  std::span<const std::string_view> values_;
  std::size_t at_ = 0;
};

class CookieJar {
 public:
  // Cookies held at once; past it the oldest goes first.
  static constexpr std::size_t kMaxCookies = 64;

  explicit CookieJar(std::shared_ptr<Clock> clock = Clock::system());
  // The process's jar, shared by every plan call.
  static std::shared_ptr<CookieJar> process();

  // Keeps the accepted values of a reply to `url` (nothing when `url` is out of scope), each under the
  // usual rules: Domain (must match the host), Path (else the URL's directory), Max-Age before Expires
  // (a time not in the future removes the cookie), replacing a cookie of the same name, domain and path.
  void store(std::span<const std::string_view> set_cookie_values, std::string_view url);
  // The Cookie header for a request to `url` (through `outbound`); none out of scope or when nothing
  // matches. Longer paths first, then older cookies first.
  std::optional<std::string> cookies(std::string_view url) const;

  // store() over every "Set-Cookie" of `headers` (name compared ignoring case).
  void store_reply(const net::Headers& headers, std::string_view url);
  // Sets the request's Cookie header from cookies(request.url), replacing one already there; removes
  // it when the jar has nothing for that URL.
  void add_to(net::Request& request) const;

  std::size_t size() const;

 private:
  struct Cookie {
    std::string name;
    std::string value;
    std::string domain;
    std::string path;
    bool host_only = true;
    bool secure = false;
    std::optional<Clock::system_time> expires;  // none: until the process ends
    std::uint64_t created = 0;                  // order of first storing
  };
  void store_one(std::string_view set_cookie, const net::Url& url, Clock::system_time now);

  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::vector<Cookie> cookies_;
  std::uint64_t next_created_ = 0;
};

}  // namespace corvane::router::cookie_jar
