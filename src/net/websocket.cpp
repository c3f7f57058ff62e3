#include "net/websocket.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/buffer.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ssl.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/ascii.h"
#include "base/async/token.h"
#include "net/url.h"

namespace corvane::net {

namespace {

using tcp = asio::ip::tcp;
using Io = std::pair<std::error_code, std::size_t>;

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

enum : std::uint8_t { kCont = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA };

std::string base64(const unsigned char* bytes, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

void random_bytes(unsigned char* out, std::size_t n) {
  // RAND_bytes fails only when the generator cannot be seeded; the mask and key then stay unpredictable
  // enough for their purpose (they defeat proxy cache poisoning, not an attacker on the path).
  if (RAND_bytes(out, static_cast<int>(n)) != 1)
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(std::rand());
}

// Writes that the client makes by itself (pongs, the close reply) and frames the caller sends must not be
// cut in half by a cancellation: a torn frame would corrupt the stream for good.
auto uncancellable() { return asio::bind_cancellation_slot(asio::cancellation_slot(), async::use_values); }

class Transport {
 public:
  virtual ~Transport() = default;
  virtual asio::awaitable<Io> read_some(asio::mutable_buffer into) = 0;
  virtual asio::awaitable<std::error_code> write_all(std::string bytes) = 0;
};

class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(tcp::socket socket) : socket_(std::move(socket)) {}
  asio::awaitable<Io> read_some(asio::mutable_buffer into) override {
    auto [ec, n] = co_await socket_.async_read_some(into, async::use_values);
    co_return Io{ec, n};
  }
  asio::awaitable<std::error_code> write_all(std::string bytes) override {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes), uncancellable());
    (void)n;
    co_return ec;
  }

 private:
  tcp::socket socket_;
};

class TlsTransport final : public Transport {
 public:
  TlsTransport(tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx)
      : ctx_(std::move(ctx)), stream_(std::move(socket), *ctx_) {}
  asio::ssl::stream<tcp::socket>& stream() { return stream_; }
  asio::awaitable<Io> read_some(asio::mutable_buffer into) override {
    auto [ec, n] = co_await stream_.async_read_some(into, async::use_values);
    co_return Io{ec, n};
  }
  asio::awaitable<std::error_code> write_all(std::string bytes) override {
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes), uncancellable());
    (void)n;
    co_return ec;
  }

 private:
  std::shared_ptr<asio::ssl::context> ctx_;
  asio::ssl::stream<tcp::socket> stream_;
};

std::string frame(std::uint8_t opcode, std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<char>(0x80 | opcode));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  unsigned char mask[4];
  random_bytes(mask, sizeof mask);
  out.append(reinterpret_cast<const char*>(mask), 4);
  const std::size_t at = out.size();
  out.append(payload);
  for (std::size_t i = 0; i < payload.size(); ++i) out[at + i] = static_cast<char>(out[at + i] ^ mask[i % 4]);
  return out;
}

// The value of the first header `name` in a response head (after its status line), trimmed.
std::optional<std::string_view> header_value(std::string_view head, std::string_view name) {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end == std::string_view::npos ? head.size() - start : end - start);
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos)
      if (ascii::iequals(ascii::trim(line.substr(0, colon)), name)) return ascii::trim(line.substr(colon + 1));
    pos = end;
  }
  return std::nullopt;
}

bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (ascii::iequals(ascii::trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

WsError err(std::string m) { return WsError{std::move(m)}; }

}  // namespace

struct WebSocketClient::Impl {
  std::unique_ptr<Transport> transport;
  std::string rbuf;
  std::size_t rpos = 0;
  std::array<char, kWsChunkBytes> read_buf{};

  // The data frame being handed out.
  bool in_data_frame = false;
  bool frame_fin = false;
  std::uint64_t frame_left = 0;
  // The kind of the message whose frames are arriving, between its first and its final frame.
  std::optional<WsChunk::Kind> message_kind;
  bool ended = false;  // the stream ended, failed or closed: nothing more is read

  std::size_t available() const { return rbuf.size() - rpos; }
  std::string_view bytes(std::size_t n) const { return std::string_view(rbuf).substr(rpos, n); }
  void consume(std::size_t n) {
    rpos += n;
    if (rpos == rbuf.size()) {
      rbuf.clear();
      rpos = 0;
    } else if (rpos > kWsChunkBytes) {
      rbuf.erase(0, rpos);
      rpos = 0;
    }
  }

  // The next chunk from what is buffered; none when more bytes are needed. A chunk that needs a reply
  // (ping, close) is returned with the reply still to write: see receive().
  std::optional<std::expected<WsChunk, WsError>> parse();

  asio::awaitable<std::expected<void, WsError>> read_more();
  asio::awaitable<std::expected<void, WsError>> send(std::uint8_t opcode, std::string payload);
};

std::optional<std::expected<WsChunk, WsError>> WebSocketClient::Impl::parse() {
  using R = std::expected<WsChunk, WsError>;
  if (in_data_frame) {
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>({frame_left, available(), kWsChunkBytes}));
    if (take == 0 && frame_left > 0) return std::nullopt;
    WsChunk p;
    p.kind = *message_kind;
    p.data.assign(bytes(take));
    consume(take);
    frame_left -= take;
    p.last = frame_left == 0 && frame_fin;
    if (frame_left == 0) {
      in_data_frame = false;
      if (frame_fin) message_kind.reset();
    }
    return R(std::move(p));
  }
  if (available() < 2) return std::nullopt;
  const auto b0 = static_cast<std::uint8_t>(rbuf[rpos]);
  const auto b1 = static_cast<std::uint8_t>(rbuf[rpos + 1]);
  const bool fin = (b0 & 0x80) != 0;
  const std::uint8_t opcode = b0 & 0x0F;
  const std::uint8_t len7 = b1 & 0x7F;
  const std::size_t head = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
  if ((b0 & 0x70) != 0) return R(std::unexpected(err("reserved bits set in a frame")));
  if ((b1 & 0x80) != 0) return R(std::unexpected(err("masked frame from the server")));
  if (available() < head) return std::nullopt;
  std::uint64_t len = len7;
  if (len7 == 126) {
    len = (static_cast<std::uint64_t>(static_cast<std::uint8_t>(rbuf[rpos + 2])) << 8) |
          static_cast<std::uint8_t>(rbuf[rpos + 3]);
  } else if (len7 == 127) {
    len = 0;
    for (std::size_t i = 0; i < 8; ++i) len = (len << 8) | static_cast<std::uint8_t>(rbuf[rpos + 2 + i]);
    if (len >> 63) return R(std::unexpected(err("frame length out of range")));
  }

  if (opcode >= kClose) {
    if (opcode != kClose && opcode != kPing && opcode != kPong)
      return R(std::unexpected(err("unknown opcode " + std::to_string(opcode))));
    if (!fin) return R(std::unexpected(err("fragmented control frame")));
    if (len > 125) return R(std::unexpected(err("control frame too long")));
    if (available() < head + len) return std::nullopt;
    consume(head);
    WsChunk p;
    p.data.assign(bytes(static_cast<std::size_t>(len)));
    consume(static_cast<std::size_t>(len));
    if (opcode == kPing) p.kind = WsChunk::Kind::ping;
    if (opcode == kPong) p.kind = WsChunk::Kind::pong;
    if (opcode == kClose) {
      p.kind = WsChunk::Kind::close;
      if (p.data.size() == 1) return R(std::unexpected(err("invalid close frame")));
      if (p.data.size() >= 2) {
        p.close_code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(p.data[0]) << 8) |
                                                  static_cast<std::uint8_t>(p.data[1]));
        p.data.erase(0, 2);
      }
    }
    return R(std::move(p));
  }

  if (opcode == kCont) {
    if (!message_kind) return R(std::unexpected(err("continuation frame without a message")));
  } else if (opcode == kText || opcode == kBinary) {
    if (message_kind) return R(std::unexpected(err("new message before the previous one ended")));
    message_kind = opcode == kText ? WsChunk::Kind::text : WsChunk::Kind::binary;
  } else {
    return R(std::unexpected(err("unknown opcode " + std::to_string(opcode))));
  }
  consume(head);
  in_data_frame = true;
  frame_fin = fin;
  frame_left = len;
  return parse();
}

asio::awaitable<std::expected<void, WsError>> WebSocketClient::Impl::read_more() {
  auto reading = transport->read_some(asio::buffer(read_buf));
  auto [ec, n] = co_await std::move(reading);
  if (n > 0) rbuf.append(read_buf.data(), n);
  if (!ec) co_return std::expected<void, WsError>{};
  if (ec == asio::error::operation_aborted) co_return std::unexpected(err("cancelled"));
  ended = true;
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    co_return std::unexpected(err("connection closed"));
  co_return std::unexpected(err(ec.message()));
}

asio::awaitable<std::expected<void, WsError>> WebSocketClient::Impl::send(std::uint8_t opcode, std::string payload) {
  auto writing = transport->write_all(frame(opcode, payload));
  const std::error_code ec = co_await std::move(writing);
  if (ec) co_return std::unexpected(err(ec.message()));
  co_return std::expected<void, WsError>{};
}

WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketClient::~WebSocketClient() = default;

asio::awaitable<std::expected<std::unique_ptr<WebSocketClient>, WsError>> WebSocketClient::open(tcp::socket socket,
                                                                                                  Url url,
                                                                                                  WsOptions options) {
  using R = std::expected<std::unique_ptr<WebSocketClient>, WsError>;
  auto impl = std::make_unique<Impl>();
  const std::string host(url.host());
  if (url.scheme() == "wss") {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    std::error_code ec;
    if (options.ca_pem) {
      ctx->add_certificate_authority(asio::buffer(*options.ca_pem), ec);
    } else {
      ctx->set_default_verify_paths(ec);
    }
    if (ec) co_return R(std::unexpected(err("TLS trust store: " + ec.message())));
    ctx->set_verify_mode(asio::ssl::verify_peer);
    auto tls = std::make_unique<TlsTransport>(std::move(socket), std::move(ctx));
    SSL* ssl = tls->stream().native_handle();
    if (url.host_kind() == Url::HostKind::domain) {
      SSL_set_tlsext_host_name(ssl, host.c_str());
      SSL_set1_host(ssl, host.c_str());
    } else {
      const std::string literal = url.ip()->to_string();
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), literal.c_str());
    }
    auto [hs] = co_await tls->stream().async_handshake(asio::ssl::stream_base::client, async::use_values);
    if (hs) co_return R(std::unexpected(err("TLS: " + hs.message())));
    impl->transport = std::move(tls);
  } else {
    impl->transport = std::make_unique<PlainTransport>(std::move(socket));
  }

  if (options.protocols) {
    // The caller joined them; a value that could end the header early never reaches the wire.
    for (const char c : *options.protocols)
      if (c != '\t' && (c < 0x20 || c > 0x7E)) co_return R(std::unexpected(err("invalid Sec-WebSocket-Protocol")));
  }
  unsigned char key_bytes[16];
  random_bytes(key_bytes, sizeof key_bytes);
  const std::string key = base64(key_bytes, sizeof key_bytes);
  std::string target(url.path());
  if (auto q = url.query()) {
    target += '?';
    target += *q;
  }
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host;
  if (url.port()) request += ":" + std::to_string(*url.port());
  request += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
             "\r\nSec-WebSocket-Version: 13\r\n";
  if (options.protocols) request += "Sec-WebSocket-Protocol: " + *options.protocols + "\r\n";
  request += "\r\n";
  auto writing = impl->transport->write_all(std::move(request));
  if (const std::error_code ec = co_await std::move(writing); ec)
    co_return R(std::unexpected(err("could not send the upgrade request: " + ec.message())));

  std::size_t head_end = std::string::npos;
  while ((head_end = impl->rbuf.find("\r\n\r\n")) == std::string::npos) {
    if (impl->rbuf.size() > kWsResponseHeadLimit) co_return R(std::unexpected(err("response head too long")));
    auto more = impl->read_more();
    auto got = co_await std::move(more);
    if (!got) {
      if (got.error().message == "connection closed")
        co_return R(std::unexpected(err("connection closed during the handshake")));
      co_return R(std::unexpected(std::move(got.error())));
    }
  }
  const std::string head = impl->rbuf.substr(0, head_end + 2);
  impl->consume(head_end + 4);

  const std::string_view status_line = std::string_view(head).substr(0, head.find("\r\n"));
  const std::size_t sp = status_line.find(' ');
  const std::string_view code = sp == std::string_view::npos ? std::string_view() : status_line.substr(sp + 1, 3);
  if (!status_line.starts_with("HTTP/1.1 ") || code != "101")
    co_return R(std::unexpected(err("upgrade refused: " + std::string(status_line))));
  const auto upgrade = header_value(head, "Upgrade");
  if (!upgrade || !ascii::iequals(*upgrade, "websocket"))
    co_return R(std::unexpected(err("the response lacks `Upgrade: websocket`")));
  const auto connection = header_value(head, "Connection");
  if (!connection || !has_token(*connection, "upgrade"))
    co_return R(std::unexpected(err("the response lacks `Connection: Upgrade`")));
  const auto accept = header_value(head, "Sec-WebSocket-Accept");
  if (!accept || *accept != websocket::accept_for_key(key))
    co_return R(std::unexpected(err("the response's Sec-WebSocket-Accept does not match the key")));
  co_return R(std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(impl))));
}

asio::awaitable<std::expected<WsChunk, WsError>> WebSocketClient::receive() {
  using R = std::expected<WsChunk, WsError>;
  Impl& s = *impl_;
  for (;;) {
    if (auto chunk = s.parse()) {
      if (!*chunk) {
        s.ended = true;
        co_return std::move(*chunk);
      }
      WsChunk& p = **chunk;
      if (p.kind == WsChunk::Kind::ping) {
        auto pong = s.send(kPong, p.data);
        (void)co_await std::move(pong);
      } else if (p.kind == WsChunk::Kind::close) {
        s.ended = true;
        std::string echo;
        if (p.close_code) {
          echo.push_back(static_cast<char>(*p.close_code >> 8));
          echo.push_back(static_cast<char>(*p.close_code & 0xFF));
        }
        auto reply = s.send(kClose, std::move(echo));
        (void)co_await std::move(reply);
      }
      co_return std::move(*chunk);
    }
    if (s.ended) co_return R(std::unexpected(err("connection closed")));
    auto more = s.read_more();
    auto got = co_await std::move(more);
    if (!got) co_return R(std::unexpected(std::move(got.error())));
  }
}

asio::awaitable<std::expected<void, WsError>> WebSocketClient::send_text(std::string text) {
  return impl_->send(kText, std::move(text));
}
asio::awaitable<std::expected<void, WsError>> WebSocketClient::send_binary(std::string bytes) {
  return impl_->send(kBinary, std::move(bytes));
}
asio::awaitable<std::expected<void, WsError>> WebSocketClient::send_close(std::uint16_t code) {
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return impl_->send(kClose, std::move(payload));
}

namespace websocket {

std::optional<std::string> join_protocols(const std::vector<std::string>& protocols) {
  std::string joined;
  for (const auto& p : protocols) {
    if (!joined.empty()) joined += ", ";
    joined += p;
  }
  for (const char c : joined)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  return joined;
}

asio::awaitable<std::expected<tcp::socket, std::string>> connect_addresses(std::vector<IpAddress> addresses,
                                                                           std::uint16_t port) {
  const auto ex = co_await asio::this_coro::executor;
  std::string last = "no address to connect to";
  for (const IpAddress& address : addresses) {
    asio::ip::address target;
    if (address.is_v4()) {
      target = asio::ip::address_v4(address.v4_bits());
    } else {
      target = asio::ip::address_v6(address.bytes());
    }
    tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect(tcp::endpoint(target, port), async::use_values);
    if (!ec) co_return std::move(socket);
    if (ec == asio::error::operation_aborted) co_return std::unexpected(std::string("cancelled"));
    last = ec.message();
  }
  co_return std::unexpected(std::move(last));
}

std::string accept_for_key(std::string_view key) {
  std::string input(key);
  input += kAcceptGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  return base64(digest, len);
}

}  // namespace websocket

}  // namespace corvane::net
