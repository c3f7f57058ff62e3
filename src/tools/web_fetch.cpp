#include "tools/web_fetch.h"

#include <curl/curl.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/async/runtime.h"
#include "base/async/select.h"
#include "base/async/sleep.h"
#include "base/utf8.h"
#include "net/http_body.h"
#include "net/http_client.h"
#include "tools/catalogue.h"
#include "tools/html_markdown.h"
#include "tools/tool_args.h"

namespace corvane::tools {

namespace {

constexpr std::string_view kTool = "WebFetch";
constexpr std::string_view kTruncated = "[page truncated at 5242880 bytes]\n\n";
constexpr std::string_view kConversionFailed = "[HTML\xE2\x86\x92Markdown conversion failed; raw HTML follows]\n\n";

core::ToolError invalid(std::string message) {
  return core::ToolError{core::ToolError::InvalidArguments{std::string(kTool), std::move(message)}};
}

core::ToolError cancelled() { return core::ToolError{core::ToolError::Cancelled{std::string(kTool), std::nullopt}}; }

// Tab and visible ASCII only; anything else makes the header count as absent.
std::optional<std::string_view> printable_header(const net::Response& reply, std::string_view name) {
  auto value = reply.header(name);
  if (!value) return std::nullopt;
  for (char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  return value;
}

// The scheme a text names before its first ":", lower-cased; none when the text does not start with one.
std::optional<std::string> scheme_of(std::string_view text) {
  if (text.empty() || !((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return ascii::to_lower(text.substr(0, i));
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  return std::nullopt;
}

// ---- the fetch -----------------------------------------------------------------------------------------

using Sent = std::expected<net::Response, net::HttpError>;
using Wait = std::expected<void, async::AsyncError>;

asio::awaitable<std::expected<Sent, async::AsyncError>> send_wait(net::Client client, net::Request request) {
  Sent sent = co_await client.send(std::move(request));
  co_return sent;
}

struct Body {
  std::string bytes;
  bool truncated = false;
};
using BodyRead = std::expected<Body, net::HttpError>;

asio::awaitable<std::expected<BodyRead, async::AsyncError>> read_body(net::Response reply) {
  net::http_body::CappedBuffer buffer(web_fetch::kBodyLimit);
  if (auto length = reply.header("Content-Length")) {
    std::size_t announced = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
    if (ec == std::errc() && end == length->data() + length->size()) buffer.expect(announced);
  }
  bool truncated = false;
  for (;;) {
    net::Chunk chunk = co_await reply.next_chunk();
    if (!chunk) co_return BodyRead(std::unexpected(std::move(chunk).error()));
    if (!chunk->has_value()) break;
    const std::string& bytes = **chunk;
    if (bytes.empty()) continue;
    if (buffer.full()) {
      truncated = true;
      break;
    }
    const std::size_t room = web_fetch::kBodyLimit - buffer.size();
    buffer.feed(bytes);
    if (bytes.size() > room) {
      truncated = true;
      break;
    }
  }
  // Whatever the server still sends is not wanted: the transfer stops rather than drains.
  reply.cancel();
  Body body;
  body.truncated = truncated;
  body.bytes = std::move(buffer).take_text();
  co_return BodyRead(std::move(body));
}

bool over_limit(const net::Response& reply) {
  auto length = reply.header("Content-Length");
  if (!length) return false;
  std::uint64_t announced = 0;
  auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
  // A length too long to hold is over the limit all the same.
  if (ec == std::errc::result_out_of_range) return true;
  return ec == std::errc() && end == length->data() + length->size() && announced > web_fetch::kBodyLimit;
}

std::string text_of(std::string decoded, web_fetch::ContentClass kind) {
  if (kind != web_fetch::ContentClass::Html) return decoded;
  auto markdown = html_markdown::convert(decoded);
  if (markdown) return std::move(*markdown);
  return std::string(kConversionFailed) + decoded;
}

// Converting a large page takes a while: off the I/O threads. A plain function, so the job is built
// outside any coroutine frame.
asio::awaitable<std::string> converted(std::string decoded, web_fetch::ContentClass kind) {
  return async::run_blocking([decoded = std::move(decoded), kind]() mutable { return text_of(std::move(decoded), kind); });
}

asio::awaitable<std::expected<core::ToolOutput, async::AsyncError>> fetch_wait(net::Url url, const WebFetch* tool) {
  auto run = web_fetch::fetch(std::move(url), tool);
  core::ToolOutput output = co_await std::move(run);
  co_return output;
}

}  // namespace

WebFetch::WebFetch(EgressPolicy policy, WebFetchOptions options)
    : policy_(std::move(policy)),
      options_(std::move(options)),
      client_([this] {
        auto built = net::Client::build(options_.client ? *options_.client
                                                        : web_fetch::client_config(policy_, egress::system_lookup()));
        if (!built) {
          std::fprintf(stderr, "build WebFetch HTTP client: %s\n", built.error().message().c_str());
          std::abort();
        }
        return std::move(*built);
      }()),
      schema_(nlohmann::json{
          {"type", "object"},
          {"properties",
           {{"url",
             {{"type", "string"},
              {"description", "The absolute http(s) URL to fetch. An http URL is upgraded to https."}}}}},
          {"required", {"url"}}}) {}

std::string_view WebFetch::description() const { return catalogue::description(kTool); }

core::GateSubject WebFetch::gate_subject(const nlohmann::json& args) const {
  std::string host = "a remote host";
  if (auto text = tool_args::optional_trimmed(args, "url")) {
    auto url = net::Url::parse(*text);
    if (url && !url->host().empty()) host = std::string(url->host());
  }
  return core::GateSubject{core::GateSubject::Described{"fetch web content from " + host, std::nullopt}};
}

asio::awaitable<core::ToolResult> WebFetch::call(nlohmann::json args, const core::ToolContext&,
                                                 async::CancellationToken cancel) const {
  auto text = tool_args::optional_trimmed(args, "url");
  if (!text) co_return std::unexpected(invalid("`url` is required"));
  auto parsed = net::Url::parse(*text);
  const auto scheme = parsed ? std::optional<std::string>(std::string(parsed->scheme())) : scheme_of(*text);
  if (scheme && *scheme != "http" && *scheme != "https")
    co_return std::unexpected(invalid("unsupported URL scheme `" + *scheme + "`; only http and https are allowed"));
  if (!parsed) co_return std::unexpected(invalid("invalid URL: " + parsed.error().message));
  net::Url url = std::move(*parsed);
  if (url.scheme() == "http") {
    auto upgraded = net::Url::parse("https" + url.href().substr(4));
    if (upgraded) url = std::move(*upgraded);
  }
  if (cancel.is_cancelled()) co_return std::unexpected(cancelled());

  std::optional<Wait> stopped;
  std::optional<std::expected<core::ToolOutput, async::AsyncError>> fetched;
  auto fetch_op = fetch_wait(std::move(url), this);
  std::vector<asio::awaitable<void>> ops;
  ops.push_back(async::store_result(cancel.cancelled(), &stopped));
  ops.push_back(async::store_result<core::ToolOutput>(std::move(fetch_op), &fetched));
  auto race = async::first_of(std::move(ops));
  co_await std::move(race);
  if (cancel.is_cancelled() || !fetched || !*fetched) co_return std::unexpected(cancelled());
  co_return std::move(**fetched);
}

namespace web_fetch {

net::ClientConfig client_config(const EgressPolicy& policy, egress::NameLookup lookup) {
  net::ClientConfig config;
  config.request_timeout = kRequestTimeout;
  config.connect_timeout = kConnectTimeout;
  config.user_agent = std::string(net::http_client::kBrowserUserAgent);
  egress::install_resolver(config, policy, std::move(lookup));
  // No redirect rule: a 3xx reply comes back as it is.
  return config;
}

ContentClass classify(std::string_view type) {
  if (type.find("html") != std::string_view::npos) return ContentClass::Html;
  if (type.empty() || type.starts_with("text/")) return ContentClass::Text;
  for (std::string_view word : {"json", "xml", "javascript", "ecmascript", "yaml", "csv"})
    if (type.find(word) != std::string_view::npos) return ContentClass::Text;
  return ContentClass::Binary;
}

std::string describe(const net::HttpError& error) {
  switch (error.kind) {
    case net::HttpErrorKind::timeout: return "request timed out";
    case net::HttpErrorKind::connect:
    case net::HttpErrorKind::tls: return "connection failed";
    default:
      if (error.curl_code != 0) return curl_easy_strerror(static_cast<CURLcode>(error.curl_code));
      return error.message();
  }
}

asio::awaitable<core::ToolOutput> fetch(net::Url url, const WebFetch* tool) {
  const std::string& href = url.href();
  if (auto refused = egress::check_literal_ip(tool->policy(), url)) co_return core::ToolOutput::failed(refused->message());

  // The whole request, body included, has kRequestTimeout on the tool's clock; the client's own limits
  // (the same, and kConnectTimeout for the connection) stand behind it.
  std::shared_ptr<Clock> clock = tool->options().clock;
  const Clock::steady_time done_by = clock->now_steady() + kRequestTimeout;
  net::Request request;
  request.url = href;

  std::optional<Wait> head_expired;
  std::optional<std::expected<Sent, async::AsyncError>> sent;
  {
    auto limit = async::sleep_until(clock, done_by);
    auto sending = send_wait(tool->client(), std::move(request));
    std::vector<asio::awaitable<void>> ops;
    ops.push_back(async::store_result(std::move(limit), &head_expired));
    ops.push_back(async::store_result<Sent>(std::move(sending), &sent));
    auto race = async::first_of(std::move(ops));
    co_await std::move(race);
  }
  const bool head_timed_out = head_expired && head_expired->has_value();
  if (!sent || !*sent || (!**sent && (**sent).error().kind == net::HttpErrorKind::cancelled && head_timed_out))
    co_return core::ToolOutput::failed("could not fetch " + href + ": request timed out");
  Sent& reply = **sent;
  if (!reply) co_return core::ToolOutput::failed("could not fetch " + href + ": " + describe(reply.error()));

  const int status = reply->status();
  if (status >= 300 && status <= 399) {
    auto location = printable_header(*reply, "Location");
    co_return core::ToolOutput::failed(href + " returned redirect " + std::to_string(status) + " to `" +
                                       std::string(location.value_or("(no Location header)")) +
                                       "`; WebFetch does not follow redirects \xE2\x80\x94 fetch that URL directly if "
                                       "it is intended");
  }
  if (status < 200 || status > 299) co_return core::ToolOutput::failed(href + " returned HTTP " + std::to_string(status));

  const std::string content_type = ascii::to_lower(printable_header(*reply, "Content-Type").value_or(""));
  const ContentClass kind = classify(content_type);
  if (kind == ContentClass::Binary)
    co_return core::ToolOutput::failed(href + " returned non-text content (`" + content_type +
                                       "`); WebFetch returns text only");
  const bool announced_over = over_limit(*reply);
  if (tool->options().on_body) tool->options().on_body();

  std::optional<Wait> body_expired;
  std::optional<std::expected<BodyRead, async::AsyncError>> read;
  {
    auto limit = async::sleep_until(clock, done_by);
    auto reading = read_body(std::move(*reply));
    std::vector<asio::awaitable<void>> ops;
    ops.push_back(async::store_result(std::move(limit), &body_expired));
    ops.push_back(async::store_result<BodyRead>(std::move(reading), &read));
    auto race = async::first_of(std::move(ops));
    co_await std::move(race);
  }
  if (!read || !*read || (!**read && (**read).error().kind == net::HttpErrorKind::cancelled && body_expired &&
                          body_expired->has_value()))
    co_return core::ToolOutput::failed("error reading " + href + ": request timed out");
  BodyRead& body = **read;
  if (!body) co_return core::ToolOutput::failed("error reading " + href + ": " + describe(body.error()));

  const bool truncated = body->truncated || announced_over;
  auto converting = converted(std::move(body->bytes), kind);
  std::string text = co_await std::move(converting);
  const std::string_view trimmed = utf8::trim_white_space(text);
  if (trimmed.empty()) co_return core::ToolOutput::failed(href + " returned no extractable text");
  if (!truncated) co_return core::ToolOutput::inline_text(std::string(trimmed));
  std::string out;
  out.reserve(kTruncated.size() + trimmed.size());
  out.append(kTruncated).append(trimmed);
  co_return core::ToolOutput::inline_text(std::move(out));
}

}  // namespace web_fetch

}  // namespace corvane::tools
