#include "router/fetch.h"

#include <optional>
#include <string_view>
#include <utility>

#include "base/async/sleep.h"
#include "base/error_chain.h"
#include "net/http_body.h"
#include "router/cost_lookups.h"
#include "router/generation.h"
#include "router/openrouter_client.h"
#include "router/upstream_http.h"
#include "settings/plans/plan_tokens.h"

namespace corvane::router::fetch {

namespace {

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// Built outside the coroutine: the bearer text lives here only as long as it takes to copy it into the
// request, whose copy the engine wipes once libcurl has its header lines.
net::Request lookup_request(const std::string& url, const std::shared_ptr<const settings::SecretString>& key) {
  net::Request request;
  request.url = url;
  settings::SecretString bearer = settings::http_auth::bearer_header(key ? key->expose() : std::string_view());
  request.headers.push_back({"Authorization", std::string(bearer.expose())});
  return request;
}

RouterError network(std::string text) { return RouterError(RouterError::Network{std::move(text)}); }

}  // namespace

std::chrono::nanoseconds backoff(int n) {
  const int doublings = n - 2 < 3 ? (n - 2 < 0 ? 0 : n - 2) : 3;
  return std::chrono::milliseconds(250) * (1 << doublings);
}

std::string status_line(int status) { return std::to_string(status) + " " + std::string(reason_phrase(status)); }

asio::awaitable<LookupOutcome> fetch_generation_cost(OpenRouterClient client, std::string generation_id,
                                                     std::shared_ptr<CostLookups> lookups) {
  if (auto valid = generation::validate_generation_id(generation_id); !valid) co_return Permanent{valid.error()};
  const std::shared_ptr<Clock> clock = lookups ? lookups->clock() : Clock::system();
  // The id is letters, digits, "-", "_" and ":" only: nothing in it needs escaping in a query.
  const std::string url = client.base_url() + "/api/v1/generation?id=" + generation_id;

  std::optional<std::chrono::nanoseconds> retry_after;
  std::optional<RouterError> last_error;  // none while the last attempt was answered 404
  int attempts = 0;
  for (int n = 1; n <= kAttempts; ++n) {
    if (n > 1) {
      const auto wait = retry_after.value_or(backoff(n));
      retry_after.reset();
      const Clock::steady_time until = clock->now_steady() + std::chrono::duration_cast<Clock::steady_time::duration>(wait);
      if (lookups && lookups->before_wait) lookups->before_wait(until);
      auto pause = async::sleep_until(clock, until);
      auto slept = co_await std::move(pause);
      if (!slept) break;  // the runtime is going away: the Pending stays open for the next start
    }
    ++attempts;
    auto sent = client.client().send(lookup_request(url, client.api_key()));
    auto reply = co_await std::move(sent);
    if (!reply) {
      last_error = network(error_chain::render(reply.error()));
      continue;
    }
    const int status = reply->status();
    if (status == 404) {
      last_error.reset();
      continue;
    }
    if (status >= 200 && status <= 299) {
      auto read = net::http_body::read_capped(std::move(*reply), kReplyCap);
      auto body = co_await std::move(read);
      if (!body) {
        last_error = network(error_chain::render(body.error()));
        continue;
      }
      auto cost = generation::parse_generation_cost(*body);
      if (!cost) co_return Permanent{std::move(cost).error()};
      co_return Resolved{*cost};
    }
    std::string text = "OpenRouter generation lookup HTTP " + status_line(status);
    if (status == 429 || (status >= 500 && status <= 599)) {
      retry_after = upstream_http::parse_retry_after(reply->header("retry-after"), clock->now_system());
      last_error = network(std::move(text));
      continue;
    }
    co_return Permanent{RouterError(RouterError::BadRequest{std::move(text)})};
  }
  if (!last_error) co_return NotReady{static_cast<std::uint32_t>(attempts)};
  co_return Exhausted{std::move(*last_error)};
}

}  // namespace corvane::router::fetch
