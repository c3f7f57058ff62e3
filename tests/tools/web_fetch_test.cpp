// WebFetch against a loopback HTTPS fixture with a throw-away CA: fixture.test resolves to 127.0.0.1
// and private.test to 10.0.0.5 through the injected resolver, and a socket-open hook fails the test on
// any connection to an address that is not loopback. Time limits run on the manual clock.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <optional>
#include <string>

#include "base/async/async_testkit.h"
#include "net/client.h"
#include "net/http_client.h"
#include "testkit/fake_https.h"
#include "tools/html_markdown.h"
#include "tools/registry.h"
#include "tools/result_text.h"
#include "tools/web_fetch.h"

namespace corvane::tools::web_fetch_test {
namespace {

using corvane_async_testkit::start;
using nlohmann::json;
using result_texts::result_text;
using testkit::FakeHttps;
using testkit::FakeReply;
using namespace std::chrono_literals;


void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// Releases a fake server thread held inside a reply when the test ends, whatever happened.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  // Holds the server thread until the gate opens; keeps its own handle, as the thread may outlive the gate.
  std::function<void(std::size_t)> hold() const {
    return [opened = opened](std::size_t) { opened.wait(); };
  }
  ~Gate() { open.set_value(); }
};

class WebFetchFixture : public ::testing::Test {
 protected:
  WebFetchFixture() {
    net::ClientConfig config = web_fetch::client_config(
        EgressPolicy(), [this](const std::string& host) -> std::expected<std::vector<net::IpAddress>, std::string> {
          ++lookups;
          if (host == "fixture.test") return std::vector<net::IpAddress>{*net::IpAddress::parse("127.0.0.1")};
          if (host == "private.test") return std::vector<net::IpAddress>{*net::IpAddress::parse("10.0.0.5")};
          return std::unexpected(std::string("no such host"));
        });
    auto inner = config.address_guard;
    auto hooked = std::make_shared<net::AddressGuard>(*inner);
    hooked->may_connect = [this, inner](const net::IpAddress& a, bool pinned) {
      ++sockets;
      const std::string text = a.to_string();
      if (!text.starts_with("127.") && text != "::1") ADD_FAILURE() << "a connection to " << text;
      return inner->may_connect(a, pinned);
    };
    config.address_guard = hooked;
    WebFetchOptions options;
    options.clock = clock;
    options.client = std::move(config);
    options.on_body = [this] { ++bodies; };
    tool = std::make_shared<WebFetch>(EgressPolicy(), std::move(options));
  }

  std::string at(std::string_view path) const { return origin + std::string(path); }

  // Runs one call to its end; the text with the origin written as "<o>".
  std::string fetch(json args, async::CancellationToken cancel = {}) {
    asio::io_context io;
    std::optional<std::string> out;
    start(io, [&]() -> asio::awaitable<void> {
      auto result = co_await tool->call(std::move(args), ctx, cancel);
      out = result_text(result);
    });
    io.run();
    std::string text = out.value_or("unfinished");
    replace_all(text, origin, "<o>");
    return text;
  }
  std::string get(std::string url) { return fetch(json{{"url", std::move(url)}}); }

  // Starts a call of a text reply that sends its first chunk and holds the rest at `gate`; returns once
  // the call is reading the body.
  void start_slow_body(Gate& gate, asio::io_context& io, std::optional<std::string>& out,
                       async::CancellationToken cancel) {
    FakeReply slow = FakeReply::text(200, "");
    slow.chunks = {"first", "second"};
    slow.before_chunk = gate.hold();
    fake.on("GET", "/slow", slow);
    start(io, [this, &out, cancel]() -> asio::awaitable<void> {
      json args = json{{"url", at("/slow")}};
      auto call = tool->call(std::move(args), ctx, cancel);
      auto result = co_await std::move(call);
      out = result_text(result);
    });
    while (bodies.load() == 0) io.run_one_for(10ms);
  }

  FakeHttps fake{{.hosts = {"fixture.test", "private.test"}}};
  // Every connection goes to the fake; only the address the guard pinned for fixture.test lets it through.
  std::optional<net::ScopedTransportOverride> route{std::in_place, net::TransportOverride{"fixture.test", fake.port(), fake.ca_pem()}};
  std::string origin = "https://fixture.test:" + std::to_string(fake.port());
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::atomic<int> lookups{0};
  std::atomic<int> sockets{0};
  std::atomic<int> bodies{0};
  std::shared_ptr<WebFetch> tool;
  core::ToolContext ctx;
};

TEST_F(WebFetchFixture, ShellNormalisesAndRefusesArguments) {
  fake.on("GET", "/missing", FakeReply::text(404, "nope"));
  fake.on("GET", "/", FakeReply::text(200, "root"));
  // http is fetched as https, and named so; a bare host gains "/"; padding is trimmed.
  EXPECT_EQ(get("http://fixture.test:" + std::to_string(fake.port()) + "/missing"), "failed: <o>/missing returned HTTP 404");
  EXPECT_EQ(get("  " + origin + " \n"), "ok: root");
  fake.on("GET", "/gone", FakeReply::text(500, ""));
  EXPECT_EQ(get("HTTP://FIXTURE.test:" + std::to_string(fake.port()) + "/gone"), "failed: <o>/gone returned HTTP 500");

  const std::string bad = "error: invalid arguments for `WebFetch`: ";
  EXPECT_EQ(fetch(json::object()), bad + "`url` is required");
  EXPECT_EQ(fetch(json{{"url", 5}}), bad + "`url` is required");
  EXPECT_EQ(fetch(json{{"url", " \t "}}), bad + "`url` is required");
  EXPECT_TRUE(get("fixture.test/page").starts_with(bad + "invalid URL: ")) << get("fixture.test/page");
  EXPECT_EQ(get("ftp://fixture.test/file"), bad + "unsupported URL scheme `ftp`; only http and https are allowed");
  EXPECT_EQ(get("wss://fixture.test/"), bad + "unsupported URL scheme `wss`; only http and https are allowed");
  EXPECT_EQ(fake.requests().size(), 3u);

  auto summary = [&](json args) {
    auto subject = tool->gate_subject(args);
    auto* d = std::get_if<core::GateSubject::Described>(&subject.value);
    EXPECT_TRUE(d && !d->shell);
    return d ? d->summary : std::string();
  };
  EXPECT_EQ(summary(json{{"url", " http://Docs.Example.COM:8080/a "}}), "fetch web content from docs.example.com");
  EXPECT_EQ(summary(json{{"url", "not a url"}}), "fetch web content from a remote host");
  EXPECT_EQ(summary(json{{"url", 3}}), "fetch web content from a remote host");
  EXPECT_EQ(summary(json::object()), "fetch web content from a remote host");
}

FakeReply typed(std::string content_type, std::string body) {
  FakeReply r = FakeReply::text(200, std::move(body));
  r.content_type = std::move(content_type);
  return r;
}

FakeReply with_header(FakeReply r, std::string name, std::string value) {
  r.headers.push_back({std::move(name), std::move(value)});
  return r;
}

TEST_F(WebFetchFixture, PipelineOutcomes) {
  std::string deep_page;
  for (int i = 0; i <= html_markdown::kMaxDepth; ++i) deep_page += "<div>";
  deep_page += "deep";
  struct Case {
    std::string path;
    FakeReply reply;
    std::string expected;
  };
  const Case cases[] = {
      {"/moved", with_header(FakeReply::text(301, ""), "Location", "/next"),
       "failed: <o>/moved returned redirect 301 to `/next`; WebFetch does not follow redirects \u2014 fetch that URL "
       "directly if it is intended"},
      {"/found", FakeReply::text(302, ""),
       "failed: <o>/found returned redirect 302 to `(no Location header)`; WebFetch does not follow redirects \u2014 "
       "fetch that URL directly if it is intended"},
      {"/odd-location", with_header(FakeReply::text(307, ""), "Location", "/caf\xC3\xA9"),
       "failed: <o>/odd-location returned redirect 307 to `(no Location header)`; WebFetch does not follow redirects "
       "\u2014 fetch that URL directly if it is intended"},
      {"/404", FakeReply::text(404, "not here"), "failed: <o>/404 returned HTTP 404"},
      {"/204", FakeReply::text(204, ""), "failed: <o>/204 returned no extractable text"},
      {"/html", typed("text/html; charset=utf-8", "<h1>Title</h1><p>Some <b>bold</b> text.</p>"),
       "ok: # Title\n\nSome **bold** text."},
      {"/xhtml", typed("application/xhtml+xml", "<p>x<i>y</i></p>"), "ok: x*y*"},
      {"/json", typed("application/json", " {\"a\": 1}\n\n"), "ok: {\"a\": 1}"},
      {"/svg", typed("image/svg+xml", "<svg><text>t</text></svg>"), "ok: <svg><text>t</text></svg>"},
      {"/yaml", typed("application/x-yaml", "a: 1"), "ok: a: 1"},
      {"/untyped", typed("", "\n\nplain  text\n\n  inner\n\n"), "ok: plain  text\n\n  inner"},
      {"/non-ascii-type", typed("image/png; name=\xC3\xA9", "bytes"), "ok: bytes"},
      {"/script-only", typed("text/html", "<script>var a = 1;</script><style>p{}</style>"),
       "failed: <o>/script-only returned no extractable text"},
      {"/binary", typed("application/octet-stream", "x"),
       "failed: <o>/binary returned non-text content (`application/octet-stream`); WebFetch returns text only"},
      {"/bad-utf8", typed("text/plain", "a\xFF" "b\xE2\x82"), "ok: a\uFFFDb\uFFFD"},
      {"/deep", typed("text/html", deep_page), "ok: [HTML\u2192Markdown conversion failed; raw HTML follows]\n\n" + deep_page},
  };
  for (const auto& c : cases) fake.on("GET", c.path, c.reply);
  for (const auto& c : cases) EXPECT_EQ(get(at(c.path)), c.expected) << c.path;
  EXPECT_GT(sockets.load(), 0);
}

TEST_F(WebFetchFixture, NonPublicAddressesAreNeverConnected) {
  fake.on("GET", "/", FakeReply::text(200, "should not be reached"));
  EXPECT_EQ(get("https://10.0.0.1/x"),
            "failed: egress to `10.0.0.1` (10.0.0.1) is blocked: the SSRF guard refuses non-public addresses "
            "(loopback is reachable; private/LAN, link-local, and cloud-metadata ranges are not)");
  EXPECT_EQ(lookups.load(), 0);
  const std::string private_origin = "https://private.test:" + std::to_string(fake.port());
  EXPECT_EQ(get(private_origin + "/"), "failed: could not fetch " + private_origin + "/: connection failed");
  EXPECT_EQ(get("https://unknown.test/"), "failed: could not fetch https://unknown.test/: connection failed");
  EXPECT_EQ(lookups.load(), 2);
  EXPECT_EQ(sockets.load(), 0);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(WebFetchFixture, BinaryTypesAreRefusedBeforeTheBodyIsRead) {
  for (const char* type : {"application/pdf", "image/png"}) {
    Gate gate;
    FakeReply r = typed(type, "");
    r.chunks = {"%PDF-1.7 head", std::string(5 * 1024 * 1024, 'x')};
    r.before_chunk = gate.hold();
    fake.on("GET", "/doc", r, 1);
    // Answered while the server is still held before the rest of the body.
    EXPECT_EQ(get(at("/doc")),
              std::string("failed: <o>/doc returned non-text content (`") + type + "`); WebFetch returns text only");
    EXPECT_EQ(bodies.load(), 0);
    EXPECT_EQ(net::Engine::process().value()->settle().slots, 0u);
  }
}

TEST_F(WebFetchFixture, BodyLimit) {
  const std::string limit(web_fetch::kBodyLimit, 'a');
  fake.on("GET", "/exact", typed("text/plain", limit));
  fake.on("GET", "/over", typed("text/plain", limit + "b"));
  FakeReply announced = typed("text/plain", "");
  announced.chunks = {"short body"};
  announced.headers.push_back({"Content-Length", "6000000"});
  fake.on("GET", "/announced", announced);

  std::string exact = get(at("/exact"));
  EXPECT_EQ(exact.size(), 4 + limit.size());
  EXPECT_EQ(exact, "ok: " + limit);
  std::string over = get(at("/over"));
  EXPECT_EQ(over, "ok: [page truncated at 5242880 bytes]\n\n" + limit);
  EXPECT_EQ(get(at("/announced")), "ok: [page truncated at 5242880 bytes]\n\nshort body");
}

TEST_F(WebFetchFixture, ASlowBodyRunsOutOfTime) {
  Gate gate;
  asio::io_context io;
  std::optional<std::string> out;
  start_slow_body(gate, io, out, async::CancellationToken());
  clock->advance(29s);
  io.poll();
  EXPECT_FALSE(out);
  clock->advance(1s);
  io.run();
  EXPECT_EQ(out, "failed: error reading " + at("/slow") + ": request timed out");
  EXPECT_EQ(net::Engine::process().value()->settle().slots, 0u);
}

TEST_F(WebFetchFixture, CancellingMidBodyDropsTheConnection) {
  Gate gate;
  async::CancellationToken cancel;
  asio::io_context io;
  std::optional<std::string> out;
  start_slow_body(gate, io, out, cancel);
  cancel.cancel();
  io.run();
  EXPECT_EQ(out, "error: tool `WebFetch` cancelled before completion");
  EXPECT_EQ(net::Engine::process().value()->settle().slots, 0u);
}

TEST_F(WebFetchFixture, ASlowHeadRunsOutOfTime) {
  Gate gate;
  fake.on("GET", "/late", [opened = gate.opened](const testkit::FakeRequest&) {
    opened.wait();
    return FakeReply::text(200, "late");
  });
  asio::io_context io;
  std::optional<std::string> out;
  start(io, [&]() -> asio::awaitable<void> {
    json args = json{{"url", at("/late")}};
    auto call = tool->call(std::move(args), ctx, async::CancellationToken());
    auto result = co_await std::move(call);
    out = result_text(result);
  });
  while (fake.requests().empty()) io.run_one_for(10ms);
  clock->advance(10s);
  io.poll();
  EXPECT_FALSE(out);
  clock->advance(20s);
  io.run();
  EXPECT_EQ(out, "failed: could not fetch " + at("/late") + ": request timed out");
}

TEST(WebFetchConnect, AnUnansweredConnectionRunsOutOfTime) {
  // A listener that never accepts: the kernel completes the TCP handshake, nothing answers the TLS one.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  auto clock = std::make_shared<ManualClock>();
  WebFetchOptions options;
  options.clock = clock;
  options.client = web_fetch::client_config(EgressPolicy(), [](const std::string&) {
    return std::expected<std::vector<net::IpAddress>, std::string>(std::vector{*net::IpAddress::parse("127.0.0.1")});
  });
  WebFetch tool(EgressPolicy(), std::move(options));
  const std::string url = "https://silent.test:" + std::to_string(port) + "/";
  core::ToolContext ctx;
  asio::io_context io;
  std::optional<std::string> out;
  start(io, [&]() -> asio::awaitable<void> {
    json args = json{{"url", url}};
    auto call = tool.call(std::move(args), ctx, async::CancellationToken());
    auto result = co_await std::move(call);
    out = result_text(result);
  });
  pollfd pending{listener, POLLIN, 0};
  while (::poll(&pending, 1, 0) == 0) io.run_one_for(10ms);
  clock->advance(29s);
  io.poll();
  EXPECT_FALSE(out);
  clock->advance(1s);
  io.run();
  EXPECT_EQ(out, "failed: could not fetch " + url + ": request timed out");
  EXPECT_EQ(net::Engine::process().value()->settle().slots, 0u);
  ::close(listener);
}

TEST(WebFetchTool, IsInTheDefaultSetWithItsSchema) {
  auto r = ToolRegistry::with_defaults(EgressPolicy());
  const Tool* tool = r.find("WebFetch");
  ASSERT_NE(tool, nullptr);
  EXPECT_FALSE(registry::is_pending("WebFetch"));
  EXPECT_EQ(tool->input_schema().dump(),
            R"({"properties":{"url":{"description":"The absolute http(s) URL to fetch. An http URL is upgraded to )"
            R"(https.","type":"string"}},"required":["url"],"type":"object"})");
  const auto config = web_fetch::client_config(EgressPolicy(), egress::system_lookup());
  EXPECT_EQ(config.user_agent, std::string(net::http_client::kBrowserUserAgent));
  EXPECT_FALSE(config.redirect_policy);
  EXPECT_TRUE(config.no_proxy);
  EXPECT_EQ(config.connect_timeout, 10s);
  EXPECT_EQ(config.request_timeout, 30s);
}

TEST(HtmlMarkdown, ConvertsTheCommonElements) {
  struct Case {
    std::string html;
    std::string markdown;
  };
  const Case cases[] = {
      {"<h2>Sub <em>title</em></h2><p>A <a href=\"https://x.example/a\">link</a> and "
       "<img src=\"/i.png\" alt=\"pic\">.</p>",
       "## Sub *title*\n\nA [link](https://x.example/a) and ![pic](/i.png)."},
      {"<ul><li>one</li><li>two<ol><li>inner</li></ol></li></ul>", "- one\n- two\n  1. inner"},
      {"<pre><code>int x;\n  y();\n</code></pre><p>use <code>x</code></p>", "```\nint x;\n  y();\n```\n\nuse `x`"},
      {"<blockquote><p>quoted</p><p>twice</p></blockquote>", "> quoted\n>\n> twice"},
      {"<table><tr><th>a</th><th>b|c</th></tr><tr><td>1</td><td>2</td></tr></table>",
       "| a | b\\|c |\n| --- | --- |\n| 1 | 2 |"},
      {"<p>line<br>break</p><hr><p>after</p>", "line\nbreak\n\n---\n\nafter"},
      {"<p>kept</p><script>gone()</script><style>.a{}</style><noscript>n</noscript><template>t</template>"
       "<svg><text>s</text></svg><iframe>i</iframe><object>o</object><embed><canvas>c</canvas>",
       "kept"},
      {"<head><title>Page</title><meta charset=utf-8></head><body>text</body>", "Page\n\ntext"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_markdown::convert(c.html), c.markdown) << c.html;
}

TEST(HtmlMarkdown, DeepNestingIsNotConverted) {
  auto nested = [](int n, std::string_view open) {
    std::string s;
    for (int i = 0; i < n; ++i) s += open;
    return s + "x";
  };
  EXPECT_EQ(html_markdown::convert(nested(html_markdown::kMaxDepth - 8, "<div>")), "x");
  EXPECT_EQ(html_markdown::convert(nested(html_markdown::kMaxDepth + 1, "<div>")), std::nullopt);
  // Elements the parser closes by itself do not add up.
  EXPECT_EQ(html_markdown::convert(nested(5000, "<p>") + "").has_value(), true);
  // Tags inside a script are text.
  EXPECT_EQ(html_markdown::convert("<script>" + nested(2000, "<div>") + "</script>ok"), "ok");
}

}  // namespace
}  // namespace corvane::tools::web_fetch_test
