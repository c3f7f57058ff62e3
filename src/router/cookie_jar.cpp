#include "router/cookie_jar.h"

#include <algorithm>
#include <array>

#include "base/ascii.h"
#include "net/url.h"
#include "router/http_date.h"

namespace corvane::router::cookie_jar {

namespace {

constexpr std::array<std::string_view, 9> kNames = {"__cflb",   "__cf_bm",    "__cfseq",      "_cfuvid",        "__cfruid",
                                                    "cf_use_ob", "cf_ob_info", "cf_clearance", "__cfwaitingroom"};
constexpr std::string_view kChallengePrefix = "cf_chl_";
// Cookie texts trim spaces and tabs only.
constexpr std::string_view kBlanks = " \t";
constexpr std::int64_t kMaxLifetimeSecs = 400LL * 86400;

bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// The trimmed text before the first "=" of `piece`, or none without one.
std::optional<std::string_view> name_of(std::string_view piece) {
  const auto eq = piece.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return ascii::trim(piece.substr(0, eq), kBlanks);
}

bool domain_matches(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool path_matches(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

// The URL's directory: its path up to, not including, the last "/" (but never less than "/").
std::string default_path(std::string_view path) {
  if (!path.starts_with('/')) return "/";
  const auto last = path.rfind('/');
  if (last == 0) return "/";
  return std::string(path.substr(0, last));
}

// Max-Age: an optional "-" then digits; anything else is ignored. Large values saturate.
std::optional<std::int64_t> max_age(std::string_view text) {
  bool negative = false;
  if (text.starts_with('-')) {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n > 1'000'000'000'000 ? n : n * 10 + (c - '0');
  }
  return negative ? -n : n;
}

}  // namespace

bool is_cloudflare_cookie(std::string_view name) {
  return name.starts_with(kChallengePrefix) || std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

bool in_scope(const net::Url& url) {
  if (url.scheme() != "https" || url.host_kind() != net::Url::HostKind::domain) return false;
  const std::string_view host = url.host();
  return domain_matches(host, kServiceHost) || host == kLegacyChatHost;
}

bool in_scope(std::string_view url) {
  auto parsed = net::Url::parse(url);
  return parsed && in_scope(*parsed);
}

bool accepts(std::string_view set_cookie) {
  if (!visible_ascii(set_cookie)) return false;
  const auto name = name_of(set_cookie);
  return name && !name->empty() && is_cloudflare_cookie(*name);
}

std::optional<std::string> outbound(std::string_view inner) {
  if (!visible_ascii(inner)) return std::nullopt;
  std::string out;
  while (true) {
    const auto semi = inner.find(';');
    const std::string_view piece = ascii::trim(inner.substr(0, semi), kBlanks);
    const auto name = name_of(piece);
    if (name && is_cloudflare_cookie(*name)) {
      if (!out.empty()) out += "; ";
      out += piece;
    }
    if (semi == std::string_view::npos) break;
    inner.remove_prefix(semi + 1);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string_view> SetCookieFilter::next() {
  while (at_ < values_.size()) {
    const std::string_view v = values_[at_++];
    if (accepts(v)) return v;
  }
  return std::nullopt;
}

std::size_t SetCookieFilter::skip(std::size_t n) {
  while (n > 0 && next()) --n;
  return n;
}

CookieJar::CookieJar(std::shared_ptr<Clock> clock) : clock_(clock ? std::move(clock) : Clock::system()) {}

std::shared_ptr<CookieJar> CookieJar::process() {
  static const std::shared_ptr<CookieJar> jar = std::make_shared<CookieJar>();
  return jar;
}

void CookieJar::store(std::span<const std::string_view> set_cookie_values, std::string_view url) {
  auto parsed = net::Url::parse(url);
  if (!parsed || !in_scope(*parsed)) return;
  const auto now = clock_->now_system();
  SetCookieFilter filter(set_cookie_values);
  std::lock_guard lk(mu_);
  while (auto value = filter.next()) store_one(*value, *parsed, now);
}

void CookieJar::store_one(std::string_view set_cookie, const net::Url& url, Clock::system_time now) {
  const auto semi = set_cookie.find(';');
  const std::string_view pair = set_cookie.substr(0, semi);
  const auto eq = pair.find('=');
  Cookie c;
  c.name = std::string(ascii::trim(pair.substr(0, eq), kBlanks));
  c.value = std::string(ascii::trim(pair.substr(eq + 1), kBlanks));

  std::optional<std::int64_t> age;
  std::optional<std::int64_t> expires_at;
  std::string domain;
  std::optional<std::string> path;
  std::string_view attributes = semi == std::string_view::npos ? std::string_view{} : set_cookie.substr(semi + 1);
  while (!attributes.empty()) {
    const auto next = attributes.find(';');
    const std::string_view attr = attributes.substr(0, next);
    attributes = next == std::string_view::npos ? std::string_view{} : attributes.substr(next + 1);
    const auto attr_eq = attr.find('=');
    const std::string key = ascii::to_lower(ascii::trim(attr.substr(0, attr_eq), kBlanks));
    const std::string_view val =
        attr_eq == std::string_view::npos ? std::string_view{} : ascii::trim(attr.substr(attr_eq + 1), kBlanks);
    if (key == "max-age") {
      if (auto a = max_age(val)) age = a;
    } else if (key == "expires") {
      if (auto t = http_date::parse(val, now)) expires_at = t;
    } else if (key == "domain") {
      std::string_view d = val;
      if (d.starts_with('.')) d.remove_prefix(1);
      domain = ascii::to_lower(d);
    } else if (key == "path") {
      path = val.starts_with('/') ? std::optional<std::string>(val) : std::nullopt;
    } else if (key == "secure") {
      c.secure = true;
    }
  }

  const std::string_view host = url.host();
  if (domain.empty()) {
    c.domain = std::string(host);
  } else {
    // A Domain that is not the host's own, or a bare top-level label, would spread the cookie wider
    // than the site that set it.
    if (!domain_matches(host, domain) || domain.find('.') == std::string::npos) return;
    c.domain = std::move(domain);
    c.host_only = false;
  }
  c.path = path ? std::move(*path) : default_path(url.path());
  // Lifetimes are held to 400 days, which also keeps far dates inside the clock's range.
  const std::int64_t now_secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  std::optional<std::int64_t> lifetime;
  if (age) {
    lifetime = *age;
  } else if (expires_at) {
    lifetime = *expires_at - now_secs;
  }
  if (lifetime) {
    c.expires = *lifetime <= 0 ? Clock::system_time::min()
                               : now + std::chrono::seconds(std::min(*lifetime, kMaxLifetimeSecs));
  }

  auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie& o) {
    return o.name == c.name && o.domain == c.domain && o.path == c.path;
  });
  const bool expired = c.expires && *c.expires <= now;
  if (same != cookies_.end()) {
    if (expired) {
      cookies_.erase(same);
      return;
    }
    c.created = same->created;
    *same = std::move(c);
    return;
  }
  if (expired) return;
  c.created = next_created_++;
  if (cookies_.size() >= kMaxCookies) {
    cookies_.erase(std::min_element(cookies_.begin(), cookies_.end(),
                                    [](const Cookie& a, const Cookie& b) { return a.created < b.created; }));
  }
  cookies_.push_back(std::move(c));
}

std::optional<std::string> CookieJar::cookies(std::string_view url) const {
  auto parsed = net::Url::parse(url);
  if (!parsed || !in_scope(*parsed)) return std::nullopt;
  const auto now = clock_->now_system();
  const std::string_view host = parsed->host();
  const std::string_view path = parsed->path();

  std::vector<const Cookie*> matching;
  std::unique_lock lk(mu_);
  for (const Cookie& c : cookies_) {
    if (c.expires && *c.expires <= now) continue;
    if (c.host_only ? host != c.domain : !domain_matches(host, c.domain)) continue;
    if (!path_matches(path, c.path)) continue;
    matching.push_back(&c);
  }
  std::stable_sort(matching.begin(), matching.end(), [](const Cookie* a, const Cookie* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->created < b->created;
  });
  std::string inner;
  for (const Cookie* c : matching) {
    if (!inner.empty()) inner += "; ";
    inner += c->name;
    inner += '=';
    inner += c->value;
  }
  lk.unlock();
  return outbound(inner);
}

void CookieJar::store_reply(const net::Headers& headers, std::string_view url) {
  std::vector<std::string_view> values;
  for (const net::Header& h : headers)
    if (ascii::iequals(h.name, "set-cookie")) values.push_back(h.value);
  if (!values.empty()) store(values, url);
}

void CookieJar::add_to(net::Request& request) const {
  std::erase_if(request.headers, [](const net::Header& h) { return ascii::iequals(h.name, "cookie"); });
  if (auto header = cookies(request.url)) request.headers.push_back({"Cookie", std::move(*header)});
}

std::size_t CookieJar::size() const {
  std::lock_guard lk(mu_);
  return cookies_.size();
}

}  // namespace corvane::router::cookie_jar
