#pragma once
// The house's WebSocket client (RFC 6455), on Asio sockets and OpenSSL. It never resolves or connects:
// the caller hands it a TCP connection it has already made to addresses it has already checked, and the
// client runs TLS (for wss) and the opening handshake over it.
//
//   auto ws = co_await net::WebSocketClient::open(std::move(socket), url, {.protocols = "chat, v2"});
//   if (!ws) return ws.error().message;                         // "TLS: …", "upgrade refused: HTTP 403", …
//   for (;;) {
//     auto chunk = co_await (*ws)->receive();
//     if (!chunk) break;                                        // the error, or "cancelled"
//     if (chunk->kind == WsChunk::Kind::text) sink(chunk->data); // a message arrives in one or more chunks
//     if (chunk->kind == WsChunk::Kind::close) break;
//   }
//
// Messages are streamed: a data frame's payload is handed out in chunks of at most kWsChunkBytes as it
// arrives, so no message is ever held whole; fragmented messages keep their kind across continuation
// frames. Pings are answered with pongs by the client itself. Outgoing frames are masked.
//
// receive() may be cancelled (its coroutine's cancellation slot) at any await without losing or
// corrupting data: bytes are taken from the connection only when a read completes, and replies the
// client writes by itself are never cut short by a cancellation.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/ip_address.h"

namespace corvane::net {

class Url;

// Bytes of payload one chunk carries at most (also the size of one read from the connection).
inline constexpr std::size_t kWsChunkBytes = 16384;
// Bytes of the server's handshake response head at most.
inline constexpr std::size_t kWsResponseHeadLimit = 16384;

struct WsError {
  std::string message;
};

struct WsOptions {
  // The Sec-WebSocket-Protocol value (already joined); none sends no such header.
  std::optional<std::string> protocols;
  // wss: trust these PEM certificates instead of the system's root store (tests use a throw-away CA).
  std::optional<std::string> ca_pem;
};

// One chunk of what the server sent.
struct WsChunk {
  enum class Kind : std::uint8_t { text, binary, ping, pong, close };
  Kind kind = Kind::text;
  // text/binary: the next bytes of the message; ping/pong: the payload; close: the reason (unused).
  std::string data;
  // text/binary: this chunk ends the message.
  bool last = true;
  // close: the status code, when the close frame carried one.
  std::optional<std::uint16_t> close_code;
};

class WebSocketClient {
 public:
  // TLS (for a wss `url`: TLS 1.2 or 1.3, SNI with the URL's host, the certificate checked against the
  // trust store and the host), then the opening handshake: GET of the URL's path and query with a fresh
  // Sec-WebSocket-Key, answered by 101 with Upgrade, Connection and the matching Sec-WebSocket-Accept.
  // The error's message is the TLS, HTTP or framing fault as this layer words it.
  static asio::awaitable<std::expected<std::unique_ptr<WebSocketClient>, WsError>> open(asio::ip::tcp::socket socket,
                                                                                           Url url, WsOptions options);

  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // The next chunk. After the stream ended, the error "connection closed" (a clean end of the TCP
  // stream without a close frame gives "connection closed" as its first error too). A protocol fault
  // (reserved bits, unknown opcode, a masked server frame, a stray continuation, a fragmented or
  // oversized control frame) is an error; "cancelled" when the wait was cancelled. One receive at a time.
  asio::awaitable<std::expected<WsChunk, WsError>> receive();

  // One masked frame each; not to be called while another send runs.
  asio::awaitable<std::expected<void, WsError>> send_text(std::string text);
  asio::awaitable<std::expected<void, WsError>> send_binary(std::string bytes);
  asio::awaitable<std::expected<void, WsError>> send_close(std::uint16_t code);

  struct Impl;

 private:
  explicit WebSocketClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

namespace websocket {

// `protocols` joined with ", " for the Sec-WebSocket-Protocol header; none when a byte of the joined
// text is neither a horizontal tab nor within 0x20..0x7E (it could end the header early).
std::optional<std::string> join_protocols(const std::vector<std::string>& protocols);

// A TCP connection to the first of `addresses`, tried in order, that accepts on `port`: the addresses a
// caller has already checked are the only ones connected to, nothing is resolved again. The last failure's
// text when none accepts ("no address to connect to" for an empty list); "cancelled" when cancelled.
asio::awaitable<std::expected<asio::ip::tcp::socket, std::string>> connect_addresses(std::vector<IpAddress> addresses,
                                                                                      std::uint16_t port);

// The Sec-WebSocket-Accept value a server answers to `key`: base64 of SHA-1 of the key and the RFC's GUID.
std::string accept_for_key(std::string_view key);

}  // namespace websocket

}  // namespace corvane::net
