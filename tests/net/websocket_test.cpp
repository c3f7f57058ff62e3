// The WebSocket client against a scripted peer: the opening handshake both ways (plain and TLS), messages
// streamed in chunks across fragments with control frames between them, ping answered, close codes,
// refusals of a bad upgrade or a protocol fault, and a cancelled receive that loses nothing.
#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async/async_testkit.h"
#include "net/url.h"
#include "net/websocket.h"
#include "testkit/websocket_peer.h"

namespace corvane_net_testing {
namespace {

using corvane::net::WebSocketClient;
using corvane::net::WsOptions;
using corvane::net::WsChunk;
using corvane::testkit::PeerFrame;
using corvane::testkit::WebSocketPeer;
using corvane::testkit::WsPeerConnection;
using corvane_async_testkit::start;
namespace websocket = corvane::net::websocket;
using tcp = asio::ip::tcp;

const std::string kClose1000("\x03\xE8", 2);

class WebSocketTest : public ::testing::Test {
 protected:
  asio::io_context io;

  void run_until(const std::function<bool()>& done) {
    while (!done()) {
      io.restart();
      if (io.run_one() == 0) break;
    }
    ASSERT_TRUE(done());
  }
  tcp::socket connected(int port) {
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    return s;
  }
  // The client for `url_text` over a connection to the peer, or the open error's text.
  std::expected<std::unique_ptr<WebSocketClient>, std::string> open(const WebSocketPeer& peer,
                                                                     const std::string& url_text,
                                                                     WsOptions options = {}) {
    auto url = corvane::net::Url::parse(url_text);
    EXPECT_TRUE(url);
    std::optional<std::expected<std::unique_ptr<WebSocketClient>, corvane::net::WsError>> out;
    tcp::socket socket = connected(peer.port());
    start(io, [&]() -> asio::awaitable<void> {
      out = co_await WebSocketClient::open(std::move(socket), *url, std::move(options));
    });
    run_until([&] { return out.has_value(); });
    if (!*out) return std::unexpected(out->error().message);
    return std::move(**out);
  }
  // Every message up to and including a close or an error, its chunks joined ("text <bytes>: <first 20>");
  // an error is written as "error: <message>". `largest_chunk` keeps the largest chunk seen.
  std::size_t largest_chunk = 0;
  std::vector<std::string> drain(WebSocketClient& ws) {
    std::vector<std::string> seen;
    std::string message;
    for (;;) {
      std::optional<std::expected<WsChunk, corvane::net::WsError>> got;
      start(io, [&]() -> asio::awaitable<void> { got = co_await ws.receive(); });
      run_until([&] { return got.has_value(); });
      if (!*got) {
        seen.push_back("error: " + got->error().message);
        return seen;
      }
      const WsChunk& p = **got;
      static const char* kinds[] = {"text", "binary", "ping", "pong", "close"};
      std::string line = kinds[static_cast<int>(p.kind)];
      if (p.kind == WsChunk::Kind::close) {
        line += p.close_code ? " " + std::to_string(*p.close_code) : " (no code)";
        seen.push_back(line);
        return seen;
      }
      largest_chunk = std::max(largest_chunk, p.data.size());
      message += p.data;
      if (!p.last && p.kind != WsChunk::Kind::ping && p.kind != WsChunk::Kind::pong) continue;
      seen.push_back(line + " " + std::to_string(message.size()) + ": " + message.substr(0, 20));
      message.clear();
    }
  }
};

TEST_F(WebSocketTest, HandshakeStreamsMessagesAnswersPingsAndEchoesTheClose) {
  std::optional<PeerFrame> pong, text, close_reply;
  // The peer reads the client's close on its own thread, after the client has seen the peer's close.
  std::promise<void> peer_done;
  WebSocketPeer peer([&](WsPeerConnection& c) {
    c.accept_upgrade(c.read_request(), "chat");
    c.send_frame(WsPeerConnection::kText, "hello");
    // A fragmented text message with a ping between its fragments.
    c.send_frame(WsPeerConnection::kText, "frag-one ", false);
    c.send_frame(WsPeerConnection::kPing, "p1");
    c.send_frame(WsPeerConnection::kCont, "frag-two", true);
    c.send_frame(WsPeerConnection::kBinary, std::string(12, '\0'));
    c.send_frame(WsPeerConnection::kText, std::string(40000, 'x'));
    c.send_frame(WsPeerConnection::kText, "");
    pong = c.read_frame();
    text = c.read_frame();
    c.send_frame(WsPeerConnection::kClose, kClose1000 + "bye");
    close_reply = c.read_frame();
    peer_done.set_value();
  });
  auto ws = open(peer, "ws://127.0.0.1:" + std::to_string(peer.port()) + "/feed/a?x=1#frag",
                 WsOptions{.protocols = websocket::join_protocols({"chat", "v2"}), .ca_pem = std::nullopt});
  ASSERT_TRUE(ws) << ws.error();

  const std::string request = peer.requests().at(0);
  EXPECT_TRUE(request.starts_with("GET /feed/a?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n"))
      << request;
  for (const char* line : {"\r\nUpgrade: websocket\r\n", "\r\nConnection: Upgrade\r\n", "\r\nSec-WebSocket-Version: 13\r\n",
                           "\r\nSec-WebSocket-Protocol: chat, v2\r\n", "\r\nSec-WebSocket-Key: "})
    EXPECT_NE(request.find(line), std::string::npos) << line;

  // The text after the ping is sent while the client is between the two fragments of a message.
  std::optional<std::expected<void, corvane::net::WsError>> sent;
  start(io, [&]() -> asio::awaitable<void> {
    // The pong goes out first: it is written by the receive that meets the ping.
    auto first = co_await (*ws)->receive();
    auto second = co_await (*ws)->receive();
    auto third = co_await (*ws)->receive();
    EXPECT_TRUE(first && second && third);
    sent = co_await (*ws)->send_text("from the client");
  });
  run_until([&] { return sent.has_value(); });
  ASSERT_TRUE(*sent);

  const std::vector<std::string> rest = drain(**ws);
  // The rest of the fragmented message carries its kind; the long one arrives in bounded chunks.
  std::vector<std::string> expected = {"text 8: frag-two", "binary 12: " + std::string(12, '\0'),
                                       "text 40000: " + std::string(20, 'x'), "text 0: ", "close 1000"};
  EXPECT_EQ(rest, expected);
  EXPECT_LE(largest_chunk, corvane::net::kWsChunkBytes);

  peer_done.get_future().wait();
  ASSERT_TRUE(pong && text && close_reply);
  EXPECT_EQ(pong->opcode, WsPeerConnection::kPong);
  EXPECT_EQ(pong->payload, "p1");
  EXPECT_TRUE(pong->masked && text->masked && close_reply->masked);
  EXPECT_EQ(text->opcode, WsPeerConnection::kText);
  EXPECT_EQ(text->payload, "from the client");
  EXPECT_EQ(close_reply->opcode, WsPeerConnection::kClose);
  EXPECT_EQ(close_reply->payload, kClose1000);
}

TEST_F(WebSocketTest, RefusesABadUpgradeAndProtocolFaults) {
  struct Case {
    const char* name;
    std::function<void(WsPeerConnection&)> script;
    std::string expected;  // the open's error, or the first receive's
  };
  const std::string ok_head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  const Case cases[] = {
      {"plain HTTP answer", [](WsPeerConnection& c) { c.read_request(); c.send_raw("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); },
       "upgrade refused: HTTP/1.1 200 OK"},
      {"a wrong accept value",
       [&](WsPeerConnection& c) { c.read_request(); c.send_raw(ok_head + "Sec-WebSocket-Accept: AAAA\r\n\r\n"); },
       "the response's Sec-WebSocket-Accept does not match the key"},
      {"no upgrade header",
       [](WsPeerConnection& c) { c.read_request(); c.send_raw("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\n"); },
       "the response lacks `Upgrade: websocket`"},
      {"closed before answering", [](WsPeerConnection& c) { c.read_request(); c.close(); },
       "connection closed during the handshake"},
      {"a masked server frame",
       [](WsPeerConnection& c) { c.accept_upgrade(c.read_request()); c.send_raw(std::string("\x81\x81\0\0\0\0a", 7)); },
       "masked frame from the server"},
      {"reserved bits", [](WsPeerConnection& c) { c.accept_upgrade(c.read_request()); c.send_raw("\xC1\x01x"); },
       "reserved bits set in a frame"},
      {"a continuation without a message",
       [](WsPeerConnection& c) { c.accept_upgrade(c.read_request()); c.send_frame(WsPeerConnection::kCont, "x"); },
       "continuation frame without a message"},
      {"a fragmented ping",
       [](WsPeerConnection& c) { c.accept_upgrade(c.read_request()); c.send_frame(WsPeerConnection::kPing, "x", false); },
       "fragmented control frame"},
      {"a new message inside another",
       [](WsPeerConnection& c) {
         c.accept_upgrade(c.read_request());
         c.send_frame(WsPeerConnection::kText, "a", false);
         c.send_frame(WsPeerConnection::kText, "b");
       },
       "new message before the previous one ended"},
      {"the stream ends without a close frame",
       [](WsPeerConnection& c) { c.accept_upgrade(c.read_request()); c.close(); }, "connection closed"},
  };
  for (const Case& c : cases) {
    WebSocketPeer peer(c.script);
    auto ws = open(peer, "ws://127.0.0.1:" + std::to_string(peer.port()) + "/");
    std::string got;
    if (!ws) {
      got = ws.error();
    } else {
      std::vector<std::string> seen = drain(**ws);
      got = seen.back().starts_with("error: ") ? seen.back().substr(7) : seen.back();
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST_F(WebSocketTest, TlsChecksTheCertificateAgainstTrustAndHost) {
  WebSocketPeer peer(
      [](WsPeerConnection& c) {
        c.accept_upgrade(c.read_request());
        c.send_frame(WsPeerConnection::kClose, "");
      },
      WebSocketPeer::Options{.tls = true, .hosts = {"feed.test", "127.0.0.1"}});
  const std::string port = std::to_string(peer.port());

  auto ws = open(peer, "wss://feed.test:" + port + "/", WsOptions{.protocols = std::nullopt, .ca_pem = peer.ca_pem()});
  ASSERT_TRUE(ws) << ws.error();
  EXPECT_EQ(drain(**ws), std::vector<std::string>{"close (no code)"});
  EXPECT_TRUE(peer.requests().at(0).starts_with("GET / HTTP/1.1\r\nHost: feed.test:" + port + "\r\n"));
  // A literal address is checked against the certificate's IP names.
  EXPECT_TRUE(open(peer, "wss://127.0.0.1:" + port + "/", WsOptions{.protocols = std::nullopt, .ca_pem = peer.ca_pem()}));

  // A name the certificate does not carry, and a CA nobody trusts, are refused in the TLS handshake.
  for (auto [url, options] : {std::pair{"wss://other.test:" + port + "/", WsOptions{.protocols = std::nullopt, .ca_pem = peer.ca_pem()}},
                              std::pair{"wss://feed.test:" + port + "/", WsOptions{}}}) {
    auto refused = open(peer, url, options);
    ASSERT_FALSE(refused) << url;
    EXPECT_TRUE(refused.error().starts_with("TLS: ")) << refused.error();
    EXPECT_NE(refused.error().find("certificate verify failed"), std::string::npos) << refused.error();
  }
}

TEST_F(WebSocketTest, ACancelledReceiveLosesNothing) {
  std::atomic<bool> go{false};
  WebSocketPeer peer([&](WsPeerConnection& c) {
    c.accept_upgrade(c.read_request());
    while (!go.load()) std::this_thread::yield();
    c.send_frame(WsPeerConnection::kText, "after the cancel");
    c.hold();
  });
  auto ws = open(peer, "ws://127.0.0.1:" + std::to_string(peer.port()) + "/");
  ASSERT_TRUE(ws);
  std::optional<std::expected<WsChunk, corvane::net::WsError>> first;
  auto started = start(io, [&]() -> asio::awaitable<void> { first = co_await (*ws)->receive(); });
  corvane_async_testkit::settle(io);
  started.cancel();
  run_until([&] { return first.has_value(); });
  ASSERT_FALSE(*first);
  EXPECT_EQ(first->error().message, "cancelled");
  go = true;
  std::optional<std::expected<WsChunk, corvane::net::WsError>> second;
  start(io, [&]() -> asio::awaitable<void> { second = co_await (*ws)->receive(); });
  run_until([&] { return second.has_value(); });
  ASSERT_TRUE(*second);
  EXPECT_EQ((*second)->data, "after the cancel");
}

TEST(WebSocketHelpers, AcceptValueAndProtocolHeader) {
  // The worked example of RFC 6455, section 1.3.
  EXPECT_EQ(websocket::accept_for_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(websocket::join_protocols({"a", "b"}), "a, b");
  EXPECT_EQ(websocket::join_protocols({}), "");
  EXPECT_EQ(websocket::join_protocols({"a\tb"}), "a\tb");
  EXPECT_EQ(websocket::join_protocols({"a", "b\nX-Evil: 1"}), std::nullopt);
  EXPECT_EQ(websocket::join_protocols({"caf\xC3\xA9"}), std::nullopt);
}

}  // namespace
}  // namespace corvane_net_testing
