#pragma once
// WebFetch: one web page or text resource read over HTTPS, as Markdown or text. One GET per call, never
// a redirect followed, binary content refused from the headers, the body cut at 5 MiB, every connection
// behind the egress guard (names resolve through it and the addresses it admits are pinned; no proxy).
//
//   auto fetch = std::make_shared<WebFetch>(EgressPolicy());
//   auto result = co_await fetch->call({{"url", "http://example.com"}}, ctx, cancel);  // fetched as https
//
// The tool object is immutable and shared; its HTTP client and connection pool serve every call.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "net/client.h"
#include "net/url.h"
#include "tools/egress.h"
#include "tools/tool.h"

namespace corvane::tools {

struct WebFetchOptions {
  // Where the 30 s limit of the whole request is counted (the client's own 10 s connection limit and
  // 30 s request limit run on real time behind it).
  std::shared_ptr<Clock> clock = Clock::system();
  // The client profile; none: web_fetch::client_config with the tool's policy and the system resolver.
  std::optional<net::ClientConfig> client;
  // Told when a text reply's body starts to be read (tests wait on it).
  std::function<void()> on_body;
};

class WebFetch final : public Tool {
 public:
  // Builds the client (a failure to start the HTTP engine ends the process: the tool set cannot stand
  // without it).
  explicit WebFetch(EgressPolicy policy, WebFetchOptions options = {});

  std::string_view name() const override { return "WebFetch"; }
  std::string_view description() const override;
  // `url` required.
  const nlohmann::json& input_schema() const override { return schema_; }
  // Described, no shell: "fetch web content from <host>", the host of the trimmed `url` as given, or
  // "a remote host".
  core::GateSubject gate_subject(const nlohmann::json& args) const override;
  // InvalidArguments for a missing or blank `url`, an unparsable one or a scheme other than http(s);
  // Cancelled when `cancel` fires first (the request is dropped); else web_fetch::fetch's output.
  asio::awaitable<core::ToolResult> call(nlohmann::json args, const core::ToolContext& ctx,
                                         async::CancellationToken cancel) const override;

  const EgressPolicy& policy() const { return policy_; }
  const net::Client& client() const { return client_; }
  const WebFetchOptions& options() const { return options_; }

 private:
  EgressPolicy policy_;
  WebFetchOptions options_;
  net::Client client_;
  nlohmann::json schema_;
};

namespace web_fetch {

inline constexpr std::size_t kBodyLimit = 5'242'880;
inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kRequestTimeout{30};

// The guarded client profile of a tool with `policy`: no redirects, no proxy, the browser User-Agent.
net::ClientConfig client_config(const EgressPolicy& policy, egress::NameLookup lookup);

enum class ContentClass : std::uint8_t { Html, Text, Binary };
// The class of a Content-Type value already lower-cased (empty when absent or not printable ASCII).
ContentClass classify(std::string_view content_type);

// "request timed out", "connection failed" (while connecting: refused names and TLS included), or the
// client's own text.
std::string describe(const net::HttpError& error);

// The fetch of an https `url` with `tool`'s client, policy and limits. Always an output: the page text
// (behind the truncation notice when the body was cut) or a failed output naming `url`. `tool` must
// outlive the await.
asio::awaitable<core::ToolOutput> fetch(net::Url url, const WebFetch* tool);

}  // namespace web_fetch

}  // namespace corvane::tools
